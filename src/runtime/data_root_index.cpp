#include "runtime/data_root_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>
#include <unordered_set>

#include "formats/mapped_file.h"
#include "runtime/data_paths.h"
#include "runtime/directory_listing.h"
#include "runtime/kernel_names.h"
#include "time/field_hash.h"
#include "time/little_endian.h"

namespace velmor {
namespace {

constexpr char kIndexMagic[4] = {'O', 'P', 'C', '1'};
constexpr std::uint32_t kIndexConstant = 4;
// Path offsets and the pool are addressed with 32 bits.
constexpr std::uint64_t kMaxPoolBytes = 0xFFFFFFFFull;

std::uint64_t fnv1a64_update(std::uint64_t h, const unsigned char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * kFnv1aPrime;
  return h;
}

// The reserved header bytes 64..127: the checksum block (tag, checksum) and the status block (tag, the listing's
// second, zeros).
constexpr std::uint64_t kChecksumBlockOffset = 64;
constexpr std::uint64_t kChecksumOffset = 72;
constexpr std::uint64_t kStatusBlockOffset = 80;
constexpr std::uint64_t kListedSecondOffset = 88;
constexpr std::uint64_t kStatusBlockZerosOffset = 96;
constexpr unsigned char kChecksumTag[8] = {'O', 'P', 'C', '1', 'S', 'U', 'M', '1'};
constexpr unsigned char kStatusTag[8] = {'O', 'P', 'C', '1', 'S', 'T', 'A', '1'};
// Entry fields of the file's status.
constexpr std::uint64_t kEntrySize = 72;
constexpr std::uint64_t kEntryModifiedTime = 80;
constexpr std::uint64_t kEntryChangedTime = 88;
constexpr std::uint64_t kEntryLocationHash = 132;

constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;

// FNV-1a 64 over the image of `size` bytes (at least the header's) with its 8 checksum bytes taken as zero. Any
// change confined to one byte outside those 8 changes the result: xor with a byte and multiplication by an odd
// prime are both bijections modulo 2^64, so two images that differ in one byte give different states from that
// byte on.
std::uint64_t index_checksum(const unsigned char* image, std::uint64_t size) {
  static constexpr unsigned char kZeros[8] = {};
  std::uint64_t h = fnv1a64_update(kFnv1aOffsetBasis, image, kChecksumOffset);
  h = fnv1a64_update(h, kZeros, sizeof kZeros);
  return fnv1a64_update(h, image + kChecksumOffset + 8, static_cast<std::size_t>(size - (kChecksumOffset + 8)));
}

bool all_zero(const unsigned char* begin, const unsigned char* end) {
  return std::all_of(begin, end, [](unsigned char b) { return b == 0; });
}

// True when the reserved header bytes are exactly a checksum block matching the image and a status block. An index
// without the checksum is refused: of its bytes past the header the layout checks cannot vouch for coverages, steps
// or block counts; one without the status block holds no change times or locations to tell a replaced file by.
bool reserved_blocks_hold(const unsigned char* image, std::uint64_t size) {
  if (std::memcmp(image + kChecksumBlockOffset, kChecksumTag, sizeof kChecksumTag) != 0) return false;
  if (std::memcmp(image + kStatusBlockOffset, kStatusTag, sizeof kStatusTag) != 0) return false;
  if (!all_zero(image + kStatusBlockZerosOffset, image + kIndexHeaderBytes)) return false;
  return load_u64_le(image + kChecksumOffset) == index_checksum(image, size);
}

// The change time in nanoseconds since 1970; false when it does not fit in 64 bits.
bool changed_time_of(const FileStatus& status, std::int64_t* out) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const std::int64_t s = status.changed_seconds;
  const std::int64_t ns = status.changed_nanoseconds;
  if (ns < 0 || ns >= kNanosecondsPerSecond) return false;
  if (s > (kMax - ns) / kNanosecondsPerSecond || s < kMin / kNanosecondsPerSecond) return false;
  *out = s * kNanosecondsPerSecond + ns;
  return true;
}

// True when a change time in nanoseconds falls in a second before `second`.
bool changed_before_second(std::int64_t changed, std::int64_t second) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  if (second > kMax / kNanosecondsPerSecond) return true;
  if (second <= kMin / kNanosecondsPerSecond) return false;
  return changed < second * kNanosecondsPerSecond;
}

