// Indexes of as many entries as the reader takes: what reading one costs in memory.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "formats/daf_builder.h"
#include "runtime/builtin_discovery_handlers.h"
#include "runtime/data_root_index.h"
#include "runtime/index_images.h"
#include "runtime/route_registry.h"
#include "runtime/source_paths.h"
#include "runtime/temp_tree.h"
#include "support/failing_allocator.h"
#include "support/file_changes.h"
#include "support/process_io.h"
#include "support/vkc1_writer.h"
#include "time/little_endian.h"

namespace velmor {
namespace {

using test_support::TempTree;
using test_support::builtin_handlers;
using test_support::peak_resident_bytes;

// What a process that configured a data root hands back.
struct RootReport {
  std::uint64_t peak_resident = 0;
  std::uint64_t routes = 0;
  double jd_start = 0.0, jd_end = 0.0;  // of its first route
};

// Registers `root` as the one data root of a new registry in a forked process, whose peak resident size counts from
// this process's size now (a fork starts its peak there). False when the process died or handed back nothing.
bool register_in_a_child(const std::string& root, RootReport* report) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    RootReport r;
    RuntimeRegistry registry;
    const bool ok = register_data_roots({root}, &registry);
    r.peak_resident = peak_resident_bytes();
    r.routes = route_count(&registry);
    EphemerisRoute first;
    if (route_at(&registry, 0, &first)) {
      r.jd_start = first.jd_start;
      r.jd_end = first.jd_end;
    }
    ::_exit(ok && ::write(fds[1], &r, sizeof r) == static_cast<ssize_t>(sizeof r) ? 0 : 1);
  }
  ::close(fds[1]);
  ssize_t n = -1;
  if (child > 0) {
    while ((n = ::read(fds[0], report, sizeof *report)) < 0 && errno == EINTR) {
    }
  }
  ::close(fds[0]);
  int status = 0;
  if (child > 0) {
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
  return child > 0 && n == static_cast<ssize_t>(sizeof *report) && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A root at `dir` of the tree of `kernels` one-segment kernels of 399 about 3 (k0.bsp, k1.bsp, ...), each over its
// own day in `records` records, aged as files put there long before, and the valid index image of their routes as a
// scan finds them.
struct KernelRoot {
  TempTree& tree;
  std::string root;
  std::vector<EphemerisRoute> scanned;
  std::vector<std::uint8_t> image;

  KernelRoot(TempTree& t, int kernels, int records = 1, const std::string& dir = "data") : tree(t), root(t.mkdir(dir)) {
    for (int k = 0; k < kernels; ++k) {
      tree.write(dir + "/k" + std::to_string(k) + ".bsp",
                 test_support::build_daf({test_support::linear_type2(399, 3, 86400.0 * k, 86400.0 / records, records,
                                                                     1000.0, 1.0)}));
    }
    test_support::age_files_under(root);
    EXPECT_TRUE(discover_routes(root, builtin_handlers(), true, &scanned));
    DataRootListing listing;
    EXPECT_TRUE(list_data_root(root, &listing));
    EXPECT_TRUE(build_data_root_index_image(root, scanned, listing, &image));
  }
};

// An index at the reader's entry bound whose 4,194,304 entries all name the root's one kernel with its true status:
// no scan gives a kernel that many routes, so the reader refuses it at the first entry past what a kernel of its
// size can give, holding neither the image nor four million routes, and the root is scanned and indexed afresh.
TEST(LargeIndexes, AnIndexNamingOneKernelMillionsOfTimesIsRefusedCheaply) {
  TempTree tree;
  KernelRoot kr(tree, 1);
  const std::string index = kr.root + "/index.opc";
  ASSERT_TRUE(test_support::write_repeated_entries(index, kr.image, static_cast<std::uint32_t>(kMaxIndexEntries)));
  const std::uint64_t index_size = std::filesystem::file_size(index);
  ASSERT_GT(index_size, kIndexEntryBytes * kMaxIndexEntries);

  RootReport report;
  ASSERT_TRUE(register_in_a_child(kr.root, &report));
  EXPECT_EQ(report.routes, 1u);
  EXPECT_EQ(report.jd_start, kr.scanned[0].jd_start);
  EXPECT_EQ(report.jd_end, kr.scanned[0].jd_end);
  EXPECT_LE(report.peak_resident, 2 * index_size);
  EXPECT_EQ(std::filesystem::file_size(index), kr.image.size());
}

// An index that a scan could have written, each of two kernels named kMaxRoutesPerKernel times (kernels of 17
// records, whose summaries could give that many routes): it stands, and reading it holds beside its pool, for
// each entry, its route, its joined path and 8 bytes, never the image.
TEST(LargeIndexes, ReadingAnIndexHoldsItsRoutesAndPoolOnly) {
  TempTree tree;
  KernelRoot kr(tree, 2, 160);
  ASSERT_EQ(most_kernel_routes(std::filesystem::file_size(kr.root + "/k0.bsp")), kMaxRoutesPerKernel);
  const std::string index = kr.root + "/index.opc";
  const auto copies = static_cast<std::uint32_t>(kMaxRoutesPerKernel);
  ASSERT_TRUE(test_support::write_repeated_entries(index, kr.image, copies));
  const std::uint64_t entries = std::uint64_t{2} * copies;
  std::uint64_t pool_size = 1;
  for (const EphemerisRoute& r : kr.scanned) pool_size += (r.path.size() - kr.root.size()) * std::uint64_t{copies};

  std::size_t path_bytes = 0;  // what this allocator takes for one joined path
  {
    const test_support::HeldBytesPeak peak;
    const std::string copy = kr.scanned[0].path;
    path_bytes = peak.growth();
  }
  std::vector<EphemerisRoute> routes;
  const test_support::HeldBytesPeak peak;
  ASSERT_TRUE(load_data_root_index(index, kr.root, &routes));
  const std::size_t growth = peak.growth();
  ASSERT_EQ(routes.size(), entries);
  EXPECT_EQ(routes.front().path, kr.scanned[0].path);
  EXPECT_EQ(routes.back().path, kr.scanned[1].path);
  const std::uint64_t bound = pool_size + entries * (sizeof(EphemerisRoute) + path_bytes + 8) + (1 << 20);
  EXPECT_LE(growth, bound) << growth / entries << " bytes an entry";
}

// The same index for a root 2,160 bytes deep: each route holds its own copy of the root joined to its path, 288 MB in
// all, past what an index's routes may hold in their paths, so the reader refuses it before that (as the writer
// would), and the root is scanned.
TEST(LargeIndexes, AnIndexWhoseRoutesPathsWouldHoldTooMuchIsRefused) {
  TempTree tree;
  std::string deep = "data";
  for (int k = 0; k < 9; ++k) deep += "/" + std::string(239, static_cast<char>('a' + k));
  KernelRoot kr(tree, 2, 160, deep);
  ASSERT_GT(kr.root.size(), 2160u);
  const auto copies = static_cast<std::uint32_t>(kMaxRoutesPerKernel);
  ASSERT_GT(2 * copies * (kr.root.size() + 8), kMaxIndexJoinedPathBytes);
  const std::string index = kr.root + "/index.opc";
  ASSERT_TRUE(test_support::write_repeated_entries(index, kr.image, copies));
  std::vector<EphemerisRoute> routes;
  const test_support::HeldBytesPeak peak;
  EXPECT_FALSE(load_data_root_index(index, kr.root, &routes));
  EXPECT_LE(peak.growth(), kMaxIndexJoinedPathBytes + 2 * copies * (sizeof(EphemerisRoute) + 8) + (64 << 20));
  EXPECT_TRUE(routes.empty());
  RootReport report;
  ASSERT_TRUE(register_in_a_child(kr.root, &report));
  EXPECT_EQ(report.routes, 2u);
  EXPECT_EQ(std::filesystem::file_size(index), kr.image.size());
}

// A kernel's entries are bounded by what a kernel of its size can give: its records' summaries and the routes they
// derive. The root's one-segment kernel of 4 records could give most_kernel_routes of its size; one entry more and
// the index is refused, and the root answers as a fresh scan and is indexed afresh.
TEST(LargeIndexes, AKernelsEntriesAreBoundedByItsSize) {
  TempTree tree;
  KernelRoot kr(tree, 1);
  const std::string index = kr.root + "/index.opc";
  const std::uint64_t most = most_kernel_routes(std::filesystem::file_size(kr.root + "/k0.bsp"));
  ASSERT_LT(most, kMaxRoutesPerKernel);
  const struct {
    std::uint64_t copies;
    bool stands;
  } cases[] = {{most, true}, {most + 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.copies);
    ASSERT_TRUE(test_support::write_repeated_entries(index, kr.image, static_cast<std::uint32_t>(c.copies)));
    std::vector<EphemerisRoute> routes;
    EXPECT_EQ(load_data_root_index(index, kr.root, &routes), c.stands);
    EXPECT_EQ(routes.size(), c.stands ? c.copies : 0u);
    if (c.stands) continue;
    RootReport report;
    ASSERT_TRUE(register_in_a_child(kr.root, &report));
    EXPECT_EQ(report.routes, 1u);
    EXPECT_EQ(std::filesystem::file_size(index), kr.image.size());
  }
}

// A root of one catalog of `objects` objects (cat.vkc1), aged, and the valid index image of its routes.
struct CatalogRoot {
  std::string root;
  std::vector<std::uint8_t> image;

  CatalogRoot(TempTree& tree, std::uint32_t objects) : root(tree.mkdir("data")) {
    tree.write("data/cat.vkc1", test_support::vkc1_catalog_bytes(objects));
    test_support::age_files_under(root);
    std::vector<EphemerisRoute> scanned;
    EXPECT_TRUE(discover_routes(root, builtin_handlers(), true, &scanned));
    DataRootListing listing;
    EXPECT_TRUE(list_data_root(root, &listing));
    EXPECT_TRUE(build_data_root_index_image(root, scanned, listing, &image));
  }
};

// The first entry of a catalog's index image claiming object `object` as a scan would give it: the object's index as
// catalog index, source key and fourth block-key word.
std::vector<std::uint8_t> entry_claiming(const std::vector<std::uint8_t>& image, std::uint32_t object) {
  const auto first = image.begin() + kIndexHeaderBytes;
  std::vector<std::uint8_t> entry(first, first + kIndexEntryBytes);
  const std::uint64_t key = object;
  std::memcpy(entry.data() + 40, &key, 8);
  std::memcpy(entry.data() + 56, &object, 4);
  std::memcpy(entry.data() + 128, &object, 4);
  return entry;
}

// The catalog's index image with one entry for each of `objects`, each naming the catalog through the first entry's
// path, sealed again.
std::vector<std::uint8_t> claiming_objects(const std::vector<std::uint8_t>& image,
                                           const std::vector<std::uint32_t>& objects) {
  const std::uint64_t pool_offset = load_u64_le(image.data() + 24);
  std::vector<std::uint8_t> out(image.begin(), image.begin() + kIndexHeaderBytes);
  const auto count = static_cast<std::uint32_t>(objects.size());
  const std::uint64_t new_pool_offset = kIndexHeaderBytes + kIndexEntryBytes * count;
  std::memcpy(out.data() + 12, &count, 4);
  std::memcpy(out.data() + 24, &new_pool_offset, 8);
  for (std::uint32_t object : objects) {
    const std::vector<std::uint8_t> entry = entry_claiming(image, object);
    out.insert(out.end(), entry.begin(), entry.end());
  }
  out.insert(out.end(), image.begin() + static_cast<std::ptrdiff_t>(pool_offset), image.end());
  return test_support::resealed(out);
}

// Indexes claiming objects that a 10-object catalog (1,637 bytes, room for 25 object rows) cannot give, or giving
// one object two routes: each costs a scan, never the root, which answers as a fresh scan with the true index
// written in the crafted one's place.
TEST(LargeIndexes, CraftedCatalogEntriesCostAScanAtMost) {
  std::vector<std::uint32_t> past_its_size(26), one_twice(10);
  for (std::uint32_t i = 0; i < 26; ++i) past_its_size[i] = i;
  for (std::uint32_t i = 0; i < 10; ++i) one_twice[i] = i;
  one_twice.push_back(3);
  const struct {
    const char* name;
    std::vector<std::uint32_t> objects;
  } cases[] = {
      {"more objects than its size holds", past_its_size},
      {"an object past its size's rows", {0, 1, 2, 3, 4, 5, 6, 7, 8, 25}},
      {"one object named twice", one_twice},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    const CatalogRoot cr(tree, 10);
    const std::string index = cr.root + "/index.opc";
    ASSERT_EQ(std::filesystem::file_size(cr.root + "/cat.vkc1"), 1637u);
    tree.write("data/index.opc", claiming_objects(cr.image, c.objects));
    std::vector<EphemerisRoute> routes;
    EXPECT_FALSE(load_data_root_index(index, cr.root, &routes));
    RootReport report;
    ASSERT_TRUE(register_in_a_child(cr.root, &report));
    EXPECT_EQ(report.routes, 10u);
    EXPECT_EQ(test_support::without_listing_second(test_support::file_bytes(index)),
              test_support::without_listing_second(cr.image));
  }
}

// An index image made as it is read, never held whole: the header of the catalog's index declaring kMaxIndexEntries
// entries, entry i claiming object i, then the catalog index's pool. Reads of entries reaching past the first
// `budget` bytes of the image fail and are noted.
struct ClaimedObjects {
  std::vector<std::uint8_t> image;  // the catalog's index, whose first entry the claims copy
  std::vector<std::uint8_t> header, pool;
  std::uint64_t pool_offset = kIndexHeaderBytes + kIndexEntryBytes * kMaxIndexEntries;
  std::uint64_t budget = 1 << 20;
  mutable bool asked_past_budget = false;

  explicit ClaimedObjects(const std::vector<std::uint8_t>& catalog_index)
      : image(catalog_index), header(image.begin(), image.begin() + kIndexHeaderBytes),
        pool(image.begin() + static_cast<std::ptrdiff_t>(load_u64_le(image.data() + 24)), image.end()) {
    const auto count = static_cast<std::uint32_t>(kMaxIndexEntries);
    std::memcpy(header.data() + 12, &count, 4);
    std::memcpy(header.data() + 24, &pool_offset, 8);
  }
  IndexBytes bytes() const { return IndexBytes{&read, this, pool_offset + pool.size()}; }

  static bool read(const void* context, std::uint64_t offset, std::uint8_t* out, std::size_t length) {
    const auto& c = *static_cast<const ClaimedObjects*>(context);
    if (offset < c.pool_offset && offset + length > c.budget) {
      c.asked_past_budget = true;
      return false;
    }
    for (std::size_t k = 0; k < length;) {
      const std::uint64_t at = offset + k;
      std::vector<std::uint8_t> entry;
      const std::uint8_t* from = nullptr;
      std::uint64_t n = 0;
      if (at < kIndexHeaderBytes) {
        from = c.header.data() + at;
        n = kIndexHeaderBytes - at;
      } else if (at < c.pool_offset) {
        const std::uint64_t i = (at - kIndexHeaderBytes) / kIndexEntryBytes;
        const std::uint64_t within = (at - kIndexHeaderBytes) % kIndexEntryBytes;
        entry = entry_claiming(c.image, static_cast<std::uint32_t>(i));
        from = entry.data() + within;
        n = kIndexEntryBytes - within;
      } else {
        from = c.pool.data() + (at - c.pool_offset);
        n = c.pool.size() - (at - c.pool_offset);
      }
      n = std::min<std::uint64_t>(n, length - k);
      std::memcpy(out + k, from, static_cast<std::size_t>(n));
      k += static_cast<std::size_t>(n);
    }
    return true;
  }
};

// The reviewer's index for a 10-object catalog: 4,194,304 entries, each a distinct object. A scan takes no more than
// 25 routes from a file of that size, so the reader refuses the image within its first megabyte of 570.
TEST(LargeIndexes, AnIndexClaimingMillionsOfObjectsOfASmallCatalogIsRefusedCheaply) {
  TempTree tree;
  const CatalogRoot cr(tree, 10);
  const ClaimedObjects claimed(cr.image);
  DataRootListing listing;
  ASSERT_TRUE(list_data_root(cr.root, &listing));
  std::vector<EphemerisRoute> routes;
  EXPECT_FALSE(parse_data_root_index(claimed.bytes(), cr.root, listing, &routes));
  EXPECT_FALSE(claimed.asked_past_budget);
  EXPECT_TRUE(routes.empty());
}

}  // namespace
}  // namespace velmor
