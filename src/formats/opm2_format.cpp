/*
 * Parses OPM2 product images, from a whole image in memory or from a byte source read by offset,
 * into a list of directory entries and the decoded EPHE and GRID chunks. A directory reader checks
 * the header's magic, version, header size and chunk count. It then reads 32-byte entries and
 * requires every chunk to lie inside the file, every tag to be unique, and all six required tags
 * to be present. The probe functions run a directory reader first, then find EPHE and GRID with
 * find_opm2_chunk and decode them. A directory reader empties its output on failure, and memory
 * exhaustion while filling it is caught and reported as false.
 */
#include "formats/opm2_format.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <new>

namespace velmor {

// Resets every field to its default member initializer; a null pointer is ignored.
void clear_opm2_ephe_info(Opm2EpheInfo* info) {
  if (info != nullptr) *info = Opm2EpheInfo{};
}

void clear_opm2_grid_info(Opm2GridInfo* info) {
  if (info != nullptr) *info = Opm2GridInfo{};
}

namespace {

// Reads four bytes without a bounds check; both callers first make sure at least 28 bytes are
// available.
bool has_magic(const std::uint8_t* image) {
  return image[0] == 'O' && image[1] == 'P' && image[2] == 'M' && image[3] == '2';
}

// The directory's place from the header's first 28 bytes, checked against a file of `size` bytes.
bool directory_range(const std::uint8_t* header, std::uint64_t size, std::uint64_t* offset, std::uint32_t* count) {
  // Header words read here: header size at 4, version at 6, directory offset at 12 and chunk count
  // at 20.
  const std::uint16_t header_size = load_u16_le(header + 4);
  const std::uint16_t version = load_u16_le(header + 6);
  const std::uint64_t directory = load_u64_le(header + 12);
  const std::uint32_t chunks = load_u32_le(header + 20);
  if (header_size < kOpm2HeaderMinBytes || version != 1) return false;
  if (chunks < 1 || chunks > kOpm2MaxChunks) return false;
  // Keeping the directory no later than `size` means the subtraction below cannot wrap.
  if (directory < header_size || directory > size) return false;
  // Dividing rather than multiplying avoids overflow: with size 1000 and the directory at 40, at
  // most 960 / 32 = 30 entries fit.
  if (chunks > (size - directory) / kOpm2DirectoryEntryBytes) return false;
  *offset = directory;
  *count = chunks;
  return true;
}

// The `count` entries at `directory`, each chunk checked to lie inside a file of `size` bytes.
bool read_entries(const std::uint8_t* directory, std::uint32_t count, std::uint64_t size,
                  std::vector<Opm2DirectoryEntry>* out) {
  out->reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* p = directory + kOpm2DirectoryEntryBytes * i;
    Opm2DirectoryEntry e;
    e.tag = load_u32_le(p);
    e.word0 = load_u16_le(p + 4);
    e.word1 = load_u16_le(p + 6);
    e.offset = load_u64_le(p + 8);
    e.length = load_u64_le(p + 16);
    e.word2 = load_u32_le(p + 24);
    e.word3 = load_u32_le(p + 28);
    // The first test guarantees offset <= size, so `size - e.offset` cannot wrap, and `offset +
    // length` is never formed.
    if (e.offset > size || e.length > size - e.offset) return false;
    // Searches only the entries read so far; with at most 1024 chunks this stays under about
    // 524,000 compares.
    if (find_opm2_chunk(*out, e.tag) != nullptr) return false;
    out->push_back(e);
  }
  // The probes dereference the EPHE and GRID entries without a null check and rely on this test.
  if (find_opm2_chunk(*out, kOpm2TagEphe) == nullptr || find_opm2_chunk(*out, kOpm2TagGrid) == nullptr) return false;
  for (std::uint32_t tag : {kOpm2TagDomn, kOpm2TagModl, kOpm2TagQntb, kOpm2TagRcof}) {
    if (find_opm2_chunk(*out, tag) == nullptr) return false;
  }
  return true;
}

// Reads the chunk of `tag` from the source into *out when its length is exactly `length` (the EPHE and GRID
// decoders accept no other), so that a crafted length costs no allocation.
bool read_fixed_chunk(const internal::FileSource& source, const std::vector<Opm2DirectoryEntry>& entries,
                      std::uint32_t tag, std::uint64_t length, std::uint8_t* out) {
  const Opm2DirectoryEntry* e = find_opm2_chunk(entries, tag);
  // The length is compared before reading, so the caller's fixed-size buffer is never overrun.
  return e != nullptr && e->length == length && internal::read_source_bytes(source, e->offset, out, length);
}

}  // namespace

