// Data files of a data root replaced after its index was written, each by a file of the same size answering for
// other bodies, its modification time kept to the nanosecond: written over in place (as cp -p does), written beside
// it and renamed over it (as mv does), or, for a file reached through a link in the root, the link retargeted at
// another file outside the root. Each configuration runs in a process of its own, forked for it, as each process of
// the module configures once: nothing one process learnt of the files helps the next. Every answer after the
// replacement, status and state, must be the answer of a fresh scan of the same bytes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "runtime/data_root_index.h"
#include "runtime/ephemeris_runtime.h"
#include "runtime/index_images.h"
#include "runtime/process_answers.h"
#include "runtime/route_query_support.h"
#include "runtime/runtime_test_support.h"
#include "runtime/temp_tree.h"
#include "support/body_files.h"
#include "support/file_changes.h"

namespace velmor {
namespace {

using test_support::TempTree;
using testing_support::answers_of_a_new_process;
using testing_support::request;
using testing_support::tdb;
using Answer = testing_support::ProcessAnswer;

using Bytes = std::vector<std::uint8_t>;

// Where the file at `path` lives (following links) and its modification time.
struct stat status_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

// Writes `bytes` to `path` through open(2), truncating a file already there: a copy's own write.
void write_file(const std::string& path, const Bytes& bytes, int extra_flags = 0) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | extra_flags, 0644);
  ASSERT_GE(fd, 0) << path;
  const ssize_t written = ::write(fd, bytes.data(), bytes.size());
  ::close(fd);
  ASSERT_EQ(written, static_cast<ssize_t>(bytes.size()));
}

enum class Way { kWrittenOver, kRenamedOver, kLinkRetargeted };

const char* way_name(Way way) {
  switch (way) {
    case Way::kWrittenOver:
      return "WrittenOverInPlace";
    case Way::kRenamedOver:
      return "RenamedOver";
    case Way::kLinkRetargeted:
      return "LinkRetargeted";
  }
  return "";
}

// A root holding one data file, as a file or as a link to a file outside the root.
class ReplacedRootFile : public testing::TestWithParam<std::tuple<int, Way>> {
 protected:
  void SetUp() override {
    kind_ = test_support::replaced_files()[static_cast<std::size_t>(std::get<0>(GetParam()))];
    way_ = std::get<1>(GetParam());
    root_ = tree_.mkdir("data");
    path_ = root_ + "/" + kind_.relative;
    if (way_ == Way::kLinkRetargeted) {
      write_file(tree_.path("outside/before.bin"), kind_.before);
      std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
      std::filesystem::create_symlink(tree_.path("outside/before.bin"), path_);
    } else {
      write_file(path_, kind_.before);
    }
    // Put there an hour ago, to the nanosecond.
    test_support::set_modification_time(path_, {std::time(nullptr) - 3600, 123'456'789});
    test_support::wait_until_settled(tree_.path());
  }

  // Replaces the file by `after`, giving it the modification time the file had, to the nanosecond.
  void replace() {
    ASSERT_EQ(kind_.before.size(), kind_.after.size());
    const struct timespec time = status_of(path_).st_mtim;
    switch (way_) {
      case Way::kWrittenOver:
        write_file(path_, kind_.after);
        test_support::set_modification_time(path_, time);
        break;
      case Way::kRenamedOver: {
        const std::string beside = path_ + ".part";
        write_file(beside, kind_.after, O_EXCL);
        test_support::set_modification_time(beside, time);
        ASSERT_EQ(std::rename(beside.c_str(), path_.c_str()), 0);
        break;
      }
      case Way::kLinkRetargeted: {
        const std::string other = tree_.path("outside/after.bin");
        write_file(other, kind_.after);
        test_support::set_modification_time(other, time);
        const std::string link = path_ + ".link";
        std::filesystem::create_symlink(other, link);
        ASSERT_EQ(std::rename(link.c_str(), path_.c_str()), 0);
        break;
      }
    }
    const struct stat now = status_of(path_);
    ASSERT_EQ(now.st_size, static_cast<off_t>(kind_.before.size()));
    ASSERT_EQ(now.st_mtim.tv_sec, time.tv_sec);
    ASSERT_EQ(now.st_mtim.tv_nsec, time.tv_nsec);
  }

  // The answers of a fresh scan of `bytes`, in a root of its own that no index ever stood for.
  std::vector<Answer> fresh_scan(const Bytes& bytes) {
    const std::string root = tree_.path("fresh_" + std::to_string(fresh_roots_++) + "/data");
    write_file(root + "/" + kind_.relative, bytes);
    return answers_of_a_new_process(root, kind_.requests);
  }

  TempTree tree_;
  test_support::ReplacedFile kind_;
  Way way_ = Way::kWrittenOver;
  std::string root_, path_;
  int fresh_roots_ = 0;
};

