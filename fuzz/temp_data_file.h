// A data file of the file-road exercises: written from bytes under the temporary directory ($TMPDIR, else /tmp),
// rewritten in place keeping its identity, removed with the object. Shared by the libFuzzer targets and their replay
// tests, so it uses no test framework.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace velmor::fuzz_support {

class TempDataFile {
 public:
  // A new file whose name ends in `suffix` (the readers know their files by it) holding `size` bytes. Each file of
  // the process gets a modification time of its own, so that no two share an identity even where the file system
  // gives a freed inode to the next file within its clock's tick: what the process remembers of one input's file
  // (validated catalog versions, pooled descriptors) never answers for the next one's. ok() tells whether it worked.
  TempDataFile(const char* suffix, const std::uint8_t* data, std::size_t size) {
    static std::atomic<std::int64_t> files{0};
    const char* dir = std::getenv("TMPDIR");
    std::string name = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/velmor_fuzz_XXXXXX" + suffix;
    const int fd = ::mkstemps(name.data(), static_cast<int>(std::string(suffix).size()));
    if (fd < 0) return;
    path_ = name;
    const std::int64_t n = files.fetch_add(1);
    const struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000 + n / 1000000000, n % 1000000000}};
    ok_ = write_at(fd, 0, data, size) && ::futimens(fd, times) == 0;
    ::close(fd);
  }
  ~TempDataFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempDataFile(const TempDataFile&) = delete;
  TempDataFile& operator=(const TempDataFile&) = delete;

  bool ok() const { return ok_; }
  const std::string& path() const { return path_; }

  // Writes `data` over the whole file, which must be its size, then gives the file back its modification time: its
  // identity (device, inode, size, modification time) is then what it was, as after a rewrite within the clock's
  // tick or one whose time was restored (cp -p, rsync -t, tar). False when the size differs or a call fails.
  bool rewrite_keeping_identity(const std::uint8_t* data, std::size_t size) const {
    if (!ok_) return false;
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat before;
    bool done = ::fstat(fd, &before) == 0 && static_cast<std::uint64_t>(before.st_size) == size &&
                write_at(fd, 0, data, size);
    if (done) {
      const struct timespec times[2] = {before.st_atim, before.st_mtim};
      done = ::futimens(fd, times) == 0;
    }
    ::close(fd);
    return done;
  }

 private:
  static bool write_at(int fd, std::uint64_t offset, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
      offset += static_cast<std::uint64_t>(n);
    }
    return true;
  }

  std::string path_;
  bool ok_ = false;
};

}  // namespace velmor::fuzz_support
