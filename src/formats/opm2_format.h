#pragma once
#include <cstdint>
#include <vector>

#include "formats/file_source.h"
#include "time/little_endian.h"

namespace velmor {

// Reader of OPM2 products: a piecewise-Chebyshev ephemeris of one target relative to one center, as a header, a
// chunk directory and tagged chunks, all little-endian and unaligned. Every function here treats the image as
// untrusted: a malformed image gives false, never a read outside [image, image + size).

// Chunk tags as little-endian 32-bit words (first letter in the lowest byte).
constexpr std::uint32_t opm2_tag(char a, char b, char c, char d) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(a)) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b)) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(c)) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d)) << 24;
}
inline constexpr std::uint32_t kOpm2TagEphe = opm2_tag('E', 'P', 'H', 'E');
inline constexpr std::uint32_t kOpm2TagGrid = opm2_tag('G', 'R', 'I', 'D');
inline constexpr std::uint32_t kOpm2TagDomn = opm2_tag('D', 'O', 'M', 'N');
inline constexpr std::uint32_t kOpm2TagModl = opm2_tag('M', 'O', 'D', 'L');
inline constexpr std::uint32_t kOpm2TagQntb = opm2_tag('Q', 'N', 'T', 'B');
inline constexpr std::uint32_t kOpm2TagRcof = opm2_tag('R', 'C', 'O', 'F');

inline constexpr std::uint64_t kOpm2HeaderMinBytes = 28;
inline constexpr std::uint32_t kOpm2MaxChunks = 1024;
inline constexpr std::uint64_t kOpm2DirectoryEntryBytes = 32;
inline constexpr std::uint64_t kOpm2MaxSegments = 0x7FFFFFFF;
inline constexpr std::uint64_t kOpm2EpheBytes = 48;
inline constexpr std::uint64_t kOpm2GridBytes = 56;

// One directory entry, fields in file order.
struct Opm2DirectoryEntry {
  std::uint32_t tag = 0;
  std::uint16_t word0 = 0;
  std::uint16_t word1 = 0;
  std::uint64_t offset = 0;  // from the start of the file
  std::uint64_t length = 0;  // bytes
  std::uint32_t word2 = 0;
  std::uint32_t word3 = 0;
};

// Identity and span (the EPHE chunk). Julian dates in TDB.
struct Opm2EpheInfo {
  std::int32_t target = 0;
  std::int32_t center = 0;
  std::uint32_t frame = 0;
  std::uint32_t fixed_word = 0;
  std::uint32_t model_kind = 0;  // 1 to 5; checked by the product decoder
  std::uint32_t spare_word = 0;
  std::uint32_t component_count = 0;
  std::uint32_t zero_word = 0;
  double jd_start = 0.0;
  double jd_end = 0.0;
};

// Segment grid (the GRID chunk): segment number k (F <= k < F + S) covers [origin + k L, origin + (k + 1) L).
struct Opm2GridInfo {
  std::uint32_t grid_word = 0;
  std::uint32_t reserved = 0;
  std::int64_t first_index = 0;     // F
  std::uint64_t segment_count = 0;  // S
  double origin_jd = 0.0;           // TDB
  double segment_days = 0.0;        // L
  std::uint64_t spare1 = 0;
  std::uint64_t spare2 = 0;
};

void clear_opm2_ephe_info(Opm2EpheInfo* info);
void clear_opm2_grid_info(Opm2GridInfo* info);

// Checks the header and reads the directory: chunk count 1 to 1024, every chunk inside the image, tags unique,
// EPHE, GRID, DOMN, MODL, QNTB and RCOF present. False (out emptied when non-null) otherwise or on memory
// exhaustion.
bool read_opm2_directory(const std::uint8_t* image, std::uint64_t size, std::vector<Opm2DirectoryEntry>* out);
// The same from a byte source, reading only the header (into `header`) and the directory (at most 32 KiB) by offset.
bool read_opm2_directory_from(const internal::FileSource& source, std::uint8_t header[kOpm2HeaderMinBytes],
                              std::vector<Opm2DirectoryEntry>* out);
// The entry with `tag`, or null.
const Opm2DirectoryEntry* find_opm2_chunk(const std::vector<Opm2DirectoryEntry>& entries, std::uint32_t tag);

// EPHE: exactly 48 bytes; target differs from center, frame 1, fixed word 1, 3 components, finite start < end.
bool decode_opm2_ephe(const std::uint8_t* chunk, std::uint64_t length, Opm2EpheInfo* out);
// GRID: exactly 56 bytes; reserved 0, S in 1 to 0x7FFFFFFF, F + S representable in 64 bits, finite origin,
// finite L > 0.
bool decode_opm2_grid(const std::uint8_t* chunk, std::uint64_t length, Opm2GridInfo* out);

// Reads the directory, stores the product number (when asked) before decoding anything else, then decodes EPHE
// and GRID. A product that passes may still fail to decode in full.
bool probe_opm2_header(const std::uint8_t* image, std::uint64_t size, Opm2EpheInfo* ephe, Opm2GridInfo* grid,
                       std::uint32_t* product_number);
// The same from a byte source: reads the header, the directory and the EPHE and GRID chunks by offset and nothing
// else, so its cost does not depend on the product's size.
bool probe_opm2_source(const internal::FileSource& source, Opm2EpheInfo* ephe, Opm2GridInfo* grid,
                       std::uint32_t* product_number);

}  // namespace velmor
