#include "runtime/evaluator_factory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "formats/opm2_file.h"
#include "formats/vkc1_catalog.h"
#include "runtime/builtin_routes.h"
#include "runtime/kepler_routes.h"
#include "runtime/route_query_support.h"
#include "sources/body_provider.h"

namespace velmor {
namespace {

using testing_support::opm2_moon_route;
using testing_support::spk_data;
using testing_support::spk_kernel_routes;
using testing_support::tdb;

const std::string kVke1 = std::string(VELMOR_SOURCE_DIR) + "/tests/fuzz_corpus/vke1/valid_two_sets_reversed.vke1";
const std::string kVkc1 = std::string(VELMOR_SOURCE_DIR) + "/tests/fuzz_corpus/vkc1/valid_three_objects.vkc1";

bool evaluates(const EphemerisEvaluator& e, std::int32_t body, double jd) {
  BodyProvider p;
  StateVector s;
  return select_body_provider(&e, body, &p) && query_body_state(tdb(jd), &p, 1, &s);
}

TEST(EvaluatorFactory, Opm2ResourcesAreProductsOfTheRoutesPairOpenedForReadingByRange) {
  EphemerisRoute r = opm2_moon_route("valid_kind1.opm2", 1);
  ResourceEntry entry;
  ASSERT_TRUE(load_route_resource(r, &entry));
  EXPECT_EQ(entry.method_kind, kMethodOpm2);
  EXPECT_EQ(entry.source, r.source);
  EXPECT_GT(entry.byte_size, 0u);
  FileIdentity file;
  ASSERT_TRUE(stat_file_identity(r.path, &file));
  EXPECT_EQ(entry.identity, file);
  EphemerisEvaluator e;
  ASSERT_TRUE(build_route_evaluator(r, &entry, &e));
  EXPECT_TRUE(evaluates(e, 301, 2451401.5));
  EphemerisEvaluator from_path;
  ASSERT_TRUE(build_route_evaluator(r, nullptr, &from_path));
  // An entry without data still names the version of the file a build from the path must find.
  ResourceEntry configured = entry;
  configured.data.reset();
  EXPECT_TRUE(build_route_evaluator(r, &configured, &from_path));
  configured.identity.modified_nanoseconds ^= 1;
  EXPECT_FALSE(build_route_evaluator(r, &configured, &from_path));

  // A product of another pair is neither a resource nor a build for the route.
  EphemerisRoute other = opm2_moon_route("valid_kind1.opm2", 1, 302);
  EXPECT_FALSE(load_route_resource(other, &entry));
  EXPECT_FALSE(entry.data);
  EXPECT_FALSE(build_route_evaluator(other, nullptr, &e));

  // A gzip-compressed product is inflated, never kept: no resource, but every build reads it from its path.
  EphemerisRoute gz = opm2_moon_route("valid_kind1.opm2.gz", 1);
  EXPECT_FALSE(load_route_resource(gz, &entry));
  EXPECT_TRUE(build_route_evaluator(gz, nullptr, &e));
  // Handed an entry whose product was inflated, the build fails without trying the path.
  std::shared_ptr<const Opm2File> inflated;
  ASSERT_EQ(open_opm2_file(gz.path, nullptr, &inflated), kStatusOk);
  ASSERT_TRUE(inflated->is_inflated);
  ResourceEntry inflated_entry;
  inflated_entry.source = gz.source;
  inflated_entry.method_kind = kMethodOpm2;
  inflated_entry.path = gz.path;
  inflated_entry.data = inflated;
  EXPECT_FALSE(build_route_evaluator(gz, &inflated_entry, &e));
  // An entry of another source is not usable: the path is read instead.
  inflated_entry.source.source_key = 99;
  EXPECT_TRUE(build_route_evaluator(gz, &inflated_entry, &e));
}

TEST(EvaluatorFactory, SpkResourcesAreUncheckedKernels) {
  const std::string path = spk_data("de421_excerpt.bsp");
  EphemerisRoute r;
  for (const EphemerisRoute& candidate : spk_kernel_routes(path)) {
    if (candidate.target == 301 && candidate.center == 399) r = candidate;
  }
  ASSERT_EQ(r.target, 301);
  ResourceEntry entry;
  ASSERT_TRUE(load_route_resource(r, &entry));
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  EXPECT_EQ(entry.byte_size, static_cast<std::uint64_t>(file.tellg()));
  ASSERT_TRUE(route_block_for_time(r, tdb(2451550.0), &r));
  FileIdentity kernel;
  ASSERT_TRUE(stat_file_identity(path, &kernel));
  EXPECT_EQ(entry.identity, kernel);
  EphemerisEvaluator e;
  ASSERT_TRUE(build_route_evaluator(r, &entry, &e));
  EXPECT_TRUE(evaluates(e, 301, 2451550.0));
  // An entry without data still names the version of the kernel a build from the path must find.
  ResourceEntry configured = entry;
  configured.data.reset();
  EXPECT_TRUE(build_route_evaluator(r, &configured, &e));
  configured.identity.modified_nanoseconds ^= 1;
  EXPECT_FALSE(build_route_evaluator(r, &configured, &e));
  // The resource says nothing about the bodies: a route the kernel has no chain for fails at the build.
  EphemerisRoute jupiter = r;
  jupiter.target = 599;
  jupiter.center = 5;
  ResourceEntry again;
  ASSERT_TRUE(load_route_resource(jupiter, &again));
  EXPECT_FALSE(build_route_evaluator(jupiter, &again, &e));
  r.path = spk_data("missing.bsp");
  EXPECT_FALSE(load_route_resource(r, &entry));
}

TEST(EvaluatorFactory, KeplerBuiltinAndCatalogRoutes) {
  // A VKE1 file whose parsed route names another center is not the route's resource.
  std::vector<KeplerElements> sets;
  EphemerisRoute parsed;
  ASSERT_TRUE(parse_kepler_elements_text(kVke1, 1, &sets, &parsed));
  ResourceEntry entry;
  EXPECT_TRUE(load_route_resource(parsed, &entry));
  EXPECT_EQ(entry.byte_size, sets.size() * sizeof(KeplerElements));
  EphemerisRoute elsewhere = parsed;
  elsewhere.center = 0;
  EXPECT_FALSE(load_route_resource(elsewhere, &entry));

  // Built-in routes need no resource; they are built from the pair alone.
  EphemerisRoute builtin;
  ASSERT_TRUE(make_builtin_route(301, 399, &builtin));
  EXPECT_FALSE(load_route_resource(builtin, &entry));
  EphemerisEvaluator e;
  EXPECT_TRUE(build_route_evaluator(builtin, nullptr, &e));
  EXPECT_TRUE(evaluates(e, 301, 2451600.0));
  EphemerisRoute empty = builtin;
  empty.jd_end = empty.jd_start;
  EXPECT_FALSE(build_route_evaluator(empty, nullptr, &e));
  EphemerisRoute unknown = builtin;
  unknown.method_kind = 5;
  EXPECT_FALSE(build_route_evaluator(unknown, nullptr, &e));

  // A catalog entry is a resource without data.
  EphemerisRoute entry_route;
  entry_route.method_kind = kMethodKeplerCatalogEntry;
  entry_route.source = {6, 0, 3, 0};
  entry_route.path = kVkc1;
  ASSERT_TRUE(load_route_resource(entry_route, &entry));
  EXPECT_FALSE(entry.data);
  EXPECT_EQ(entry.byte_size, 0u);
}

// Built from its path, a file must still answer the route: a Kepler file its body, center, method and coverage, a
// catalog's object row the same, an OPM2 product its pair. A route of another body over the same file (a file
// replaced under the route's path by one answering for another body) builds nothing.
TEST(EvaluatorFactory, FilesBuiltFromTheirPathsMustStillAnswerTheRoute) {
  std::vector<KeplerElements> sets;
  EphemerisRoute kepler;
  ASSERT_TRUE(parse_kepler_elements_text(kVke1, 1, &sets, &kepler));
  KeplerCatalog view;
  init_kepler_catalog(&view);
  ASSERT_TRUE(open_kepler_catalog(&view, kVkc1));
  EphemerisRoute catalog;
  ASSERT_TRUE(make_catalog_entry_route(kVkc1, &view, 1, &catalog));
  destroy_kepler_catalog(&view);
  EphemerisRoute product = opm2_moon_route("valid_kind1.opm2", 1);
  product.jd_end = product.jd_start + 8.0;
  const struct {
    const char* name;
    EphemerisRoute route;
    bool checks_method_and_window;
  } files[] = {{"Kepler file", kepler, true}, {"catalog entry", catalog, true}, {"OPM2 product", product, false}};
  const struct {
    const char* name;
    void (*edit)(EphemerisRoute*);
    bool method_or_window;
  } edits[] = {
      {"as configured", [](EphemerisRoute*) {}, false},
      {"another body", [](EphemerisRoute* r) { r->target += 1; }, false},
      {"another center", [](EphemerisRoute* r) { r->center += 1; }, false},
      {"another method", [](EphemerisRoute* r) { r->method_id += 1; }, true},
      {"a window past the coverage", [](EphemerisRoute* r) { r->jd_end += 10.0; }, true},
  };
  for (const auto& file : files) {
    for (const auto& edit : edits) {
      if (edit.method_or_window && !file.checks_method_and_window) continue;
      SCOPED_TRACE(testing::Message() << file.name << ", " << edit.name);
      EphemerisRoute r = file.route;
      edit.edit(&r);
      EphemerisEvaluator e;
      EXPECT_EQ(build_route_evaluator(r, nullptr, &e), std::string(edit.name) == "as configured");
      reset_ephemeris_evaluator(&e);
    }
  }
}

bool copy_blob(const void* data, std::uint64_t size, void** blob, std::uint64_t* blob_size) {
  *blob = std::malloc(size);
  std::memcpy(*blob, data, size);
  *blob_size = size;
  return true;
}

bool constant_position(const SplitJulianDate&, const void* blob, Vector3* out) {
  const double* v = static_cast<const double*>(blob);
  *out = {v[0], v[1], v[2]};
  return true;
}

TEST(EvaluatorFactory, CustomMethods) {
  static const double kPosition[3] = {1.0, 2.0, 3.0};
  CustomMethodEntry m;
  m.target = 2001;
  m.center = 10;
  m.method_id = 9001;
  m.frame = 1;
  m.data = kPosition;
  m.data_size = sizeof(kPosition);
  m.position = constant_position;
  ASSERT_TRUE(register_custom_method(41, m));  // bytes copied by the build
  m.load_from_memory = copy_blob;
  ASSERT_TRUE(register_custom_method(42, m));
  m.position = nullptr;
  EXPECT_FALSE(register_custom_method(43, m));

  EphemerisRoute r;
  r.target = 2001;
  r.center = 10;
  r.method_id = 9001;
  r.frame = 1;
  r.method_kind = kMethodCustom;
  r.source = {kSourceCustomMethod, 41, 1, 0};
  r.jd_start = 2451545.0;
  r.jd_end = 2451546.0;
  for (const std::uint64_t key : {41u, 42u}) {
    SCOPED_TRACE(key);
    r.source.source_key = key;
    EphemerisEvaluator e;
    ASSERT_TRUE(build_route_evaluator(r, nullptr, &e));
    EXPECT_EQ(e.method_kind, kMethodCustom);
    EXPECT_EQ(e.data_size, sizeof(kPosition));
    BodyProvider p;
    Vector3 v;
    ASSERT_TRUE(select_body_provider(&e, 2001, &p));
    ASSERT_TRUE(query_body_position(tdb(2451545.5), &p, &v));
    EXPECT_EQ(v.z, 3.0);
  }
  struct Refused {
    const char* name;
    void (*edit)(EphemerisRoute*);
  };
  const Refused refused[] = {
      {"tag 2", [](EphemerisRoute* x) { x->source.source_tag = 2; }},
      {"subtag 1", [](EphemerisRoute* x) { x->source.source_subtag = 1; }},
      {"another family", [](EphemerisRoute* x) { x->source.source_id = 8; }},
      {"unregistered key", [](EphemerisRoute* x) { x->source.source_key = 40; }},
      {"another target", [](EphemerisRoute* x) { x->target = 2002; }},
      {"another frame", [](EphemerisRoute* x) { x->frame = 2; }},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EphemerisRoute x = r;
    c.edit(&x);
    EphemerisEvaluator e;
    EXPECT_FALSE(build_custom_method_evaluator(x, &e));
  }
}

}  // namespace
}  // namespace velmor
