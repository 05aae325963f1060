#include "runtime/data_root_index.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "formats/daf_builder.h"
#include "runtime/build_digest.h"
#include "runtime/builtin_discovery_handlers.h"
#include "runtime/data_paths.h"
#include "runtime/index_images.h"
#include "runtime/kernel_names.h"
#include "runtime/temp_tree.h"
#include "support/body_files.h"
#include "support/file_changes.h"
#include "support/process_io.h"
#include "time/field_hash.h"
#include "time/little_endian.h"

namespace velmor {
namespace internal {
bool build_index_image_bounded(const std::string& root, const std::vector<EphemerisRoute>& routes,
                               const DataRootListing& listing, std::uint64_t max_pool_bytes,
                               std::vector<std::uint8_t>* image);
}  // namespace internal

namespace {

using test_support::TempTree;
using test_support::builtin_handlers;
using test_support::entry_paths;
using test_support::expect_same_routes;
using test_support::file_bytes;
using test_support::repo_data;
using test_support::resealed;
using test_support::with_paths;
using test_support::without_entries_of;
using test_support::without_listing_second;

void put_u32(std::vector<std::uint8_t>* b, std::size_t at, std::uint32_t v) { std::memcpy(b->data() + at, &v, 4); }
void put_u64(std::vector<std::uint8_t>* b, std::size_t at, std::uint64_t v) { std::memcpy(b->data() + at, &v, 8); }
void put_f64(std::vector<std::uint8_t>* b, std::size_t at, double v) { std::memcpy(b->data() + at, &v, 8); }

// The image with the entry at byte `entry` listed once more, after the others.
std::vector<std::uint8_t> with_entry_again(const std::vector<std::uint8_t>& image, std::size_t entry) {
  const std::uint32_t count = load_u32_le(image.data() + 12);
  const std::uint64_t pool_offset = load_u64_le(image.data() + 24);
  std::vector<std::uint8_t> out(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(pool_offset));
  out.insert(out.end(), image.begin() + static_cast<std::ptrdiff_t>(entry),
             image.begin() + static_cast<std::ptrdiff_t>(entry + 136));
  put_u32(&out, 12, count + 1);
  put_u64(&out, 24, pool_offset + 136);
  std::vector<std::string> paths = entry_paths(image);
  paths.push_back(paths[(entry - 128) / 136]);
  return with_paths(out, paths);
}

// A data root holding every kind of data file: the DE421 excerpt, the Horizons type 21 excerpt, an OPM2 product
// (plain and gzip), a Kepler file and a catalog, one of them nested.
class DataRoot : public testing::Test {
 protected:
  void SetUp() override {
    root_ = tree_.mkdir("data");
    tree_.copy(repo_data("data/spk/de421_excerpt.bsp"), "data/de421_excerpt.bsp");
    tree_.copy(repo_data("data/spk/ryugu21_excerpt.bsp"), "data/sub/ryugu21_excerpt.bsp");
    tree_.copy(repo_data("data/opm2/valid_kind1.opm2"), "data/moon.opm2");
    tree_.copy(repo_data("data/opm2/valid_kind1.opm2.gz"), "data/moon_gz.opm2");
    tree_.copy(repo_data("fuzz_corpus/vke1/valid_minimal.vke1"), "data/sub/a.vke1");
    tree_.copy(repo_data("fuzz_corpus/vkc1/valid_three_objects.vkc1"), "data/cat.vkc1");
    test_support::age_files_under(root_);
    index_ = root_ + "/index.opc";
  }

  std::vector<EphemerisRoute> scan() {
    std::vector<EphemerisRoute> routes;
    EXPECT_TRUE(discover_routes(root_, builtin_handlers(), true, &routes));
    return routes;
  }
  DataRootListing listing() {
    DataRootListing listing;
    EXPECT_TRUE(list_data_root(root_, &listing));
    return listing;
  }
  std::vector<std::uint8_t> valid_image() {
    std::vector<std::uint8_t> image;
    EXPECT_TRUE(build_data_root_index_image(root_, scan(), listing(), &image));
    return image;
  }
  bool load(const std::vector<std::uint8_t>& image, std::vector<EphemerisRoute>* routes) {
    tree_.write("data/index.opc", image);
    return load_data_root_index(index_, root_, routes);
  }

