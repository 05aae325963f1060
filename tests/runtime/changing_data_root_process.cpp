// A data root changed at random while processes configure it and query, each process configuring once as the module's
// do: a kernel reached through a link, an OPM2 product, a catalog and a Kepler file, each with a second content of its
// size for other bodies, and the root's index. The changes: a file written over in place keeping its size and
// modification time, renamed over keeping them, touched (to now, or to the time it had), its mode changed; the
// kernel's link flipped to the other kernel (and back a moment later, or not); the index edited where its checks must
// see it (a file's entries left out, an entry's change time or location, or the fingerprint changed) and sealed
// again; a file or the index removed; the index made a hard link or a link to a file outside the root, a data file a
// link to a copy of itself outside. Two processes at a time configure the root and query it, process after process,
// while the changes go on; none may fail to configure or die.
//
// The changes come in rounds: a few of any kind; in every other round a wait until the files' change times are in a
// past second, so that an index written from then on can stand; then a run of changes that no data file's status
// shows (the link flipped, the index edited, removed or made a link), while the processes race them. After each round
// the changes stop, and every later process must answer, status and state, as a process that scans a copy of the
// files without an index.
//
// The work is a count of changes, VELMOR_STRESS_CHANGES in the environment (default 2000: 100 rounds, under a minute,
// most of it spent waiting for change times to pass, as much on two busy cores as on an idle machine); nothing here
// depends on how fast it runs. VELMOR_STRESS_SEED sets the seed of the changes (else one is drawn and printed).
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "runtime/index_images.h"
#include "runtime/process_answers.h"
#include "runtime/route_query_support.h"
#include "runtime/runtime_test_support.h"
#include "runtime/temp_tree.h"
#include "support/body_files.h"
#include "support/file_changes.h"

namespace velmor {
namespace {

namespace fs = std::filesystem;
using test_support::TempTree;
using testing_support::ProcessAnswer;
using testing_support::request;
using testing_support::tdb;
using Bytes = std::vector<std::uint8_t>;

std::uint64_t environment_count(const char* name, std::uint64_t otherwise) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::strtoull(value, nullptr, 10) : otherwise;
}

// What the configuring processes of one loop did: how many configured and answered, how many failed, and why the
// first failed.
struct LoopReport {
  std::uint64_t processes = 0;
  std::uint64_t failures = 0;
  char first_failure[160] = {};
};

// Two processes that each run configuring processes one after another, each configuring the runtime with the root as
// its data root and asking the requests, until stop() closes the pipe they watch.
class ConfiguringLoops {
 public:
  ConfiguringLoops(const std::string& root, const std::vector<RouteRequest>& requests) {
    EXPECT_EQ(::pipe(stop_), 0);
    for (Loop& loop : loops_) {
      int report[2];
      EXPECT_EQ(::pipe(report), 0);
      std::fflush(nullptr);
      loop.pid = ::fork();
      if (loop.pid == 0) run(root, requests, report[1]);
      ::close(report[1]);
      loop.report = report[0];
    }
    ::close(stop_[0]);
  }
  ~ConfiguringLoops() { stop(); }
  ConfiguringLoops(const ConfiguringLoops&) = delete;
  ConfiguringLoops& operator=(const ConfiguringLoops&) = delete;

