#include "runtime/configured_sources.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "formats/daf_builder.h"
#include "runtime/ephemeris_runtime.h"
#include "runtime/route_query_support.h"
#include "runtime/runtime_test_support.h"
#include "runtime/temp_tree.h"
#include "support/file_changes.h"

namespace velmor {
namespace {

using test_support::TempTree;
using test_support::file_bytes;
using test_support::repo_data;
using testing_support::configure_builtin_runtime;
using testing_support::request;
using testing_support::tdb;

RuntimeConfig config_of(const std::vector<const char*>& paths, bool packaged, const char* data_root = nullptr) {
  RuntimeConfig c;
  runtime_config_init(&c);
  c.source_paths = paths.empty() ? nullptr : paths.data();
  c.source_path_count = paths.size();
  c.load_packaged_data = packaged;
  c.data_root = data_root;
  c.strict_discovery = true;
  return c;
}

std::vector<std::string> registered_paths() {
  std::vector<std::string> out;
  EphemerisRoute r;
  for (std::uint64_t i = 0; runtime_route_at(i, &r); ++i) out.push_back(r.path);
  return out;
}

// The state of 301 about 399 at an instant the DE421 excerpt covers, with the route that gave it.
StateResult moon_from_earth() {
  StateResult r;
  EXPECT_EQ(runtime_query_state(request(301, 399, tdb(2451550.25)), &r, nullptr), kStatusOk);
  return r;
}

TEST(ConfiguredSources, SourcePathsComeFirstAndDataRootsFillTheRest) {
  TempTree tree;
  const std::string kernel = tree.copy(repo_data("data/spk/de421_excerpt.bsp"), "eph/de421_excerpt.bsp");
  // A data root holding a second copy of the kernel (overlapping, dropped) and a Kepler file (new, registered).
  tree.copy(repo_data("data/spk/de421_excerpt.bsp"), "root/data/copy.bsp");
  tree.copy(repo_data("fuzz_corpus/vke1/valid_minimal.vke1"), "root/data/a.vke1");
  const std::vector<const char*> paths = {kernel.c_str()};
  const std::string root = tree.path("root");
  test_support::wait_until_settled(root);  // no index is written for files changed within the last second
  ASSERT_TRUE(configure_runtime(config_of(paths, true, root.c_str())));
  std::vector<std::string> got = registered_paths();
  ASSERT_EQ(got.size(), 8u + 1u + 28u);
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(got[i], kernel);
  EXPECT_EQ(got[8], root + "/data/a.vke1");
  EXPECT_TRUE(std::filesystem::exists(root + "/data/index.opc"));
  const StateResult answer = moon_from_earth();
  EXPECT_EQ(answer.route.path, kernel);
  EXPECT_EQ(answer.route.method_kind, kMethodSpk);

  // The root given as a source path too (with a trailing separator) is registered once, as the source path, and
  // its routes then come in full, overlapping or not.
  const std::string root_data = root + "/data/";
  const std::vector<const char*> both = {kernel.c_str(), root_data.c_str()};
  ASSERT_TRUE(configure_runtime(config_of(both, true, root.c_str())));
  EXPECT_EQ(registered_paths().size(), 8u + 8u + 1u + 28u);
  ASSERT_TRUE(configure_builtin_runtime());
}

TEST(ConfiguredSources, FailedReconfigurationKeepsThePreviousSources) {
  TempTree tree;
  const std::string kernel = tree.copy(repo_data("data/spk/de421_excerpt.bsp"), "eph/de421_excerpt.bsp");
  const std::vector<const char*> good = {kernel.c_str()};
  ASSERT_TRUE(configure_runtime(config_of(good, false)));
  ASSERT_EQ(registered_paths().size(), 8u);
  const StateResult before = moon_from_earth();

  // A damaged data root: a corrupt index and a product that does not read, nothing else.
  const std::string damaged = tree.mkdir("damaged/data");
  tree.write_text("damaged/data/index.opc", "OPC1 but not an index");
  tree.copy(repo_data("data/opm2/corrupt_bad_magic.opm2"), "damaged/data/broken.opm2");
  const std::string other = tree.copy(repo_data("data/spk/type03.bsp"), "eph/type03.bsp");
  struct Case {
    const char* name;
    std::vector<const char*> paths;
    bool strict;
  };
  const Case cases[] = {
      {"damaged root as the only source path", {damaged.c_str()}, false},
      {"good kernel, then the damaged root", {other.c_str(), damaged.c_str()}, false},
      {"damaged root under strict discovery", {other.c_str(), damaged.c_str()}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeConfig config = config_of(c.paths, true);
    config.strict_discovery = c.strict;
    EXPECT_FALSE(configure_runtime(config));
    EXPECT_EQ(registered_paths(), std::vector<std::string>(8, kernel));
    const StateResult after = moon_from_earth();
    EXPECT_EQ(after.route.path, kernel);
    EXPECT_EQ(after.state.position.x, before.state.position.x);
    EXPECT_EQ(after.state.position.y, before.state.position.y);
    EXPECT_EQ(after.state.position.z, before.state.position.z);
    // The damaged index is left as it was: no scan found anything to index.
    EXPECT_EQ(file_bytes(damaged + "/index.opc").size(), 21u);
  }
  // As a data root the damaged directory never fails a configuration: it simply gives nothing.
  const std::string damaged_parent = tree.path("damaged");
  ASSERT_TRUE(configure_runtime(config_of(good, true, damaged_parent.c_str())));
  EXPECT_EQ(registered_paths().size(), 8u + 28u);
  ASSERT_TRUE(configure_builtin_runtime());
}

// Oracle: jplephem on the same kernel (tools/make_route_query_fixture.py), here reached through the whole
// configuration road: the kernel named as a source path, discovered, renumbered, registered and preloaded beside
// the built-in routes, then queried through the process-wide runtime. The default policy ranks the DE kernel above
// the built-in theory, so every answer comes from the kernel: rounding only, 1e-12 AU and 1e-12 AU/day.
TEST(ConfiguredSources, De421ExcerptAsSourcePathMatchesJplephem) {
  const std::string kernel = repo_data("data/spk/de421_excerpt.bsp");
  const std::vector<const char*> paths = {kernel.c_str()};
  ASSERT_TRUE(configure_runtime(config_of(paths, true)));
  const std::vector<testing_support::ExpectedState> rows = testing_support::read_route_query_fixture();
  ASSERT_EQ(rows.size(), 14u);
  for (const auto& e : rows) {
    SCOPED_TRACE(testing::Message() << e.target << "/" << e.center << " at " << e.t.day << "+" << e.t.fraction);
    StateResult r;
    ASSERT_EQ(runtime_query_state(request(e.target, e.center, e.t), &r, nullptr), kStatusOk);
    EXPECT_LT(testing_support::distance(r.state.position, e.s.position), 1e-12);
    EXPECT_LT(testing_support::distance(r.state.velocity, e.s.velocity), 1e-12);
    EXPECT_EQ(r.route.source.source_id, spk_product_key(0, 421));
  }
  ASSERT_TRUE(configure_builtin_runtime());
}

TEST(ConfiguredSources, CountWithoutPathsAndNullEntriesFail) {
  RuntimeRegistry registry;
  RuntimeConfig c = config_of({}, false);
  EXPECT_TRUE(register_configured_sources(c, &registry));
  c.source_path_count = 1;
  EXPECT_FALSE(register_configured_sources(c, &registry));
  const std::vector<const char*> with_null = {nullptr};
  c = config_of(with_null, false);
  EXPECT_FALSE(register_configured_sources(c, &registry));
  EXPECT_FALSE(register_configured_sources(config_of({}, false), nullptr));
  EXPECT_EQ(route_count(&registry), 0u);
}

}  // namespace
}  // namespace velmor