TEST_P(ReplacedRootFile, LaterProcessesAnswerAsAFreshScan) {
  const std::string index = root_ + "/index.opc";
  const std::vector<Answer> original = answers_of_a_new_process(root_, kind_.requests);
  EXPECT_EQ(original, fresh_scan(kind_.before));
  ASSERT_EQ(original.front().status, kStatusOk);
  ASSERT_TRUE(std::filesystem::is_regular_file(index));
  // The next process reads the index, which stands: it is not written again.
  const ino_t written = status_of(index).st_ino;
  EXPECT_EQ(answers_of_a_new_process(root_, kind_.requests), original);
  EXPECT_EQ(status_of(index).st_ino, written);

  replace();
  const std::vector<Answer> fresh = fresh_scan(kind_.after);
  ASSERT_NE(fresh, original);
  // The process right after the replacement, one after its change is a second old, and one through the index that
  // one wrote.
  for (int process = 0; process < 3; ++process) {
    SCOPED_TRACE(testing::Message() << "process " << process << " after the replacement");
    EXPECT_EQ(answers_of_a_new_process(root_, kind_.requests), fresh);
    if (process == 0) test_support::wait_until_settled(tree_.path());
  }
  std::vector<EphemerisRoute> routes;
  EXPECT_TRUE(load_data_root_index(index, root_, &routes));
}

INSTANTIATE_TEST_SUITE_P(EachKindAndWay, ReplacedRootFile,
                         testing::Combine(testing::Range(0, 4),
                                          testing::Values(Way::kWrittenOver, Way::kRenamedOver, Way::kLinkRetargeted)),
                         [](const testing::TestParamInfo<std::tuple<int, Way>>& info) {
                           const auto kind = static_cast<std::size_t>(std::get<0>(info.param));
                           std::string name = test_support::replaced_files()[kind].name;
                           std::erase(name, ' ');
                           return name + "_" + way_name(std::get<1>(info.param));
                         });

// A data file whose modification time lies in the future: the first process scans and writes the index, and every
// later one reads it; four configurations write the index once.
TEST(ReplacedDataFiles, FileModifiedInTheFutureIsIndexedOnce) {
  TempTree tree;
  const std::string root = tree.mkdir("data");
  const std::string path = root + "/kernel.bsp";
  write_file(path, test_support::kernel_of_body(1000001));
  test_support::set_modification_time(path, {std::time(nullptr) + 86400 * 365, 0});
  test_support::wait_until_settled(root);
  const std::vector<RouteRequest> requests = {request(1000001, 10, tdb(2451545.0 + 100.25))};
  const std::vector<Answer> first = answers_of_a_new_process(root, requests);
  ASSERT_EQ(first.front().status, kStatusOk);
  const struct stat written = status_of(root + "/index.opc");
  for (int process = 1; process < 4; ++process) {
    SCOPED_TRACE(process);
    EXPECT_EQ(answers_of_a_new_process(root, requests), first);
    const struct stat now = status_of(root + "/index.opc");
    EXPECT_EQ(now.st_ino, written.st_ino);
    EXPECT_EQ(now.st_ctim.tv_sec, written.st_ctim.tv_sec);
    EXPECT_EQ(now.st_ctim.tv_nsec, written.st_ctim.tv_nsec);
  }
}

// Touching the index, to its past or its future, makes it stand for nothing it did not stand for: a product written
// over in the second the index listed it, its time put back, then the index touched, is answered as a fresh scan.
TEST(ReplacedDataFiles, TouchingTheIndexChangesNothing) {
  TempTree tree;
  const std::string root = tree.mkdir("data");
  const std::string path = root + "/product.opm2";
  const Bytes before = test_support::opm2_of_pair(301, 399), after = test_support::opm2_of_pair(401, 499);
  const std::vector<RouteRequest> requests = {request(301, 399, tdb(2451550.5)), request(401, 499, tdb(2451550.5))};
  write_file(path, before);
  const std::vector<Answer> original = answers_of_a_new_process(root, requests);
  ASSERT_EQ(original.front().status, kStatusOk);
  const struct timespec time = status_of(path).st_mtim;
  write_file(path, after);
  test_support::set_modification_time(path, time);
  const std::string index = root + "/index.opc";
  write_file(tree.path("fresh/data/product.opm2"), after);
  const std::vector<Answer> fresh = answers_of_a_new_process(tree.path("fresh/data"), requests);
  ASSERT_NE(fresh, original);
  for (const std::time_t touched : {std::time(nullptr) + 5, std::time(nullptr) - 86400}) {
    SCOPED_TRACE(touched);
    if (std::filesystem::exists(index)) test_support::set_modification_time(index, {touched, 0});
    EXPECT_EQ(answers_of_a_new_process(root, requests), fresh);
  }
}