  // Stops the loops once their processes end; the number of processes they ran, each of which must have configured
  // and answered.
  std::uint64_t stop() {
    if (stop_[1] < 0) return 0;
    ::close(stop_[1]);
    stop_[1] = -1;
    std::uint64_t processes = 0;
    for (const Loop& loop : loops_) {
      LoopReport report;
      EXPECT_EQ(::read(loop.report, &report, sizeof report), static_cast<ssize_t>(sizeof report));
      ::close(loop.report);
      int status = 0;
      EXPECT_EQ(::waitpid(loop.pid, &status, 0), loop.pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a loop ended with " << status;
      EXPECT_EQ(report.failures, 0u) << report.first_failure;
      processes += report.processes;
    }
    return processes;
  }

 private:
  struct Loop {
    pid_t pid = -1;
    int report = -1;
  };

  [[noreturn]] void run(const std::string& root, const std::vector<RouteRequest>& requests, int report_fd) {
    ::close(stop_[1]);
    LoopReport report;
    for (;;) {
      struct pollfd end = {stop_[0], POLLIN, 0};
      if (::poll(&end, 1, 0) != 0) break;
      std::vector<ProcessAnswer> answers;
      std::string failure;
      ++report.processes;
      if (!testing_support::run_answering_process(
              [&] { return static_cast<bool>(testing_support::configure_data_root_runtime(root)); }, requests,
              &answers, &failure) &&
          report.failures++ == 0) {
        std::snprintf(report.first_failure, sizeof report.first_failure, "%s", failure.c_str());
      }
    }
    ::_exit(::write(report_fd, &report, sizeof report) == sizeof report ? 0 : 4);
  }

  int stop_[2] = {-1, -1};
  std::array<Loop, 2> loops_;
};

// One data file of the root: where it lies and its two contents, of one size.
struct DataFile {
  std::string relative;
  std::array<Bytes, 2> contents;
};

// Applies random changes to the root; counts each kind applied.
class RootChanges {
 public:
  enum Kind {
    kWrittenOver,
    kRenamedOver,
    kTouched,
    kModeChanged,
    kLinkFlipped,
    kIndexEdited,
    kRemoved,
    kMadeALink,
    kKinds
  };
  static constexpr const char* kNames[kKinds] = {"written over", "renamed over", "touched",   "mode changed",
                                                 "link flipped", "index edited", "removed", "made a link"};

  RootChanges(const TempTree& tree, std::string root, std::vector<DataFile> files, std::uint64_t seed)
      : tree_(tree), root_(std::move(root)), files_(std::move(files)), random_(seed) {
    // File 0 is the link to one of two kernels outside the root, of its two contents.
    for (int k = 0; k < 2; ++k) {
      kernels_[k] = tree_.write("outside/kernel_" + std::to_string(k) + ".bsp", files_[0].contents[k]);
    }
    fs::create_symlink(kernels_[0], path(0));
    for (std::size_t f = 1; f < files_.size(); ++f) write(path(f), files_[f].contents[0]);
  }

  // Applies one change of a kind drawn at random; false when it found nothing to change (the index missing, say).
  bool apply_any() { return count(static_cast<Kind>(draw(kKinds)), false); }
  // The same for a change that no data file's status shows: the kernel's link flipped, the index edited, removed or
  // made a link.
  bool apply_unseen() {
    static constexpr Kind kUnseen[] = {kLinkFlipped, kIndexEdited, kRemoved, kMadeALink};
    return count(kUnseen[draw(std::size(kUnseen))], true);
  }

  const std::array<std::uint64_t, kKinds>& applied() const { return applied_; }

 private:
  std::string path(std::size_t f) const { return root_ + "/" + files_[f].relative; }
  std::string index() const { return root_ + "/index.opc"; }
  std::string outside() { return tree_.path("outside/" + std::to_string(outside_files_++)); }
  std::size_t draw(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }
  const Bytes& content(std::size_t f) { return files_[f].contents[draw(2)]; }