// The kind a data file's name gives its routes, as the discovery handlers decide it.
std::uint32_t kind_of_extension(std::string_view path) {
  if (has_opm2_extension(path)) return static_cast<std::uint32_t>(kMethodOpm2);
  if (has_spk_extension(path)) return static_cast<std::uint32_t>(kMethodSpk);
  if (has_vke1_extension(path)) return static_cast<std::uint32_t>(kMethodKeplerElements);
  if (has_vkc1_extension(path)) return static_cast<std::uint32_t>(kMethodKeplerCatalogEntry);
  return 0;
}

void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_u64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_i32(std::uint8_t* p, std::int32_t v) { put_u32(p, static_cast<std::uint32_t>(v)); }
void put_i64(std::uint8_t* p, std::int64_t v) { put_u64(p, static_cast<std::uint64_t>(v)); }
void put_f64(std::uint8_t* p, double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  put_u64(p, bits);
}
std::int64_t load_i64_le(const unsigned char* p) { return static_cast<std::int64_t>(load_u64_le(p)); }

struct ParsedEntry {
  std::string_view relative;
  EphemerisRoute route;
};

// Writes the whole buffer to fd.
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

// Creates a fresh temporary file beside `index_path`; -1 when none could be made.
int create_temporary_beside(const std::string& index_path, std::string* temp_path) {
  static std::atomic<std::uint64_t> counter{0};
  for (int attempt = 0; attempt < 16; ++attempt) {
    *temp_path = index_path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
    const int fd = ::open(temp_path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0644);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return -1;
  }
  return -1;
}

bool route_before_in_index(const EphemerisRoute& a, const EphemerisRoute& b) {
  if (a.target != b.target) return a.target < b.target;
  if (a.center != b.center) return a.center < b.center;
  if (a.jd_start != b.jd_start) return a.jd_start < b.jd_start;
  return a.path < b.path;
}

// The second of the coarse real-time clock, the one the kernel stamps file times with (a finer stamp never falls
// before it); 0, before every file time worth trusting, when the clock cannot be read.
std::int64_t file_clock_second() {
  struct timespec now {};
  if (::clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0) return 0;
  return static_cast<std::int64_t>(now.tv_sec);
}

