#pragma once
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "time/pooled_file.h"

// What the tests of files changed under a reader need: a later modification time, one put back, files aged, waits
// for their change times to pass and to settle, a lowered limit on open files and a full descriptor table (a rewrite
// that keeps the file's identity is fuzz_support::TempDataFile's).
namespace velmor::test_support {

// The file's modification time.
inline struct timespec modification_time(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mtim;
}

// Gives the file the modification time `time`, its access time left as it is: what cp -p, rsync -t and tar do to a
// file they rewrote, or the clock to a rewrite within the second (times in whole seconds) of the one before.
inline void set_modification_time(const std::string& path, const struct timespec& time) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, time};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Waits until bytes read from the file at `path`, or from every regular file under it when it is a directory
// (following links), may be kept beyond the read that reads them (is_file_version_settled): until the clock that
// stamps file times has passed their status change times by the margin. Blocks, pages and resources built from a
// file written less than that before are not cached, and no index is written for a root holding one, so the files a
// test has just written cost a scan at every configuration of their root until then; a second later they are files
// put there before, whose index stands.
inline void wait_until_settled(const std::string& path) {
  std::vector<FileIdentity> versions;
  FileIdentity identity;
  if (stat_file_identity(path, &identity)) versions.push_back(identity);
  if (std::filesystem::is_directory(path)) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
      if (stat_file_identity(entry.path().string(), &identity)) versions.push_back(identity);
    }
  }
  for (const FileIdentity& version : versions) {
    while (!is_file_version_settled(version, file_clock_now())) ::usleep(10'000);
  }
}

// Moves the modification time of every regular file under `directory` to an hour before now, and waits for the
// change those times made to settle (wait_until_settled): the files are then those put in a data root long before.
inline void age_files_under(const std::string& directory) {
  const struct timespec hour_ago = {std::time(nullptr) - 3600, 0};
  for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
    if (entry.is_regular_file() && !entry.is_symlink()) set_modification_time(entry.path().string(), hour_ago);
  }
  wait_until_settled(directory);
}

// Moves the file's modification time one second on. A rewrite made later than an opening gets a later time, but one
// inside the same tick of the file system's clock would not; the tests move the time on as the clock would.
inline void move_modification_time_on(const std::string& path) {
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  const struct timespec times[2] = {{0, UTIME_OMIT}, {st.st_mtim.tv_sec + 1, st.st_mtim.tv_nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Lowers the soft limit on open files for the object's life. The descriptor pool, which keeps a quarter of it, sees
// the lowered limit only from its next refresh (a runtime configuration or refresh_pooled_descriptor_limit); the
// destructor restores the limit and refreshes the pool, so later tests of the process find it as it was.
class ScopedFileLimit {
 public:
  explicit ScopedFileLimit(rlim_t soft) {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    struct rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  ~ScopedFileLimit() {
    ::setrlimit(RLIMIT_NOFILE, &saved_);
    refresh_pooled_descriptor_limit();
  }
  ScopedFileLimit(const ScopedFileLimit&) = delete;
  ScopedFileLimit& operator=(const ScopedFileLimit&) = delete;

 private:
  struct rlimit saved_ {};
};

// A lowered limit on open files that the pool has read; a ScopedFileLimit alone counts from the pool's next refresh.
class RefreshedFileLimit {
 public:
  explicit RefreshedFileLimit(rlim_t soft) : limit_(soft) { refresh_pooled_descriptor_limit(); }

 private:
  ScopedFileLimit limit_;
};

// Takes every free descriptor of the process for the object's life, so that the next open fails with EMFILE unless
// a descriptor is given back first. Meant for a lowered limit: under the usual one it would take thousands.
class ScopedFullDescriptorTable {
 public:
  ScopedFullDescriptorTable() {
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken_.push_back(fd);
    EXPECT_EQ(errno, EMFILE);
  }
  ~ScopedFullDescriptorTable() {
    for (const int fd : taken_) ::close(fd);
  }
  ScopedFullDescriptorTable(const ScopedFullDescriptorTable&) = delete;
  ScopedFullDescriptorTable& operator=(const ScopedFullDescriptorTable&) = delete;

 private:
  std::vector<int> taken_;
};

}  // namespace velmor::test_support