  static bool write(const std::string& path, const Bytes& bytes, int flags = O_TRUNC) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
    if (fd < 0) return false;
    const bool ok = ::pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
    return (::close(fd) == 0) && ok;
  }
  static bool set_modification_time(const std::string& path, const struct timespec& time) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, time};
    return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
  }

  bool count(Kind kind, bool index_only) {
    const bool applied = apply(kind, draw(files_.size()), index_only);
    if (applied) ++applied_[kind];
    return applied;
  }

  // Applies a change of `kind` to file f, or, for a removal or a link made with `index_only`, to the index.
  bool apply(Kind kind, std::size_t f, bool index_only) {
    struct stat st {};
    const bool exists = ::stat(path(f).c_str(), &st) == 0;
    std::error_code ignored;
    switch (kind) {
      case kWrittenOver:  // in place, through a link when it is one, at the size and modification time it had
        if (!exists) return write(path(f), content(f));
        return write(path(f), content(f), 0) && set_modification_time(path(f), st.st_mtim);
      case kRenamedOver: {
        const std::string beside = path(f) + ".part";
        return write(beside, content(f)) && (!exists || set_modification_time(beside, st.st_mtim)) &&
               std::rename(beside.c_str(), path(f).c_str()) == 0;
      }
      case kTouched:
        return exists && set_modification_time(path(f), draw(2) == 0 ? st.st_mtim : timespec{0, UTIME_NOW});
      case kModeChanged:
        return exists && ::chmod(path(f).c_str(), (st.st_mode & 0777) == 0644 ? 0444 : 0644) == 0;
      case kLinkFlipped: {
        const int to = static_cast<int>(draw(2));
        if (!point_kernel_link(kernels_[to])) return false;
        if (draw(2) == 0) return true;
        ::usleep(static_cast<useconds_t>(draw(1000)));
        return point_kernel_link(kernels_[1 - to]);
      }
      case kIndexEdited:
        return edit_index();
      case kRemoved:
        return ::unlink(index_only || draw(4) == 0 ? index().c_str() : path(f).c_str()) == 0;
      case kMadeALink: {
        const std::string target = outside();
        if (draw(2) == 0) {
          const std::string to = index_only || draw(2) == 0 ? index() : path(f);
          fs::rename(to, target, ignored);
          if (ignored) return false;
          fs::create_symlink(target, to, ignored);
          return !ignored;
        }
        fs::create_hard_link(index(), target, ignored);
        return !ignored;
      }
      case kKinds:
        break;
    }
    return false;
  }

  bool point_kernel_link(const std::string& target) {
    const std::string link = path(0) + ".link";
    std::error_code failed;
    fs::remove(link, failed);
    fs::create_symlink(target, link, failed);
    return !failed && std::rename(link.c_str(), path(0).c_str()) == 0;
  }

  // An edit each of which the index's checks must see, sealed again and written in place or renamed over it.
  bool edit_index() {
    struct stat st {};
    if (::lstat(index().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 128 + 136) return false;
    Bytes image = test_support::file_bytes(index());
    if (image.size() < 128 + 136 || std::memcmp(image.data(), "OPC1", 4) != 0) return false;
    switch (draw(4)) {
      case 0:
        image = test_support::without_entries_of(image, files_[draw(files_.size())].relative);
        break;
      case 1:
        image[128 + 88] ^= 1;  // the first entry's change time
        break;
      case 2:
        image[128 + 132] ^= 1;  // the first entry's location hash
        break;
      default:
        image[40] ^= 1;  // the fingerprint
        break;
    }
    image = test_support::resealed(image);
    if (draw(2) == 0) return write(index(), image);
    const std::string beside = index() + ".edited";
    return write(beside, image) && std::rename(beside.c_str(), index().c_str()) == 0;
  }

  const TempTree& tree_;
  std::string root_;
  std::vector<DataFile> files_;
  std::mt19937_64 random_;
  std::array<std::string, 2> kernels_;
  int outside_files_ = 0;
  std::array<std::uint64_t, kKinds> applied_ = {};
};

