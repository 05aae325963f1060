#include "runtime/index_image.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <string_view>

#include "formats/vkc1_catalog.h"
#include "runtime/build_digest.h"
#include "runtime/data_paths.h"
#include "runtime/discovery.h"
#include "runtime/kernel_names.h"
#include "time/field_hash.h"
#include "time/little_endian.h"

namespace velmor {
namespace {

constexpr char kIndexMagic[4] = {'O', 'P', 'C', '1'};
constexpr std::uint32_t kIndexConstant = 4;

// The reserved header bytes 64..127: the checksum block (tag, checksum), the status block (tag, the listing's
// second), the build block (tag, digest) and zeros.
constexpr std::uint64_t kChecksumBlockOffset = 64;
constexpr std::uint64_t kChecksumOffset = 72;
constexpr std::uint64_t kStatusBlockOffset = 80;
constexpr std::uint64_t kListedSecondOffset = 88;
constexpr std::uint64_t kBuildBlockOffset = 96;
constexpr std::uint64_t kBuildDigestOffset = 104;
constexpr std::uint64_t kReservedZerosOffset = kBuildDigestOffset + kBuildDigestBytes;
constexpr unsigned char kChecksumTag[8] = {'O', 'P', 'C', '1', 'S', 'U', 'M', '1'};
constexpr unsigned char kStatusTag[8] = {'O', 'P', 'C', '1', 'S', 'T', 'A', '1'};
constexpr unsigned char kBuildTag[8] = {'O', 'P', 'C', '1', 'B', 'L', 'D', '1'};
static_assert(kReservedZerosOffset <= kIndexHeaderBytes);
// Entry fields of the file's identity.
constexpr std::uint64_t kEntrySize = 72;
constexpr std::uint64_t kEntryModifiedTime = 80;
constexpr std::uint64_t kEntryChangedTime = 88;
constexpr std::uint64_t kEntryLocationHash = 132;

constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;
// Entries read at a time: the image is never held whole.
constexpr std::uint64_t kEntriesPerRead = 4096;

// FNV-1a 64 over the header with its 8 checksum bytes taken as zero: the state the checksum of an image goes on
// from over the entries and the pool, in file order.
std::uint64_t header_checksum(const unsigned char* header) {
  static constexpr unsigned char kZeros[8] = {};
  std::uint64_t h = fnv1a64_update(kFnv1aOffsetBasis, header, kChecksumOffset);
  h = fnv1a64_update(h, kZeros, sizeof kZeros);
  return fnv1a64_update(h, header + kChecksumOffset + 8, kIndexHeaderBytes - (kChecksumOffset + 8));
}

// FNV-1a 64 over the image of `size` bytes (at least the header's) with its 8 checksum bytes taken as zero. Any
// change confined to one byte outside those 8 changes the result: xor with a byte and multiplication by an odd
// prime are both bijections modulo 2^64, so two images that differ in one byte give different states from that
// byte on.
std::uint64_t index_checksum(const unsigned char* image, std::uint64_t size) {
  return fnv1a64_update(header_checksum(image), image + kIndexHeaderBytes,
                        static_cast<std::size_t>(size - kIndexHeaderBytes));
}

bool all_zero(const unsigned char* begin, const unsigned char* end) {
  return std::all_of(begin, end, [](unsigned char b) { return b == 0; });
}

// True when the reserved bytes of the header are a checksum block, a status block and the zeros after the build
// block; the checksum itself is compared once the rest of the image was read.
bool reserved_blocks_hold(const unsigned char* header) {
  if (std::memcmp(header + kChecksumBlockOffset, kChecksumTag, sizeof kChecksumTag) != 0) return false;
  if (std::memcmp(header + kStatusBlockOffset, kStatusTag, sizeof kStatusTag) != 0) return false;
  return all_zero(header + kReservedZerosOffset, header + kIndexHeaderBytes);
}

// What an entry keeps of its file's identity.
struct StoredStatus {
  std::int64_t size = 0;
  std::int64_t modified_seconds = 0;
  std::int64_t changed_nanoseconds = 0;
  std::uint32_t location_hash = 0;
  friend bool operator==(const StoredStatus&, const StoredStatus&) = default;
};

std::uint32_t file_location_hash(std::uint64_t device, std::uint64_t inode) {
  unsigned char bytes[16];
  for (int i = 0; i < 8; ++i) {
    bytes[i] = static_cast<unsigned char>(device >> (8 * i));
    bytes[8 + i] = static_cast<unsigned char>(inode >> (8 * i));
  }
  const std::uint64_t h = fnv1a64(bytes, sizeof bytes);
  return static_cast<std::uint32_t>(h ^ (h >> 32));
}

// The stored status of a file of identity `id`; false when its size does not fit in 63 bits or its change time in
// signed 64-bit nanoseconds (after the year 2262).
bool stored_status_of(const FileIdentity& id, StoredStatus* out) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const std::int64_t s = id.changed_seconds;
  const std::int64_t ns = id.changed_nanoseconds;
  if (id.size > static_cast<std::uint64_t>(kMax) || ns < 0 || ns >= kNanosecondsPerSecond) return false;
  if (s > (kMax - ns) / kNanosecondsPerSecond || s < kMin / kNanosecondsPerSecond) return false;
  *out = StoredStatus{static_cast<std::int64_t>(id.size), id.modified_seconds, s * kNanosecondsPerSecond + ns,
                      file_location_hash(id.device, id.inode)};
  return true;
}

std::int64_t load_i64_le(const unsigned char* p) { return static_cast<std::int64_t>(load_u64_le(p)); }

StoredStatus load_stored_status(const unsigned char* entry) {
  return StoredStatus{load_i64_le(entry + kEntrySize), load_i64_le(entry + kEntryModifiedTime),
                      load_i64_le(entry + kEntryChangedTime), load_u32_le(entry + kEntryLocationHash)};
}

// The kind a data file's name gives its routes, as the discovery handlers decide it; 0 for a name no handler takes.
std::uint32_t kind_of_extension(std::string_view path) {
  if (has_opm2_extension(path)) return static_cast<std::uint32_t>(kMethodOpm2);
  if (has_spk_extension(path)) return static_cast<std::uint32_t>(kMethodSpk);
  if (has_vke1_extension(path)) return static_cast<std::uint32_t>(kMethodKeplerElements);
  if (has_vkc1_extension(path)) return static_cast<std::uint32_t>(kMethodKeplerCatalogEntry);
  return 0;
}

// The most routes a scan takes from a file of a kind and of `size` bytes: one from a product or a Kepler file, what
// the summaries of a kernel of that size can give, one for each object a catalog of that size can hold.
std::uint64_t most_routes_of_file(std::uint32_t kind, std::uint64_t size) {
  if (kind == kMethodSpk) return most_kernel_routes(size);
  if (kind == kMethodKeplerCatalogEntry) return most_catalog_objects(size);
  return 1;
}

// True when a catalog's route is as a scan of a catalog of `size` bytes gives it: its object's index, below the
// objects such a catalog holds, is its source key and the fourth word of its block key too.
bool is_catalog_route_of_scan(const EphemerisRoute& r, std::int32_t block_word, std::uint64_t size) {
  return r.catalog_index < most_catalog_objects(size) && r.source.source_key == r.catalog_index &&
         static_cast<std::int64_t>(block_word) == static_cast<std::int64_t>(r.catalog_index);
}

// Adds the bytes of `root` joined to a path of `relative` bytes to *total; false when the total would pass
// kMaxIndexJoinedPathBytes.
bool add_joined_path(std::uint64_t* total, const std::string& root, std::size_t relative) {
  const std::uint64_t joined = std::uint64_t{root.size()} + 1 + relative;
  if (joined > kMaxIndexJoinedPathBytes - *total) return false;
  *total += joined;
  return true;
}

// True when every listed file that a handler takes routes from has entries (`entries_of` counts them by file).
bool names_every_file(const DataRootListing& listing, const std::vector<std::uint32_t>& entries_of) {
  for (std::size_t k = 0; k < listing.files.size(); ++k) {
    if (entries_of[k] == 0 && kind_of_extension(listing.files[k].relative_path) != 0) return false;
  }
  return true;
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

void put_stored_status(std::uint8_t* entry, const StoredStatus& status) {
  put_i64(entry + kEntrySize, status.size);
  put_i64(entry + kEntryModifiedTime, status.modified_seconds);
  put_i64(entry + kEntryChangedTime, status.changed_nanoseconds);
  put_u32(entry + kEntryLocationHash, status.location_hash);
}

// Reorders the routes stably by the relative path of each (bytes), given as the position of its file in the root's
// listing, which lists the files in that order, then by the discovery position kept in the fourth block-key word:
// the order a scan gives. The routes move in place along the cycles of the permutation, so that no second copy of
// them is made (an index of a large root holds megabytes of them).
void put_in_scan_order(std::vector<EphemerisRoute>* routes, const std::vector<std::uint32_t>& files) {
  std::vector<EphemerisRoute>& r = *routes;
  std::vector<std::uint32_t> order(r.size());
  std::iota(order.begin(), order.end(), 0u);
  // Ties go by entry order, which makes the sort stable without the buffer a stable sort takes.
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    if (files[a] != files[b]) return files[a] < files[b];
    if (r[a].block_key.block != r[b].block_key.block) return r[a].block_key.block < r[b].block_key.block;
    return a < b;
  });
  // Position j takes the route at order[j].
  std::vector<bool> placed(r.size(), false);
  for (std::size_t k = 0; k < r.size(); ++k) {
    if (placed[k]) continue;
    EphemerisRoute held = std::move(r[k]);
    std::size_t j = k;
    for (; order[j] != k; j = order[j]) {
      r[j] = std::move(r[order[j]]);
      placed[j] = true;
    }
    r[j] = std::move(held);
    placed[j] = true;
  }
}

