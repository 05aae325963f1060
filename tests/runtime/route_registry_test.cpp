#include "runtime/route_registry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace velmor {
namespace {

EphemerisRoute make_route(std::int32_t target, std::int32_t center, std::int32_t method_id, double start, double end,
                          const char* path) {
  EphemerisRoute r;
  r.target = target;
  r.center = center;
  r.method_id = method_id;
  r.frame = 1;
  r.method_kind = method_id == 1 ? kMethodOpm2 : kMethodSpk;
  r.source = {method_id == 1 ? 3u : 2u, 1, 1, 0};
  r.jd_start = start;
  r.jd_end = end;
  r.path = path;
  return r;
}

RouteRequest question(std::int32_t target, std::int32_t center, double jd) {
  RouteRequest q;
  q.target = target;
  q.center = center;
  q.frame = 1;
  EXPECT_TRUE(sjd_from_jd(jd, &q.time));
  return q;
}

std::string paths(const std::vector<EphemerisRoute>& v) {
  std::string s;
  for (const auto& r : v) s += r.path;
  return s;
}

TEST(RouteRegistry, AddRouteRefusesNonFiniteCoverage) {
  RuntimeRegistry registry;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(add_route(&registry, make_route(399, 3, 2, nan, 2451600.0, "a")));
  EXPECT_FALSE(add_route(&registry, make_route(399, 3, 2, 2451545.0, inf, "a")));
  EXPECT_EQ(route_count(&registry), 0u);
  EXPECT_FALSE(add_route(nullptr, make_route(399, 3, 2, 2451545.0, 2451600.0, "a")));
  ASSERT_TRUE(add_route(&registry, make_route(399, 3, 2, 2451545.0, 2451600.0, "a")));
  EphemerisRoute r;
  ASSERT_TRUE(route_at(&registry, 0, &r));
  // The split dates are filled from the Julian dates.
  EXPECT_EQ(sjd_to_jd(r.sjd_start), 2451545.0);
  EXPECT_EQ(sjd_to_jd(r.sjd_end), 2451600.0);
  EXPECT_FALSE(route_at(&registry, 1, &r));
  EXPECT_EQ(r.target, 0);
  EXPECT_TRUE(r.path.empty());
}

TEST(RouteRegistry, FindRoutesByQuestionAndCoverage) {
  RuntimeRegistry registry;
  ASSERT_TRUE(add_route(&registry, make_route(399, 3, 2, 2451545.0, 2451600.0, "a")));
  ASSERT_TRUE(add_route(&registry, make_route(399, 3, 1, 2451545.0, 2451600.0, "o")));  // another method id
  ASSERT_TRUE(add_route(&registry, make_route(3, 399, 2, 2451545.0, 2451600.0, "r")));  // the reversed pair
  ASSERT_TRUE(add_route(&registry, make_route(399, 3, 2, 2451500.0, 2451700.0, "b")));
  ASSERT_TRUE(add_route(&registry, make_route(399, 3, 2, 2451590.0, 2451700.0, "c")));

  struct Case {
    double jd;
    std::int32_t method_id;
    const char* found;
  };
  const Case cases[] = {
      {2451545.0, 2, "ab"},   // the start is inside
      {2451560.0, 2, "ab"},   // registration order, both covering
      {2451595.0, 2, "abc"},
      {2451600.0, 2, "bc"},   // the end is outside
      {2451499.0, 2, ""},
      {2451560.0, 1, "o"},    // method id 1 does not see the SPK routes
      {2451560.0, 4002, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::fixed << c.jd << " method " << c.method_id);
    std::vector<EphemerisRoute> found{make_route(1, 2, 2, 0.0, 1.0, "stale")};
    const bool any = find_routes(&registry, question(399, 3, c.jd), c.method_id, &found);
    EXPECT_EQ(any, *c.found != '\0');
    EXPECT_EQ(paths(found), c.found);
  }
  RouteRequest frame2 = question(399, 3, 2451560.0);
  frame2.frame = 2;
  std::vector<EphemerisRoute> found;
  EXPECT_FALSE(find_routes(&registry, frame2, 2, &found));
  EXPECT_FALSE(find_routes(&registry, question(399, 3, 2451560.0), 2, nullptr));
}

std::shared_ptr<const void> some_data() { return std::make_shared<const int>(42); }

TEST(RouteRegistry, ResourcesAndOpm2WeakViews) {
  RuntimeRegistry registry;
  ResourceEntry e;
  e.source = {3, 1, 1, 0};
  e.method_kind = kMethodOpm2;
  e.path = "a.opm2";
  e.byte_size = 100;
  {
    std::shared_ptr<const void> view = some_data();
    e.data = view;
    ASSERT_TRUE(put_resource(&registry, e));
    e.data.reset();
    ResourceEntry got;
    ASSERT_TRUE(get_resource(&registry, e.source, &got));
    EXPECT_EQ(got.data, view);  // promoted while an evaluator still holds the view
    EXPECT_EQ(got.path, "a.opm2");
    EXPECT_EQ(got.byte_size, 100u);
  }
  // The registry alone never keeps an OPM2 view alive.
  ResourceEntry got;
  ASSERT_TRUE(get_resource(&registry, e.source, &got));
  EXPECT_FALSE(got.data);

  // Other kinds hold their data strongly.
  ResourceEntry kernel;
  kernel.source = {2, 1, 1, 0};
  kernel.method_kind = kMethodSpk;
  kernel.path = "k.bsp";
  kernel.data = some_data();
  ASSERT_TRUE(put_resource(&registry, kernel));
  const std::weak_ptr<const void> watch = kernel.data;
  kernel.data.reset();
  ASSERT_TRUE(get_resource(&registry, SourceKey{2, 1, 1, 0}, &got));
  EXPECT_TRUE(got.data);
  got = ResourceEntry{};
  EXPECT_FALSE(watch.expired());

  // Refused shapes store nothing.
  struct Refused {
    SourceKey key;
    MethodKind kind;
    bool with_data;
  };
  const Refused refused[] = {
      {{0, 5, 1, 0}, kMethodSpk, true},  {{2, 5, 0, 0}, kMethodSpk, true},
      {{2, 5, 1, 0}, 0, true},           {{2, 5, 1, 0}, kMethodSpk, false},
      {{4, 5, 1, 0}, kMethodKeplerElements, false},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(testing::Message() << r.key.source_id << "/" << r.key.source_tag << " kind " << r.kind);
    ResourceEntry bad;
    bad.source = r.key;
    bad.method_kind = r.kind;
    if (r.with_data) bad.data = some_data();
    EXPECT_FALSE(put_resource(&registry, bad));
    EXPECT_FALSE(get_resource(&registry, r.key, &got));
  }
  // A catalog entry has no data and is stored all the same.
  ResourceEntry entry;
  entry.source = {6, 0, 9, 0};
  entry.method_kind = kMethodKeplerCatalogEntry;
  EXPECT_TRUE(put_resource(&registry, entry));

  // Source id 0 is never found, and the out entry is reset.
  got.path = "stale";
  got.byte_size = 7;
  EXPECT_FALSE(get_resource(&registry, SourceKey{0, 1, 1, 0}, &got));
  EXPECT_TRUE(got.path.empty());
  EXPECT_EQ(got.byte_size, 0u);
  EXPECT_FALSE(get_resource(&registry, SourceKey{2, 1, 1, 1}, &got));  // every field of the key counts
}

// A second store of a key keeps the entry whose data still lives, so that builders who loaded one resource at once
// all use the first one stored; an entry whose data is gone (an OPM2 product no evaluator holds, a catalog entry
// without data) is replaced. `kept` receives the entry held afterwards, its data strong.
TEST(RouteRegistry, AStoreKeepsAnEntryWhoseDataLives) {
  struct Case {
    const char* name;
    MethodKind kind;
    bool first_has_data;
    bool first_lives;  // an owner besides the registry holds the first entry's data
    bool first_kept;
  };
  const Case cases[] = {
      {"OPM2, first product still held", kMethodOpm2, true, true, true},
      {"OPM2, first product freed", kMethodOpm2, true, false, false},
      {"OPM2, first entry without a product", kMethodOpm2, false, false, false},
      {"SPK kernel", kMethodSpk, true, false, true},
      {"catalog entry", kMethodKeplerCatalogEntry, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeRegistry registry;
    ResourceEntry first;
    first.source = {3, 1, 1, 0};
    first.method_kind = c.kind;
    first.path = "first";
    if (c.first_has_data) first.data = some_data();
    ASSERT_TRUE(put_resource(&registry, first));
    // The registry holds an OPM2 product weakly and any other data strongly.
    const std::weak_ptr<const void> first_data = first.data;
    if (!c.first_lives) first.data.reset();

    ResourceEntry second = first;
    second.path = "second";
    second.data = c.kind == kMethodKeplerCatalogEntry ? nullptr : some_data();
    ResourceEntry kept;
    ASSERT_TRUE(put_resource(&registry, second, &kept));
    EXPECT_EQ(kept.path, c.first_kept ? "first" : "second");
    EXPECT_EQ(kept.data, c.first_kept ? first_data.lock() : second.data);
    ResourceEntry got;
    ASSERT_TRUE(get_resource(&registry, first.source, &got));
    EXPECT_EQ(got.path, kept.path);
  }
  // A refused store leaves `kept` as it was.
  RuntimeRegistry registry;
  ResourceEntry bad;
  bad.source = {0, 1, 1, 0};
  bad.method_kind = kMethodSpk;
  bad.data = some_data();
  ResourceEntry kept;
  kept.path = "untouched";
  EXPECT_FALSE(put_resource(&registry, bad, &kept));
  EXPECT_EQ(kept.path, "untouched");
}

TEST(RouteRegistry, AssignCopiesRoutesIndexAndResources) {
  RuntimeRegistry a;
  RuntimeRegistry b;
  ASSERT_TRUE(add_route(&a, make_route(399, 3, 2, 2451545.0, 2451600.0, "a")));
  ResourceEntry e;
  e.source = {2, 1, 1, 0};
  e.method_kind = kMethodSpk;
  e.data = some_data();
  ASSERT_TRUE(put_resource(&a, e));
  ASSERT_TRUE(add_route(&b, make_route(1, 10, 2, 2451545.0, 2451600.0, "old")));

  registry_assign(&a, &a);  // itself: nothing (and no self-deadlock)
  EXPECT_EQ(route_count(&a), 1u);
  registry_assign(&b, &a);
  EXPECT_EQ(route_count(&b), 1u);
  std::vector<EphemerisRoute> found;
  EXPECT_TRUE(find_routes(&b, question(399, 3, 2451550.0), 2, &found));
  EXPECT_FALSE(find_routes(&b, question(1, 10, 2451550.0), 2, &found));
  ResourceEntry got;
  ASSERT_TRUE(get_resource(&b, e.source, &got));
  EXPECT_EQ(got.data, e.data);  // shared, not duplicated
  // The copy is independent of the source.
  ASSERT_TRUE(add_route(&a, make_route(1, 10, 2, 2451545.0, 2451600.0, "new")));
  EXPECT_EQ(route_count(&b), 1u);
}

}  // namespace
}  // namespace velmor
