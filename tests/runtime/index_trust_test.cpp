// What a data root's index is trusted across: builds, file systems, writers killed before their rename, users.
#include <grp.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "runtime/build_digest.h"
#include "runtime/builtin_discovery_handlers.h"
#include "runtime/data_root_index.h"
#include "runtime/index_images.h"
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
using test_support::TempTree;
using test_support::builtin_handlers;
using test_support::file_bytes;
using test_support::kernel_of_body;
using test_support::resealed;
using testing_support::ProcessAnswer;
using testing_support::request;
using testing_support::tdb;

// The kernels' one segment runs 64 records of 8 days from J2000.
constexpr double kKernelStop = 2451545.0 + 64 * 8.0;

std::vector<ProcessAnswer> answers_as_data_root(const std::string& root, const std::vector<RouteRequest>& requests) {
  return testing_support::answers_of_a_new_process(
      [&root] { return static_cast<bool>(testing_support::configure_data_root_runtime(root)); }, requests);
}

// A copy of the root's files, links followed, under `fresh` (a directory of its own named "data"), without an index.
std::string fresh_copy(const TempTree& tree, const std::string& root, const std::string& fresh) {
  const std::string copy = tree.mkdir(fresh + "/data");
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file() && entry.path().filename() != "index.opc") {
      tree.copy(entry.path().string(), fresh + "/data/" + fs::relative(entry.path(), root).string());
    }
  }
  return copy;
}

// An index stands only for the build that wrote it: its header names the build by the digest of its sources (bytes
// 96..119: the tag, then the digest), and any other value, one bit off, costs a scan that writes this build's index
// in its place.
TEST(IndexOfAnotherBuild, OneBitOffIsRefusedAndWrittenAgain) {
  TempTree tree;
  const std::string root = tree.mkdir("data");
  tree.copy(test_support::repo_data("data/spk/de421_excerpt.bsp"), "data/de421_excerpt.bsp");
  tree.copy(test_support::repo_data("data/opm2/full_directory.opm2"), "data/full_directory.opm2");
  test_support::age_files_under(root);
  const std::string index = root + "/index.opc";
  std::vector<EphemerisRoute> scanned, routes;
  ASSERT_TRUE(discover_routes(root, builtin_handlers(), true, &scanned));
  ASSERT_TRUE(discover_routes_with_index(root, index, builtin_handlers(), true, &routes));
  const std::vector<std::uint8_t> intact = file_bytes(index);
  ASSERT_GE(intact.size(), kIndexHeaderBytes);
  EXPECT_TRUE(written_by_this_build(intact.data()));
  ASSERT_TRUE(load_data_root_index(index, root, &routes));
  for (std::size_t byte = 96; byte < 96 + 8 + kBuildDigestBytes && !HasFailure(); ++byte) {
    for (int bit = 0; bit < 8 && !HasFailure(); ++bit) {
      SCOPED_TRACE(testing::Message() << "byte " << byte << " bit " << bit);
      std::vector<std::uint8_t> other = intact;
      other[byte] ^= static_cast<std::uint8_t>(1u << bit);
      EXPECT_FALSE(written_by_this_build(other.data()));
      tree.write("data/index.opc", resealed(other));
      EXPECT_FALSE(load_data_root_index(index, root, &routes));
      ASSERT_TRUE(discover_routes_with_index(root, index, builtin_handlers(), true, &routes));
      test_support::expect_same_routes(routes, scanned);
      EXPECT_EQ(test_support::without_listing_second(file_bytes(index)),
                test_support::without_listing_second(intact));
    }
  }
}