TEST(ChangingDataRoot, LaterProcessesAnswerAsAFreshScanOfTheFiles) {
  const std::uint64_t changes = environment_count("VELMOR_STRESS_CHANGES", 2000);
  const std::uint64_t seed = environment_count("VELMOR_STRESS_SEED", std::random_device{}());
  std::printf("changes %llu, seed %llu\n", static_cast<unsigned long long>(changes),
              static_cast<unsigned long long>(seed));
  TempTree tree;
  tree.mkdir("data/sub");
  const std::string root = tree.path("data");
  // The kernels are of the Earth and of Mars about the Sun, which the built-in theories answer too: a root answered
  // from the theories where the kernel should answer shows.
  std::vector<DataFile> files = {
      {"k.bsp", {test_support::kernel_of_body(399), test_support::kernel_of_body(499)}},
      {"p.opm2", {test_support::opm2_of_pair(301, 399), test_support::opm2_of_pair(401, 499)}},
      {"c.vkc1", {test_support::catalog_of_bodies(2000001), test_support::catalog_of_bodies(2000002)}},
      {"sub/a.vke1", {test_support::vke1_of_body("3000001", "0.0"), test_support::vke1_of_body("3000002", "0.5")}},
  };
  RootChanges root_changes(tree, root, files, seed);
  const std::vector<RouteRequest> requests = {
      request(399, 10, tdb(2451545.0 + 100.25)), request(499, 10, tdb(2451545.0 + 100.25)),
      request(301, 399, tdb(2451550.5)),         request(401, 499, tdb(2451550.5)),
      request(2000001, 10, tdb(2452000.0)),      request(2000011, 10, tdb(2452000.0)),
      request(3000001, 10, tdb(2451500.5)),      request(3000002, 10, tdb(2451500.5)),
  };

  auto answers_of = [&requests](const std::string& data_root) {
    return testing_support::answers_of_a_new_process(
        [&] { return static_cast<bool>(testing_support::configure_data_root_runtime(data_root)); }, requests);
  };
  // Before any change each file answers the first of its bodies.
  const std::vector<ProcessAnswer> first = answers_of(root);
  for (const std::size_t k : {0, 2, 4, 6}) EXPECT_EQ(first[k].status, kStatusOk) << "request " << k;
  std::mt19937_64 pause(seed);
  std::uint64_t drawn = 0, applied = 0, processes = 0, rounds = 0;
  while (drawn < changes && !HasFailure()) {
    SCOPED_TRACE(testing::Message() << "round " << rounds);
    {
      ConfiguringLoops loops(root, requests);
      for (int k = 0; k < 4 && drawn < changes; ++k, ++drawn) applied += root_changes.apply_any();
      if (rounds % 2 == 0) test_support::wait_until_settled(tree.path());
      for (int k = 0; k < 16 && drawn < changes; ++k, ++drawn) {
        applied += root_changes.apply_unseen();
        ::usleep(static_cast<useconds_t>(pause() % 1000));
      }
      processes += loops.stop();
    }
    // A copy of the files as they are now, without an index.
    const std::string fresh = tree.path("fresh_" + std::to_string(rounds) + "/data");
    fs::create_directories(fresh + "/sub");
    for (const DataFile& file : files) {
      const std::string now = root + "/" + file.relative;
      if (fs::exists(now)) tree.write(fresh.substr(tree.path().size() + 1) + "/" + file.relative,
                                      test_support::file_bytes(now));
    }
    const std::vector<ProcessAnswer> want = answers_of(fresh);
    for (int process = 0; process < 2; ++process) {
      SCOPED_TRACE(testing::Message() << "process " << process << " after the changes");
      EXPECT_EQ(answers_of(root), want);
    }
    fs::remove_all(tree.path("fresh_" + std::to_string(rounds)));
    ++rounds;
  }
  std::printf("%llu rounds, %llu changes applied of %llu drawn, %llu processes configured while they went on:",
              static_cast<unsigned long long>(rounds), static_cast<unsigned long long>(applied),
              static_cast<unsigned long long>(drawn), static_cast<unsigned long long>(processes));
  for (int k = 0; k < RootChanges::kKinds; ++k) {
    std::printf(" %s %llu%s", RootChanges::kNames[k], static_cast<unsigned long long>(root_changes.applied()[k]),
                k + 1 < RootChanges::kKinds ? "," : "\n");
  }
}

}  // namespace
}  // namespace velmor