const Opm2DirectoryEntry* find_opm2_chunk(const std::vector<Opm2DirectoryEntry>& entries, std::uint32_t tag) {
  for (const auto& e : entries) {
    if (e.tag == tag) return &e;
  }
  return nullptr;
}

bool read_opm2_directory(const std::uint8_t* image, std::uint64_t size, std::vector<Opm2DirectoryEntry>* out) {
  // Checking size first keeps the magic and the 28 header bytes inside the image.
  if (image == nullptr || out == nullptr || size < kOpm2HeaderMinBytes || !has_magic(image)) return false;
  out->clear();
  bool ok = false;
  // Only reserve and push_back can throw here, and bad_alloc becomes a false result.
  try {
    std::uint64_t directory = 0;
    std::uint32_t count = 0;
    ok = directory_range(image, size, &directory, &count) && read_entries(image + directory, count, size, out);
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  // The output is either the complete directory or empty, never a partial list.
  if (!ok) out->clear();
  return ok;
}

bool read_opm2_directory_from(const internal::FileSource& source, std::uint8_t header[kOpm2HeaderMinBytes],
                              std::vector<Opm2DirectoryEntry>* out) {
  if (header == nullptr || out == nullptr) return false;
  out->clear();
  const std::uint64_t size = source.size;
  if (size < kOpm2HeaderMinBytes || !internal::read_source_bytes(source, 0, header, kOpm2HeaderMinBytes) ||
      !has_magic(header)) {
    return false;
  }
  bool ok = false;
  try {
    std::uint64_t directory = 0;
    std::uint32_t count = 0;
    if (directory_range(header, size, &directory, &count)) {
      std::vector<std::uint8_t> bytes(kOpm2DirectoryEntryBytes * count);  // at most 32 KiB
      // Entries are parsed from the copied bytes, but each chunk's bounds are checked against the
      // whole source size.
      ok = internal::read_source_bytes(source, directory, bytes.data(), bytes.size()) &&
           read_entries(bytes.data(), count, size, out);
    }
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  if (!ok) out->clear();
  return ok;
}

bool decode_opm2_ephe(const std::uint8_t* chunk, std::uint64_t length, Opm2EpheInfo* out) {
  if (chunk == nullptr || out == nullptr || length != kOpm2EpheBytes) return false;
  Opm2EpheInfo e;
  // Target and center are the raw words reinterpreted as signed.
  e.target = static_cast<std::int32_t>(load_u32_le(chunk));
  e.center = static_cast<std::int32_t>(load_u32_le(chunk + 4));
  e.frame = load_u32_le(chunk + 8);
  e.fixed_word = load_u32_le(chunk + 12);
  e.model_kind = load_u32_le(chunk + 16);
  e.spare_word = load_u32_le(chunk + 20);
  e.component_count = load_u32_le(chunk + 24);
  // Bytes 28 to 31 are not read, so zero_word is always 0 in the result.
  e.zero_word = 0;
  e.jd_start = load_f64_le(chunk + 32);
  e.jd_end = load_f64_le(chunk + 40);
  if (e.target == e.center || e.component_count != 3 || e.fixed_word != 1 || e.frame != 1) return false;
  // A NaN fails both isfinite and the `!(start < end)` form; on failure *out is left untouched.
  if (!std::isfinite(e.jd_start) || !std::isfinite(e.jd_end) || !(e.jd_start < e.jd_end)) return false;
  *out = e;
  return true;
}

bool decode_opm2_grid(const std::uint8_t* chunk, std::uint64_t length, Opm2GridInfo* out) {
  if (chunk == nullptr || out == nullptr || length != kOpm2GridBytes) return false;
  Opm2GridInfo g;
  g.grid_word = load_u32_le(chunk);
  g.reserved = load_u32_le(chunk + 4);
  g.first_index = static_cast<std::int64_t>(load_u64_le(chunk + 8));
  g.segment_count = load_u64_le(chunk + 16);
  g.origin_jd = load_f64_le(chunk + 24);
  g.segment_days = load_f64_le(chunk + 32);
  g.spare1 = load_u64_le(chunk + 40);
  g.spare2 = load_u64_le(chunk + 48);
  if (g.reserved != 0 || g.segment_count < 1 || g.segment_count > kOpm2MaxSegments) return false;
  // Segment numbers F .. F + S - 1 and the end index F + S must all be representable.
  if (g.first_index > std::numeric_limits<std::int64_t>::max() - static_cast<std::int64_t>(g.segment_count)) {
    return false;
  }
  // The `!(> 0.0)` form also rejects NaN and negative zero.
  if (!std::isfinite(g.origin_jd) || !std::isfinite(g.segment_days) || !(g.segment_days > 0.0)) return false;
  *out = g;
  return true;
}

bool probe_opm2_header(const std::uint8_t* image, std::uint64_t size, Opm2EpheInfo* ephe, Opm2GridInfo* grid,
                       std::uint32_t* product_number) {
  if (image == nullptr || ephe == nullptr || grid == nullptr) return false;
  std::vector<Opm2DirectoryEntry> entries;
  if (!read_opm2_directory(image, size, &entries)) return false;
  // Offset 24 lies inside the 28 header bytes that read_opm2_directory already required.
  if (product_number != nullptr) *product_number = load_u32_le(image + 24);
  // Neither pointer can be null here, because read_entries rejects a directory lacking either tag.
  const Opm2DirectoryEntry* e = find_opm2_chunk(entries, kOpm2TagEphe);
  const Opm2DirectoryEntry* g = find_opm2_chunk(entries, kOpm2TagGrid);
  // Each chunk's offset and length were checked against size, and each decoder accepts only its
  // exact length, so no byte read falls outside the image.
  return decode_opm2_ephe(image + e->offset, e->length, ephe) && decode_opm2_grid(image + g->offset, g->length, grid);
}

bool probe_opm2_source(const internal::FileSource& source, Opm2EpheInfo* ephe, Opm2GridInfo* grid,
                       std::uint32_t* product_number) {
  if (ephe == nullptr || grid == nullptr) return false;
  // Receives the first 28 bytes of the source, from which the product number is taken.
  std::uint8_t header[kOpm2HeaderMinBytes];
  std::vector<Opm2DirectoryEntry> entries;
  if (!read_opm2_directory_from(source, header, &entries)) return false;
  if (product_number != nullptr) *product_number = load_u32_le(header + 24);
  std::uint8_t ephe_bytes[kOpm2EpheBytes];
  std::uint8_t grid_bytes[kOpm2GridBytes];
  // If EPHE fails, the short-circuit means the GRID chunk is never read and *grid stays untouched.
  return read_fixed_chunk(source, entries, kOpm2TagEphe, kOpm2EpheBytes, ephe_bytes) &&
         decode_opm2_ephe(ephe_bytes, kOpm2EpheBytes, ephe) &&
         read_fixed_chunk(source, entries, kOpm2TagGrid, kOpm2GridBytes, grid_bytes) &&
         decode_opm2_grid(grid_bytes, kOpm2GridBytes, grid);
}

}  // namespace velmor