  TempTree tree_;
  std::string root_, index_;
};

TEST_F(DataRoot, IndexRoadGivesTheScanRoadsRoutesInScanOrder) {
  const std::vector<EphemerisRoute> scanned = scan();
  ASSERT_EQ(scanned.size(), 8u + 1u + 1u + 1u + 3u + 1u);
  std::vector<EphemerisRoute> first, second;
  ASSERT_TRUE(scan_indexed_directory(root_, builtin_handlers(), true, &first));
  expect_same_routes(first, scanned);
  ASSERT_TRUE(std::filesystem::is_regular_file(index_));
  std::vector<EphemerisRoute> loaded;
  ASSERT_TRUE(load_data_root_index(index_, root_, &loaded));
  // The file keeps its sorted layout (target, center, start, path); the reader restores scan order, so overlap
  // resolution among data roots picks the same kernel whichever road the routes came by.
  expect_same_routes(loaded, scanned);
  ASSERT_TRUE(scan_indexed_directory(root_, builtin_handlers(), true, &second));
  expect_same_routes(second, scanned);
  const std::vector<std::uint8_t> image = file_bytes(index_);
  std::int32_t previous_target = std::numeric_limits<std::int32_t>::min();
  for (std::uint32_t i = 0; i < load_u32_le(image.data() + 12); ++i) {
    const std::int32_t target = load_i32_le(image.data() + 128 + 136 * i);
    EXPECT_LE(previous_target, target);
    previous_target = target;
  }
}

TEST_F(DataRoot, WriterSortIsStableAndPathsAreRelative) {
  std::vector<EphemerisRoute> routes = scan();
  // Two copies of one route differing only in their block word keep their list order.
  EphemerisRoute twin = routes[3];  // the DE421 excerpt's first route, unique in its sort keys
  twin.block_key.block = 99;
  routes.insert(routes.begin(), twin);
  std::vector<std::uint8_t> image;
  const DataRootListing listed = listing();
  ASSERT_TRUE(build_data_root_index_image(root_, routes, listed, &image));
  const std::vector<std::string> paths = entry_paths(image);
  for (const std::string& p : paths) EXPECT_TRUE(is_contained_relative_path(p)) << p;
  std::vector<std::int32_t> words_of_twins;
  for (std::uint32_t i = 0; i < paths.size(); ++i) {
    const unsigned char* e = image.data() + 128 + 136 * i;
    if (load_i32_le(e) == twin.target && load_i32_le(e + 4) == twin.center && load_f64_le(e + 16) == twin.jd_start &&
        root_ + "/" + paths[i] == twin.path) {
      words_of_twins.push_back(load_i32_le(e + 56));
    }
  }
  EXPECT_EQ(words_of_twins, (std::vector<std::int32_t>{99, routes[4].block_key.block}));
  // The pool is bounded by its 32-bit offsets: a pool that would reach the bound is refused.
  EXPECT_FALSE(internal::build_index_image_bounded(root_, routes, listed, 40, &image));
  EXPECT_TRUE(image.empty());
  // Routes the reader could not take back are never written.
  const std::vector<std::function<void(EphemerisRoute*)>> unstorable = {
      [](EphemerisRoute* r) { r->method_kind = kMethodBuiltinTheory; },
      [](EphemerisRoute* r) { r->source.source_tag = 0; },
      [](EphemerisRoute* r) { r->block_key.center = 12345; },
      [&](EphemerisRoute* r) { r->path = tree_.path("elsewhere.bsp"); },
      [&](EphemerisRoute* r) { r->path = root_ + "/missing.bsp"; },
      [](EphemerisRoute* r) { r->jd_end = r->jd_start; },
  };
  for (std::size_t k = 0; k < unstorable.size(); ++k) {
    SCOPED_TRACE(k);
    std::vector<EphemerisRoute> bad = scan();
    unstorable[k](&bad[3]);
    EXPECT_FALSE(build_data_root_index_image(root_, bad, listed, &image));
  }
  // Nor catalog routes unlike a scan's: the object's index, within the rows the catalog's size holds, as source key
  // and block word, one route an object.
  const std::vector<std::function<void(std::vector<EphemerisRoute>*, std::size_t)>> unlike_a_scan = {
      [](std::vector<EphemerisRoute>* r, std::size_t c) { (*r)[c].block_key.block += 7; },
      [](std::vector<EphemerisRoute>* r, std::size_t c) {
        (*r)[c].catalog_index = 12;
        (*r)[c].source.source_key = 12;
        (*r)[c].block_key.block = 12;
      },
      [](std::vector<EphemerisRoute>* r, std::size_t c) { r->push_back((*r)[c]); },
  };
  for (std::size_t k = 0; k < unlike_a_scan.size(); ++k) {
    SCOPED_TRACE(k);
    std::vector<EphemerisRoute> bad = scan();
    const auto catalog = std::find_if(bad.begin(), bad.end(), [](const EphemerisRoute& r) {
      return r.method_kind == kMethodKeplerCatalogEntry;
    });
    ASSERT_NE(catalog, bad.end());
    unlike_a_scan[k](&bad, static_cast<std::size_t>(catalog - bad.begin()));
    EXPECT_FALSE(build_data_root_index_image(root_, bad, listed, &image));
  }
}

TEST_F(DataRoot, FingerprintFollowsNamesAndSizesOnly) {
  std::uint64_t original = 0, now = 0;
  ASSERT_TRUE(data_root_fingerprint(root_, &original));
  // FNV-1a 64 over each relative path, a 0 byte and the size as 8 little-endian bytes, paths in byte order.
  const DataRootListing listed = listing();
  std::vector<std::string> paths;
  for (const ListedFile& f : listed.files) paths.push_back(f.relative_path);
  EXPECT_EQ(paths, (std::vector<std::string>{"cat.vkc1", "de421_excerpt.bsp", "moon.opm2", "moon_gz.opm2",
                                             "sub/a.vke1", "sub/ryugu21_excerpt.bsp"}));
  std::uint64_t h = 0xcbf29ce484222325ull;
  auto mix = [&h](std::uint8_t byte) { h = (h ^ byte) * 0x100000001b3ull; };
  for (const std::string& path : paths) {
    for (char c : path) mix(static_cast<std::uint8_t>(c));
    mix(0);
    const auto size = static_cast<std::uint64_t>(std::filesystem::file_size(root_ + "/" + path));
    for (int k = 0; k < 8; ++k) mix(static_cast<std::uint8_t>(size >> (8 * k)));
  }
  EXPECT_EQ(original, h);

  const auto copy = tree_.copy(root_ + "/moon.opm2", "data/index.opc");  // index.opc itself never counts
  tree_.write_text("data/notes.txt", "ignored");
  ASSERT_TRUE(data_root_fingerprint(root_, &now));
  EXPECT_EQ(now, original);
  std::filesystem::last_write_time(root_ + "/moon.opm2", std::filesystem::file_time_type::clock::now());
  ASSERT_TRUE(data_root_fingerprint(root_, &now));
  EXPECT_EQ(now, original);
  const struct {
    const char* name;
    std::function<void()> change;
  } changes[] = {
      {"added", [&] { tree_.copy(repo_data("data/opm2/valid_kind2_m3.opm2"), "data/sub/z.OPM2"); }},
      {"resized", [&] { std::filesystem::resize_file(root_ + "/cat.vkc1", 10); }},
      {"removed", [&] { std::filesystem::remove(root_ + "/moon_gz.opm2"); }},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    std::uint64_t before = 0, after = 0;
    ASSERT_TRUE(data_root_fingerprint(root_, &before));
    c.change();
    ASSERT_TRUE(data_root_fingerprint(root_, &after));
    EXPECT_NE(before, after);
  }
  EXPECT_FALSE(data_root_fingerprint(root_ + "/moon.opm2", &now));
  EXPECT_FALSE(data_root_fingerprint(tree_.path("nowhere"), &now));
}

TEST_F(DataRoot, StaleIndexIsReplacedAfterTheScan) {
  std::vector<EphemerisRoute> routes;
  ASSERT_TRUE(scan_indexed_directory(root_, builtin_handlers(), false, &routes));
  const std::vector<std::uint8_t> first = file_bytes(index_);
  std::filesystem::remove(root_ + "/moon_gz.opm2");
  EXPECT_FALSE(load_data_root_index(index_, root_, &routes));
  ASSERT_TRUE(scan_indexed_directory(root_, builtin_handlers(), false, &routes));
  EXPECT_EQ(routes.size(), 14u);
  const std::vector<std::uint8_t> second = file_bytes(index_);
  EXPECT_NE(first, second);
  EXPECT_TRUE(load_data_root_index(index_, root_, &routes));
  // No temporary file is left beside the index.
  std::size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(root_)) entries += e.path().filename() != "sub";
  EXPECT_EQ(entries, 4u);
}

TEST_F(DataRoot, HostileIndexesAreRejectedAndTheRootScanned) {
  // Each changed index is sealed again, so that its checksum does not reject it unread: the layout checks alone must
  // catch the change.
  const std::vector<std::uint8_t> valid = valid_image();
  std::vector<EphemerisRoute> routes;
  ASSERT_TRUE(load(valid, &routes));
  const std::vector<std::string> paths = entry_paths(valid);
  // Entry 0 is the first by target: find a few entries by kind to corrupt.
  auto entry_of_kind = [&](std::uint32_t kind) {
    for (std::uint32_t i = 0; i < paths.size(); ++i) {
      if (load_u32_le(valid.data() + 128 + 136 * i + 60) == kind) return static_cast<std::size_t>(128 + 136 * i);
    }
    ADD_FAILURE() << "no entry of kind " << kind;
    return std::size_t{128};
  };
  const std::size_t spk = entry_of_kind(2), catalog = entry_of_kind(7), opm2 = entry_of_kind(1),
                    kepler = entry_of_kind(3);
  auto path_case = [&](std::size_t entry, const std::string& replacement) {
    std::vector<std::string> p = paths;
    p[(entry - 128) / 136] = replacement;
    return with_paths(valid, p);
  };
  // An escaping path needs a file it reaches, so that only containment rejects it.
  tree_.copy(repo_data("data/spk/de421_excerpt.bsp"), "outside.bsp");
  const struct {
    const char* name;
    std::function<std::vector<std::uint8_t>()> make;
  } cases[] = {
      {"path leaving the root", [&] { return path_case(spk, "../outside.bsp"); }},
      {"path through the root's parent", [&] { return path_case(spk, "sub/../../outside.bsp"); }},
      {"absolute path", [&] { return path_case(spk, tree_.path("outside.bsp")); }},
      {"drive letter", [&] { return path_case(spk, "C:de421_excerpt.bsp"); }},
      {"file not in the root", [&] { return path_case(spk, "sub/de421_excerpt.bsp"); }},
      {"name without a data extension", [&] { return path_case(spk, "index.opc"); }},
      {"kind other than the name gives", [&] { return path_case(opm2, "de421_excerpt.bsp"); }},
      {"built-in method kind", [&] { auto b = valid; put_u32(&b, spk + 60, 4); return b; }},
      {"SPK entry of another method", [&] { auto b = valid; put_u32(&b, spk + 8, 1); return b; }},
      {"a product named twice", [&] { return with_entry_again(valid, opm2); }},
      {"a Kepler file named twice", [&] { return with_entry_again(valid, kepler); }},
      {"catalog key unlike its index", [&] { auto b = valid; put_u64(&b, catalog + 40, 9); return b; }},
      {"catalog block word unlike its index", [&] { auto b = valid; put_u32(&b, catalog + 56, 9); return b; }},
      {"catalog object past the rows of its size",
       [&] {
         // The 776-byte catalog has room for 12 object rows.
         auto b = valid;
         put_u64(&b, catalog + 40, 12);
         put_u32(&b, catalog + 56, 12);
         put_u32(&b, catalog + 128, 12);
         return b;
       }},
      {"a catalog object named twice", [&] { return with_entry_again(valid, catalog); }},
      {"frame 2", [&] { auto b = valid; put_u32(&b, spk + 12, 2); return b; }},
      {"target equal to center", [&] { auto b = valid; put_u32(&b, spk + 4, load_u32_le(b.data() + spk)); return b; }},
      {"end before start", [&] { auto b = valid; put_f64(&b, spk + 24, 0.0); return b; }},
      {"block mode 3", [&] { auto b = valid; put_u32(&b, spk + 68, 3); return b; }},
      {"source tag 0", [&] { auto b = valid; put_u32(&b, spk + 48, 0); return b; }},
      {"path offset past the pool", [&] { auto b = valid; put_u32(&b, spk + 64, 0xFFFFFFF0u); return b; }},
      {"unterminated pool", [&] { auto b = valid; b.back() = 'x'; return b; }},
      {"huge entry count", [&] { auto b = valid; put_u32(&b, 12, 0xFFFFFFFFu); return b; }},
      {"entry count 0", [&] { auto b = valid; put_u32(&b, 12, 0); return b; }},
      {"entries offset past the end", [&] { auto b = valid; put_u64(&b, 16, ~std::uint64_t{0}); return b; }},
      {"pool size wrapping", [&] { auto b = valid; put_u64(&b, 32, ~std::uint64_t{0}); return b; }},
      {"pool size 0", [&] { auto b = valid; put_u64(&b, 32, 0); return b; }},
      {"pool not starting with 0", [&] { auto b = valid; b[load_u64_le(b.data() + 24)] = 'a'; return b; }},
      {"stale fingerprint", [&] { auto b = valid; b[40] ^= 1; return b; }},
      {"modification time unlike the file's",
       [&] { auto b = valid; put_u64(&b, spk + 80, load_u64_le(b.data() + spk + 80) - 1); return b; }},
      {"size unlike the file's",
       [&] { auto b = valid; put_u64(&b, spk + 72, load_u64_le(b.data() + spk + 72) + 1); return b; }},
      {"change time a nanosecond off the file's",
       [&] { auto b = valid; put_u64(&b, spk + 88, load_u64_le(b.data() + spk + 88) + 1); return b; }},
      {"location hash unlike the file's", [&] { auto b = valid; b[spk + 132] ^= 1; return b; }},
      {"the kernel's entries left out", [&] { return without_entries_of(valid, "de421_excerpt.bsp"); }},
      {"the catalog's entries left out", [&] { return without_entries_of(valid, "cat.vkc1"); }},
      {"listed before the file's change",
       [&] { auto b = valid; put_u64(&b, 88, load_u64_le(b.data() + spk + 88) / 1'000'000'000); return b; }},
      {"reserved word set", [&] { auto b = valid; b[48] = 1; return b; }},
      {"constant 5", [&] { auto b = valid; put_u32(&b, 60, 5); return b; }},
      {"version 2", [&] { auto b = valid; put_u32(&b, 4, 2); return b; }},
      {"bad magic", [&] { auto b = valid; b[3] = '2'; return b; }},
      {"truncated", [&] { auto b = valid; b.resize(b.size() - 1); return b; }},
      {"header only", [&] { auto b = valid; b.resize(127); return b; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(load(resealed(c.make()), &routes));
    EXPECT_TRUE(routes.empty());
    // The root is scanned instead and a sound index takes the hostile one's place.
    ASSERT_TRUE(discover_routes_with_index(root_, index_, builtin_handlers(), true, &routes));
    EXPECT_EQ(routes.size(), 15u);
    EXPECT_EQ(without_listing_second(file_bytes(index_)), without_listing_second(valid));
  }
}

// An index file is read only as far as its header says it is worth reading: the header first, and the rest only
// when the size it declares is the file's, so a file of a gigabyte costs a read of its first 128 bytes.
TEST_F(DataRoot, IndexIsReadOnlyAtTheSizeItsHeaderDeclares) {
  const std::vector<std::uint8_t> valid = valid_image();
  const std::uint64_t gigabyte = std::uint64_t{1} << 30;
  const std::uint64_t pool_size = load_u64_le(valid.data() + 32);
  // The valid index's header declaring `count` entries and a pool of `pool` bytes, at the size that makes.
  auto declaring = [&](std::uint64_t count, std::uint64_t pool) {
    std::vector<std::uint8_t> b(valid.begin(), valid.begin() + 128);
    put_u32(&b, 12, static_cast<std::uint32_t>(count));
    put_u64(&b, 24, 128 + 136 * count);
    put_u64(&b, 32, pool);
    return b;
  };
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::uint64_t size;
  } cases[] = {
      {"a gigabyte of zeros", {}, gigabyte},
      {"the valid index followed by zeros to a gigabyte", valid, gigabyte},
      {"the valid index cut short", valid, valid.size() - 1},
      {"an entry past the bound", declaring(kMaxIndexEntries + 1, pool_size),
       128 + 136 * (kMaxIndexEntries + 1) + pool_size},
      {"a pool a byte past the bound", declaring(15, kMaxIndexPoolBytes + 1), 128 + 136 * 15 + kMaxIndexPoolBytes + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tree_.write("data/index.opc", c.bytes);
    std::filesystem::resize_file(index_, c.size);  // a sparse file beyond the bytes written
    std::vector<EphemerisRoute> routes;
    const std::uint64_t before = test_support::bytes_read_so_far();
    EXPECT_FALSE(load_data_root_index(index_, root_, &routes));
    EXPECT_LT(test_support::bytes_read_so_far() - before, 64 * 1024);
    ASSERT_TRUE(discover_routes_with_index(root_, index_, builtin_handlers(), true, &routes));
    EXPECT_EQ(without_listing_second(file_bytes(index_)), without_listing_second(valid));
  }
}

TEST_F(DataRoot, SpkSourceIdComesFromTheFileName) {
  std::vector<std::uint8_t> image = valid_image();
  for (std::uint32_t i = 0; i < load_u32_le(image.data() + 12); ++i) {
    if (load_u32_le(image.data() + 128 + 136 * i + 60) == 2) put_u64(&image, 128 + 136 * i + 32, 12345);
  }
  // Sealed again, so that the changed source ids are read rather than the whole index refused.
  std::vector<EphemerisRoute> routes;
  ASSERT_TRUE(load(resealed(image), &routes));
  for (const auto& r : routes) {
    if (r.method_kind == kMethodSpk) {
      EXPECT_EQ(r.source.source_id, classify_kernel_name(r.path)) << r.path;
    }
  }
}

TEST_F(DataRoot, IncompleteScanWritesNoIndex) {
  // Without strict discovery the unreadable product is skipped; an index of that scan would later let strict
  // discovery accept the root as if the product held nothing.
  tree_.copy(repo_data("data/opm2/corrupt_bad_magic.opm2"), "data/broken.opm2");
  std::vector<EphemerisRoute> routes;
  ASSERT_TRUE(scan_indexed_directory(root_, builtin_handlers(), false, &routes));
  EXPECT_EQ(routes.size(), 15u);
  EXPECT_FALSE(std::filesystem::exists(index_));
  EXPECT_FALSE(scan_indexed_directory(root_, builtin_handlers(), true, &routes));
}

// What the handlers of ChangesWhileTheScanRuns change, which as plain functions they find here.
struct ScanChanges {
  std::string late_copy_from, late_copy_to, link, linked_to, flipped_to;
};
ScanChanges& scan_changes() {
  static ScanChanges changes;
  return changes;
}

// Points the link at `target` as ln -sf does it atomically: a new link renamed over the old one.
void point_link(const std::string& link, const std::string& target) {
  std::filesystem::create_symlink(target, link + ".new");
  std::filesystem::rename(link + ".new", link);
}

// Changes made while a scan runs, by a handler in front of the built-in ones. A kernel copied into the root after
// the listing: the index written stands for the root as listed, which is not the root now, so the next configuration
// scans and indexes it. A kernel reached through a link flipped to another kernel of the same size just before its
// handler reads it and back just after: the scan read other bytes than the listing saw (the listing and the writer
// see the same kernel through the link), so no index is written, and the next configuration answers from the kernel
// the link names.
TEST_F(DataRoot, ChangesWhileTheScanRuns) {
  ScanChanges& changes = scan_changes();
  changes.late_copy_from = repo_data("data/spk/type03.bsp");
  changes.late_copy_to = root_ + "/zz_late.bsp";
  changes.link = root_ + "/k.bsp";
  changes.linked_to = tree_.write("outside/a.bsp", test_support::kernel_of_body(1000001));
  changes.flipped_to = tree_.write("outside/b.bsp", test_support::kernel_of_body(1000002));
  std::filesystem::create_symlink(changes.linked_to, changes.link);
  // Files put there before: an index listing them could stand at once.
  test_support::wait_until_settled(tree_.path());
  const struct {
    const char* name;
    DiscoveryHandler in_front;
    bool index_written;
    std::size_t routes_then;
  } cases[] = {
      {"a kernel copied in",
       [](const std::string&, bool, std::vector<EphemerisRoute>*, FileIdentity*) {
         const ScanChanges& c = scan_changes();
         if (!std::filesystem::exists(c.late_copy_to)) std::filesystem::copy_file(c.late_copy_from, c.late_copy_to);
         return kDiscoveryNotHandled;
       },
       true, 15u + 1u + 3u},
      {"a link flipped and flipped back around its reading",
       [](const std::string& path, bool strict, std::vector<EphemerisRoute>* routes, FileIdentity* read) {
         const ScanChanges& c = scan_changes();
         if (path != c.link) return kDiscoveryNotHandled;
         point_link(c.link, c.flipped_to);
         const std::int32_t answer = probe_spk_file(path, strict, routes, read);
         point_link(c.link, c.linked_to);
         return answer;
       },
       false, 15u + 1u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(changes.late_copy_to);
    std::filesystem::remove(index_);
    std::vector<DiscoveryHandler> handlers = {c.in_front};
    register_builtin_discovery_handlers(&handlers);
    std::vector<EphemerisRoute> routes;
    ASSERT_TRUE(discover_routes_with_index(root_, index_, handlers, false, &routes));
    EXPECT_EQ(std::filesystem::exists(index_), c.index_written);
    EXPECT_FALSE(load_data_root_index(index_, root_, &routes));
    // The next configuration sees the root as it is and indexes it.
    ASSERT_TRUE(discover_routes_with_index(root_, index_, builtin_handlers(), false, &routes));
    EXPECT_EQ(routes.size(), c.routes_then);
    EXPECT_EQ(std::count_if(routes.begin(), routes.end(),
                            [&](const EphemerisRoute& r) { return r.path == changes.link && r.target == 1000001; }),
              1);
    EXPECT_TRUE(std::filesystem::exists(index_));
  }
}

TEST_F(DataRoot, NoRouteNoIndexAndAnInvalidOneIsLeftAlone) {
  TempTree other;
  const std::string empty_root = other.mkdir("opm2");
  other.write_text("opm2/index.opc", "not an index");
  other.copy(repo_data("data/opm2/corrupt_bad_magic.opm2"), "opm2/broken.opm2");
  std::vector<EphemerisRoute> routes;
  EXPECT_FALSE(scan_indexed_directory(empty_root, builtin_handlers(), false, &routes));
  EXPECT_EQ(file_bytes(empty_root + "/index.opc"), std::vector<std::uint8_t>({'n', 'o', 't', ' ', 'a', 'n', ' ', 'i',
                                                                              'n', 'd', 'e', 'x'}));
  // A directory with neither an index nor a data-root name is not a data root.
  EXPECT_FALSE(scan_indexed_directory(tree_.path(), builtin_handlers(), false, &routes));
}

TEST_F(DataRoot, IndexIsReplacedNeverWrittenThroughALink) {
  const std::string outside = tree_.write_text("precious.txt", "keep me");
  tree_.symlink(outside, "data/index.opc");
  std::vector<EphemerisRoute> routes;
  ASSERT_TRUE(scan_indexed_directory(root_, builtin_handlers(), false, &routes));
  EXPECT_EQ(file_bytes(outside), std::vector<std::uint8_t>({'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
  EXPECT_FALSE(std::filesystem::is_symlink(index_));
  EXPECT_TRUE(load_data_root_index(index_, root_, &routes));
}

TEST_F(DataRoot, FifosNeverBlock) {
  // A FIFO as index.opc and one named as a data file: neither is opened for reading (that would wait for a writer).
  tree_.fifo("data/index.opc");
  tree_.fifo("data/pipe.bsp");
  std::vector<EphemerisRoute> routes;
  EXPECT_FALSE(load_data_root_index(index_, root_, &routes));
  ASSERT_TRUE(scan_indexed_directory(root_, builtin_handlers(), true, &routes));
  EXPECT_EQ(routes.size(), 15u);
  EXPECT_TRUE(std::filesystem::is_regular_file(index_));  // renamed over the FIFO
}

TEST_F(DataRoot, FailedWriteLeavesNoTemporaryFile) {
  // index.opc is a non-empty directory: the rename fails after the temporary file was written and closed.
  tree_.write_text("data/index.opc/keep", "x");
  std::vector<EphemerisRoute> routes = scan();
  EXPECT_FALSE(write_data_root_index(index_, root_, routes));
  std::size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(root_)) {
    EXPECT_EQ(e.path().filename().string().find(".tmp."), std::string::npos) << e.path();
    ++entries;
  }
  EXPECT_EQ(entries, 6u);
  std::filesystem::remove_all(index_);
  // A scan whose handlers read a file as another version than the listing taken before it gets no index: a file
  // renamed, resized, rewritten in place at the same size, rewritten with its time put back, replaced by another file
  // or reached through a link flipped meanwhile, or one the listing did not hold.
  const DataRootListing before = listing();
  DiscoveryReport report;
  ASSERT_TRUE(discover_routes(root_, builtin_handlers(), true, &routes, &report));
  ASSERT_EQ(report.read.size(), before.files.size());
  const std::vector<std::function<void(ReadFile*)>> changes = {
      [](ReadFile* f) { f->path += "x"; },
      [](ReadFile* f) { f->identity.size -= 1; },
      [](ReadFile* f) { f->identity.modified_nanoseconds += 1; },
      [](ReadFile* f) { f->identity.changed_nanoseconds -= 1; },
      [](ReadFile* f) { f->identity.inode ^= 1; },
      [](ReadFile* f) { f->identity.device ^= 1; },
  };
  for (std::size_t k = 0; k < changes.size(); ++k) {
    SCOPED_TRACE(k);
    DiscoveryReport changed = report;
    changes[k](&changed.read[k % changed.read.size()]);
    EXPECT_FALSE(write_scanned_index(index_, root_, routes, before, changed));
    EXPECT_FALSE(std::filesystem::exists(index_));
  }
  DiscoveryReport incomplete = report;
  incomplete.complete = false;
  EXPECT_FALSE(write_scanned_index(index_, root_, routes, before, incomplete));
  EXPECT_TRUE(write_scanned_index(index_, root_, routes, before, report));
  EXPECT_TRUE(write_data_root_index(index_, root_, routes));
}

TEST_F(DataRoot, LinkCycleInTheRoot) {
  tree_.symlink(root_, "data/sub/loop");
  tree_.symlink(root_ + "/sub", "data/sub/self");
  EXPECT_EQ(listing().files.size(), 6u);
  std::vector<EphemerisRoute> first, second;
  ASSERT_TRUE(scan_indexed_directory(root_, builtin_handlers(), true, &first));
  ASSERT_TRUE(scan_indexed_directory(root_, builtin_handlers(), true, &second));
  expect_same_routes(first, second);
}

// A data root holding the DE421 excerpt and an OPM2 product, its scan, and the index discovery wrote for it.
class WrittenIndex : public testing::Test {
 protected:
  void SetUp() override {
    root_ = tree_.mkdir("data");
    tree_.copy(repo_data("data/spk/de421_excerpt.bsp"), "data/de421_excerpt.bsp");
    tree_.copy(repo_data("data/opm2/full_directory.opm2"), "data/full_directory.opm2");
    test_support::age_files_under(root_);
    index_ = root_ + "/index.opc";
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    listed_not_before_ = now.tv_sec;
    ASSERT_TRUE(discover_routes(root_, builtin_handlers(), true, &scanned_));
    std::vector<EphemerisRoute> routes;
    ASSERT_TRUE(discover_routes_with_index(root_, index_, builtin_handlers(), true, &routes));
    intact_ = file_bytes(index_);
    ASSERT_GT(intact_.size(), kIndexHeaderBytes);
  }

  TempTree tree_;
  std::string root_, index_;
  std::vector<EphemerisRoute> scanned_;
  std::vector<std::uint8_t> intact_;
  std::int64_t listed_not_before_ = 0;
};

TEST_F(WrittenIndex, EveryOneBitChangeIsRejectedOrHarmless) {
  std::vector<EphemerisRoute> reference;
  ASSERT_TRUE(load_data_root_index(index_, root_, &reference));
  expect_same_routes(reference, scanned_);
  // A damaged cache may only cost a scan: a changed bit must never give routes other than the intact index's.
  // Each byte is changed in place and put back, which keeps the sweep over the file quick.
  std::fstream file(index_, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(file.is_open());
  auto put_byte = [&file](std::size_t at, std::uint8_t value) {
    file.seekp(static_cast<std::streamoff>(at));
    file.put(static_cast<char>(value));
    file.flush();
    ASSERT_TRUE(file.good());
  };
  for (std::size_t byte = 0; byte < intact_.size() && !HasFailure(); ++byte) {
    for (int bit = 0; bit < 8 && !HasFailure(); ++bit) {
      SCOPED_TRACE(testing::Message() << "byte " << byte << " bit " << bit);
      put_byte(byte, static_cast<std::uint8_t>(intact_[byte] ^ (1u << bit)));
      std::vector<EphemerisRoute> routes;
      if (load_data_root_index(index_, root_, &routes)) {
        expect_same_routes(routes, reference);
      } else {
        EXPECT_TRUE(routes.empty());
      }
      put_byte(byte, intact_[byte]);
    }
  }
  file.close();
  if (HasFailure()) return;
  ASSERT_EQ(file_bytes(index_), intact_);

  // Through discovery a damaged index gives the scan's routes and is replaced by the intact one. An index without
  // its checksum counts as damaged whatever its bits: past the header the layout checks cannot see a changed
  // coverage or block count.
  const std::uint32_t count = load_u32_le(intact_.data() + 12);
  const std::size_t pool = static_cast<std::size_t>(load_u64_le(intact_.data() + 24));
  ASSERT_LT(std::countr_zero(count), 8);
  const struct {
    const char* name;
    std::size_t byte;
    int bit;
    bool without_checksum;
  } flips[] = {
      {"entry count losing its lowest bit", 12, std::countr_zero(count), false},
      {"last mantissa bit of the first entry's start", 128 + 16, 0, false},
      {"block count of the last entry", 128 + 136 * (count - 1) + 120, 0, false},
      {"first byte of the first path", pool + 1, 0, false},
      {"checksum", 72, 0, false},
      {"first entry's start, without a checksum", 128 + 16, 0, true},
      {"first entry's end, without a checksum", 128 + 24, 0, true},
      {"block count of the last entry, without a checksum", 128 + 136 * (count - 1) + 120, 0, true},
  };
  for (const auto& f : flips) {
    SCOPED_TRACE(f.name);
    std::vector<std::uint8_t> damaged = intact_;
    if (f.without_checksum) std::fill(damaged.begin() + 64, damaged.begin() + 128, 0);
    damaged[f.byte] ^= static_cast<std::uint8_t>(1u << f.bit);
    tree_.write("data/index.opc", damaged);
    std::vector<EphemerisRoute> routes;
    EXPECT_FALSE(load_data_root_index(index_, root_, &routes));
    ASSERT_TRUE(discover_routes_with_index(root_, index_, builtin_handlers(), true, &routes));
    expect_same_routes(routes, scanned_);
    EXPECT_EQ(without_listing_second(file_bytes(index_)), without_listing_second(intact_));
    ASSERT_TRUE(load_data_root_index(index_, root_, &routes));
    expect_same_routes(routes, reference);
  }
}

TEST_F(WrittenIndex, ReservedBytesHoldTheChecksumAndStatusBlocks) {
  std::vector<EphemerisRoute> reference;
  ASSERT_TRUE(load_data_root_index(index_, root_, &reference));
  // The blocks other programs read: the tag, FNV-1a 64 over the file with the checksum's own 8 bytes zeroed; the
  // status tag, the second the root's listing began in; the build tag, this build's digest; zeros.
  std::vector<std::uint8_t> unsummed = intact_;
  std::fill(unsummed.begin() + 72, unsummed.begin() + 80, 0);
  EXPECT_EQ(std::string(intact_.begin() + 64, intact_.begin() + 72), "OPC1SUM1");
  EXPECT_EQ(load_u64_le(intact_.data() + 72), fnv1a64(unsummed.data(), unsummed.size()));
  EXPECT_EQ(std::string(intact_.begin() + 80, intact_.begin() + 88), "OPC1STA1");
  EXPECT_GE(static_cast<std::int64_t>(load_u64_le(intact_.data() + 88)), listed_not_before_);
  EXPECT_LE(static_cast<std::int64_t>(load_u64_le(intact_.data() + 88)), std::time(nullptr));
  EXPECT_EQ(std::string(intact_.begin() + 96, intact_.begin() + 104), "OPC1BLD1");
  EXPECT_TRUE(std::equal(kLibraryBuildDigest.begin(), kLibraryBuildDigest.end(), intact_.begin() + 104));
  EXPECT_TRUE(std::all_of(intact_.begin() + 120, intact_.begin() + 128, [](std::uint8_t b) { return b == 0; }));

  const struct {
    const char* name;
    std::function<void(std::vector<std::uint8_t>*)> change;
    bool accepted;
  } cases[] = {
      {"written without a checksum", [](auto* b) { std::fill(b->begin() + 64, b->begin() + 128, 0); }, false},
      {"written by the earlier writer: a checksum and no status block",
       [](auto* b) { std::fill(b->begin() + 80, b->begin() + 128, 0); *b = resealed(*b); }, false},
      {"junk after the build block", [](auto* b) { (*b)[120] = 1; *b = resealed(*b); }, false},
      {"without the build block", [](auto* b) { std::fill(b->begin() + 96, b->begin() + 120, 0); *b = resealed(*b); },
       false},
      {"junk in the last reserved byte", [](auto* b) { (*b)[127] = 0x80; }, false},
      {"tag of another block", [](auto* b) { (*b)[71] = '2'; }, false},
      {"status tag of another block", [](auto* b) { (*b)[87] = '2'; *b = resealed(*b); }, false},
      {"checksum without its tag", [](auto* b) { std::fill(b->begin() + 64, b->begin() + 72, 0); }, false},
      {"tag without its checksum", [](auto* b) { std::fill(b->begin() + 72, b->begin() + 80, 0); }, false},
      {"listing second changed", [](auto* b) { (*b)[88] ^= 1; }, false},
      {"junk alone", [](auto* b) { std::fill(b->begin() + 64, b->begin() + 128, 0); (*b)[100] = 1; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> image = intact_;
    c.change(&image);
    tree_.write("data/index.opc", image);
    std::vector<EphemerisRoute> routes;
    ASSERT_EQ(load_data_root_index(index_, root_, &routes), c.accepted);
    if (c.accepted) {
      expect_same_routes(routes, reference);
      continue;
    }
    ASSERT_TRUE(discover_routes_with_index(root_, index_, builtin_handlers(), true, &routes));
    expect_same_routes(routes, scanned_);
    EXPECT_EQ(without_listing_second(file_bytes(index_)), without_listing_second(intact_));
  }
}

// Each entry keeps its file's status as stat gives it through links: size, modification time, the change time in
// nanoseconds and a hash of the device and inode.
TEST_F(WrittenIndex, EntriesKeepTheStatusOfTheirFiles) {
  tree_.copy(repo_data("data/opm2/valid_kind1.opm2"), "elsewhere/moon.opm2");
  tree_.symlink(tree_.path("elsewhere/moon.opm2"), "data/linked.opm2");
  test_support::age_files_under(tree_.path());
  std::vector<EphemerisRoute> routes;
  ASSERT_TRUE(discover_routes_with_index(root_, index_, builtin_handlers(), true, &routes));
  const std::vector<std::uint8_t> image = file_bytes(index_);
  const std::vector<std::string> paths = entry_paths(image);
  ASSERT_EQ(std::count(paths.begin(), paths.end(), "linked.opm2"), 1);
  // The hash: FNV-1a 64 over the device and then the inode, 8 bytes each least significant first, halves xored.
  auto location_hash = [](std::uint64_t device, std::uint64_t inode) {
    std::uint8_t bytes[16];
    for (int i = 0; i < 8; ++i) {
      bytes[i] = static_cast<std::uint8_t>(device >> (8 * i));
      bytes[8 + i] = static_cast<std::uint8_t>(inode >> (8 * i));
    }
    const std::uint64_t h = fnv1a64(bytes, sizeof bytes);
    return static_cast<std::uint32_t>((h >> 32) ^ (h & 0xFFFFFFFFu));
  };
  for (std::uint32_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    struct stat st {};
    ASSERT_EQ(::stat((root_ + "/" + paths[i]).c_str(), &st), 0);
    const unsigned char* e = image.data() + 128 + 136 * i;
    EXPECT_EQ(static_cast<std::int64_t>(load_u64_le(e + 72)), st.st_size);
    EXPECT_EQ(static_cast<std::int64_t>(load_u64_le(e + 80)), st.st_mtim.tv_sec);
    EXPECT_EQ(static_cast<std::int64_t>(load_u64_le(e + 88)),
              std::int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec);
    EXPECT_EQ(load_u32_le(e + 132), location_hash(st.st_dev, st.st_ino));
  }
}

// The index stands only for files changed before the second its root's listing began in: a file changed in that
// second could have been written over after the listing, within the tick of the file clock, keeping the change
// time the listing saw. Modification times, which any tool sets, and the index file's own times play no part.
TEST_F(WrittenIndex, StandsOnlyForFilesChangedBeforeTheSecondItsRootWasListedIn) {
  const std::string kernel = root_ + "/de421_excerpt.bsp";
  struct stat st {};
  ASSERT_EQ(::stat(kernel.c_str(), &st), 0);
  const std::int64_t changed = st.st_ctim.tv_sec;
  std::vector<EphemerisRoute> routes;
  ASSERT_TRUE(load_data_root_index(index_, root_, &routes));
  const struct {
    const char* name;
    std::int64_t listed_second;
    bool stands;
  } seconds[] = {
      {"a second after the kernel's change", changed + 1, true},
      {"the kernel's change second", changed, false},
      {"before the kernel's change", changed - 100, false},
  };
  for (const auto& c : seconds) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> image = intact_;
    put_u64(&image, 88, static_cast<std::uint64_t>(c.listed_second));
    tree_.write("data/index.opc", resealed(image));
    EXPECT_EQ(load_data_root_index(index_, root_, &routes), c.stands);
    ASSERT_TRUE(discover_routes_with_index(root_, index_, builtin_handlers(), true, &routes));
    expect_same_routes(routes, scanned_);
    EXPECT_TRUE(load_data_root_index(index_, root_, &routes));
  }

  // Touching the index, to any time, changes nothing.
  for (const std::time_t t : {std::time_t{0}, std::time(nullptr), std::time(nullptr) + 86400}) {
    SCOPED_TRACE(t);
    test_support::set_modification_time(index_, {t, 0});
    EXPECT_TRUE(load_data_root_index(index_, root_, &routes));
    expect_same_routes(routes, scanned_);
  }
  // A data file touched to the future is a changed file: the configuration after its change scans, and the index
  // written then stands from the next one on.
  test_support::set_modification_time(kernel, {std::time(nullptr) + 86400, 0});
  test_support::wait_until_settled(root_);
  EXPECT_FALSE(load_data_root_index(index_, root_, &routes));
  ASSERT_TRUE(discover_routes_with_index(root_, index_, builtin_handlers(), true, &routes));
  expect_same_routes(routes, scanned_);
  const std::vector<std::uint8_t> rewritten = file_bytes(index_);
  EXPECT_NE(without_listing_second(rewritten), without_listing_second(intact_));
  for (int configuration = 0; configuration < 2; ++configuration) {
    ASSERT_TRUE(discover_routes_with_index(root_, index_, builtin_handlers(), true, &routes));
    EXPECT_EQ(file_bytes(index_), rewritten);
    EXPECT_TRUE(load_data_root_index(index_, root_, &routes));
  }
}

TEST_F(WrittenIndex, NoIndexStandsForAFileChangedWithinASecondOfTheListing) {
  // One long write sets a file's times as it begins, so a scan during it reads bytes that may be torn under the
  // identity of the final version: an index written then would vouch for them as long as the file stays unchanged.
  // The kernel is touched, its root scanned, and the clock read around both: a round that ends within a second of its
  // start listed the root less than a second after the change, so it must have left the index as it was.
  const std::string kernel = root_ + "/de421_excerpt.bsp";
  const auto nanoseconds = [](const FileClockTime& t) { return t.seconds * 1'000'000'000 + t.nanoseconds; };
  std::vector<EphemerisRoute> routes;
  bool decided = false;
  for (int round = 0; round < 1000 && !decided; ++round) {
    const FileClockTime before = file_clock_now();
    test_support::set_modification_time(kernel, {before.seconds - 3600, 0});
    ASSERT_TRUE(discover_routes_with_index(root_, index_, builtin_handlers(), true, &routes));
    expect_same_routes(routes, scanned_);
    decided = nanoseconds(file_clock_now()) - nanoseconds(before) < 1'000'000'000;
  }
  ASSERT_TRUE(decided);
  EXPECT_EQ(file_bytes(index_), intact_);
  EXPECT_FALSE(load_data_root_index(index_, root_, &routes));
  // Once the change has settled the next scan writes the index, which then stands.
  test_support::wait_until_settled(root_);
  ASSERT_TRUE(discover_routes_with_index(root_, index_, builtin_handlers(), true, &routes));
  EXPECT_NE(file_bytes(index_), intact_);
  EXPECT_TRUE(load_data_root_index(index_, root_, &routes));
  expect_same_routes(routes, scanned_);
}

TEST_F(WrittenIndex, KernelRewrittenInPlaceAtItsSizeIsScannedAgain) {
  // Every segment of the kernel stops 16 days earlier; the file keeps its size, so the root keeps its fingerprint,
  // and its status (its times) tells the index's routes from the file's.
  const std::string kernel = root_ + "/de421_excerpt.bsp";
  std::vector<std::uint8_t> bytes = file_bytes(kernel);
  ASSERT_EQ(load_i32_le(bytes.data() + test_support::kDafFward), 2);  // one summary record, the second
  ASSERT_EQ(load_f64_le(bytes.data() + 1024 + 16), 4.0);
  for (std::size_t j = 0; j < 4; ++j) {
    const std::size_t stop = test_support::daf_summary_offset(j, 8);
    test_support::put<double>(&bytes, stop, load_f64_le(bytes.data() + stop) - 16 * 86400.0);
  }
  std::uint64_t fingerprint = 0;
  ASSERT_TRUE(data_root_fingerprint(root_, &fingerprint));
  const struct timespec recorded = test_support::modification_time(kernel);
  {
    std::fstream file(kernel, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(file.is_open());
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(file.good());
  }
  // A second later than the time the index recorded; the change is in a past second when the next index is listed,
  // so that index is trusted at once.
  test_support::set_modification_time(kernel, {recorded.tv_sec + 1, 0});
  test_support::wait_until_settled(root_);
  std::uint64_t now = 0;
  ASSERT_TRUE(data_root_fingerprint(root_, &now));
  ASSERT_EQ(now, fingerprint);

  std::vector<EphemerisRoute> rescanned;
  ASSERT_TRUE(discover_routes(root_, builtin_handlers(), true, &rescanned));
  std::size_t kernel_routes = 0;
  for (const EphemerisRoute& r : rescanned) {
    if (r.path != kernel) continue;
    ++kernel_routes;
    EXPECT_EQ(r.jd_end, std::nextafter(2451552.5, 3e6));  // the coverage holds the segments' stop
  }
  EXPECT_EQ(kernel_routes, 8u);
  std::vector<EphemerisRoute> routes;
  ASSERT_TRUE(discover_routes_with_index(root_, index_, builtin_handlers(), true, &routes));
  expect_same_routes(routes, rescanned);
  // The fresh index stands for the rewritten kernel.
  EXPECT_NE(without_listing_second(file_bytes(index_)), without_listing_second(intact_));
  ASSERT_TRUE(load_data_root_index(index_, root_, &routes));
  expect_same_routes(routes, rescanned);
}

}  // namespace
}  // namespace velmor