// A root indexed by a build whose discovery differs: its routes end an ulp before this build's, as a build that did
// not round coverages outward wrote them, under its own digest. Processes that configure the root answer as
// processes that configure a copy of its files without an index, at the kernels' stop too, where the two builds'
// routes differ (the earlier one's leaves the Earth to the built-in theory and Ceres without a route), and the index
// is written again for this build.
TEST(IndexOfAnotherBuild, ConfiguresAsAFreshScanWould) {
  TempTree tree;
  const std::string root = tree.mkdir("data");
  tree.write("data/earth.bsp", kernel_of_body(399));
  tree.write("data/ceres.bsp", kernel_of_body(2000001));
  test_support::age_files_under(root);
  std::vector<EphemerisRoute> routes;
  ASSERT_TRUE(discover_routes(root, builtin_handlers(), true, &routes));
  for (EphemerisRoute& r : routes) r.jd_end = std::nextafter(r.jd_end, 0.0);
  DataRootListing listing;
  ASSERT_TRUE(list_data_root(root, &listing));
  std::vector<std::uint8_t> image;
  ASSERT_TRUE(build_data_root_index_image(root, routes, listing, &image));
  image[104] ^= 1;
  tree.write("data/index.opc", resealed(image));
  const std::string fresh = fresh_copy(tree, root, "fresh");

  const std::vector<RouteRequest> requests = {
      request(399, 10, tdb(kKernelStop)), request(2000001, 10, tdb(kKernelStop)),
      request(399, 10, tdb(2451545.0 + 100.25)), request(2000001, 10, tdb(2451545.0 + 100.25))};
  const std::vector<ProcessAnswer> want = answers_as_data_root(fresh, requests);
  for (const ProcessAnswer& a : want) EXPECT_EQ(a.status, kStatusOk);
  EXPECT_EQ(answers_as_data_root(root, requests), want);
  const std::vector<std::uint8_t> written = file_bytes(root + "/index.opc");
  ASSERT_GE(written.size(), kIndexHeaderBytes);
  EXPECT_TRUE(written_by_this_build(written.data()));
  EXPECT_EQ(answers_as_data_root(root, requests), want);
}

// Change times only the kernel sets: the file systems whose inodes the kernel keeps, and ZFS. Not FAT, exFAT, NTFS or
// FUSE, where a file rewritten with its modification time put back keeps its change time, nor network file systems,
// nor overlayfs, whose files show the status of files in layers no process can be sure of.
TEST(IndexFileSystems, OnlyThoseWhoseChangeTimesTheKernelKeeps) {
  const struct {
    const char* name;
    std::uint32_t type;
    bool keeps;
  } kTypes[] = {
      {"ext2, ext3, ext4", 0xEF53, true},   {"XFS", 0x58465342, true},      {"Btrfs", 0x9123683E, true},
      {"F2FS", 0xF2F52010, true},           {"tmpfs", 0x01021994, true},    {"ZFS", 0x2FC12FC1, true},
      {"overlayfs", 0x794C7630, false},     {"FAT", 0x4D44, false},         {"exFAT", 0x2011BAB0, false},
      {"NTFS (ntfs3)", 0x7366746E, false},  {"FUSE", 0x65735546, false},    {"NFS", 0x6969, false},
      {"SMB (cifs)", 0xFF534D42, false},    {"SMB2", 0xFE534D42, false},    {"9p", 0x01021997, false},
      {"ramfs", 0x858458F6, false},         {"squashfs", 0x73717368, false}, {"unknown", 0, false},
  };
  for (const auto& t : kTypes) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(file_system_keeps_change_times(t.type), t.keeps);
  }
}

