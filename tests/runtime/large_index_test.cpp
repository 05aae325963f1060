// Indexes of as many entries as the reader takes: what reading one costs in memory.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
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

namespace velmor {
namespace {

using test_support::TempTree;
using test_support::builtin_handlers;

// The peak resident size of this process so far (VmHWM), in bytes.
std::uint64_t peak_resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string key;
  std::uint64_t kilobytes = 0;
  while (status >> key) {
    if (key == "VmHWM:" && status >> kilobytes) return kilobytes * 1024;
    status.ignore(1 << 20, '\n');
  }
  return 0;
}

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

// A root of `kernels` one-segment kernels of 399 about 3 (k0.bsp, k1.bsp, ...), each over its own day, aged as
// files put there long before, and the valid index image of their routes as a scan finds them.
struct KernelRoot {
  TempTree& tree;
  std::string root;
  std::vector<EphemerisRoute> scanned;
  std::vector<std::uint8_t> image;

  KernelRoot(TempTree& t, int kernels) : tree(t), root(t.mkdir("data")) {
    for (int k = 0; k < kernels; ++k) {
      tree.write("data/k" + std::to_string(k) + ".bsp",
                 test_support::build_daf({test_support::linear_type2(399, 3, 86400.0 * k, 86400.0, 1, 1000.0, 1.0)}));
    }
    test_support::age_files_under(root);
    EXPECT_TRUE(discover_routes(root, builtin_handlers(), true, &scanned));
    DataRootListing listing;
    EXPECT_TRUE(list_data_root(root, &listing));
    EXPECT_TRUE(build_data_root_index_image(root, scanned, listing, &image));
  }
};

// An index at the reader's entry bound whose 4,194,304 entries all name the root's one kernel with its true status:
// no scan gives a kernel that many routes, so the reader refuses it at the first entry past kMaxRoutesPerKernel,
// holding neither the image nor four million routes, and the root is scanned and indexed afresh.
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

// An index that a scan could have written, each of two kernels named kMaxRoutesPerKernel times: it stands, and
// reading it holds beside its pool, for each entry, its route, its joined path and 8 bytes, never the image.
TEST(LargeIndexes, ReadingAnIndexHoldsItsRoutesAndPoolOnly) {
  TempTree tree;
  KernelRoot kr(tree, 2);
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

}  // namespace
}  // namespace velmor