bool route_before_in_index(const EphemerisRoute& a, const EphemerisRoute& b) {
  if (a.target != b.target) return a.target < b.target;
  if (a.center != b.center) return a.center < b.center;
  if (a.jd_start != b.jd_start) return a.jd_start < b.jd_start;
  return a.path < b.path;
}

}  // namespace

std::uint32_t index_method_kind(std::uint32_t value) {
  return (value == 1 || value == 2 || value == 3 || value == 7) ? value : 0;
}

bool written_by_this_build(const std::uint8_t* header) {
  return header != nullptr && std::memcmp(header + kBuildBlockOffset, kBuildTag, sizeof kBuildTag) == 0 &&
         std::memcmp(header + kBuildDigestOffset, kLibraryBuildDigest.data(), kBuildDigestBytes) == 0;
}

std::uint64_t declared_index_size(const std::uint8_t* header) {
  if (header == nullptr || std::memcmp(header, kIndexMagic, 4) != 0 || load_u32_le(header + 4) != kIndexVersion) {
    return 0;
  }
  const std::uint64_t count = load_u32_le(header + 12);
  const std::uint64_t pool_size = load_u64_le(header + 32);
  if (count == 0 || count > kMaxIndexEntries || pool_size == 0 || pool_size > kMaxIndexPoolBytes) return 0;
  const std::uint64_t pool_offset = kIndexHeaderBytes + kIndexEntryBytes * count;
  if (load_u64_le(header + 16) != kIndexHeaderBytes || load_u64_le(header + 24) != pool_offset) return 0;
  return pool_offset + pool_size;
}

