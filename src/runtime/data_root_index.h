#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/discovery.h"
#include "runtime/ephemeris_route.h"

// The index file "index.opc" of a data root: the routes discovery found in the root with a fingerprint of the
// root's data files, little-endian. A header of 128 bytes ("OPC1", version 3, entry count, entries offset, pool
// offset, pool size, fingerprint, constants 4 and 4, reserved bytes 64..127), one entry of 136 bytes per route, and
// a string pool of paths relative to the root.
//
// The writer fills the reserved header bytes with two blocks, both required by the reader: a checksum block (the
// tag "OPC1SUM1" at 64..71, at 72..79 FNV-1a 64 over the whole file with bytes 72..79 taken as zero) and a status
// block (the tag "OPC1STA1" at 80..87, at 88..95 the second the root's listing began in, signed seconds since 1970,
// zeros at 96..127). Anything else there, reserved bytes all zero (an index written without them) included, makes
// the index rejected: the layout checks alone let through changes to coverages, block counts and steps, and an index
// without the status fields cannot tell a replaced file from the one it listed.
//
// Each entry keeps the status its file had when the root was listed, read through links as the listing reads it:
// size (72) and modification time in seconds (80) as the layout has them, and in fields other readers of version 3
// ignore, the status change time (88: signed nanoseconds since 1970) and a 32-bit hash of where the file lives
// (132: FNV-1a 64 over the device and then the inode, 8 bytes each least significant first, its high and low 32
// bits xored; a hash, not the values). An entry stands only while all four match the file's status now. The change
// time moves with every write, rename, time or mode change and no tool sets it back, so a file written over in
// place (cp -p), renamed over (mv) or reached through a link retargeted at another file no longer matches, whatever
// size and modification time it was given. A change made in the second the listing began in could leave the change
// time a file had when it was listed (file times tick coarsely), so an entry whose change time is not before the
// listing second does not stand either; the index file's own times play no part. An index naming a file that a
// build of this process found no longer answering its routes is not trusted either, until a scan wrote a fresh one.
// The index is a cache: a missing, stale, untrusted, damaged or hostile index only costs a scan.
namespace velmor {

inline constexpr std::uint64_t kIndexHeaderBytes = 128;
inline constexpr std::uint64_t kIndexEntryBytes = 136;
inline constexpr std::uint32_t kIndexVersion = 3;

// Where a file lives, as its status gives it.
struct FileLocation {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const FileLocation&, const FileLocation&) = default;
};

// The recognised data files of a root (has_data_file_extension, anywhere under it), relative to it, in ascending
// byte order, with their status read through links: sizes, modification times (seconds since 1970), status change
// times (nanoseconds since 1970) and locations; the fingerprint over them (FNV-1a 64 over each relative path, a 0
// byte and the size as 8 bytes, least significant first) and the second the listing began in, by the coarse
// real-time clock that stamps file times (a change made to a file after the listing began gives it that second or
// a later one).
struct DataRootListing {
  std::vector<std::string> relative_paths;
  std::vector<std::int64_t> sizes;
  std::vector<std::int64_t> modified_times;
  std::vector<std::int64_t> changed_times;
  std::vector<FileLocation> locations;
  std::uint64_t fingerprint = 0;
  std::int64_t listed_second = 0;
};

// The 32-bit hash of a file's location that index entries keep (see above).
std::uint32_t file_location_hash(const FileLocation& location);

// False for a null out, an empty root, a root that is not a directory, an entry that cannot be examined, a data
// file that is no longer a regular file when its size is read, or one whose change time does not fit in signed
// 64-bit nanoseconds (after the year 2262). Memory exhaustion gives false.
bool list_data_root(const std::string& root, DataRootListing* out);
bool data_root_fingerprint(const std::string& root, std::uint64_t* out);

// The method kind when it is 1, 2, 3 or 7, else 0.
std::uint32_t index_method_kind(std::uint32_t value);

