#pragma once
#include <cstddef>
#include <cstdint>

#include <string>

#include "sources/ephemeris_evaluator.h"
#include "formats/kepler_elements.h"
#include "formats/mapped_file.h"
#include "time/status.h"

namespace velmor {

// One object row of a Kepler catalog, decoded. Dates are TDB Julian dates.
struct CatalogObject {
  std::int32_t target = 0;
  std::int32_t center = 0;
  std::uint32_t method_id = 0;
  std::uint32_t frame = 0;
  double start = 0.0;
  double end = 0.0;
  std::uint32_t first_element = 0;
  std::uint32_t element_set_count = 0;
  std::uint32_t name = 0;
  std::uint32_t second_name = 0;
};

// Open view of a Kepler catalog: pointers into the catalog's bytes (little-endian, unaligned rows) and the read
// file that owns them when the view was opened from a path. A closed view has every pointer null and every size 0.
// The pointers stay valid while the view stays open.
struct KeplerCatalog {
  const unsigned char* image = nullptr;
  std::uint64_t size = 0;
  const unsigned char* header = nullptr;
  const unsigned char* objects = nullptr;
  const unsigned char* elements = nullptr;
  const unsigned char* index = nullptr;
  const unsigned char* pool = nullptr;
  std::uint64_t pool_size = 0;
  std::uint32_t object_count = 0;
  std::uint32_t element_count = 0;
  std::uint32_t index_count = 0;
  // Offset of the pool's last zero byte: a reference at or below it has a terminator inside the pool.
  std::uint64_t pool_last_zero = 0;
  MappedFile file;
};

inline constexpr std::size_t kCatalogHeaderSize = 196;
inline constexpr std::size_t kCatalogObjectRowSize = 64;
inline constexpr std::size_t kCatalogElementRowSize = 80;
inline constexpr std::size_t kCatalogIndexRowSize = 16;

// The most objects a valid catalog of `size` bytes holds: its object table lies within the file (tables may
// overlap, the header included), and nothing under the header's size is a catalog.
std::uint64_t most_catalog_objects(std::uint64_t size);

// Empty view with a closed file.
void init_kepler_catalog(KeplerCatalog* view);
// Clears the pointers and sizes and closes the file. Null-safe.
void close_kepler_catalog(KeplerCatalog* view);
void destroy_kepler_catalog(KeplerCatalog* view);
// Reads the catalog at `path` whole and validates it (a valid one is remembered, see CatalogLayout); false, the view
// closed, when the file does not open or is not a valid catalog.
bool open_kepler_catalog(KeplerCatalog* view, const std::string& path);

// Checks `bytes` as a whole catalog (header, every object, element and index row, the pool) and, from the table
// checks on, points *view into them. False at the first broken rule, with every pointer, size and count of *view
// cleared (its file is left as it was). Every range check is done in 64-bit arithmetic that cannot wrap.
bool validate_kepler_catalog(KeplerCatalog* view, const unsigned char* bytes, std::uint64_t size);

// True when `offset` names a string of the pool: below the pool size with a zero byte at or after it in the pool.
bool is_catalog_string(const KeplerCatalog& view, std::uint64_t offset);

// Decodes object row i of a view whose header and tables are set; false when i >= the object count.
bool read_catalog_object(const KeplerCatalog& view, std::uint32_t i, CatalogObject* out);

// Decodes element row i into a set of `target` about `center`, without checking it; false when i is out of range.
bool read_catalog_element(const KeplerCatalog& view, std::uint64_t i, std::int32_t target, std::int32_t center,
                          KeplerElements* out);
// The same for the 64-byte object row and the 80-byte element row at `row`.
void decode_catalog_object(const unsigned char* row, CatalogObject* out);
void decode_catalog_element(const unsigned char* row, std::int32_t target, std::int32_t center, KeplerElements* out);

// Where the tables of a validated catalog lie. A catalog that validate_kepler_catalog accepted after
// open_kepler_catalog (or a build) read it from a path is remembered under the identity of the file it read (at
// most 4096 versions, the oldest forgotten first), when that version was settled as the read began
// (is_file_version_settled): while the file stays that version, builds read its rows by offset instead of
// validating it again. A catalog read within the margin of its change is validated again by every build.
struct CatalogLayout {
  std::uint64_t objects_offset = 0;
  std::uint64_t elements_offset = 0;
  std::uint32_t object_count = 0;
  std::uint32_t element_count = 0;
};
// The layout of the validated catalog of version `identity`; false when none is remembered.
bool find_validated_catalog(const FileIdentity& identity, CatalogLayout* out);

// The catalog's source tag (header word at 96), 1 when the view has no header.
std::int32_t catalog_source_tag(const KeplerCatalog& view);

// A Kepler evaluator (kind 3) over the element sets of object i for the TDB window [start, end], which must lie
// inside the object's window. The sets are copied: the evaluator does not point into the view. False for a window
// with end <= start, an object out of range, an invalid set or a failed build.
bool build_kepler_evaluator_from_open_catalog(const KeplerCatalog& view, std::uint32_t i, EphemerisEvaluator* out,
                                              double start, double end);
// As above for object i of the catalog at `path`: build_catalog_entry_evaluator without an expected version or
// object.
bool build_kepler_evaluator_from_catalog(const std::string& path, std::uint32_t i, EphemerisEvaluator* out,
                                         double start, double end);

// What a build expects object i of a catalog to be: the body, center and method id of the route it builds for.
struct CatalogObjectKey {
  std::int32_t target = 0;
  std::int32_t center = 0;
  std::uint32_t method_id = 0;
};

// As above for the catalog at `path`, which must be the version `expected` when that is given, and whose object i
// must be `object` when that is given. A catalog version validated before costs a read of the object's row and of
// its element rows and one identity check after them, so a cold block costs the same in a catalog of any size; the
// row, read again, is held to the layout validation found (first and count within the element table, which lies
// inside the file of that version's size) and to what validation checked of it before anything is allocated or
// read after it. Any other version is read whole and validated once (and then remembered). 0 on success; -1 for a
// null out or an empty window; -1003 when the file cannot be opened or read, is not the expected version, changes
// while it is read or its sets do not cover the window; -2002 when the file, of the expected version, is not a valid
// catalog or no longer holds object i as expected (another body, center or method, a window not holding
// [start, end], a row outside the layout, an invalid set); -2 on memory exhaustion. *settled, when given, says
// whether the evaluator may outlive the build (built, from a version settled as the build began); false on failure.
StatusCode build_catalog_entry_evaluator(const std::string& path, std::uint32_t i, const FileIdentity* expected,
                                         const CatalogObjectKey* object, EphemerisEvaluator* out, double start,
                                         double end, bool* settled = nullptr);

}  // namespace velmor
