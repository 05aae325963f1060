// Data roots on file systems whose change time any caller can set, as FAT and exFAT keep it: the directories named by
// VELMOR_FAT_ROOTS (colon-separated), each on such a mounted file system; scripts/fat_root_check.sh mounts an exFAT
// image (exfat-fuse) and a FAT16 image (fusefat) and runs this, as root. In each, a root whose kernel is rewritten in
// place at its size with its modification time put back, as cp -p does, which there leaves its whole status as it
// was, must answer as a copy of its files without an index: no index written there is trusted, by the process that
// wrote it or by any other, and none is written. So must a root on an overlay with its lower layer there, whose files
// show the status of the lower file until first changed, and a root on any overlay gets no index, since no process
// can tell for certain which directories its layers are (the temporary directory, and the tmpfs mounted at
// VELMOR_TMPFS_DIR, as lower layers).
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/builtin_discovery_handlers.h"
#include "runtime/data_root_index.h"
#include "runtime/process_answers.h"
#include "runtime/route_query_support.h"
#include "runtime/runtime_test_support.h"
#include "runtime/temp_tree.h"
#include "support/body_files.h"
#include "support/file_changes.h"
#include "time/file_bytes.h"

namespace velmor {
namespace {

namespace fs = std::filesystem;
using testing_support::ProcessAnswer;
using testing_support::request;
using testing_support::tdb;

std::vector<std::string> fat_roots() {
  std::vector<std::string> roots;
  const char* list = std::getenv("VELMOR_FAT_ROOTS");
  std::stringstream in(list == nullptr ? "" : list);
  for (std::string dir; std::getline(in, dir, ':');) {
    if (!dir.empty()) roots.push_back(dir);
  }
  return roots;
}

std::vector<ProcessAnswer> answers_as_data_root(const std::string& root, const std::vector<RouteRequest>& requests) {
  return testing_support::answers_of_a_new_process(
      [&root] { return static_cast<bool>(testing_support::configure_data_root_runtime(root)); }, requests);
}

// Writes `bytes` over the start of the file, created when `flags` say so; in place, neither truncated nor renamed,
// without them.
bool write_file(const std::string& path, const std::vector<std::uint8_t>& bytes, int flags = 0) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | flags, 0644);
  if (fd < 0) return false;
  const bool written = ::pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
  return (::close(fd) == 0) && written;
}

// On a root where no index may stand, a configuration answers request 1 and writes no index, and one written there
// all the same (a root copied with its index, or a build that wrote one) stands for nothing; *image is that index.
void expect_no_index_stands(const std::string& root, const std::vector<RouteRequest>& requests,
                            std::vector<std::uint8_t>* image) {
  const std::string index = root + "/index.opc";
  const std::vector<ProcessAnswer> first = answers_as_data_root(root, requests);
  EXPECT_EQ(first[1].status, kStatusOk);
  EXPECT_FALSE(fs::exists(index));
  std::vector<EphemerisRoute> routes;
  ASSERT_TRUE(discover_routes(root, test_support::builtin_handlers(), true, &routes));
  DataRootListing listing;
  ASSERT_TRUE(list_data_root(root, &listing));
  EXPECT_FALSE(listing.indexable);
  ASSERT_TRUE(build_data_root_index_image(root, routes, listing, image));
  ASSERT_TRUE(write_file(index, *image, O_CREAT | O_TRUNC));
  EXPECT_FALSE(load_data_root_index(index, root, &routes));
}

// An overlay mounted at `merged` over the layers `lower` and `upper` (its work directory beside `upper`) while this
// lives, unmounted when it ends or when unmount() is called.
class Overlay {
 public:
  Overlay(const std::string& lower, const std::string& upper, const std::string& merged)
      : options_("lowerdir=" + lower + ",upperdir=" + upper + ",workdir=" + upper + ".work"), merged_(merged) {
    fs::create_directories(upper);
    fs::create_directories(upper + ".work");
    fs::create_directories(merged);
  }
  ~Overlay() { unmount(); }
  Overlay(const Overlay&) = delete;
  Overlay& operator=(const Overlay&) = delete;

  bool mount() {
    mounted_ = ::mount("overlay", merged_.c_str(), "overlay", 0, options_.c_str()) == 0;
    return mounted_;
  }
  void unmount() {
    if (mounted_) ::umount2(merged_.c_str(), 0);
    mounted_ = false;
  }

