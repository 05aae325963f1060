#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/evaluator_factory.h"
#include "runtime/route_query_support.h"
#include "sources/body_provider.h"

namespace velmor {
namespace {

using testing_support::QueryFixture;
using testing_support::request;
using testing_support::tdb;

// Blobs of these tests: three doubles, the constant position they answer.
std::atomic<int> g_released{0};
std::atomic<int> g_opened{0};

void count_release(void* blob) {
  ++g_released;
  std::free(blob);
}

void* blob_of(double x, double y, double z) {
  auto* b = static_cast<double*>(std::malloc(3 * sizeof(double)));
  b[0] = x;
  b[1] = y;
  b[2] = z;
  return b;
}

bool constant_position(const SplitJulianDate&, const void* blob, Vector3* out) {
  const auto* b = static_cast<const double*>(blob);
  *out = {b[0], b[1], b[2]};
  return true;
}

bool open_named(const char* name, void** blob, std::uint64_t* size) {
  ++g_opened;
  if (std::strcmp(name, "seven") != 0) return false;
  *blob = blob_of(7.0, 0.0, 0.0);
  *size = 3 * sizeof(double);
  return true;
}

bool empty_blob(const void*, std::uint64_t, void** blob, std::uint64_t* size) {
  *blob = blob_of(0.0, 0.0, 0.0);
  *size = 0;  // reported true, but nothing usable
  return true;
}

CustomMethodEntry method_entry() {
  CustomMethodEntry m;
  m.target = 2001;
  m.center = 10;
  m.method_id = 9002;
  m.frame = 1;
  m.position = constant_position;
  m.release = count_release;
  return m;
}

EphemerisRoute custom_route(std::uint64_t key) {
  EphemerisRoute r;
  r.target = 2001;
  r.center = 10;
  r.method_id = 9002;
  r.frame = 1;
  r.method_kind = kMethodCustom;
  r.source = {kSourceCustomMethod, key, 1, 0};
  r.block_key = {2001, 10, 9002, 0};
  r.jd_start = 2451545.0;
  r.jd_end = 2451645.0;
  return r;
}

// The blob roads of a custom method: by name through open_by_name, or from memory; a road that gives no usable blob
// builds nothing and leaks nothing.
TEST(CustomMethod, BlobRoads) {
  struct Case {
    const char* name;
    std::uint64_t key;
    bool by_name;
    const char* blob_name;
    CustomBlobByName open_by_name;
    CustomBlobFromMemory from_memory;
    bool builds;
    int opened;    // open_by_name calls
    int released;  // blobs released by the build itself (not by the evaluator)
  };
  const Case cases[] = {
      {"by name", 5101, true, "seven", open_named, nullptr, true, 1, 0},
      {"by a name the callback refuses", 5102, true, "x", open_named, nullptr, false, 1, 0},
      {"by an empty name", 5103, true, "", open_named, nullptr, false, 0, 0},
      {"by name without a callback", 5104, true, "seven", nullptr, nullptr, false, 0, 0},
      {"from memory, empty blob", 5105, false, "", open_named, empty_blob, false, 0, 1},
      {"nothing in memory", 5106, false, "", open_named, nullptr, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CustomMethodEntry m = method_entry();
    m.load_by_name = c.by_name;
    m.name = std::string(c.blob_name);
    m.open_by_name = c.open_by_name;
    m.load_from_memory = c.from_memory;
    ASSERT_TRUE(register_custom_method(c.key, m));
    g_opened = 0;
    g_released = 0;
    EphemerisEvaluator e;
    EXPECT_EQ(build_route_evaluator(custom_route(c.key), nullptr, &e), c.builds);
    EXPECT_EQ(g_opened.load(), c.opened);
    EXPECT_EQ(g_released.load(), c.released);
    if (c.builds) {
      EXPECT_EQ(e.method_kind, kMethodCustom);
      EXPECT_EQ(e.data_size, 3 * sizeof(double));
      BodyProvider p;
      Vector3 v;
      ASSERT_TRUE(select_body_provider(&e, 2001, &p));
      ASSERT_TRUE(query_body_position(tdb(2451550.0), &p, &v));
      EXPECT_EQ(v.x, 7.0);
      reset_ephemeris_evaluator(&e);
      EXPECT_EQ(g_released.load(), 1);  // with the entry's release, once
    }
  }
}

// A registered custom method answers route queries like any other route: built once, then from the cache, and its
// blob released once with the cache.
TEST(CustomMethod, AnswersRouteQueriesThroughTheCache) {
  CustomMethodEntry m = method_entry();
  const double position[3] = {1.0, -2.0, 3.0};
  m.data = position;
  m.data_size = sizeof(position);
  m.release = nullptr;  // the copied image is freed with the standard deallocation
  ASSERT_TRUE(register_custom_method(5201, m));

  QueryFixture f;
  ASSERT_TRUE(add_route(&f.registry, custom_route(5201)));
  RoutePolicy policy;
  ASSERT_TRUE(add_route_spec(&policy, kSourceCustomMethod, 9002, 1, "custom", false, false));
  RouteRequest q = request(2001, 10, tdb(2451550.0), 1);
  q.policy = &policy;
  for (const bool cached : {false, true}) {
    SCOPED_TRACE(cached);
    StateResult r;
    EphemerisDiagnostic d;
    ASSERT_EQ(query_state_by_policy(&f.context, q, &r, &d), kStatusOk);
    EXPECT_EQ(r.from_cache, cached);
    EXPECT_EQ(r.state.position.y, -2.0);
    EXPECT_EQ(r.route.method_kind, kMethodCustom);
    EXPECT_EQ(d.attempted_method_id, 9002);
  }
  // Another source tag is refused before the registry is consulted: the block cannot be built.
  EphemerisRoute tagged = custom_route(5201);
  tagged.source.source_tag = 2;
  QueryFixture g;
  ASSERT_TRUE(add_route(&g.registry, tagged));
  EXPECT_EQ(query_state_by_policy(&g.context, q, nullptr, nullptr), kStatusInvalidArgument);
  StateResult r;
  EXPECT_EQ(query_state_by_policy(&g.context, q, &r, nullptr), kStatusBlockLoadFailed);
}

}  // namespace
}  // namespace velmor