// Writes `image` to a temporary file beside the index and renames it over the index; *written is where the index
// then lives.
bool write_index_image(const std::string& index_path, const std::vector<std::uint8_t>& image,
                       FileLocation* written) {
  std::string temp;
  const int fd = create_temporary_beside(index_path, &temp);
  if (fd < 0) return false;
  // No fsync: the index is a cache, and a file left short or zeroed by a crash fails the reader's checks and only
  // costs a scan. The write and the close are both judged before the rename.
  bool ok = write_all(fd, image.data(), image.size());
  struct stat st {};
  ok = ok && ::fstat(fd, &st) == 0;
  ok = (::close(fd) == 0) && ok;
  if (ok) ok = ::rename(temp.c_str(), index_path.c_str()) == 0;
  if (!ok) {
    ::unlink(temp.c_str());
    return false;
  }
  *written = FileLocation{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  return true;
}

// An index file this process read or wrote: its path as it was named then and where it lived.
struct IndexFile {
  std::string path;
  FileLocation location;
};

// One version of a data file: where it lives and its change time. A file deleted and another created later in
// its inode is another version.
struct FileVersion {
  FileLocation location;
  std::int64_t changed_time = 0;
  friend bool operator==(const FileVersion&, const FileVersion&) = default;
};

struct FileVersionHash {
  std::size_t operator()(const FileVersion& v) const {
    std::uint64_t h = field_hash_step(kFieldHashBasis, v.location.device);
    h = field_hash_step(h, v.location.inode);
    return static_cast<std::size_t>(field_hash_step(h, static_cast<std::uint64_t>(v.changed_time)));
  }
};

// The number of the listing's files whose version it holds, and the version of file k.
std::size_t versions_in(const DataRootListing& listing) {
  return std::min(listing.locations.size(), listing.changed_times.size());
}
FileVersion version_at(const DataRootListing& listing, std::size_t k) {
  return FileVersion{listing.locations[k], listing.changed_times[k]};
}

// Data file versions that builds found no longer answering their routes (distrust_indexed_file), and for each
// version listed by an index this process read or wrote, the last such index.
constexpr std::size_t kDistrustedFiles = 4096;
constexpr std::size_t kVouchedFiles = std::size_t{1} << 20;

struct IndexGuard {
  std::mutex mutex;
  std::unordered_set<FileVersion, FileVersionHash> distrusted;
  std::unordered_map<FileVersion, std::shared_ptr<const IndexFile>, FileVersionHash> vouched_by;
};

IndexGuard& index_guard() {
  static IndexGuard guard;
  return guard;
}

bool lists_distrusted_file(const DataRootListing& listing) {
  IndexGuard& guard = index_guard();
  const std::lock_guard<std::mutex> hold(guard.mutex);
  if (guard.distrusted.empty()) return false;
  for (std::size_t k = 0; k < versions_in(listing); ++k) {
    if (guard.distrusted.count(version_at(listing, k)) != 0) return true;
  }
  return false;
}

// Records that the index at `index_path`, living at `location`, stands for the listed files; after a scan wrote it
// (`fresh`), they are no longer distrusted. Memory exhaustion leaves files unrecorded.
void vouch_for_listing(const DataRootListing& listing, const std::string& index_path, const FileLocation& location,
                       bool fresh) {
  IndexGuard& guard = index_guard();
  try {
    auto index = std::make_shared<const IndexFile>(IndexFile{index_path, location});
    const std::size_t n = versions_in(listing);
    const std::lock_guard<std::mutex> hold(guard.mutex);
    if (fresh) {
      for (std::size_t k = 0; k < n; ++k) guard.distrusted.erase(version_at(listing, k));
    }
    if (n > kVouchedFiles - std::min(kVouchedFiles, guard.vouched_by.size())) guard.vouched_by.clear();
    for (std::size_t k = 0; k < n; ++k) guard.vouched_by[version_at(listing, k)] = index;
  } catch (const std::bad_alloc&) {
  }
}

// Makes the index file `index` fail its checks when its path still names it: its magic is overwritten through a
// descriptor opened without following a link and checked to be that file, so neither a fresh index renamed over
// the path since nor a file a link points at is written.
void disown_index(const IndexFile& index) {
  const int fd = ::open(index.path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_dev) == index.location.device &&
      static_cast<std::uint64_t>(st.st_ino) == index.location.inode) {
    static constexpr unsigned char kZeros[sizeof kIndexMagic] = {};
    // A failed write leaves the index as it was; this process's guard still refuses it.
    const ssize_t ignored = ::pwrite(fd, kZeros, sizeof kZeros, 0);
    (void)ignored;
  }
  ::close(fd);
}

// The index at `index_path` read against `listing`, trusted as load_data_root_index says; it then vouches for the
// listed files.
bool read_trusted_index(const std::string& index_path, const std::string& root, const DataRootListing& listing,
                        std::vector<EphemerisRoute>* routes) {
  routes->clear();
  MappedFile file;
  init_mapped_file(&file);
  if (!open_mapped_file(&file, index_path)) return false;
  bool ok = parse_data_root_index(get_mapped_file_data(file), get_mapped_file_size(file), root, listing, routes);
  const FileLocation location{file.identity.device, file.identity.inode};
  close_mapped_file(&file);
  if (ok && lists_distrusted_file(listing)) ok = false;
  if (!ok) {
    routes->clear();
    return false;
  }
  vouch_for_listing(listing, index_path, location, false);
  return true;
}

