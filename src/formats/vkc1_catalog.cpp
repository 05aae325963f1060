#include "formats/vkc1_catalog.h"

#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "time/little_endian.h"
#include "time/pooled_file.h"

namespace velmor {
namespace {

// Header field offsets.
constexpr std::size_t kVersionAt = 4;
constexpr std::size_t kObjectCountAt = 12;
constexpr std::size_t kElementCountAt = 16;
constexpr std::size_t kIndexCountAt = 20;
constexpr std::size_t kObjectsOffsetAt = 28;
constexpr std::size_t kElementsOffsetAt = 36;
constexpr std::size_t kIndexOffsetAt = 44;
constexpr std::size_t kPoolOffsetAt = 52;
constexpr std::size_t kPoolSizeAt = 60;
constexpr std::size_t kStartAt = 68;
constexpr std::size_t kEndAt = 76;
constexpr std::size_t kSourceTagAt = 96;

// Byte comparisons allowed per byte of the file while checking the name order of equal index keys. Names that share
// long prefixes at many nearby offsets would otherwise make the order check quadratic in the pool size.
constexpr std::uint64_t kNameCompareBudgetPerByte = 8;

// The table of `rows` rows of `row_size` bytes at `offset` lies inside a file of `size` bytes.
bool table_fits(std::uint64_t offset, std::uint64_t rows, std::uint64_t row_size, std::uint64_t size) {
  if (offset > size) return false;
  // rows < 2^32 and row_size <= 80, so the product cannot wrap.
  return size - offset >= rows * row_size;
}

// Byte-wise comparison of two valid pool strings; adds the bytes visited to *work.
int compare_pool_strings(const KeplerCatalog& view, std::uint32_t a, std::uint32_t b, std::uint64_t* work) {
  if (a == b) return 0;
  const unsigned char* pa = view.pool + a;
  const unsigned char* pb = view.pool + b;
  std::uint64_t i = 0;
  // Both strings end at or before pool_last_zero, so the loop stops inside the pool.
  while (pa[i] == pb[i] && pa[i] != 0) ++i;
  *work += i + 1;
  return pa[i] < pb[i] ? -1 : (pa[i] > pb[i] ? 1 : 0);
}

void clear_view_pointers(KeplerCatalog* view) {
  MappedFile file = std::move(view->file);
  *view = KeplerCatalog{};
  view->file = std::move(file);
}

// Catalog versions validated in this process, so that a catalog is validated once per version rather than at
// every build. Keyed by file identity: a file renamed over the catalog, cut, grown or rewritten is another version.
// At most kRememberedCatalogs versions are kept, the oldest forgotten first (which only costs a validation).
constexpr std::size_t kRememberedCatalogs = 4096;

struct ValidatedCatalogs {
  std::mutex mutex;
  std::unordered_map<FileIdentity, CatalogLayout, FileIdentityHash> layouts;
  std::deque<FileIdentity> order;  // oldest first
};

ValidatedCatalogs& validated_catalogs() {
  static ValidatedCatalogs catalogs;
  return catalogs;
}

void remember_catalog(const KeplerCatalog& view, const FileIdentity& identity) {
  if (!is_file_identity_known(identity)) return;
  CatalogLayout layout;
  layout.objects_offset = static_cast<std::uint64_t>(view.objects - view.image);
  layout.elements_offset = static_cast<std::uint64_t>(view.elements - view.image);
  layout.object_count = view.object_count;
  layout.element_count = view.element_count;
  ValidatedCatalogs& catalogs = validated_catalogs();
  const std::lock_guard<std::mutex> hold(catalogs.mutex);
  try {
    // A version validated again keeps the layout found last: bytes rewritten in place under one identity may lay
    // their tables out anew.
    if (!catalogs.layouts.insert_or_assign(identity, layout).second) return;
    catalogs.order.push_back(identity);
  } catch (const std::bad_alloc&) {
    catalogs.layouts.erase(identity);  // forgotten: the next build validates again
    return;
  }
  if (catalogs.order.size() > kRememberedCatalogs) {
    catalogs.layouts.erase(catalogs.order.front());
    catalogs.order.pop_front();
  }
}

// Validates the catalog whose bytes the view's file holds (`read`: whether reading them succeeded) and, when valid
// and read from a version settled when the read began, remembers it. False leaves the view closed.
bool validate_read_catalog(KeplerCatalog* view, bool read, const FileClockTime& began) {
  if (read && validate_kepler_catalog(view, get_mapped_file_data(view->file), get_mapped_file_size(view->file))) {
    if (is_file_version_settled(view->file.identity, began)) remember_catalog(*view, view->file.identity);
    return true;
  }
  close_kepler_catalog(view);
  return false;
}

}  // namespace

std::uint64_t most_catalog_objects(std::uint64_t size) {
  return size < kCatalogHeaderSize ? 0 : size / kCatalogObjectRowSize;
}

void init_kepler_catalog(KeplerCatalog* view) {
  if (view == nullptr) return;
  clear_view_pointers(view);
  init_mapped_file(&view->file);
}

void close_kepler_catalog(KeplerCatalog* view) {
  if (view == nullptr) return;
  clear_view_pointers(view);
  close_mapped_file(&view->file);
}

void destroy_kepler_catalog(KeplerCatalog* view) {
  if (view == nullptr) return;
  close_kepler_catalog(view);
  destroy_mapped_file(&view->file);
}

bool open_kepler_catalog(KeplerCatalog* view, const std::string& path) {
  if (view == nullptr) return false;
  close_kepler_catalog(view);
  const FileClockTime began = file_clock_now();
  return validate_read_catalog(view, open_mapped_file(&view->file, path), began);
}

namespace {

// What validation requires of every object row, over an element table of `element_count` rows. Summed in 64 bits:
// first + count of two 32-bit words must not wrap past the table.
bool is_valid_catalog_object(const CatalogObject& o, std::uint32_t element_count) {
  if (o.target == o.center || o.method_id == 0 || o.frame != 1) return false;
  if (!std::isfinite(o.start) || !std::isfinite(o.end) || !(o.end > o.start)) return false;
  return o.element_set_count != 0 && static_cast<std::uint64_t>(o.first_element) + o.element_set_count <= element_count;
}

// Row o can serve the build: valid over the element table, its window holding [start, end] (negated comparisons,
// so that a NaN window is refused), and the object `expected` when that is given.
bool object_serves(const CatalogObject& o, std::uint32_t element_count, const CatalogObjectKey* expected,
                   double start, double end) {
  if (!is_valid_catalog_object(o, element_count) || !(start >= o.start) || !(end <= o.end)) return false;
  return expected == nullptr ||
         (o.target == expected->target && o.center == expected->center && o.method_id == expected->method_id);
}

// A Kepler evaluator over the element sets of row o, which object_serves accepted, whose `o.element_set_count`
// rows lie at `rows`.
StatusCode build_from_rows(const CatalogObject& o, const unsigned char* rows, EphemerisEvaluator* out, double start,
                           double end) {
  try {
    std::vector<KeplerElements> sets(o.element_set_count);
    for (std::uint32_t k = 0; k < o.element_set_count; ++k) {
      KeplerElements raw;
      decode_catalog_element(rows + static_cast<std::uint64_t>(k) * kCatalogElementRowSize, o.target, o.center, &raw);
      if (!make_kepler_elements(o.target, o.center, &sets[k], raw.jd_tdb_start, raw.jd_tdb_end, raw.epoch_jd_tdb,
                                raw.mu_au3_day2, raw.semi_major_axis_au, raw.eccentricity, raw.inclination_rad,
                                raw.longitude_ascending_node_rad, raw.argument_periapsis_rad,
                                raw.mean_anomaly_at_epoch_rad)) {
        return kStatusBadFileFormat;
      }
    }
    return build_kepler_evaluator(sets.data(), sets.size(), out, start, end) ? kStatusOk : kStatusBlockLoadFailed;
  } catch (const std::bad_alloc&) {
    return kStatusOutOfMemory;
  }
}

StatusCode build_from_view(const KeplerCatalog& view, std::uint32_t i, const CatalogObjectKey* expected,
                           EphemerisEvaluator* out, double start, double end) {
  CatalogObject o;
  if (view.header == nullptr || !read_catalog_object(view, i, &o)) return kStatusBadFileFormat;
  if (!object_serves(o, view.element_count, expected, start, end)) return kStatusBadFileFormat;
  return build_from_rows(o, view.elements + static_cast<std::uint64_t>(o.first_element) * kCatalogElementRowSize, out,
                         start, end);
}

// Object i of a catalog remembered as validated, read by offset from the open file `fd` of version `identity`.
StatusCode build_from_remembered(int fd, const FileIdentity& identity, const CatalogLayout& layout, std::uint32_t i,
                                 const CatalogObjectKey* expected, EphemerisEvaluator* out, double start,
                                 double end) {
  if (i >= layout.object_count) return kStatusBadFileFormat;
  unsigned char row[kCatalogObjectRowSize];
  if (!read_file_range(fd, layout.objects_offset + static_cast<std::uint64_t>(i) * kCatalogObjectRowSize, row,
                       sizeof row)) {
    return kStatusBlockLoadFailed;
  }
  CatalogObject o;
  decode_catalog_object(row, &o);
  // Validation vouched for the bytes it read, not for these: a file rewritten in place under the same identity (its
  // time put back, or a rewrite within the clock's resolution) shows this row anew. So the row is held to the
  // layout, whose element table lies inside a file of the identity's size, and to the build's object before its
  // count sizes anything or its first element places a read.
  if (!object_serves(o, layout.element_count, expected, start, end)) return kStatusBadFileFormat;
  try {
    std::vector<unsigned char> rows(static_cast<std::size_t>(o.element_set_count) * kCatalogElementRowSize);
    if (!read_file_range(fd, layout.elements_offset + static_cast<std::uint64_t>(o.first_element) * kCatalogElementRowSize,
                         rows.data(), rows.size())) {
      return kStatusBlockLoadFailed;
    }
    // The rows must come from the version validated: a file rewritten in place since then fails here.
    FileIdentity after;
    if (!read_file_identity(fd, &after) || !(after == identity)) return kStatusBlockLoadFailed;
    return build_from_rows(o, rows.data(), out, start, end);
  } catch (const std::bad_alloc&) {
    return kStatusOutOfMemory;
  }
}

}  // namespace

bool find_validated_catalog(const FileIdentity& identity, CatalogLayout* out) {
  if (out == nullptr) return false;
  ValidatedCatalogs& catalogs = validated_catalogs();
  const std::lock_guard<std::mutex> hold(catalogs.mutex);
  const auto it = catalogs.layouts.find(identity);
  if (it == catalogs.layouts.end()) return false;
  *out = it->second;
  return true;
}

bool build_kepler_evaluator_from_open_catalog(const KeplerCatalog& view, std::uint32_t i, EphemerisEvaluator* out,
                                              double start, double end) {
  if (out == nullptr || !(end > start)) return false;
  return build_from_view(view, i, nullptr, out, start, end) == kStatusOk;
}

bool build_kepler_evaluator_from_catalog(const std::string& path, std::uint32_t i, EphemerisEvaluator* out,
                                         double start, double end) {
  return build_catalog_entry_evaluator(path, i, nullptr, nullptr, out, start, end) == kStatusOk;
}

StatusCode build_catalog_entry_evaluator(const std::string& path, std::uint32_t i, const FileIdentity* expected,
                                         const CatalogObjectKey* object, EphemerisEvaluator* out, double start,
                                         double end, bool* settled) {
  if (settled != nullptr) *settled = false;
  if (out == nullptr || !(end > start)) return kStatusInvalidArgument;
  std::uint64_t size = 0;
  FileIdentity identity;
  const FileClockTime began = file_clock_now();
  const int fd = open_regular_file_making_room(path, &size, &identity);
  if (fd < 0) return kStatusBlockLoadFailed;
  StatusCode built = kStatusBlockLoadFailed;
  CatalogLayout layout;
  if (expected != nullptr && !(identity == *expected)) {
    built = kStatusBlockLoadFailed;
  } else if (find_validated_catalog(identity, &layout)) {
    built = build_from_remembered(fd, identity, layout, i, object, out, start, end);
  } else {
    KeplerCatalog view;
    init_kepler_catalog(&view);
    if (!read_open_mapped_file(&view.file, fd, identity)) {
      built = kStatusBlockLoadFailed;
    } else if (!validate_read_catalog(&view, true, began)) {
      built = kStatusBadFileFormat;
    } else {
      built = build_from_view(view, i, object, out, start, end);
    }
    destroy_kepler_catalog(&view);
  }
  ::close(fd);
  // Every read above was checked to be of `identity`.
  if (built == kStatusOk && settled != nullptr) *settled = is_file_version_settled(identity, began);
  return built;
}

bool is_catalog_string(const KeplerCatalog& view, std::uint64_t offset) {
  return view.pool != nullptr && offset < view.pool_size && offset <= view.pool_last_zero;
}

bool read_catalog_object(const KeplerCatalog& view, std::uint32_t i, CatalogObject* out) {
  if (view.objects == nullptr || out == nullptr || i >= view.object_count) return false;
  decode_catalog_object(view.objects + static_cast<std::uint64_t>(i) * kCatalogObjectRowSize, out);
  return true;
}

void decode_catalog_object(const unsigned char* row, CatalogObject* out) {
  out->target = load_i32_le(row);
  out->center = load_i32_le(row + 4);
  out->method_id = load_u32_le(row + 8);
  out->frame = load_u32_le(row + 12);
  out->start = load_f64_le(row + 16);
  out->end = load_f64_le(row + 24);
  out->first_element = load_u32_le(row + 32);
  out->element_set_count = load_u32_le(row + 36);
  out->name = load_u32_le(row + 40);
  out->second_name = load_u32_le(row + 44);
}

bool read_catalog_element(const KeplerCatalog& view, std::uint64_t i, std::int32_t target, std::int32_t center,
                          KeplerElements* out) {
  if (view.elements == nullptr || out == nullptr || i >= view.element_count) return false;
  decode_catalog_element(view.elements + i * kCatalogElementRowSize, target, center, out);
  return true;
}

void decode_catalog_element(const unsigned char* row, std::int32_t target, std::int32_t center, KeplerElements* out) {
  out->target = target;
  out->center = center;
  out->jd_tdb_start = load_f64_le(row);
  out->jd_tdb_end = load_f64_le(row + 8);
  out->epoch_jd_tdb = load_f64_le(row + 16);
  out->mu_au3_day2 = load_f64_le(row + 24);
  out->semi_major_axis_au = load_f64_le(row + 32);
  out->eccentricity = load_f64_le(row + 40);
  out->inclination_rad = load_f64_le(row + 48);
  out->longitude_ascending_node_rad = load_f64_le(row + 56);
  out->argument_periapsis_rad = load_f64_le(row + 64);
  out->mean_anomaly_at_epoch_rad = load_f64_le(row + 72);
}

std::int32_t catalog_source_tag(const KeplerCatalog& view) {
  return view.header == nullptr ? 1 : load_i32_le(view.header + kSourceTagAt);
}

namespace {

// validate_kepler_catalog without the clean-up: may leave partial pointers in *view when it fails.
bool check_catalog(KeplerCatalog* view, const unsigned char* bytes, std::uint64_t size) {
  if (bytes == nullptr || size < kCatalogHeaderSize) return false;
  if (std::memcmp(bytes, "VKC1", 4) != 0 || load_u32_le(bytes + kVersionAt) != 1) return false;
  const double start = load_f64_le(bytes + kStartAt);
  const double end = load_f64_le(bytes + kEndAt);
  if (!std::isfinite(start) || !std::isfinite(end) || !(end > start)) return false;
  const std::uint32_t object_count = load_u32_le(bytes + kObjectCountAt);
  const std::uint32_t element_count = load_u32_le(bytes + kElementCountAt);
  const std::uint32_t index_count = load_u32_le(bytes + kIndexCountAt);
  if (object_count == 0 || element_count == 0) return false;

  const std::uint64_t objects_offset = load_u64_le(bytes + kObjectsOffsetAt);
  const std::uint64_t elements_offset = load_u64_le(bytes + kElementsOffsetAt);
  const std::uint64_t index_offset = load_u64_le(bytes + kIndexOffsetAt);
  const std::uint64_t pool_offset = load_u64_le(bytes + kPoolOffsetAt);
  const std::uint64_t pool_size = load_u64_le(bytes + kPoolSizeAt);
  if (!table_fits(objects_offset, object_count, kCatalogObjectRowSize, size) ||
      !table_fits(elements_offset, element_count, kCatalogElementRowSize, size) ||
      !table_fits(index_offset, index_count, kCatalogIndexRowSize, size) || !table_fits(pool_offset, pool_size, 1, size)) {
    return false;
  }

  view->image = bytes;
  view->size = size;
  view->header = bytes;
  view->objects = bytes + objects_offset;
  view->elements = bytes + elements_offset;
  view->index = bytes + index_offset;
  view->pool = bytes + pool_offset;
  view->pool_size = pool_size;
  view->object_count = object_count;
  view->element_count = element_count;
  view->index_count = index_count;

  if (pool_size == 0 || view->pool[0] != 0) return false;
  // One backward scan finds the last terminator; every reference is then checked in constant time.
  std::uint64_t last_zero = pool_size - 1;
  while (view->pool[last_zero] != 0) --last_zero;
  view->pool_last_zero = last_zero;

  std::int32_t previous_target = 0;
  for (std::uint32_t i = 0; i < object_count; ++i) {
    CatalogObject o;
    read_catalog_object(*view, i, &o);
    if (!is_valid_catalog_object(o, element_count)) return false;
    if (!is_catalog_string(*view, o.name) || !is_catalog_string(*view, o.second_name)) return false;
    if (i > 0 && o.target < previous_target) return false;
    previous_target = o.target;
  }

  for (std::uint32_t i = 0; i < element_count; ++i) {
    KeplerElements set;
    read_catalog_element(*view, i, 0, 0, &set);
    if (!is_valid_kepler_elements(set)) return false;
  }

  const std::uint64_t compare_budget =
      size > UINT64_MAX / kNameCompareBudgetPerByte ? UINT64_MAX : size * kNameCompareBudgetPerByte;
  std::uint64_t compare_work = 0;
  std::uint32_t previous_name = 0;
  std::uint64_t previous_key = 0;
  for (std::uint32_t i = 0; i < index_count; ++i) {
    const unsigned char* row = view->index + static_cast<std::uint64_t>(i) * kCatalogIndexRowSize;
    const std::uint32_t name = load_u32_le(row);
    const std::uint32_t object = load_u32_le(row + 4);
    const std::uint64_t key = load_u64_le(row + 8);
    if (object >= object_count) return false;
    if (!is_catalog_string(*view, name)) return false;
    if (i > 0) {
      if (key < previous_key) return false;
      if (key == previous_key) {
        if (compare_pool_strings(*view, name, previous_name, &compare_work) < 0) return false;
        if (compare_work > compare_budget) return false;
      }
    }
    previous_name = name;
    previous_key = key;
  }
  return true;
}

}  // namespace

bool validate_kepler_catalog(KeplerCatalog* view, const unsigned char* bytes, std::uint64_t size) {
  if (view == nullptr) return false;
  if (check_catalog(view, bytes, size)) return true;
  clear_view_pointers(view);
  return false;
}

}  // namespace velmor