// Two roots that each hold a link to one kernel: the first with an index claiming for it the routes of another
// kernel of its size, the second with the index a scan wrote. A process configuring both builds from the first
// root's route, finds the kernel not answering it and disowns the index that gave the route, the first root's, not the
// last one read: every later process configuring the first root answers as a fresh scan of the kernel, and the second
// root's index is left as written.
TEST(ReplacedDataFiles, ABuildDisownsTheIndexThatGaveItsRoute) {
  TempTree tree;
  const Bytes kernel = test_support::kernel_of_body(1000001);
  const std::string outside = tree.write("outside/k.bsp", kernel);
  const std::string first = tree.mkdir("first/data"), second = tree.mkdir("second/data");
  for (const std::string& root : {first, second}) std::filesystem::create_symlink(outside, root + "/k.bsp");
  test_support::wait_until_settled(tree.path());
  ASSERT_TRUE(write_data_root_index(
      first + "/index.opc", first,
      test_support::routes_of_content(tree, first, "k.bsp", test_support::kernel_of_body(1000002))));
  ASSERT_TRUE(write_data_root_index(second + "/index.opc", second,
                                    test_support::routes_of_content(tree, second, "k.bsp", kernel)));
  const Bytes second_index = test_support::file_bytes(second + "/index.opc");
  const std::vector<RouteRequest> requests = {request(1000001, 10, tdb(2451545.0 + 100.25)),
                                              request(1000002, 10, tdb(2451545.0 + 100.25))};
  const std::vector<Answer> both = answers_of_a_new_process(
      [&] { return static_cast<bool>(testing_support::configure_source_paths_runtime({first, second})); }, requests);
  EXPECT_EQ(both[1].status, kStatusBlockLoadFailed);
  write_file(tree.path("fresh/data/k.bsp"), kernel);
  const std::vector<Answer> fresh = answers_of_a_new_process(tree.path("fresh/data"), requests);
  ASSERT_EQ(fresh[0].status, kStatusOk);
  for (int process = 0; process < 3; ++process) {
    SCOPED_TRACE(process);
    EXPECT_EQ(answers_of_a_new_process(first, requests), fresh);
  }
  EXPECT_EQ(test_support::file_bytes(second + "/index.opc"), second_index);
}

// An index claiming for the root's product the routes of a product of another pair, made one that cannot be written
// into: hard-linked to a file outside the root, a link to a file outside it, or read-only for the processes that
// read it (another user's, in a root they can write). The index with another link, or reached through a link, is
// never trusted: the first process scans and a fresh index is renamed over it. The read-only one is trusted by the
// first process, whose build finds the product not answering the claimed pair and renames an empty file over it.
// Every process after that answers as a fresh scan, and the file outside the root keeps its bytes.
TEST(ReplacedDataFiles, IndexesThatCannotBeWrittenIntoAreReplaced) {
  enum class Made { kHardLinked, kLink, kReadOnly };
  const struct {
    const char* name;
    Made made;
    bool trusted_first;
  } cases[] = {
      {"hard-linked outside the root", Made::kHardLinked, false},
      {"a link to a file outside the root", Made::kLink, false},
      {"read-only to another user", Made::kReadOnly, true},
  };
  const std::vector<RouteRequest> requests = {request(301, 399, tdb(2451550.5)), request(401, 499, tdb(2451550.5))};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    const std::string root = tree.mkdir("data");
    const std::string index = root + "/index.opc", outside = tree.path("outside.opc");
    write_file(root + "/p.opm2", test_support::opm2_of_pair(301, 399));
    test_support::wait_until_settled(root);
    ASSERT_TRUE(write_data_root_index(
        index, root, test_support::routes_of_content(tree, root, "p.opm2", test_support::opm2_of_pair(401, 499))));
    const Bytes claimed = test_support::file_bytes(index);
    switch (c.made) {
      case Made::kHardLinked:
        std::filesystem::create_hard_link(index, outside);
        break;
      case Made::kLink:
        std::filesystem::rename(index, outside);
        std::filesystem::create_symlink(outside, index);
        break;
      case Made::kReadOnly:
        ASSERT_EQ(::chmod(index.c_str(), 0444), 0);
        ASSERT_EQ(::chmod(root.c_str(), 0777), 0);
        break;
    }
    // Run as root, the processes become another user, who cannot write into a file of mode 0444 either.
    const bool other_user = c.made == Made::kReadOnly && ::geteuid() == 0;
    auto configure = [&] {
      if (other_user && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return false;
      return static_cast<bool>(testing_support::configure_source_path_runtime(root));
    };
    write_file(tree.path("fresh/data/p.opm2"), test_support::opm2_of_pair(301, 399));
    const std::vector<Answer> fresh = answers_of_a_new_process(tree.path("fresh/data"), requests);
    for (int process = 0; process < 3; ++process) {
      SCOPED_TRACE(process);
      const std::vector<Answer> answers = answers_of_a_new_process(configure, requests);
      if (process == 0 && c.trusted_first) {
        EXPECT_TRUE(test_support::file_bytes(index).empty());
      } else {
        EXPECT_EQ(answers, fresh);
      }
    }
    if (c.made != Made::kReadOnly) {
      EXPECT_EQ(test_support::file_bytes(outside), claimed);
    }
  }
}

}  // namespace
}  // namespace velmor