// A file's status as an index entry keeps it.
struct EntryStatus {
  std::int64_t size = 0;
  std::int64_t modified_time = 0;
  std::int64_t changed_time = 0;
  FileLocation location;
};

// The listing's status of the file at `relative`; false when the listing lacks the file or any of its fields.
bool listed_status(const DataRootListing& listing, std::string_view relative, EntryStatus* out) {
  const auto& paths = listing.relative_paths;
  const auto at = std::lower_bound(paths.begin(), paths.end(), relative);
  if (at == paths.end() || *at != relative) return false;
  const auto k = static_cast<std::size_t>(at - paths.begin());
  if (k >= listing.sizes.size() || k >= listing.modified_times.size() || k >= listing.changed_times.size() ||
      k >= listing.locations.size()) {
    return false;
  }
  *out = EntryStatus{listing.sizes[k], listing.modified_times[k], listing.changed_times[k], listing.locations[k]};
  return true;
}

// The status of the regular file at `path` now.
bool current_status(const std::string& path, EntryStatus* out) {
  FileStatus status;
  if (!read_file_status(path, &status) || status.kind != FileKind::kRegular || status.size < 0) return false;
  out->size = status.size;
  out->modified_time = status.modified_time;
  out->location = FileLocation{status.device, status.inode};
  return changed_time_of(status, &out->changed_time);
}

}  // namespace

std::uint32_t file_location_hash(const FileLocation& location) {
  unsigned char bytes[16];
  for (int i = 0; i < 8; ++i) {
    bytes[i] = static_cast<unsigned char>(location.device >> (8 * i));
    bytes[8 + i] = static_cast<unsigned char>(location.inode >> (8 * i));
  }
  const std::uint64_t h = fnv1a64(bytes, sizeof bytes);
  return static_cast<std::uint32_t>(h ^ (h >> 32));
}

void distrust_indexed_file(const std::string& path) {
  EntryStatus status;
  if (!current_status(path, &status)) return;
  const FileVersion file{status.location, status.changed_time};
  std::shared_ptr<const IndexFile> index;
  {
    IndexGuard& guard = index_guard();
    const std::lock_guard<std::mutex> hold(guard.mutex);
    try {
      if (guard.distrusted.size() >= kDistrustedFiles && guard.distrusted.count(file) == 0) guard.distrusted.clear();
      guard.distrusted.insert(file);
    } catch (const std::bad_alloc&) {
    }
    const auto vouched = guard.vouched_by.find(file);
    if (vouched != guard.vouched_by.end()) index = vouched->second;
  }
  if (index != nullptr) disown_index(*index);
}