// Runs `write` in a process that is process 1 of a PID namespace of its own, as a container's first process is,
// when the system lets this process make one (as root, or in a user namespace of its own); otherwise in a process
// of its own. True when it returned true.
bool run_as_process_one(const std::function<bool()>& write) {
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::unshare(CLONE_NEWPID) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0) ::_exit(write() ? 0 : 1);
    const pid_t first = ::fork();
    if (first == 0) ::_exit(::getpid() == 1 && write() ? 0 : 1);
    int status = 0;
    ::_exit(first > 0 && ::waitpid(first, &status, 0) == first && WIFEXITED(status) ? WEXITSTATUS(status) : 2);
  }
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Temporary index files left beside the index by writers killed before their rename: a writer removes those not
// modified for an hour, of the two forms writers make (16 hexadecimal digits, or a process id and a count as earlier
// writers named them), and keeps the younger ones, files of other names, a data file of the root whose name begins
// as theirs (its routes in the index written) and whatever is not a regular file. Among the young ones, the sixteen
// names that writers once took from their process id and a count (index.opc.tmp.1.0 to .15 for process 1): with them
// present, every first process of a container tried them all and never wrote an index. A writer that is process 1
// now writes its own beside them.
TEST(TemporaryIndexFiles, StaleOnesGoAndNoWriterTakesAnothersName) {
  TempTree tree;
  const std::string root = tree.mkdir("data");
  tree.write("data/earth.bsp", kernel_of_body(399));
  test_support::age_files_under(root);
  const std::time_t now = std::time(nullptr);
  auto temporary = [&](const std::string& name, std::time_t modified) {
    tree.write_text("data/" + name, "partial");
    test_support::set_modification_time(root + "/" + name, {modified, 0});
  };
  std::set<std::string> kept = {"earth.bsp"};
  for (int n = 0; n < 16; ++n) {
    const std::string name = "index.opc.tmp.1." + std::to_string(n);
    temporary(name, now);
    kept.insert(name);
  }
  temporary("index.opc.tmp.0123456789abcdef", now - 3540);
  kept.insert("index.opc.tmp.0123456789abcdef");
  for (const char* name : {"index.opc.tmp.4242.0", "index.opc.tmp.4242.1", "index.opc.tmp.77.3",
                           "index.opc.tmp.fedcba9876543210"}) {
    temporary(name, now - 7200);
  }
  temporary("index.opc.tmp.0000000000000000", 0);
  tree.write("data/index.opc.tmp.mars.bsp", kernel_of_body(499));
  test_support::set_modification_time(root + "/index.opc.tmp.mars.bsp", {now - 7200, 0});
  kept.insert("index.opc.tmp.mars.bsp");
  // Not temporary index files: other names, names no writer makes, a directory, a link (to a file that would be
  // stale).
  for (const char* name : {"other.opc.tmp.1.0", "index.opc.tmpx", "index.opc.tmp.", "index.opc.tmp.1970",
                           "index.opc.tmp.0123456789ABCDEF", "index.opc.tmp.0123456789abcde",
                           "index.opc.tmp.0123456789abcdef0", "index.opc.tmp.1.2.3", "index.opc.tmp.12.",
                           "index.opc.tmp..3", "index.opc.tmp.-1.0"}) {
    temporary(name, now - 7200);
    kept.insert(name);
  }
  tree.mkdir("data/index.opc.tmp.directory");
  kept.insert("index.opc.tmp.directory");
  tree.write_text("stale_target", "partial");
  test_support::set_modification_time(tree.path("stale_target"), {now - 7200, 0});
  tree.symlink(tree.path("stale_target"), "data/index.opc.tmp.link");
  const struct timespec times[2] = {{0, UTIME_OMIT}, {now - 7200, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root + "/index.opc.tmp.link").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  kept.insert("index.opc.tmp.link");
  test_support::wait_until_settled(root);

  const std::string index = root + "/index.opc";
  EXPECT_TRUE(run_as_process_one([&] {
    std::vector<EphemerisRoute> routes;
    return discover_routes_with_index(root, index, builtin_handlers(), true, &routes) && fs::is_regular_file(index);
  }));
  std::vector<EphemerisRoute> routes;
  EXPECT_TRUE(load_data_root_index(index, root, &routes));
  EXPECT_TRUE(std::any_of(routes.begin(), routes.end(), [&](const EphemerisRoute& r) {
    return r.path == root + "/index.opc.tmp.mars.bsp" && r.target == 499;
  }));
  kept.insert("index.opc");
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(root)) left.insert(entry.path().filename().string());
  EXPECT_EQ(left, kept);
}