 private:
  std::string options_, merged_;
  bool mounted_ = false;
};

TEST(FatRoots, KernelRewrittenInPlaceWithItsTimePutBackAnswersAsAFreshScan) {
  const std::vector<std::string> roots = fat_roots();
  ASSERT_FALSE(roots.empty()) << "VELMOR_FAT_ROOTS names no directory (scripts/fat_root_check.sh sets it)";
  test_support::TempTree tree;
  // Mars about the Sun, which the built-in theories answer too: a root answered from the theories where its kernel
  // should answer shows. The kernel of body 1000001 it replaces has its size.
  const std::vector<std::uint8_t> before = test_support::kernel_of_body(1000001);
  const std::vector<std::uint8_t> after = test_support::kernel_of_body(499);
  ASSERT_EQ(before.size(), after.size());
  const std::vector<RouteRequest> requests = {request(499, 10, tdb(2451545.0 + 100.25)),
                                              request(1000001, 10, tdb(2451545.0 + 100.25))};
  for (std::size_t k = 0; k < roots.size(); ++k) {
    SCOPED_TRACE(roots[k]);
    const std::string root = roots[k] + "/data";
    fs::remove_all(root);
    fs::create_directories(root);
    const std::string kernel = root + "/k.bsp", index = root + "/index.opc";
    ASSERT_TRUE(write_file(kernel, before, O_CREAT | O_TRUNC));
    test_support::wait_until_settled(root);
    struct stat recorded {};
    ASSERT_EQ(::stat(kernel.c_str(), &recorded), 0);
    FileIdentity identity;
    ASSERT_TRUE(stat_file_identity(kernel, &identity));

    std::vector<std::uint8_t> image;
    ASSERT_NO_FATAL_FAILURE(expect_no_index_stands(root, requests, &image));

    ASSERT_TRUE(write_file(kernel, after));
    // Both times put back, as cp -p puts them (exfat-fuse sets no modification time given without an access time):
    // the file's whole status is then as it was.
    const struct timespec times[2] = {recorded.st_atim, recorded.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, kernel.c_str(), times, 0), 0);
    FileIdentity rewritten;
    ASSERT_TRUE(stat_file_identity(kernel, &rewritten));
    ASSERT_EQ(rewritten, identity) << "the file system shows the rewrite in the file's status";
    const std::string fresh = tree.path("fresh_" + std::to_string(k) + "/data");
    tree.write("fresh_" + std::to_string(k) + "/data/k.bsp", after);
    const std::vector<ProcessAnswer> want = answers_as_data_root(fresh, requests);
    EXPECT_EQ(want[0].status, kStatusOk);
    for (int process = 0; process < 2; ++process) {
      SCOPED_TRACE(testing::Message() << "process " << process << " after the rewrite");
      EXPECT_EQ(answers_as_data_root(root, requests), want);
    }
    EXPECT_EQ(test_support::file_bytes(index), image);
    fs::remove_all(root);
  }
}