namespace internal {

// build_data_root_index_image with the pool bounded by `max_pool_bytes` (at most 2^32 - 1). With a listing of the
// root, each entry's status and the listing second are the listing's, and a route whose file it lacks is refused;
// without one, they are read now (the second first).
bool build_index_image_bounded(const std::string& root, const std::vector<EphemerisRoute>& routes,
                               std::uint64_t fingerprint, std::uint64_t max_pool_bytes,
                               std::vector<std::uint8_t>* image, const DataRootListing* listing) {
  if (image == nullptr) return false;
  image->clear();
  if (root.empty() || routes.empty()) return false;
  if (routes.size() >= (std::uint64_t{1} << 32)) return false;
  if (max_pool_bytes > kMaxPoolBytes) max_pool_bytes = kMaxPoolBytes;
  try {
    const std::int64_t listed_second = listing != nullptr ? listing->listed_second : file_clock_second();
    std::vector<const EphemerisRoute*> sorted;
    sorted.reserve(routes.size());
    for (const EphemerisRoute& r : routes) sorted.push_back(&r);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const EphemerisRoute* a, const EphemerisRoute* b) { return route_before_in_index(*a, *b); });
    const std::uint64_t count = sorted.size();
    if (count > (std::numeric_limits<std::size_t>::max() - kIndexHeaderBytes) / kIndexEntryBytes) return false;
    std::vector<std::uint8_t> entries(static_cast<std::size_t>(count * kIndexEntryBytes), 0);
    std::vector<std::uint8_t> pool(1, 0);
    // Routes of one file share its status; a kernel gives many routes.
    std::unordered_map<std::string, EntryStatus> statuses;
    for (std::uint64_t i = 0; i < count; ++i) {
      const EphemerisRoute& r = *sorted[i];
      const auto kind = static_cast<std::uint32_t>(r.method_kind);
      if (r.target == r.center || r.method_id == 0 || r.frame == 0 || index_method_kind(kind) == 0) return false;
      if (r.source.source_id == 0 || r.source.source_tag == 0) return false;
      if (!std::isfinite(r.jd_start) || !std::isfinite(r.jd_end) || !(r.jd_start < r.jd_end)) return false;
      if (r.block_key.target != r.target || r.block_key.center != r.center || r.block_key.method_id != r.method_id) {
        return false;
      }
      std::string relative;
      if (r.path.empty() || !relative_to_root(root, r.path, &relative)) return false;
      if (relative.size() >= kMaxPoolBytes || !is_contained_relative_path(relative)) return false;
      if (!has_data_file_extension(r.path)) return false;
      auto known = statuses.find(r.path);
      if (known == statuses.end()) {
        EntryStatus status;
        if (listing != nullptr ? !listed_status(*listing, relative, &status) : !current_status(r.path, &status)) {
          return false;
        }
        known = statuses.emplace(r.path, status).first;
      }
      const EntryStatus& status = known->second;
      if (relative.size() + 1 > max_pool_bytes - pool.size()) return false;
      std::uint8_t* e = entries.data() + i * kIndexEntryBytes;
      put_i32(e + 0, r.target);
      put_i32(e + 4, r.center);
      put_i32(e + 8, r.method_id);
      put_i32(e + 12, r.frame);
      put_f64(e + 16, r.jd_start);
      put_f64(e + 24, r.jd_end);
      put_u64(e + 32, r.source.source_id);
      put_u64(e + 40, r.source.source_key);
      put_i32(e + 48, r.source.source_tag);
      put_i32(e + 52, r.source.source_subtag);
      put_i32(e + 56, r.block_key.block);
      put_u32(e + 60, kind);
      put_u32(e + 64, static_cast<std::uint32_t>(pool.size()));
      put_u32(e + 68, r.block_mode);
      put_i64(e + kEntrySize, status.size);
      put_i64(e + kEntryModifiedTime, status.modified_time);
      put_i64(e + kEntryChangedTime, status.changed_time);
      put_f64(e + 96, r.block_epoch);
      put_f64(e + 104, r.block_step);
      put_i64(e + 112, r.block_first);
      put_u64(e + 120, r.block_count);
      put_u32(e + 128, r.catalog_index);
      put_u32(e + kEntryLocationHash, file_location_hash(status.location));
      pool.insert(pool.end(), relative.begin(), relative.end());
      pool.push_back(0);
    }
    const std::uint64_t entries_offset = kIndexHeaderBytes;
    const std::uint64_t pool_offset = entries_offset + entries.size();
    image->assign(static_cast<std::size_t>(kIndexHeaderBytes), 0);
    std::uint8_t* h = image->data();
    std::memcpy(h, kIndexMagic, 4);
    put_u32(h + 4, kIndexVersion);
    put_u32(h + 12, static_cast<std::uint32_t>(count));
    put_u64(h + 16, entries_offset);
    put_u64(h + 24, pool_offset);
    put_u64(h + 32, pool.size());
    put_u64(h + 40, fingerprint);
    put_u32(h + 56, kIndexConstant);
    put_u32(h + 60, kIndexConstant);
    std::memcpy(h + kChecksumBlockOffset, kChecksumTag, sizeof kChecksumTag);
    std::memcpy(h + kStatusBlockOffset, kStatusTag, sizeof kStatusTag);
    put_i64(h + kListedSecondOffset, listed_second);
    image->insert(image->end(), entries.begin(), entries.end());
    image->insert(image->end(), pool.begin(), pool.end());
    put_u64(image->data() + kChecksumOffset, index_checksum(image->data(), image->size()));
    return true;
  } catch (...) {
    image->clear();
    return false;
  }
}

}  // namespace internal

