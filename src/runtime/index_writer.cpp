#include "runtime/index_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "runtime/data_paths.h"
#include "runtime/index_image.h"

namespace velmor {
namespace {

bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Creates a fresh temporary file beside `path`; -1 when none could be made.
int create_temporary_beside(const std::string& path, std::string* temp_path) {
  static std::atomic<std::uint64_t> counter{0};
  for (int attempt = 0; attempt < 16; ++attempt) {
    *temp_path = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
    const int fd = ::open(temp_path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0644);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return -1;
  }
  return -1;
}

bool write_image(const std::string& index_path, const std::string& root, const std::vector<EphemerisRoute>& routes,
                 const DataRootListing& listing) {
  std::vector<std::uint8_t> image;
  return build_data_root_index_image(root, routes, listing, &image) && replace_file(index_path, image);
}

}  // namespace

bool replace_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  try {
    std::string temp;
    const int fd = create_temporary_beside(path, &temp);
    if (fd < 0) return false;
    // No fsync: the index is a cache, and a file left short or zeroed by a crash fails the reader's checks and only
    // costs a scan. The write and the close are both judged before the rename.
    bool ok = write_all(fd, bytes.data(), bytes.size());
    ok = (::close(fd) == 0) && ok;
    if (ok) ok = std::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) ::unlink(temp.c_str());
    return ok;
  } catch (...) {
    return false;
  }
}

bool write_data_root_index(const std::string& index_path, const std::string& root,
                           const std::vector<EphemerisRoute>& routes) {
  if (index_path.empty()) return false;
  try {
    DataRootListing now;
    return list_data_root(root, &now) && write_image(index_path, root, routes, now);
  } catch (...) {
    return false;
  }
}

bool write_scanned_index(const std::string& index_path, const std::string& root,
                         const std::vector<EphemerisRoute>& routes, const DataRootListing& listed,
                         const DiscoveryReport& report) {
  if (index_path.empty() || !report.complete) return false;
  try {
    for (const ReadFile& file : report.read) {
      std::string relative;
      if (!relative_to_root(root, file.path, &relative)) return false;
      const ListedFile* entry = find_listed_file(listed, relative);
      if (entry == nullptr || !(entry->identity == file.identity)) return false;
    }
    return write_image(index_path, root, routes, listed);
  } catch (...) {
    return false;
  }
}

}  // namespace velmor