// Drops this process's privileges to those of the unprivileged user 65534 (nobody), groups included.
bool drop_to_unprivileged_user() {
  return ::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0 && ::geteuid() == 65534;
}

// Configures the runtime with `root` as its one source path, discovery strict, no packaged data.
bool configure_strictly(const std::string& root) {
  const char* paths[] = {root.c_str()};
  RuntimeConfig config;
  runtime_config_init(&config);
  config.source_paths = paths;
  config.source_path_count = 1;
  config.strict_discovery = true;
  config.load_packaged_data = false;
  return configure_runtime(config);
}

// An index written by a process that can read every data file (root), read by one that cannot read two of them
// (mode 0600, another user): an index stands only for files this process may open for reading, so the root is
// scanned, as a copy of it keeping modes and owners is. Configured strictly it fails as the copy does; as a data root
// Ceres, whose kernel it cannot read, has no route (-1001) rather than one whose build fails (-1003), and Mars is
// answered by the built-in theory.
TEST(UnreadableDataFiles, ConfigureAsAFreshScanWould) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to write the index as one user and read it as another";
  TempTree tree;
  fs::permissions(tree.path(), fs::perms(0755));
  const std::string root = tree.mkdir("data");
  tree.write("data/body.bsp", kernel_of_body(1000001));
  tree.write("data/ceres.bsp", kernel_of_body(2000001));
  tree.write("data/mars.bsp", kernel_of_body(499));
  const std::string fresh = fresh_copy(tree, root, "fresh");
  fs::permissions(tree.path("fresh"), fs::perms(0755));
  for (const std::string& dir : {root, fresh}) {
    fs::permissions(dir, fs::perms(0755));
    for (const char* name : {"body.bsp", "ceres.bsp", "mars.bsp"}) {
      fs::permissions(dir + "/" + name, fs::perms(std::string(name) == "body.bsp" ? 0644 : 0600));
    }
  }
  test_support::age_files_under(tree.path());
  const std::string index = root + "/index.opc";
  std::vector<EphemerisRoute> routes;
  ASSERT_TRUE(discover_routes_with_index(root, index, builtin_handlers(), true, &routes));
  ASSERT_TRUE(load_data_root_index(index, root, &routes));
  const std::vector<std::uint8_t> written = file_bytes(index);

  const std::vector<RouteRequest> requests = {request(1000001, 10, tdb(2451545.0 + 100.25)),
                                              request(2000001, 10, tdb(2451545.0 + 100.25)),
                                              request(499, 10, tdb(2451545.0 + 100.25))};
  auto unprivileged_answers = [&](const std::string& data_root) {
    return testing_support::answers_of_a_new_process(
        [&] {
          return drop_to_unprivileged_user() &&
                 static_cast<bool>(testing_support::configure_data_root_runtime(data_root));
        },
        requests);
  };
  const std::vector<ProcessAnswer> want = unprivileged_answers(fresh);
  ASSERT_EQ(want.size(), 3u);
  EXPECT_EQ(want[0].status, kStatusOk);
  EXPECT_EQ(want[1].status, kStatusNoRoute);
  EXPECT_EQ(want[2].status, kStatusOk);
  EXPECT_EQ(unprivileged_answers(root), want);

  auto configures_strictly = [&](const std::string& path, bool unprivileged) {
    std::vector<ProcessAnswer> answers;
    std::string failure;
    return testing_support::run_answering_process(
        [&] { return (!unprivileged || drop_to_unprivileged_user()) && configure_strictly(path); }, requests,
        &answers, &failure);
  };
  EXPECT_TRUE(configures_strictly(root, false));
  EXPECT_FALSE(configures_strictly(fresh, true));
  EXPECT_FALSE(configures_strictly(root, true));
  // The index stands for root as it was.
  EXPECT_EQ(file_bytes(index), written);
  EXPECT_TRUE(load_data_root_index(index, root, &routes));
}

}  // namespace
}  // namespace velmor
