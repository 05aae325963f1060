#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/data_root_listing.h"
#include "runtime/ephemeris_route.h"

// The image of a data root's index file "index.opc", little-endian: a header of 128 bytes ("OPC1", version 3, entry
// count, entries offset, pool offset, pool size, fingerprint, constants 4 and 4, reserved bytes 64..127), one entry
// of 136 bytes per route from byte 128, and right after them a string pool of paths relative to the root that runs to
// the end of the file. The header thus declares the size of the file, 128 + 136 x count + pool size; an image whose
// size is another is refused, and so is one of more than kMaxIndexEntries entries or a pool of more than
// kMaxIndexPoolBytes, so that no index is longer than kMaxIndexBytes (608 MiB) and a reader can tell from the header
// alone, before it reads the rest, whether the file is worth reading.
//
// The writer fills the reserved header bytes with three blocks: a checksum block (the tag "OPC1SUM1" at 64..71, at
// 72..79 FNV-1a 64 over the whole file with bytes 72..79 taken as zero), a status block (the tag "OPC1STA1" at
// 80..87, at 88..95 the second the root's listing began in, signed seconds since 1970) and a build block (the tag
// "OPC1BLD1" at 96..103, at 104..119 the digest of the writing build, kLibraryBuildDigest), zeros at 120..127. The
// reader requires the checksum and status blocks and the zeros: anything else there, reserved bytes all zero (an
// index written without them) included, makes the image refused, since the layout checks alone let a damaged
// coverage, block count or step through, and an index without the status fields cannot tell a replaced file from
// the one it listed. The build block is left to written_by_this_build.
//
// Each entry keeps the identity of its file that the listing of its root gave: size (72) and modification time in
// seconds (80) as the layout has them, and in fields other readers of version 3 ignore, the status change time (88:
// signed nanoseconds since 1970) and a 32-bit hash of where the file lives (132: FNV-1a 64 over the device and then
// the inode, 8 bytes each least significant first, its high and low 32 bits xored; a hash, not the values).
namespace velmor {

inline constexpr std::uint64_t kIndexHeaderBytes = 128;
inline constexpr std::uint64_t kIndexEntryBytes = 136;
inline constexpr std::uint32_t kIndexVersion = 3;
// A catalog of four million objects fits, and the paths of as many entries of 16 bytes on average.
inline constexpr std::uint64_t kMaxIndexEntries = std::uint64_t{1} << 22;
inline constexpr std::uint64_t kMaxIndexPoolBytes = std::uint64_t{1} << 26;
// Most bytes the routes of one index hold in their paths together, each the root joined to its entry's path: the
// entries may all name one long path of the pool, which each route then holds a copy of (4,194,304 entries of a
// 3,800-byte path would hold 16 GB).
inline constexpr std::uint64_t kMaxIndexJoinedPathBytes = std::uint64_t{1} << 28;
inline constexpr std::uint64_t kMaxIndexBytes =
    kIndexHeaderBytes + kIndexEntryBytes * kMaxIndexEntries + kMaxIndexPoolBytes;

// The method kind when it is 1, 2, 3 or 7, else 0.
std::uint32_t index_method_kind(std::uint32_t value);

// The size the 128-byte header at `header` declares when its magic, version, entry count (1 to kMaxIndexEntries),
// offsets (entries at 128, the pool right after them) and pool size (1 to kMaxIndexPoolBytes) hold; 0 otherwise.
std::uint64_t declared_index_size(const std::uint8_t* header);

// True when the 128-byte header at `header` holds the build block of this build: the tag "OPC1BLD1" at 96..103 and
// kLibraryBuildDigest at 104..119. The routes of an index are what the build that wrote it derived from the files,
// which another build may derive otherwise (other coverages, other merges), so only the build that wrote an index
// trusts it: any other value, one bit off, costs a scan.
bool written_by_this_build(const std::uint8_t* header);

// Where a reader takes an index image's bytes from: read(context, offset, out, length) puts the `length` bytes at
// `offset` of the image of `size` bytes into `out`, false when they cannot be read. The reader asks only for bytes
// within `size`.
struct IndexBytes {
  bool (*read)(const void* context, std::uint64_t offset, std::uint8_t* out, std::size_t length) = nullptr;
  const void* context = nullptr;
  std::uint64_t size = 0;
};

// Reads an index image against the listing of its root. Every header and entry check must pass, else false with *routes
// empty; one bad entry rejects the whole index. The image must be as long as its header declares, and its reserved
// header bytes the checksum block matching the image, the status block and zeros at 120..127 (whatever build wrote it).
// Beyond the layout checks, an entry must name, by a relative path without "." or ".." components, absolute prefix or
// drive letter, a data file that the listing holds, of the kind its name gives, with the size, modification time,
// change time and location hash of the listed identity, changed in a second before the one of the status block; no file
// may have more entries than a scan takes routes from a file of its size (one for a product or a Kepler file,
// most_kernel_routes for a kernel, most_catalog_objects for a catalog); a catalog entry (kind 7) must carry its
// catalog_index, below most_catalog_objects, as its source_key and its fourth block-key word, and no two entries may
// name one object of a catalog (renumbering would refuse the root, where a scan answers); and every listed file that a
// discovery handler recognises by its name must have an entry, since a file left out would be taken as holding no
// routes; and the routes' paths joined to the root must hold no more than kMaxIndexJoinedPathBytes together. Routes
// come back in scan order, stably sorted by relative path (bytes) and then by the discovery position kept in the fourth
// block-key word, with no index: SPK routes take their source_id from classify_kernel_name of the joined path; paths
// are the root joined with the entry's.
//
// What a read costs: the header is read first, and nothing more of an image whose header fails (more than
// kMaxIndexEntries entries, a pool over kMaxIndexPoolBytes, another size than the image's). Then the pool is read
// whole and the entries 4096 at a time (557 KiB), so that the image is never held whole: beside the pool, a read
// holds for each entry its route (sizeof (EphemerisRoute), 208 bytes here, and the joined path where it is longer
// than a string holds in place) and 8 bytes more while the routes are put in scan order.
bool parse_data_root_index(const IndexBytes& bytes, const std::string& root, const DataRootListing& listing,
                           std::vector<EphemerisRoute>* routes);
// The same over an image held in memory, `size` bytes at `image`.
bool parse_data_root_index(const std::uint8_t* image, std::uint64_t size, const std::string& root,
                           const DataRootListing& listing, std::vector<EphemerisRoute>* routes);

// The index image of `routes` under `root` for its listing: the listing's fingerprint, its second in the status
// block, and each entry with the identity the listing gives its file; the routes stably sorted by target, center,
// start and path bytes. False for an empty list, more than kMaxIndexEntries routes, a route that cannot be stored,
// a route whose file the listing lacks, more routes of one file than a scan takes from it, a catalog route other
// than a scan gives or two of one object, a listed file a handler would take routes from that no route names, a
// pool over kMaxIndexPoolBytes, or paths joined to the root over kMaxIndexJoinedPathBytes together: the writer never
// writes an image the reader refuses. A route can be stored when it has target != center, method id and frame non-zero,
// method kind 1, 2, 3 or 7, source id and tag non-zero, a finite ordered coverage, its first three block-key words
// equal to its target, center and method id, and a non-empty path under the root with a data-file extension.
bool build_data_root_index_image(const std::string& root, const std::vector<EphemerisRoute>& routes,
                                 const DataRootListing& listing, std::vector<std::uint8_t>* image);

}  // namespace velmor
