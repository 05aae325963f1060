#include "runtime/data_root_listing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "runtime/data_paths.h"
#include "runtime/directory_listing.h"
#include "time/file_bytes.h"
#include "time/field_hash.h"

namespace velmor {
namespace {

// Whether the file systems of the devices a listing meets keep change times, each judged once, on a descriptor of
// the first path met on it.
class DeviceJudgements {
 public:
  // The judgement of `device`, on which the status of `path` put it; false, for this path alone, when the path no
  // longer leads there (a link retargeted since).
  bool keeps_change_times(const std::string& path, std::uint64_t device) {
    for (const auto& [judged, keeps] : judged_) {
      if (judged == device) return keeps;
    }
    // O_PATH needs no permission to read the file, and its descriptor has the status of what the path led to.
    const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    const bool same = ::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_dev) == device;
    const bool keeps = same && file_system_keeps_change_times_of(fd);
    ::close(fd);
    if (same) judged_.emplace_back(device, keeps);
    return keeps;
  }

 private:
  std::vector<std::pair<std::uint64_t, bool>> judged_;
};

}  // namespace

bool list_data_root(const std::string& root, DataRootListing* out) {
  if (out == nullptr) return false;
  *out = DataRootListing{};
  if (root.empty()) return false;
  try {
    // Read before any file's identity, so that a change made to a file after its identity was read gives it this
    // time or a later one.
    const FileClockTime began = file_clock_now();
    FileStatus status;
    if (!read_file_status(root, &status) || status.kind != FileKind::kDirectory) return false;
    const std::string r = trim_trailing_separators(root);
    std::vector<std::string> relative;
    if (!list_data_files_relative(r, r, &relative)) return false;
    std::sort(relative.begin(), relative.end());
    DataRootListing listing;
    listing.files.reserve(relative.size());
    DeviceJudgements devices;
    bool indexable = devices.keeps_change_times(r, status.device);
    bool settled = true;
    std::uint64_t h = kFnv1aOffsetBasis;
    for (std::string& rel : relative) {
      ListedFile file;
      const std::string path = path_join(r, rel);
      if (!stat_file_identity(path, &file.identity)) return false;
      indexable = indexable && devices.keeps_change_times(path, file.identity.device) && may_open_for_reading(path);
      settled = settled && is_file_version_settled(file.identity, began);
      unsigned char size_bytes[8];
      for (int i = 0; i < 8; ++i) size_bytes[i] = static_cast<unsigned char>(file.identity.size >> (8 * i));
      const unsigned char zero = 0;
      h = fnv1a64_update(h, rel.data(), rel.size());
      h = fnv1a64_update(h, &zero, 1);
      h = fnv1a64_update(h, size_bytes, 8);
      file.relative_path = std::move(rel);
      listing.files.push_back(std::move(file));
    }
    listing.fingerprint = h;
    listing.listed_second = began.seconds;
    listing.indexable = indexable;
    listing.settled = settled;
    *out = std::move(listing);
    return true;
  } catch (...) {
    *out = DataRootListing{};
    return false;
  }
}

bool data_root_fingerprint(const std::string& root, std::uint64_t* out) {
  if (out == nullptr) return false;
  DataRootListing listing;
  if (!list_data_root(root, &listing)) return false;
  *out = listing.fingerprint;
  return true;
}

const ListedFile* find_listed_file(const DataRootListing& listing, std::string_view relative_path) {
  const auto at = std::lower_bound(listing.files.begin(), listing.files.end(), relative_path,
                                   [](const ListedFile& f, std::string_view p) { return f.relative_path < p; });
  return at != listing.files.end() && at->relative_path == relative_path ? &*at : nullptr;
}

}  // namespace velmor
