#include "runtime/index_trust.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_set>

#include "runtime/index_image.h"
#include "runtime/index_writer.h"
#include "time/file_bytes.h"

namespace velmor {
namespace {

// Versions of data files that builds found no longer answering their routes (distrust_indexed_file).
constexpr std::size_t kDistrustedFiles = 4096;

struct Distrusted {
  std::mutex mutex;
  std::unordered_set<FileIdentity, FileIdentityHash> files;
};

Distrusted& distrusted() {
  static Distrusted d;
  return d;
}

bool lists_distrusted_file(const DataRootListing& listing) {
  Distrusted& d = distrusted();
  const std::lock_guard<std::mutex> hold(d.mutex);
  if (d.files.empty()) return false;
  for (const ListedFile& file : listing.files) {
    if (d.files.count(file.identity) != 0) return true;
  }
  return false;
}

bool read_descriptor_range(const void* context, std::uint64_t offset, std::uint8_t* out, std::size_t length) {
  return read_file_range(*static_cast<const int*>(context), offset, out, length);
}

// Parses the index file at `path`, as read_trusted_index says, into *routes and the version read into *read.
bool parse_index_file(const std::string& path, const std::string& root, const DataRootListing& listing,
                      std::vector<EphemerisRoute>* routes, FileIdentity* read) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  struct stat st {};
  std::uint8_t header[kIndexHeaderBytes];
  FileIdentity opened, after;
  // The file must stay the version opened while it is read: bytes of two contents could pass every check.
  const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
                  file_system_keeps_change_times_of(fd) && read_file_identity(fd, &opened) &&
                  opened.size >= kIndexHeaderBytes && read_file_range(fd, 0, header, sizeof header) &&
                  written_by_this_build(header) &&
                  parse_data_root_index(IndexBytes{&read_descriptor_range, &fd, opened.size}, root, listing,
                                        routes) &&
                  read_file_identity(fd, &after) && after == opened;
  ::close(fd);
  if (ok) *read = opened;
  return ok;
}

// Replaces the index file `index` by an empty file when its path still names it. Only the file read is disowned:
// the path names it while it is the same inode, whatever was done to its status since, since no writer of an index
// writes into one.
void disown_index(const RouteIndex& index) {
  FileIdentity now;
  if (!stat_file_identity(index.path, &now) || now.device != index.identity.device ||
      now.inode != index.identity.inode) {
    return;
  }
  replace_file(index.path, {});
}

}  // namespace

bool read_trusted_index(const std::string& index_path, const std::string& root, const DataRootListing& listing,
                        std::vector<EphemerisRoute>* routes) {
  if (routes == nullptr) return false;
  routes->clear();
  try {
    FileIdentity read;
    if (!listing.indexable || !parse_index_file(index_path, root, listing, routes, &read) ||
        lists_distrusted_file(listing)) {
      routes->clear();
      return false;
    }
    const auto index = std::make_shared<const RouteIndex>(RouteIndex{index_path, read});
    for (EphemerisRoute& r : *routes) r.index = index;
    return true;
  } catch (...) {
    routes->clear();
    return false;
  }
}

void distrust_indexed_file(const EphemerisRoute& route) {
  FileIdentity now;
  if (stat_file_identity(route.path, &now)) {
    Distrusted& d = distrusted();
    const std::lock_guard<std::mutex> hold(d.mutex);
    try {
      if (d.files.size() >= kDistrustedFiles && d.files.count(now) == 0) d.files.clear();
      d.files.insert(now);
    } catch (const std::bad_alloc&) {
    }
  }
  if (route.index != nullptr) disown_index(*route.index);
}

void forget_distrusted_files(const DataRootListing& listing) {
  Distrusted& d = distrusted();
  const std::lock_guard<std::mutex> hold(d.mutex);
  for (const ListedFile& file : listing.files) d.files.erase(file.identity);
}

}  // namespace velmor