// Reads an index image against the listing of its root. Every header and entry check must pass, else false with
// *routes empty; one bad entry rejects the whole index. The reserved header bytes must be the checksum block
// matching the `size` bytes of the image and the status block (see above). Beyond the layout checks, an entry must
// name, by a relative path without "." or ".." components, absolute prefix or drive letter, a data file that the
// listing holds, with the size, modification time, change time and location hash the listing gives that file (a
// listing without all of them for each file matches no entry) and a change time before the second of the status
// block; and a catalog entry (kind 7) must carry source_key equal to its catalog_index. Routes come back in scan
// order: stably sorted by relative path (bytes) and then by the discovery position kept in the fourth block-key
// word. SPK routes take their source_id from classify_kernel_name of the joined path; paths are the root joined
// with the entry's.
bool parse_data_root_index(const std::uint8_t* image, std::uint64_t size, const std::string& root,
                           const DataRootListing& listing, std::vector<EphemerisRoute>* routes);

// Reads the index at `index_path` whole (a regular file, opened without blocking) and parses it against the root's
// current listing. True when the index is valid, trusted (no listed file distrusted, see distrust_indexed_file) and
// gave at least one route; the index then vouches, for this process, for the files of the listing.
bool load_data_root_index(const std::string& index_path, const std::string& root,
                          std::vector<EphemerisRoute>* routes);

// The index image for `routes` under `root` with the given fingerprint, checksum and status blocks included, each
// entry with the status its file has now and the status block with the second read before those statuses. The
// routes are stably sorted by target, center, start and path bytes. False for an empty list, 2^32 routes or more, a
// route that cannot be stored (see write_data_root_index), or a string pool reaching 2^32 bytes.
bool build_data_root_index_image(const std::string& root, const std::vector<EphemerisRoute>& routes,
                                 std::uint64_t fingerprint, std::vector<std::uint8_t>* image);

// Writes the index of `routes` to `index_path`: a temporary file in the same directory created exclusively, flushed
// and closed with every step checked, then renamed over the index (a link standing there is replaced, never
// followed). Each route must have target != center, method id and frame non-zero, method kind 1, 2, 3 or 7,
// source id and tag non-zero, a finite ordered coverage, its first three block-key words equal to its target,
// center and method id, and a non-empty path under the root, with a data-file extension, naming a regular file.
// Each entry records its file's status and the status block the listing's second, from the listing `before` (taken
// before the routes were found) when it is given, and then nothing is written unless the root lists the same files
// with the same statuses now (the root changed while it was scanned); otherwise from a listing taken now. False
// when nothing was written; any temporary file is removed.
bool write_data_root_index(const std::string& index_path, const std::string& root,
                           const std::vector<EphemerisRoute>& routes, const DataRootListing* before = nullptr);

// Routes of data root R through its index I: the index when it is valid and trusted (see load_data_root_index),
// otherwise a scan; after a complete scan (every entry examined, every data file gave routes) whose root did not
// change meanwhile, a fresh index is written (a failed write is ignored): it vouches for the files of the root, which
// are no longer distrusted. True when routes came from the index or the scan.
bool discover_routes_with_index(const std::string& root, const std::string& index_path,
                                const std::vector<DiscoveryHandler>& handlers, bool strict,
                                std::vector<EphemerisRoute>* routes);
// Records that a build found the data file at `path` (a route's path) no longer answering the route it was
// configured with: another body, pair or method, no product or elements any more, no segment chain covering the
// route, or bytes that are no longer what was checked. The file is known by where it lives and its change time (its
// status read through links now), whichever spelling of its path or root named it; a file created later in the same
// inode is another. The index road of this process then refuses any index whose root lists that file, until a scan
// has written a fresh index. The index file that this process last
// read or wrote vouching for the file, when that file still lives where it did, is made to fail its checks (its
// magic overwritten through a descriptor opened without following links), so that every process scans the root at
// its next configuration; an index written since by a scan, which lives elsewhere, is left alone, and so is one
// this process cannot open for writing. At most 4096 files are kept distrusted and 1,048,576 files vouched for; when
// that many are, all are forgotten first (a file forgotten is found again by its next build). Memory exhaustion
// leaves the file unrecorded.
void distrust_indexed_file(const std::string& path);

// discover_routes_with_index for a directory that is_data_root accepts; false otherwise.
bool scan_indexed_directory(const std::string& directory, const std::vector<DiscoveryHandler>& handlers, bool strict,
                            std::vector<EphemerisRoute>* routes);

}  // namespace velmor
