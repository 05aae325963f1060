#include "runtime/discovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "formats/daf_builder.h"
#include "runtime/builtin_discovery_handlers.h"
#include "runtime/data_paths.h"
#include "runtime/data_root_index.h"
#include "runtime/directory_listing.h"
#include "runtime/kernel_names.h"
#include "runtime/temp_tree.h"

namespace velmor {
namespace {

using test_support::DafSegment;
using test_support::TempTree;
using test_support::builtin_handlers;
using test_support::repo_data;

struct Pair {
  std::int32_t target, center;
};
std::vector<Pair> pairs_of(const std::vector<EphemerisRoute>& routes) {
  std::vector<Pair> out;
  for (const auto& r : routes) out.push_back({r.target, r.center});
  return out;
}
bool operator==(const Pair& a, const Pair& b) { return a.target == b.target && a.center == b.center; }
std::ostream& operator<<(std::ostream& os, const Pair& p) { return os << p.target << "/" << p.center; }

// A linear type 2 segment of `target` about `center` over [start, stop] seconds past J2000.
DafSegment segment(std::int32_t target, std::int32_t center, double start, double stop, std::int32_t type = 2) {
  DafSegment s = test_support::linear_type2(target, center, start, stop - start, 1, 1000.0, 1.0);
  s.data_type = type;
  return s;
}

TEST(DataPaths, JoinTrimAndBasename) {
  const struct {
    const char *path, *trimmed, *basename;
  } cases[] = {{"/srv/eph/", "/srv/eph", "eph"}, {"/", "/", ""},         {"a\\b\\\\", "a\\b", "b"},
               {"data", "data", "data"},         {"", "", ""},            {"x//", "x", "x"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(trim_trailing_separators(c.path), c.trimmed);
    EXPECT_EQ(path_basename(c.path), c.basename);
  }
  EXPECT_EQ(path_join("", "b"), "b");
  EXPECT_EQ(path_join("a", ""), "a");
  EXPECT_EQ(path_join("a\\", "b"), "a\\b");
  EXPECT_EQ(path_join("a", "b"), "a/b");
  EXPECT_TRUE(same_directory("data/", "data"));
  EXPECT_FALSE(same_directory("Data", "data"));
  EXPECT_FALSE(same_directory("./data", "data"));
}

TEST(DataPaths, DataRootCandidates) {
  const struct {
    const char *given, *candidate;
  } cases[] = {{"/srv/eph", "/srv/eph/data"}, {"/srv/eph/opm2/", "/srv/eph/opm2"},
               {"/srv/eph/Data", "/srv/eph/Data/data"}, {"x/sbdb", "x/sbdb"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    std::vector<std::string> list;
    add_data_root_candidate(c.given, &list);
    EXPECT_EQ(list, std::vector<std::string>{c.candidate});
  }
  ::unsetenv("VELMOR_DATA_ROOT");
  std::vector<std::string> list;
  collect_data_roots("data/", true, &list);
  EXPECT_EQ(list, (std::vector<std::string>{"data", "../data"}));
  ::setenv("VELMOR_DATA_ROOT", "/opt/eph", 1);
  list.clear();
  collect_data_roots("/srv/eph", true, &list);
  EXPECT_EQ(list, (std::vector<std::string>{"/srv/eph/data", "/opt/eph/data", "data", "../data"}));
  ::unsetenv("VELMOR_DATA_ROOT");
  list.clear();
  collect_data_roots("/srv/eph", false, &list);
  EXPECT_TRUE(list.empty());
}

TEST(DataPaths, ExtensionsAndContainedPaths) {
  EXPECT_TRUE(has_opm2_extension("moon.OPM2"));
  EXPECT_FALSE(has_vke1_extension("moon.VKE1"));
  EXPECT_TRUE(has_data_file_extension("moon.VKE1"));  // the fingerprint counts it all the same
  EXPECT_TRUE(has_spk_extension("DE440.Bsp"));
  EXPECT_TRUE(has_spk_extension("x.spk"));
  EXPECT_FALSE(has_data_file_extension("index.opc"));
  const struct {
    const char* path;
    bool contained;
  } cases[] = {{"a.bsp", true},      {"sub/a.bsp", true},  {"sub\\a.bsp", true}, {"../a.bsp", false},
               {"sub/../../a", false}, {"/etc/a.bsp", false}, {"\\a.bsp", false}, {"C:a.bsp", false},
               {"./a.bsp", false},   {"a//b.bsp", false},  {"", false},          {"..a.bsp", true},
               {"1:a.bsp", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_contained_relative_path(c.path), c.contained);
  }
  std::string rel;
  EXPECT_TRUE(relative_to_root("/r/", "/r/a/b.bsp", &rel));
  EXPECT_EQ(rel, "a/b.bsp");
  EXPECT_FALSE(relative_to_root("/r", "/rx/b.bsp", &rel));
  EXPECT_FALSE(relative_to_root("/r", "/r/", &rel));
}

TEST(DiscoveryHandlers, Opm2ProductGivesOneGridRoute) {
  for (const char* name : {"valid_kind1.opm2", "valid_kind1.opm2.gz"}) {
    SCOPED_TRACE(name);
    TempTree tree;
    // A gzip copy is discovered under an OPM2 name too: the file view undoes the member.
    const std::string path = tree.copy(repo_data(std::string("data/opm2/") + name), "moon.OPM2");
    std::vector<EphemerisRoute> routes(2);  // two routes already in the list: this one takes position 3
    ASSERT_EQ(probe_opm2_file(path, false, &routes), kDiscoveryAccepted);
    ASSERT_EQ(routes.size(), 3u);
    const EphemerisRoute& r = routes[2];
    EXPECT_EQ(r.method_id, 1);
    EXPECT_EQ(r.method_kind, kMethodOpm2);
    EXPECT_EQ(r.block_key, (RouteBlockKey{r.target, r.center, 1, 3}));
    EXPECT_EQ(r.source.source_key, 3u);
    EXPECT_NE(r.source.source_id, 0u);
    EXPECT_EQ(r.block_mode, kRouteOpm2Grid);
    EXPECT_GT(r.block_step, 0.0);
    EXPECT_GT(r.block_count, 0u);
    EXPECT_LT(r.jd_start, r.jd_end);
    EXPECT_EQ(r.path, path);
  }
  TempTree tree;
  std::vector<EphemerisRoute> routes;
  const std::string bad = tree.copy(repo_data("data/opm2/corrupt_bad_magic.opm2"), "bad.opm2");
  EXPECT_EQ(probe_opm2_file(bad, false, &routes), kDiscoveryFailed);
  EXPECT_EQ(probe_opm2_file(tree.path("x.bsp"), false, &routes), kDiscoveryNotHandled);
  EXPECT_TRUE(routes.empty());
}

TEST(DiscoveryHandlers, SpkKernelGivesDirectThenDerivedRoutes) {
  TempTree tree;
  const std::string path = tree.copy(repo_data("data/spk/de421_excerpt.bsp"), "de421_excerpt.bsp");
  std::vector<EphemerisRoute> routes;
  ASSERT_EQ(probe_spk_file(path, false, &routes), kDiscoveryAccepted);
  // Direct segments sorted by center then target; then each pair of one center with its principal body on one side.
  const std::vector<Pair> expected = {{3, 0},    {10, 0},  {301, 3}, {399, 3},
                                      {3, 10},   {10, 3},  {301, 399}, {399, 301}};
  EXPECT_EQ(pairs_of(routes), expected);
  for (std::size_t i = 0; i < routes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(routes[i].block_key.block, static_cast<std::int32_t>(i + 1));
    EXPECT_EQ(routes[i].source, (SourceKey{classify_kernel_name(path), 1, 1, 0}));
    EXPECT_EQ(routes[i].source.source_id, 0x53504B00000001A5u);  // de421
    // The segments' bounds are whole dates: the coverage starts on the start's and ends, exclusively, an ulp past
    // the stop's, so that it holds the stop.
    EXPECT_EQ(routes[i].jd_start, 2451536.5);
    EXPECT_EQ(routes[i].jd_end, std::nextafter(2451568.5, 3e6));
  }
}

TEST(DiscoveryHandlers, SpkDerivedRoutesNeedOverlapAndPrincipalBody) {
  const double day = 86400.0;
  const struct {
    const char* name;
    std::vector<DafSegment> segments;
    std::vector<Pair> pairs;
  } cases[] = {
      {"moon and earth about the barycentre",
       {segment(399, 3, 0, 10 * day), segment(301, 3, 0, 10 * day)},
       {{301, 3}, {399, 3}, {301, 399}, {399, 301}}},
      {"windows that only touch", {segment(399, 3, 0, 10 * day), segment(301, 3, 10 * day, 20 * day)},
       {{301, 3}, {399, 3}}},
      {"two segments of one pair", {segment(399, 3, 0, 10 * day), segment(399, 3, 5 * day, 20 * day)},
       {{399, 3}, {399, 3}}},
      {"no principal body among the targets", {segment(401, 4, 0, day), segment(402, 4, 0, day)},
       {{401, 4}, {402, 4}}},
      {"the sun and a barycentre", {segment(10, 0, 0, day), segment(5, 0, 0.5 * day, day)},
       {{5, 0}, {10, 0}, {5, 10}, {10, 5}}},
      {"unusable segments are left out", {segment(399, 3, 0, day, 13), segment(301, 3, 0, day)}, {{301, 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    const std::string path = tree.write("k.bsp", test_support::build_daf(c.segments));
    std::vector<EphemerisRoute> routes;
    ASSERT_EQ(probe_spk_file(path, false, &routes), kDiscoveryAccepted);
    EXPECT_EQ(pairs_of(routes), c.pairs);
    for (const auto& r : routes) EXPECT_EQ(r.source.source_id, kSourceExternalSpk);
  }
}

TEST(DiscoveryHandlers, SpkKernelsWithoutUsableRoutesAreRefused) {
  const double day = 86400.0;
  const struct {
    const char* name;
    std::vector<DafSegment> segments;
  } cases[] = {
      {"only a type 13 segment", {segment(399, 3, 0, day, 13)}},
      {"only another frame", {[&] {
         DafSegment s = segment(399, 3, 0, day);
         s.frame = 17;
         return s;
       }()}},
      // Finite seconds whose 32-day block numbers leave the 64-bit range.
      {"block grid beyond 64 bits", {segment(399, 3, 1e300, 2e300)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    const std::string path = tree.write("k.bsp", test_support::build_daf(c.segments));
    std::vector<EphemerisRoute> routes(1);
    EXPECT_EQ(probe_spk_file(path, false, &routes), kDiscoveryFailed);
    EXPECT_EQ(routes.size(), 1u);  // nothing of the file left behind
  }
}

// A kernel of `count` summaries in chained summary records (25 to a record), every one over the same words of one
// type 2 segment: (count / 2) of 399 about 3 and the rest of 301 about 3, all over one window of a day, or, with
// `distinct_starts`, summary k starting k seconds later.
std::vector<std::uint8_t> kernel_of_many_summaries(std::size_t count, bool distinct_starts = false) {
  const DafSegment one = segment(399, 3, 0, 86400.0);
  const std::size_t records = (count + 24) / 25;
  const std::size_t data_record = 2 + 2 * records;  // file record, then a summary and a name record per 25
  std::vector<unsigned char> bytes((data_record - 1) * 1024, 0);
  std::memcpy(bytes.data(), "DAF/SPK ", 8);
  test_support::put<std::int32_t>(&bytes, test_support::kDafFileRecordNd, 2);
  test_support::put<std::int32_t>(&bytes, test_support::kDafFileRecordNi, 6);
  std::memcpy(bytes.data() + test_support::kDafFormat, "LTL-IEEE", 8);
  const auto begin = static_cast<std::int32_t>((data_record - 1) * 128 + 1);
  const auto end = begin + static_cast<std::int32_t>(one.words.size()) - 1;
  for (std::size_t r = 0; r < records; ++r) {
    const std::size_t at = (1 + 2 * r) * 1024;
    const std::size_t in_record = std::min<std::size_t>(25, count - 25 * r);
    test_support::put<double>(&bytes, at, r + 1 < records ? static_cast<double>(2 + 2 * (r + 1)) : 0.0);
    test_support::put<double>(&bytes, at + 8, r == 0 ? 0.0 : static_cast<double>(2 * r));
    test_support::put<double>(&bytes, at + 16, static_cast<double>(in_record));
    for (std::size_t j = 0; j < in_record; ++j) {
      const std::size_t k = 25 * r + j, s = at + 24 + 40 * j;
      test_support::put<double>(&bytes, s, one.start + (distinct_starts ? static_cast<double>(k) : 0.0));
      test_support::put<double>(&bytes, s + 8, one.stop);
      const std::int32_t ints[6] = {k < count / 2 ? 399 : 301, 3, 1, 2, begin, end};
      std::memcpy(bytes.data() + s + 16, ints, sizeof ints);
    }
  }
  for (double w : one.words) {
    const std::size_t at = bytes.size();
    bytes.resize(at + 8);
    std::memcpy(bytes.data() + at, &w, 8);
  }
  bytes.resize((bytes.size() + 1023) / 1024 * 1024, 0);
  test_support::put<std::int32_t>(&bytes, test_support::kDafFward, 2);
  test_support::put<std::int32_t>(&bytes, test_support::kDafBward, static_cast<std::int32_t>(2 * records));
  test_support::put<std::int32_t>(&bytes, test_support::kDafFree, end + 1);
  return bytes;
}

TEST(DiscoveryHandlers, SpkKernelRoutesAreBounded) {
  // n summaries of distinct spans split evenly give n + 2 (n/2)^2 routes: 360 give 65,160, just inside the bound;
  // 364 would give 66,612.
  const struct {
    std::size_t summaries;
    std::int32_t answer;
    std::size_t routes;
  } cases[] = {{40, kDiscoveryAccepted, 40 + 2 * 20 * 20}, {360, kDiscoveryAccepted, 360 + 2 * 180 * 180},
               {364, kDiscoveryFailed, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.summaries);
    TempTree tree;
    const std::string path = tree.write("many.bsp", kernel_of_many_summaries(c.summaries, true));
    std::vector<EphemerisRoute> routes;
    EXPECT_EQ(probe_spk_file(path, false, &routes), c.answer);
    EXPECT_EQ(routes.size(), c.routes);
  }
}

// One segment listed by many summaries of one pair and span makes one route of that pair (and one derived route
// each way), not one per summary: each would be a candidate of its own, building the same blocks.
TEST(DiscoveryHandlers, ASegmentListedManyTimesGivesOneRoute) {
  for (const std::size_t summaries : {2, 40, 364}) {
    SCOPED_TRACE(summaries);
    TempTree tree;
    const std::string path = tree.write("listed.bsp", kernel_of_many_summaries(summaries));
    std::vector<EphemerisRoute> routes;
    ASSERT_EQ(probe_spk_file(path, false, &routes), kDiscoveryAccepted);
    const std::vector<Pair> expected = {{301, 3}, {399, 3}, {301, 399}, {399, 301}};
    EXPECT_EQ(pairs_of(routes), expected);
  }
}

TEST(DiscoveryHandlers, SpkRouteBlockGrid) {
  EphemerisRoute r;
  // 2451545.0 to 2451577.5: blocks floor(2451545 / 32) = 76610 and 76611.
  ASSERT_TRUE(make_spk_route("k.bsp", 399, 3, 1, 2, 7, 5, &r, 0.0, 32.5 * 86400.0));
  EXPECT_EQ(r.block_first, 76610);
  EXPECT_EQ(r.block_count, 2u);
  EXPECT_EQ(r.block_key, (RouteBlockKey{399, 3, 2, 7}));
  EXPECT_EQ(r.source, (SourceKey{2, 5, 1, 0}));
  EXPECT_FALSE(make_spk_route("k.bsp", 399, 399, 1, 2, 1, 1, &r, 0.0, 1.0));
  EXPECT_FALSE(make_spk_route("k.bsp", 399, 3, 2, 2, 1, 1, &r, 0.0, 1.0));
  EXPECT_FALSE(make_spk_route("k.bsp", 399, 3, 1, 2, 1, 1, &r, 1.0, 1.0));
  EXPECT_FALSE(make_spk_route("", 399, 3, 1, 2, 1, 1, &r, 0.0, 1.0));
  EXPECT_FALSE(make_spk_route("k.bsp", 399, 3, 1, 2, std::uint64_t{1} << 31, 1, &r, 0.0, 1.0));
  // The most negative representable first block still counts its blocks without overflow.
  ASSERT_TRUE(make_spk_route("k.bsp", 399, 3, 1, 2, 1, 1, &r, -2.9e23, 2.9e23));
  EXPECT_LT(r.block_first, 0);
  EXPECT_GT(r.block_count, 0u);
}

TEST(DiscoveryHandlers, KeplerFilesAndCatalogs) {
  TempTree tree;
  const std::string vke1 = tree.copy(repo_data("fuzz_corpus/vke1/valid_minimal.vke1"), "a.vke1");
  std::vector<EphemerisRoute> routes(1);
  ASSERT_EQ(probe_vke1_file(vke1, false, &routes), kDiscoveryAccepted);
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[1].method_kind, kMethodKeplerElements);
  EXPECT_EQ(routes[1].source, (SourceKey{4, 2, 1, 0}));
  EXPECT_EQ(routes[1].block_key.block, 2);

  const std::string vkc1 = tree.copy(repo_data("fuzz_corpus/vkc1/valid_three_objects.vkc1"), "c.vkc1");
  ASSERT_EQ(probe_vkc1_file(vkc1, false, &routes), kDiscoveryAccepted);
  ASSERT_EQ(routes.size(), 5u);
  for (std::uint32_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(routes[2 + i].method_kind, kMethodKeplerCatalogEntry);
    EXPECT_EQ(routes[2 + i].catalog_index, i);
    EXPECT_EQ(routes[2 + i].source, (SourceKey{6, i, 7, 0}));
  }
  // Source tag 0: the registry would refuse every entry, so the catalog is refused as a whole.
  std::vector<std::uint8_t> untagged = test_support::file_bytes(vkc1);
  std::fill(untagged.begin() + 96, untagged.begin() + 100, 0);
  const std::string tag0 = tree.write("tag0.vkc1", untagged);
  EXPECT_EQ(probe_vkc1_file(tag0, false, &routes), kDiscoveryFailed);
  EXPECT_EQ(routes.size(), 5u);
  EXPECT_EQ(probe_vkc1_file(tree.path("c.VKC1"), false, &routes), kDiscoveryNotHandled);
  const std::string bad = tree.copy(repo_data("fuzz_corpus/vkc1/bad_magic.vkc1"), "bad.vkc1");
  EXPECT_EQ(probe_vkc1_file(bad, false, &routes), kDiscoveryFailed);
}

TEST(DiscoveryHandlers, ProbeFile) {
  TempTree tree;
  const auto handlers = builtin_handlers();
  ASSERT_EQ(handlers.size(), 4u);
  std::vector<EphemerisRoute> routes(3);
  EXPECT_TRUE(probe_file(tree.copy(repo_data("data/spk/type03.bsp"), "t.BSP"), handlers, true, &routes));
  EXPECT_EQ(routes.size(), 3u);  // emptied first, then the kernel's three direct routes
  EXPECT_EQ(routes[0].block_key.block, 1);
  EXPECT_FALSE(probe_file(tree.write_text("notes.txt", "x"), handlers, false, &routes));
  EXPECT_TRUE(routes.empty());
  EXPECT_FALSE(probe_file(tree.copy(repo_data("data/opm2/corrupt_bad_magic.opm2"), "b.opm2"), handlers, false,
                          &routes));
  EXPECT_TRUE(routes.empty());
}

// A root with every kind of file, some nested, one unreadable product and files of other names.
class DiscoveryTree : public testing::Test {
 protected:
  void SetUp() override {
    tree_.copy(repo_data("data/spk/de421_excerpt.bsp"), "b/de421_excerpt.bsp");
    tree_.copy(repo_data("data/opm2/valid_kind1.opm2"), "a.opm2");
    tree_.copy(repo_data("fuzz_corpus/vke1/valid_minimal.vke1"), "b/c/e.vke1");
    tree_.copy(repo_data("fuzz_corpus/vkc1/valid_three_objects.vkc1"), "b.vkc1");
    tree_.write_text("readme.txt", "not data");
    tree_.write_text("m.VKE1", "not offered: the VKE1 test is case-sensitive");
  }
  TempTree tree_;
};

TEST_F(DiscoveryTree, FilesAreOfferedInByteOrderOfTheirPaths) {
  std::vector<EphemerisRoute> routes;
  ASSERT_TRUE(discover_routes(tree_.path(), builtin_handlers(), true, &routes));
  // "a.opm2" < "b.vkc1" < "b/c/e.vke1" < "b/de421_excerpt.bsp" ('.' sorts before '/').
  std::vector<std::string> files;
  for (const auto& r : routes) {
    if (files.empty() || files.back() != r.path) files.push_back(r.path);
  }
  EXPECT_EQ(files, (std::vector<std::string>{tree_.path("a.opm2"), tree_.path("b.vkc1"), tree_.path("b/c/e.vke1"),
                                             tree_.path("b/de421_excerpt.bsp")}));
  ASSERT_EQ(routes.size(), 1u + 3u + 1u + 8u);
  EXPECT_EQ(routes[0].source.source_key, 1u);
  EXPECT_EQ(routes[4].source.source_key, 5u);         // the VKE1 file at position 5
  EXPECT_EQ(routes[5].source.source_key, 6u);         // every route of the kernel shares its first position
  EXPECT_EQ(routes.back().block_key.block, 13);
}

TEST_F(DiscoveryTree, StrictScanFailsOnAnUnreadableDataFile) {
  tree_.copy(repo_data("data/opm2/corrupt_bad_magic.opm2"), "b/broken.opm2");
  DiscoveryReport report;
  std::vector<EphemerisRoute> routes;
  ASSERT_TRUE(discover_routes(tree_.path(), builtin_handlers(), false, &routes, &report));
  EXPECT_EQ(routes.size(), 13u);
  EXPECT_FALSE(report.complete);
  EXPECT_FALSE(discover_routes(tree_.path(), builtin_handlers(), true, &routes, &report));
  EXPECT_TRUE(routes.empty());
}

TEST_F(DiscoveryTree, LinkCyclesFifosAndDanglingLinks) {
  // A link back to the root and one to a sibling: each directory is entered once, so the walk ends and no file is
  // listed twice.
  tree_.symlink(tree_.path(), "b/c/up");
  tree_.symlink(tree_.path("b"), "b/again");
  // A FIFO with a data name is not a regular file: skipped without being opened (opening it would block).
  tree_.fifo("pipe.bsp");
  // A dangling link without a data name is skipped; the scan stays complete.
  tree_.symlink(tree_.path("missing"), "dangling.txt");
  DiscoveryReport report;
  std::vector<EphemerisRoute> routes;
  ASSERT_TRUE(discover_routes(tree_.path(), builtin_handlers(), true, &routes, &report));
  EXPECT_TRUE(report.complete);
  EXPECT_EQ(routes.size(), 13u);
  std::vector<std::string> files;
  EXPECT_TRUE(list_regular_files_recursive(tree_.path(), &files));
  EXPECT_EQ(files.size(), 6u);

  // A dangling link with a data name is a data file that cannot be examined: the listing is incomplete.
  tree_.symlink(tree_.path("missing.bsp"), "dangling.bsp");
  files.clear();
  EXPECT_FALSE(list_regular_files_recursive(tree_.path(), &files));
  EXPECT_EQ(files.size(), 6u);
  EXPECT_FALSE(discover_routes(tree_.path(), builtin_handlers(), false, &routes));
}

TEST(DirectoryListing, FilesOfTwoGibibytesAndMoreHaveTheirSize) {
  TempTree tree;
  const std::string big = tree.write("big.bsp", {});
  // A sparse file: no disk blocks are written.
  ASSERT_EQ(::truncate(big.c_str(), (std::int64_t{1} << 31) + 5), 0);
  FileStatus status;
  ASSERT_TRUE(read_file_status(big, &status));
  EXPECT_EQ(status.size, (std::int64_t{1} << 31) + 5);
  EXPECT_EQ(status.kind, FileKind::kRegular);
  std::vector<std::string> files;
  EXPECT_TRUE(list_data_files_relative(tree.path(), tree.path(), &files));
  EXPECT_EQ(files, std::vector<std::string>{"big.bsp"});
  // The root is fingerprinted (and so can be indexed) and scanned; the zero-filled kernel itself is unreadable.
  std::uint64_t fingerprint = 0;
  EXPECT_TRUE(data_root_fingerprint(tree.path(), &fingerprint));
  tree.copy(repo_data("data/spk/type03.bsp"), "t.bsp");
  std::vector<EphemerisRoute> routes;
  EXPECT_TRUE(discover_routes(tree.path(), builtin_handlers(), false, &routes));
  EXPECT_EQ(routes.size(), 3u);
}

}  // namespace
}  // namespace velmor