namespace internal {

// build_data_root_index_image with the pool bounded by `max_pool_bytes` (at most kMaxIndexPoolBytes).
bool build_index_image_bounded(const std::string& root, const std::vector<EphemerisRoute>& routes,
                               const DataRootListing& listing, std::uint64_t max_pool_bytes,
                               std::vector<std::uint8_t>* image) {
  if (image == nullptr) return false;
  image->clear();
  if (root.empty() || routes.empty() || routes.size() > kMaxIndexEntries) return false;
  max_pool_bytes = std::min(max_pool_bytes, kMaxIndexPoolBytes);
  try {
    std::vector<const EphemerisRoute*> sorted;
    sorted.reserve(routes.size());
    for (const EphemerisRoute& r : routes) sorted.push_back(&r);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const EphemerisRoute* a, const EphemerisRoute* b) { return route_before_in_index(*a, *b); });
    const std::uint64_t count = sorted.size();
    std::vector<std::uint8_t> entries(static_cast<std::size_t>(count * kIndexEntryBytes), 0);
    std::vector<std::uint8_t> pool(1, 0);
    std::vector<std::uint32_t> entries_of(listing.files.size(), 0);  // of each listed file
    std::vector<std::uint64_t> catalog_objects;  // each catalog route's file position and object, 32 bits each
    std::uint64_t joined_paths = 0;  // bytes of the routes' paths, as a reader joins them to the root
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
      if (!is_contained_relative_path(relative) || !has_data_file_extension(r.path)) return false;
      const ListedFile* file = find_listed_file(listing, relative);
      StoredStatus status;
      if (file == nullptr || !stored_status_of(file->identity, &status)) return false;
      const auto listed_at = static_cast<std::size_t>(file - listing.files.data());
      if (++entries_of[listed_at] > most_routes_of_file(kind, file->identity.size)) return false;
      if (kind == kMethodKeplerCatalogEntry) {
        if (!is_catalog_route_of_scan(r, r.block_key.block, file->identity.size)) return false;
        catalog_objects.push_back((std::uint64_t{listed_at} << 32) | r.catalog_index);
      }
      if (relative.size() + 1 > max_pool_bytes - std::min<std::uint64_t>(max_pool_bytes, pool.size())) return false;
      if (!add_joined_path(&joined_paths, root, relative.size())) return false;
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
      put_stored_status(e, status);
      put_f64(e + 96, r.block_epoch);
      put_f64(e + 104, r.block_step);
      put_i64(e + 112, r.block_first);
      put_u64(e + 120, r.block_count);
      put_u32(e + 128, r.catalog_index);
      pool.insert(pool.end(), relative.begin(), relative.end());
      pool.push_back(0);
    }
    std::sort(catalog_objects.begin(), catalog_objects.end());
    if (std::adjacent_find(catalog_objects.begin(), catalog_objects.end()) != catalog_objects.end()) return false;
    if (!names_every_file(listing, entries_of)) return false;
    image->assign(static_cast<std::size_t>(kIndexHeaderBytes), 0);
    std::uint8_t* h = image->data();
    std::memcpy(h, kIndexMagic, 4);
    put_u32(h + 4, kIndexVersion);
    put_u32(h + 12, static_cast<std::uint32_t>(count));
    put_u64(h + 16, kIndexHeaderBytes);
    put_u64(h + 24, kIndexHeaderBytes + entries.size());
    put_u64(h + 32, pool.size());
    put_u64(h + 40, listing.fingerprint);
    put_u32(h + 56, kIndexConstant);
    put_u32(h + 60, kIndexConstant);
    std::memcpy(h + kChecksumBlockOffset, kChecksumTag, sizeof kChecksumTag);
    std::memcpy(h + kStatusBlockOffset, kStatusTag, sizeof kStatusTag);
    put_i64(h + kListedSecondOffset, listing.listed_second);
    std::memcpy(h + kBuildBlockOffset, kBuildTag, sizeof kBuildTag);
    std::memcpy(h + kBuildDigestOffset, kLibraryBuildDigest.data(), kBuildDigestBytes);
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

