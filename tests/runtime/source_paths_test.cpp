#include "runtime/source_paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "formats/daf_builder.h"
#include "runtime/data_root_index.h"
#include "runtime/discovery.h"
#include "runtime/index_images.h"
#include "runtime/kernel_names.h"
#include "runtime/temp_tree.h"
#include "support/file_changes.h"

namespace velmor {
namespace {

using test_support::DafSegment;
using test_support::TempTree;
using test_support::repo_data;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr double kDay = 86400.0;

// A registered-looking route of `path` with the given key and no resource behind it.
EphemerisRoute route_with_key(const std::string& path, SourceKey key, MethodKind kind, double start = 2451545.0,
                              double end = 2451546.0) {
  EphemerisRoute r;
  r.target = 399;
  r.center = 3;
  r.method_id = kind == kMethodSpk ? 2 : 3001;
  r.frame = 1;
  r.block_key = RouteBlockKey{r.target, r.center, r.method_id, 1};
  r.source = key;
  r.method_kind = kind;
  r.jd_start = start;
  r.jd_end = end;
  r.path = path;
  r.catalog_index = kind == kMethodKeplerCatalogEntry ? static_cast<std::uint32_t>(key.source_key) : 0;
  return r;
}

std::vector<std::uint64_t> keys_of(const std::vector<EphemerisRoute>& routes) {
  std::vector<std::uint64_t> out;
  for (const auto& r : routes) out.push_back(r.source.source_key);
  return out;
}

// A kernel of one linear segment of 399 about 3 over [start, stop] days past J2000.
std::vector<std::uint8_t> kernel(double start_days, double stop_days, std::int32_t target = 399) {
  return test_support::build_daf(
      {test_support::linear_type2(target, 3, start_days * kDay, (stop_days - start_days) * kDay, 1, 1000.0, 1.0)});
}

std::vector<EphemerisRoute> registered(RuntimeRegistry* registry) {
  std::vector<EphemerisRoute> out(route_count(registry));
  for (std::uint64_t i = 0; i < out.size(); ++i) route_at(registry, i, &out[i]);
  return out;
}

TEST(RouteNumbers, CollisionsWithRoutesWithoutResourcesAreSeen) {
  // The registry holds a route of another kernel under key {2, 1, 1, 0} but no resource for it (its preload
  // failed, or it came from an index): the new kernel's routes must not share that key.
  TempTree tree;
  const std::string path = tree.write("k.bsp", kernel(0, 10));
  test_support::wait_until_settled(path);  // so that the kernel is kept as its resource
  RuntimeRegistry registry;
  ASSERT_TRUE(add_route(&registry, route_with_key("/elsewhere/x.bsp", SourceKey{2, 1, 1, 0}, kMethodSpk)));
  ASSERT_TRUE(register_source_path(path.c_str(), true, &registry));
  const auto routes = registered(&registry);
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[1].source, (SourceKey{2, 2, 1, 0}));
  ResourceEntry entry;
  EXPECT_TRUE(get_resource(&registry, routes[1].source, &entry));
  EXPECT_EQ(entry.path, path);
  EXPECT_TRUE(entry.data != nullptr);
}

TEST(RouteNumbers, FilesKeepSharedKeysAndCollideWithResources) {
  TempTree tree;
  tree.copy(repo_data("data/opm2/valid_kind1.opm2"), "r/a.opm2");
  tree.copy(repo_data("data/opm2/valid_kind2_m3.opm2"), "r/b.opm2");
  tree.copy(repo_data("data/spk/de421_excerpt.bsp"), "r/c.bsp");
  std::vector<EphemerisRoute> routes;
  ASSERT_TRUE(scan_source_path(tree.path("r"), true, &routes));
  ASSERT_EQ(routes.size(), 2u + 8u);
  RuntimeRegistry empty;
  std::vector<EphemerisRoute> numbered = routes;
  ASSERT_TRUE(assign_unique_route_numbers(&numbered, &empty));
  EXPECT_EQ(keys_of(numbered), keys_of(routes));  // nothing taken: positions stay
  EXPECT_EQ(numbered[0].source.source_key, 1u);
  EXPECT_EQ(numbered[1].source.source_key, 2u);

  // Resources of other files hold both OPM2 keys and the kernel's: each file moves to the next free number, and
  // all routes of the kernel keep sharing one key.
  RuntimeRegistry registry;
  for (const auto& r : {routes[0], routes[1], routes[2]}) {
    ResourceEntry e;
    e.source = r.source;
    e.method_kind = kMethodOpm2;
    e.path = "/other/" + std::to_string(r.source.source_key);
    ASSERT_TRUE(put_resource(&registry, e));
  }
  numbered = routes;
  ASSERT_TRUE(assign_unique_route_numbers(&numbered, &registry));
  const std::uint64_t a = numbered[0].source.source_key, b = numbered[1].source.source_key;
  EXPECT_NE(a, 1u);
  EXPECT_NE(b, 2u);
  EXPECT_NE(a, b);
  for (std::size_t i = 3; i < numbered.size(); ++i) EXPECT_EQ(numbered[i].source, numbered[2].source);
  for (std::size_t i = 0; i < numbered.size(); ++i) {
    EXPECT_EQ(numbered[i].block_key, routes[i].block_key);  // only source_key changes
  }
}

TEST(RouteNumbers, CatalogsMoveAsOneBlock) {
  const std::string cat = "/r/c.vkc1";
  auto catalog = [&](std::vector<std::uint64_t> keys) {
    std::vector<EphemerisRoute> out;
    for (std::uint64_t k : keys) out.push_back(route_with_key(cat, SourceKey{6, k, 7, 0}, kMethodKeplerCatalogEntry));
    return out;
  };
  const struct {
    const char* name;
    std::vector<std::uint64_t> held;  // keys registered for another catalog
    std::vector<std::uint64_t> keys;
    bool ok;
    std::vector<std::uint64_t> expected;
  } cases[] = {
      {"free catalog stays", {7}, {0, 1, 2, 3, 4}, true, {0, 1, 2, 3, 4}},
      {"lowest free run of five above the smallest key", {0, 2, 9}, {0, 1, 2, 3, 4}, true, {3, 4, 5, 6, 7}},
      {"relative numbering kept", {3}, {3, 5}, true, {4, 6}},
      // A run of 2^32 numbers: candidates jump over the taken keys instead of stepping through each run.
      {"wide run jumps over taken keys", {0, 1000, (std::uint64_t{1} << 32) + 10}, {0, 0xFFFFFFFFu}, true,
       {(std::uint64_t{1} << 32) + 11, (std::uint64_t{1} << 33) + 10}},
      // d + span reaching the largest key exactly, without wrapping.
      {"run ending at the largest key", {1}, {1, kMax - 1}, true, {2, kMax}},
      {"no run left", {1, kMax}, {1, kMax - 1}, false, {}},
      {"span of 2^64 - 2", {0}, {0, kMax - 1}, false, {}},
      {"one key twice", {}, {4, 4}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeRegistry registry;
    for (std::uint64_t k : c.held) {
      ASSERT_TRUE(add_route(&registry, route_with_key("/r/other.vkc1", SourceKey{6, k, 7, 0},
                                                      kMethodKeplerCatalogEntry)));
    }
    std::vector<EphemerisRoute> routes = catalog(c.keys);
    ASSERT_EQ(assign_unique_route_numbers(&routes, &registry), c.ok);
    if (c.ok) {
      EXPECT_EQ(keys_of(routes), c.expected);
      for (std::size_t i = 0; i < routes.size(); ++i) {
        EXPECT_EQ(routes[i].catalog_index, static_cast<std::uint32_t>(c.keys[i]));  // only source_key moves
      }
    }
  }
}

TEST(RouteNumbers, NextFreeNumberWrapsToOne) {
  SourceKeySet in_use = {SourceKey{4, kMax, 1, 0}, SourceKey{4, 1, 1, 0}, SourceKey{4, 3, 2, 0}};
  EXPECT_EQ(next_free_route_number(nullptr, 4, 1, 0, kMax, in_use), 2u);
  EXPECT_EQ(next_free_route_number(nullptr, 4, 1, 0, 0, in_use), 2u);
  EXPECT_EQ(next_free_route_number(nullptr, 4, 2, 0, 3, in_use), 4u);  // another tag is another family
  RuntimeRegistry registry;
  ASSERT_TRUE(add_route(&registry, route_with_key("/x.vke1", SourceKey{4, 2, 1, 0}, kMethodKeplerElements)));
  EXPECT_EQ(next_free_route_number(&registry, 4, 1, 0, 1, in_use), 3u);
}

TEST(SourcePaths, RegistersFilesAndDirectories) {
  TempTree tree;
  tree.copy(repo_data("data/spk/de421_excerpt.bsp"), "eph/de421_excerpt.bsp");
  tree.copy(repo_data("data/opm2/valid_kind1.opm2"), "eph/moon.opm2");
  tree.copy(repo_data("fuzz_corpus/vkc1/valid_three_objects.vkc1"), "eph/c.vkc1");
  tree.copy(repo_data("data/opm2/corrupt_bad_magic.opm2"), "broken/bad.opm2");
  tree.copy(repo_data("data/spk/type03.bsp"), "broken/t.bsp");
  tree.fifo("pipe.bsp");
  const struct {
    std::string path;
    bool strict, ok;
    std::uint64_t routes;
  } cases[] = {
      {tree.path("eph/"), true, true, 8 + 1 + 3},
      {tree.path("eph/de421_excerpt.bsp"), true, true, 8},
      {tree.path("broken"), false, true, 3},
      {tree.path("broken"), true, false, 0},
      {tree.path("broken/bad.opm2"), false, false, 0},
      {tree.path("pipe.bsp"), false, false, 0},  // refused without being opened
      {tree.path("missing"), false, false, 0},
      {"", false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + (c.strict ? " strict" : ""));
    RuntimeRegistry registry;
    EXPECT_EQ(register_source_path(c.path.c_str(), c.strict, &registry), c.ok);
    EXPECT_EQ(route_count(&registry), c.routes);
  }
  EXPECT_FALSE(register_source_path(nullptr, false, nullptr));
  // Preloading: the kernel is opened, the OPM2 product is only named, catalog entries hold no data. Every entry
  // holds the version configured; the kernel itself is kept only once its file has settled (known to have by the
  // time the registration returned, since a version once settled stays so).
  for (const bool settled : {false, true}) {
    SCOPED_TRACE(settled ? "settled" : "just written");
    if (settled) test_support::wait_until_settled(tree.path("eph"));
    RuntimeRegistry registry;
    ASSERT_TRUE(register_source_path(tree.path("eph").c_str(), true, &registry));
    FileIdentity kernel;
    ASSERT_TRUE(stat_file_identity(tree.path("eph/de421_excerpt.bsp"), &kernel));
    if (!settled && is_file_version_settled(kernel, file_clock_now())) continue;  // settled before it was read
    for (const auto& r : registered(&registry)) {
      SCOPED_TRACE(r.path);
      ResourceEntry e;
      ASSERT_TRUE(get_resource(&registry, r.source, &e));
      EXPECT_EQ(e.method_kind, r.method_kind);
      EXPECT_EQ(e.data != nullptr, settled && r.method_kind == kMethodSpk);
      EXPECT_TRUE(is_file_identity_known(e.identity));
    }
  }
}

TEST(DataRoots, OverlappingRoutesAreDropped) {
  TempTree tree;
  const std::string root = tree.mkdir("data");
  // J2000 is 2451545.0: the registry already covers [2451500, 2451546) for 399 about 3 by SPK.
  tree.write("data/a.bsp", kernel(0, 55));    // overlaps the registered window: dropped
  tree.write("data/b.bsp", kernel(1, 55));    // starts where that window ends: registered
  tree.write("data/c.bsp", kernel(50, 90));   // overlaps b: dropped
  tree.write("data/d.bsp", kernel(0, 55, 301));  // another target: registered
  test_support::wait_until_settled(root);  // no index is written for files changed within the last second
  RuntimeRegistry registry;
  ASSERT_TRUE(add_route(&registry, route_with_key("/x/k.bsp", SourceKey{2, 9, 1, 0}, kMethodSpk, 2451500.0,
                                                  2451546.0)));
  ASSERT_TRUE(register_data_roots({tree.path("missing"), root + "/a.bsp", root}, &registry));
  const auto routes = registered(&registry);
  ASSERT_EQ(routes.size(), 3u);
  EXPECT_EQ(routes[1].path, root + "/b.bsp");
  EXPECT_EQ(routes[2].path, root + "/d.bsp");
  EXPECT_TRUE(std::filesystem::exists(root + "/index.opc"));
}

TEST(DataRoots, AbuttingSegmentsAreAllRegistered) {
  // Segments that abut, in one kernel or in two, share only the instant where one stops and the next starts: each is
  // registered, whatever outward rounding their coverages carry. Bounds in seconds past J2000 that fall inside days.
  constexpr double kBounds[] = {0.0, 4777921.5, 7836481.25, 10368000.75};
  auto segment = [&](int k) {
    return test_support::linear_type2(399, 3, kBounds[k], kBounds[k + 1] - kBounds[k], 1, 1000.0, 1.0);
  };
  TempTree tree;
  const std::string root = tree.mkdir("data");
  tree.write("data/a.bsp", test_support::build_daf({segment(0), segment(1)}));
  tree.write("data/b.bsp", test_support::build_daf({segment(2)}));
  RuntimeRegistry registry;
  ASSERT_TRUE(register_data_roots({root}, &registry));
  EXPECT_EQ(registered(&registry).size(), 3u);
}

TEST(DataRoots, IndexAndScanRegisterTheSameKernel) {
  // Both kernels cover 399 about 3; the one registered first wins the overlap. The index file sorts its entries
  // by start, which puts b.bsp first; both roads must still register a.bsp, as the scan offers it first.
  TempTree tree;
  const std::string root = tree.mkdir("data");
  tree.write("data/a.bsp", kernel(10, 50));
  tree.write("data/b.bsp", kernel(0, 50));
  test_support::wait_until_settled(root);
  for (const char* road : {"scan", "index"}) {
    SCOPED_TRACE(road);
    RuntimeRegistry registry;
    ASSERT_TRUE(register_data_roots({root}, &registry));
    const auto routes = registered(&registry);
    ASSERT_EQ(routes.size(), 1u);
    EXPECT_EQ(routes[0].path, root + "/a.bsp");
    EXPECT_TRUE(std::filesystem::exists(root + "/index.opc"));
  }
}

TEST(DataRoots, AnIndexNamingCatalogObjectsTwiceCostsItsRootAScan) {
  // An index naming each object of a catalog twice, which no scan writes: taken as it is, its catalog group would
  // hold each key twice and could not be numbered, and the root would be skipped. It is refused instead, that root
  // answers as a scan, and the other roots count as well.
  TempTree tree;
  const std::string bad = tree.mkdir("bad/data"), good = tree.mkdir("good/data");
  tree.copy(repo_data("fuzz_corpus/vkc1/valid_three_objects.vkc1"), "bad/data/c.vkc1");
  tree.write("good/data/k.bsp", kernel(0, 10));
  test_support::age_files_under(bad);
  std::vector<EphemerisRoute> routes;
  ASSERT_TRUE(discover_routes(bad, [] {
    std::vector<DiscoveryHandler> h;
    register_builtin_discovery_handlers(&h);
    return h;
  }(), true, &routes));
  DataRootListing listing;
  ASSERT_TRUE(list_data_root(bad, &listing));
  std::vector<std::uint8_t> image;
  ASSERT_TRUE(build_data_root_index_image(bad, routes, listing, &image));
  ASSERT_TRUE(test_support::write_repeated_entries(bad + "/index.opc", image, 2));
  RuntimeRegistry registry;
  ASSERT_TRUE(register_data_roots({bad, good}, &registry));
  const auto got = registered(&registry);
  ASSERT_EQ(got.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(got[i].path, bad + "/c.vkc1");
  EXPECT_EQ(got[3].path, good + "/k.bsp");
}

}  // namespace
}  // namespace velmor