// The kernel of an overlay's lower layer on a FAT or exFAT root, rewritten in that layer at its size with its times
// put back while the overlay is unmounted (which overlayfs allows): through the overlay the file shows the lower
// file's status, unchanged, so no index written through it may stand, and the root answers as a fresh scan.
TEST(FatRoots, OverlayOverAFatRootAnswersAsAFreshScan) {
  const std::vector<std::string> roots = fat_roots();
  ASSERT_FALSE(roots.empty()) << "VELMOR_FAT_ROOTS names no directory (scripts/fat_root_check.sh sets it)";
  test_support::TempTree tree;
  const std::vector<std::uint8_t> before = test_support::kernel_of_body(1000001);
  const std::vector<std::uint8_t> after = test_support::kernel_of_body(499);
  const std::vector<RouteRequest> requests = {request(499, 10, tdb(2451545.0 + 100.25)),
                                              request(1000001, 10, tdb(2451545.0 + 100.25))};
  for (std::size_t k = 0; k < roots.size(); ++k) {
    SCOPED_TRACE(roots[k]);
    const std::string lower = roots[k] + "/lower", name = std::to_string(k);
    fs::remove_all(lower);
    fs::create_directories(lower + "/data");
    const std::string kernel = lower + "/data/k.bsp";
    ASSERT_TRUE(write_file(kernel, before, O_CREAT | O_TRUNC));
    test_support::wait_until_settled(lower);
    struct stat recorded {};
    ASSERT_EQ(::stat(kernel.c_str(), &recorded), 0);
    Overlay overlay(lower, tree.path("upper_" + name), tree.path("merged_" + name));
    ASSERT_TRUE(overlay.mount()) << "cannot mount an overlay over " << lower;
    const std::string root = tree.path("merged_" + name + "/data"), index = root + "/index.opc";
    FileIdentity identity;
    ASSERT_TRUE(stat_file_identity(root + "/k.bsp", &identity));

    std::vector<std::uint8_t> image;
    ASSERT_NO_FATAL_FAILURE(expect_no_index_stands(root, requests, &image));

    overlay.unmount();
    ASSERT_TRUE(write_file(kernel, after));
    const struct timespec times[2] = {recorded.st_atim, recorded.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, kernel.c_str(), times, 0), 0);
    ASSERT_TRUE(overlay.mount());
    FileIdentity rewritten;
    ASSERT_TRUE(stat_file_identity(root + "/k.bsp", &rewritten));
    ASSERT_EQ(rewritten, identity) << "the overlay shows the rewrite in the file's status";
    tree.write("fresh_" + name + "/data/k.bsp", after);
    const std::vector<ProcessAnswer> want = answers_as_data_root(tree.path("fresh_" + name + "/data"), requests);
    EXPECT_EQ(want[0].status, kStatusOk);
    for (int process = 0; process < 2; ++process) {
      SCOPED_TRACE(testing::Message() << "process " << process << " after the rewrite");
      EXPECT_EQ(answers_as_data_root(root, requests), want);
    }
    EXPECT_EQ(test_support::file_bytes(index), image);
    overlay.unmount();
    fs::remove_all(lower);
  }
}

// Overlays whose layers all keep change times, on one file system (the temporary directory) and on two (a lower
// layer on the tmpfs at VELMOR_TMPFS_DIR): the layer paths the overlay's mount shows may lead elsewhere by now (a
// link retargeted, a mount moved, another mount namespace), so no index stands there either, and a kernel rewritten
// in place through the overlay answers as a fresh scan.
TEST(OverlayRoots, GetNoIndexWhateverTheirLayers) {
  const char* tmpfs = std::getenv("VELMOR_TMPFS_DIR");
  ASSERT_TRUE(tmpfs != nullptr && tmpfs[0] != '\0')
      << "VELMOR_TMPFS_DIR names no directory (scripts/fat_root_check.sh sets it)";
  test_support::TempTree tree;
  const std::vector<RouteRequest> requests = {request(499, 10, tdb(2451545.0 + 100.25)),
                                              request(1000001, 10, tdb(2451545.0 + 100.25))};
  const std::string lowers[] = {tree.path("lower"), std::string(tmpfs) + "/lower"};
  for (std::size_t k = 0; k < 2; ++k) {
    SCOPED_TRACE(lowers[k]);
    const std::string name = std::to_string(k);
    fs::remove_all(lowers[k]);
    fs::create_directories(lowers[k] + "/data");
    ASSERT_TRUE(write_file(lowers[k] + "/data/k.bsp", test_support::kernel_of_body(1000001), O_CREAT | O_TRUNC));
    test_support::age_files_under(lowers[k]);
    Overlay overlay(lowers[k], tree.path("upper_" + name), tree.path("merged_" + name));
    ASSERT_TRUE(overlay.mount()) << "cannot mount an overlay over " << lowers[k];
    const std::string root = tree.path("merged_" + name + "/data");
    std::vector<std::uint8_t> image;
    ASSERT_NO_FATAL_FAILURE(expect_no_index_stands(root, requests, &image));

    ASSERT_TRUE(write_file(root + "/k.bsp", test_support::kernel_of_body(499)));
    tree.write("fresh_" + name + "/data/k.bsp", test_support::kernel_of_body(499));
    test_support::wait_until_settled(root);
    const std::vector<ProcessAnswer> want = answers_as_data_root(tree.path("fresh_" + name + "/data"), requests);
    EXPECT_EQ(answers_as_data_root(root, requests), want);
    overlay.unmount();
    fs::remove_all(lowers[k]);
  }
}

}  // namespace
}  // namespace velmor