bool build_data_root_index_image(const std::string& root, const std::vector<EphemerisRoute>& routes,
                                 const DataRootListing& listing, std::vector<std::uint8_t>* image) {
  return internal::build_index_image_bounded(root, routes, listing, kMaxIndexPoolBytes, image);
}

bool parse_data_root_index(const IndexBytes& bytes, const std::string& root, const DataRootListing& listing,
                           std::vector<EphemerisRoute>* routes) {
  if (routes == nullptr) return false;
  routes->clear();
  unsigned char h[kIndexHeaderBytes];
  if (bytes.read == nullptr || root.empty() || bytes.size < kIndexHeaderBytes ||
      !bytes.read(bytes.context, 0, h, sizeof h) || declared_index_size(h) != bytes.size) {
    return false;
  }
  try {
    if (!reserved_blocks_hold(h)) return false;
    const std::uint32_t count = load_u32_le(h + 12);
    const std::uint64_t pool_offset = load_u64_le(h + 24);
    const std::uint64_t pool_size = load_u64_le(h + 32);
    if (load_u64_le(h + 40) != listing.fingerprint || load_u64_le(h + 48) != 0) return false;
    if (load_u32_le(h + 56) != kIndexConstant || load_u32_le(h + 60) != kIndexConstant) return false;
    const std::int64_t listed_second = load_i64_le(h + kListedSecondOffset);
    // The pool first, which the entries point into; the entries then in runs, so that the image is never held
    // whole beside the routes it gives. The checksum runs over the header, the entries and the pool in file order.
    std::vector<unsigned char> pool_bytes(static_cast<std::size_t>(pool_size));
    if (!bytes.read(bytes.context, pool_offset, pool_bytes.data(), pool_bytes.size()) || pool_bytes[0] != 0) {
      return false;
    }
    const unsigned char* pool = pool_bytes.data();
    std::uint64_t checksum = header_checksum(h);

    std::vector<EphemerisRoute> parsed;
    std::vector<std::uint32_t> files;  // of each parsed route, its file's position in the listing
    parsed.reserve(count);
    files.reserve(count);
    std::vector<std::uint32_t> entries_of(listing.files.size(), 0);  // of each listed file
    std::uint64_t joined_paths = 0;
    std::vector<unsigned char> run(
        static_cast<std::size_t>(kIndexEntryBytes * std::min<std::uint64_t>(count, kEntriesPerRead)));
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint32_t in_run = static_cast<std::uint32_t>(i % kEntriesPerRead);
      if (in_run == 0) {
        const std::size_t length =
            static_cast<std::size_t>(kIndexEntryBytes * std::min<std::uint64_t>(count - i, kEntriesPerRead));
        if (!bytes.read(bytes.context, kIndexHeaderBytes + std::uint64_t{i} * kIndexEntryBytes, run.data(), length)) {
          return false;
        }
        checksum = fnv1a64_update(checksum, run.data(), length);
      }
      const unsigned char* e = run.data() + std::uint64_t{in_run} * kIndexEntryBytes;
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
      const ListedFile* file = find_listed_file(listing, relative);
      StoredStatus listed;
      if (file == nullptr || !stored_status_of(file->identity, &listed) || !(load_stored_status(e) == listed) ||
          !(file->identity.changed_seconds < listed_second)) {
        return false;
      }
      // No scan gives a file more routes than its handler can: a crafted index naming one file millions of times
      // is refused after the first entry beyond that.
      const auto listed_at = static_cast<std::uint32_t>(file - listing.files.data());
      if (++entries_of[listed_at] > most_routes_of_file(kind, file->identity.size)) return false;
      if ((kind == kMethodOpm2 && r.method_id != 1) || (kind == kMethodSpk && r.method_id != 2)) return false;
      if (kind == kMethodKeplerCatalogEntry && !is_catalog_route_of_scan(r, block_word, file->identity.size)) {
        return false;
      }

      r.method_kind = static_cast<MethodKind>(kind);
      r.block_key = RouteBlockKey{r.target, r.center, r.method_id, block_word};
      if (!add_joined_path(&joined_paths, root, relative.size())) return false;
      r.path = path_join(root, relative);
      if (kind == kMethodSpk) r.source.source_id = classify_kernel_name(r.path);
      parsed.push_back(std::move(r));
      files.push_back(listed_at);
    }
    checksum = fnv1a64_update(checksum, pool, pool_bytes.size());
    if (load_u64_le(h + kChecksumOffset) != checksum || !names_every_file(listing, entries_of)) return false;
    put_in_scan_order(&parsed, files);
    // A scan gives each object of a catalog one route: in scan order two routes of one object are neighbours.
    for (std::size_t k = 1; k < parsed.size(); ++k) {
      const EphemerisRoute& a = parsed[k - 1];
      const EphemerisRoute& b = parsed[k];
      if (a.method_kind == kMethodKeplerCatalogEntry && b.method_kind == kMethodKeplerCatalogEntry &&
          a.catalog_index == b.catalog_index && a.path == b.path) {
        return false;
      }
    }
    routes->swap(parsed);
    return !routes->empty();
  } catch (...) {
    routes->clear();
    return false;
  }
}

namespace {

bool read_from_memory(const void* context, std::uint64_t offset, std::uint8_t* out, std::size_t length) {
  std::memcpy(out, static_cast<const std::uint8_t*>(context) + offset, length);
  return true;
}

}  // namespace

bool parse_data_root_index(const std::uint8_t* image, std::uint64_t size, const std::string& root,
                           const DataRootListing& listing, std::vector<EphemerisRoute>* routes) {
  if (image == nullptr) {
    if (routes != nullptr) routes->clear();
    return false;
  }
  return parse_data_root_index(IndexBytes{&read_from_memory, image, size}, root, listing, routes);
}

}  // namespace velmor