std::uint32_t index_method_kind(std::uint32_t value) {
  return (value == 1 || value == 2 || value == 3 || value == 7) ? value : 0;
}

bool list_data_root(const std::string& root, DataRootListing* out) {
  if (out == nullptr) return false;
  *out = DataRootListing{};
  if (root.empty()) return false;
  try {
    // Read before any file's status, so that a change made to a file after its status was read gives it this second
    // or a later one.
    const std::int64_t listed_second = file_clock_second();
    FileStatus status;
    if (!read_file_status(root, &status) || status.kind != FileKind::kDirectory) return false;
    const std::string r = trim_trailing_separators(root);
    std::vector<std::string> relative;
    if (!list_data_files_relative(r, r, &relative)) return false;
    std::sort(relative.begin(), relative.end());
    DataRootListing listing;
    listing.sizes.reserve(relative.size());
    listing.modified_times.reserve(relative.size());
    listing.changed_times.reserve(relative.size());
    listing.locations.reserve(relative.size());
    std::uint64_t h = kFnv1aOffsetBasis;
    for (const std::string& rel : relative) {
      EntryStatus file;
      if (!current_status(path_join(r, rel), &file)) return false;
      unsigned char size_bytes[8];
      for (int i = 0; i < 8; ++i) size_bytes[i] = static_cast<unsigned char>(static_cast<std::uint64_t>(file.size) >> (8 * i));
      const unsigned char zero = 0;
      h = fnv1a64_update(h, reinterpret_cast<const unsigned char*>(rel.data()), rel.size());
      h = fnv1a64_update(h, &zero, 1);
      h = fnv1a64_update(h, size_bytes, 8);
      listing.sizes.push_back(file.size);
      listing.modified_times.push_back(file.modified_time);
      listing.changed_times.push_back(file.changed_time);
      listing.locations.push_back(file.location);
    }
    listing.relative_paths = std::move(relative);
    listing.fingerprint = h;
    listing.listed_second = listed_second;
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

bool parse_data_root_index(const std::uint8_t* image, std::uint64_t size, const std::string& root,
                           const DataRootListing& listing, std::vector<EphemerisRoute>* routes) {
  if (routes == nullptr) return false;
  routes->clear();
  if (image == nullptr || root.empty() || size < kIndexHeaderBytes) return false;
  try {
    const unsigned char* h = image;
    if (std::memcmp(h, kIndexMagic, 4) != 0 || load_u32_le(h + 4) != kIndexVersion) return false;
    if (!reserved_blocks_hold(image, size)) return false;
    const std::uint32_t count = load_u32_le(h + 12);
    const std::uint64_t entries_offset = load_u64_le(h + 16);
    const std::uint64_t pool_offset = load_u64_le(h + 24);
    const std::uint64_t pool_size = load_u64_le(h + 32);
    if (count == 0 || entries_offset > size || count > (size - entries_offset) / kIndexEntryBytes) return false;
    if (pool_offset > size || pool_size > size - pool_offset || pool_size == 0) return false;
    const unsigned char* pool = image + pool_offset;
    if (pool[0] != 0) return false;
    if (load_u64_le(h + 40) != listing.fingerprint || load_u64_le(h + 48) != 0) return false;
    if (load_u32_le(h + 56) != kIndexConstant || load_u32_le(h + 60) != kIndexConstant) return false;
    const std::int64_t listed_second = load_i64_le(h + kListedSecondOffset);

    std::vector<ParsedEntry> parsed;
    parsed.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
      const unsigned char* e = image + entries_offset + std::uint64_t{i} * kIndexEntryBytes;
      EphemerisRoute r;
      r.target = load_i32_le(e + 0);
      r.center = load_i32_le(e + 4);
      r.method_id = load_i32_le(e + 8);
      r.frame = load_i32_le(e + 12);
      r.jd_start = load_f64_le(e + 16);
      r.jd_end = load_f64_le(e + 24);
      r.source.source_id = load_u64_le(e + 32);
      r.source.source_key = load_u64_le(e + 40);
      r.source.source_tag = load_i32_le(e + 48);
      r.source.source_subtag = load_i32_le(e + 52);
      const std::int32_t block_word = load_i32_le(e + 56);
      const std::uint32_t kind = index_method_kind(load_u32_le(e + 60));
      const std::uint32_t path_offset = load_u32_le(e + 64);
      r.block_mode = load_u32_le(e + 68);
      r.block_epoch = load_f64_le(e + 96);
      r.block_step = load_f64_le(e + 104);
      r.block_first = load_i64_le(e + 112);
      r.block_count = load_u64_le(e + 120);
      r.catalog_index = load_u32_le(e + 128);

      if (r.target == r.center || r.method_id == 0 || r.frame != 1) return false;
      if (!std::isfinite(r.jd_start) || !std::isfinite(r.jd_end) || !(r.jd_end > r.jd_start)) return false;
      if (r.source.source_id == 0 || r.source.source_tag == 0 || kind == 0 || r.block_mode > 2) return false;
      if (!std::isfinite(r.block_epoch) || !std::isfinite(r.block_step)) return false;
      if (path_offset >= pool_size) return false;
      const auto* text = reinterpret_cast<const char*>(pool + path_offset);
      const void* terminator = std::memchr(text, 0, static_cast<std::size_t>(pool_size - path_offset));
      if (terminator == nullptr) return false;
      const std::string_view relative(text, static_cast<std::size_t>(static_cast<const char*>(terminator) - text));
      if (relative.empty() || is_path_separator(relative[0])) return false;
      // Beyond the layout: the entry must name a data file of this root, of the kind its name gives, and OPM2 and
      // SPK entries must carry their methods; anything else was not written by a scan of this root.
      if (!is_contained_relative_path(relative) || kind_of_extension(relative) != kind) return false;
      // The file must still be the one listed: a file written over in place, renamed over or reached through a
      // retargeted link keeps the fingerprint, and may keep its size and modification time too; its change time
      // or location tells it. A change time in the listing's second or later could be that of a file changed
      // after the listing within the tick of the file clock.
      EntryStatus listed;
      if (!listed_status(listing, relative, &listed)) return false;
      if (load_i64_le(e + kEntrySize) != listed.size || load_i64_le(e + kEntryModifiedTime) != listed.modified_time ||
          load_i64_le(e + kEntryChangedTime) != listed.changed_time ||
          load_u32_le(e + kEntryLocationHash) != file_location_hash(listed.location) ||
          !changed_before_second(listed.changed_time, listed_second)) {
        return false;
      }
      if ((kind == kMethodOpm2 && r.method_id != 1) || (kind == kMethodSpk && r.method_id != 2)) return false;
      if (kind == kMethodKeplerCatalogEntry && r.source.source_key != r.catalog_index) return false;

      r.method_kind = static_cast<MethodKind>(kind);
      r.block_key = RouteBlockKey{r.target, r.center, r.method_id, block_word};
      r.path = path_join(root, relative);
      if (kind == kMethodSpk) r.source.source_id = classify_kernel_name(r.path);
      parsed.push_back(ParsedEntry{relative, std::move(r)});
    }
    // Scan order: files in byte order of their paths, routes of one file in discovery order.
    std::stable_sort(parsed.begin(), parsed.end(), [](const ParsedEntry& a, const ParsedEntry& b) {
      if (a.relative != b.relative) return a.relative < b.relative;
      return a.route.block_key.block < b.route.block_key.block;
    });
    routes->reserve(parsed.size());
    for (ParsedEntry& p : parsed) routes->push_back(std::move(p.route));
    return !routes->empty();
  } catch (...) {
    routes->clear();
    return false;
  }
}

bool load_data_root_index(const std::string& index_path, const std::string& root,
                          std::vector<EphemerisRoute>* routes) {
  if (routes == nullptr) return false;
  routes->clear();
  if (index_path.empty() || root.empty()) return false;
  try {
    DataRootListing listing;
    return list_data_root(root, &listing) && read_trusted_index(index_path, root, listing, routes);
  } catch (...) {
    routes->clear();
    return false;
  }
}

bool build_data_root_index_image(const std::string& root, const std::vector<EphemerisRoute>& routes,
                                 std::uint64_t fingerprint, std::vector<std::uint8_t>* image) {
  return internal::build_index_image_bounded(root, routes, fingerprint, kMaxPoolBytes, image, nullptr);
}

namespace {

// write_data_root_index, telling where the index written lives.
bool write_index(const std::string& index_path, const std::string& root, const std::vector<EphemerisRoute>& routes,
                 const DataRootListing* before, FileLocation* written) {
  if (index_path.empty() || root.empty() || routes.empty()) return false;
  DataRootListing now;
  if (!list_data_root(root, &now)) return false;
  // A file renamed, resized or rewritten in place while the routes were found would otherwise be stored with the
  // routes of what it was before.
  if (before != nullptr && (before->fingerprint != now.fingerprint || before->relative_paths != now.relative_paths ||
                            before->modified_times != now.modified_times ||
                            before->changed_times != now.changed_times || before->locations != now.locations)) {
    return false;
  }
  const DataRootListing& listed = before != nullptr ? *before : now;
  std::vector<std::uint8_t> image;
  if (!internal::build_index_image_bounded(root, routes, now.fingerprint, kMaxPoolBytes, &image, &listed)) {
    return false;
  }
  return write_index_image(index_path, image, written);
}

}  // namespace

bool write_data_root_index(const std::string& index_path, const std::string& root,
                           const std::vector<EphemerisRoute>& routes, const DataRootListing* before) {
  try {
    FileLocation written;
    return write_index(index_path, root, routes, before, &written);
  } catch (...) {
    return false;
  }
}

bool discover_routes_with_index(const std::string& root, const std::string& index_path,
                                const std::vector<DiscoveryHandler>& handlers, bool strict,
                                std::vector<EphemerisRoute>* routes) {
  if (routes == nullptr) return false;
  try {
    // One listing serves both the index check and, taken before the scan, the test that the root did not change
    // while it was scanned.
    DataRootListing listing;
    const bool listed = list_data_root(root, &listing);
    if (!index_path.empty() && listed && read_trusted_index(index_path, root, listing, routes)) return true;
    DiscoveryReport report;
    if (!discover_routes(root, handlers, strict, routes, &report)) return false;
    // Only a complete scan may stand for the root: an index of a scan that skipped files would be accepted later,
    // by strict discovery too, as if those files held nothing.
    FileLocation written;
    if (!index_path.empty() && listed && report.complete &&
        write_index(index_path, root, *routes, &listing, &written)) {
      vouch_for_listing(listing, index_path, written, true);
    }
    return true;
  } catch (...) {
    routes->clear();
    return false;
  }
}

bool scan_indexed_directory(const std::string& directory, const std::vector<DiscoveryHandler>& handlers, bool strict,
                            std::vector<EphemerisRoute>* routes) {
  if (routes == nullptr) return false;
  try {
    std::string index_path;
    if (!is_data_root(directory, &index_path)) return false;
    return discover_routes_with_index(directory, index_path, handlers, strict, routes);
  } catch (...) {
    routes->clear();
    return false;
  }
}

}  // namespace velmor
