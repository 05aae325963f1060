// A data file of the file-road exercises and of the tests of files rewritten under a reader: written from bytes,
// rewritten in place keeping its identity, removed with the object. Shared by the libFuzzer targets and the tests, so
// it uses no test framework.
//
// Its bytes live in an anonymous shared-memory file (memfd), named by a link under the temporary directory ($TMPDIR,
// else /tmp), and are written through a shared mapping held for the object's life. Writing a page through a mapping
// stamps the file's times only when the page faults for writing; shared memory is never written back, so once every
// page was written (before the times are set) later writes through the mapping fault no more and move neither the
// modification nor the change time. The file's identity (device, inode, size, both times) then stays what it was:
// the rewrite no status check can tell from the version a reader opened, as any write through a mapping is while its
// page stays dirty.
#pragma once
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace velmor::fuzz_support {

class TempDataFile {
 public:
  // A new file whose name ends in `suffix` (the readers know their files by it) holding `size` bytes. Each file of
  // the process gets a modification time of its own, so that no two share an identity even where a freed inode goes
  // to the next file within the clock's tick: what the process remembers of one input's file (validated catalog
  // versions, pooled descriptors) never answers for the next one's. ok() tells whether it worked.
  TempDataFile(const char* suffix, const std::uint8_t* data, std::size_t size) : size_(size) {
    static std::atomic<std::int64_t> files{0};
    const char* dir = std::getenv("TMPDIR");
    std::string directory = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/velmor_data_XXXXXX";
    if (::mkdtemp(directory.data()) == nullptr) return;
    directory_ = directory;
    fd_ = ::memfd_create("velmor_data_file", MFD_CLOEXEC);
    if (fd_ < 0 || ::ftruncate(fd_, static_cast<off_t>(size)) != 0) return;
    if (size > 0) {
      void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
      if (mapped == MAP_FAILED) return;
      bytes_ = static_cast<std::uint8_t*>(mapped);
      std::memcpy(bytes_, data, size);
    }
    path_ = directory_ + "/file" + suffix;
    const std::int64_t n = files.fetch_add(1);
    const struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000 + n / 1000000000, n % 1000000000}};
    ok_ = ::symlink(("/proc/self/fd/" + std::to_string(fd_)).c_str(), path_.c_str()) == 0 &&
          ::futimens(fd_, times) == 0;
  }
  ~TempDataFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
    if (!directory_.empty()) ::rmdir(directory_.c_str());
    if (bytes_ != nullptr) ::munmap(bytes_, size_);
    if (fd_ >= 0) ::close(fd_);
  }
  TempDataFile(const TempDataFile&) = delete;
  TempDataFile& operator=(const TempDataFile&) = delete;

  bool ok() const { return ok_; }
  const std::string& path() const { return path_; }

  // Writes `size` bytes of `data` over the file from byte `offset` through the mapping, so that the file keeps its
  // identity (see above). False when the bytes would run past the file's end.
  bool rewrite_keeping_identity(std::uint64_t offset, const std::uint8_t* data, std::size_t size) const {
    if (!ok_ || offset > size_ || size > size_ - offset) return false;
    if (size > 0) std::memcpy(bytes_ + offset, data, size);
    return true;
  }

 private:
  std::string directory_, path_;
  std::size_t size_ = 0;
  std::uint8_t* bytes_ = nullptr;
  int fd_ = -1;
  bool ok_ = false;
};

}  // namespace velmor::fuzz_support
