#pragma once
#include <string>
#include <vector>

#include "runtime/data_root_listing.h"
#include "runtime/discovery.h"
#include "runtime/ephemeris_route.h"
#include "runtime/index_image.h"
#include "runtime/index_trust.h"
#include "runtime/index_writer.h"

// The index road of a data root: the routes of its index file "index.opc" (index_image.h) when the index is
// trusted, otherwise a scan that writes a fresh index.
//
// What an index is trusted for. It vouches for what its writer read, as the build that wrote it derives routes: only
// that build trusts it (written_by_this_build). Each entry keeps the identity its file had when it was listed
// (index_image.h), and it stands only while the root lists the same files, every one a handler takes routes from with
// an entry, each with that identity, changed in a second before the one the writer's listing began in (file times tick
// coarsely: a file changed in that second could have been written over after the listing keeping its change time), and
// each one this process may read. The change time moves with every write, rename, time, mode or link change and no tool
// sets it back, so a file written over in place (cp -p), renamed over (mv) or reached through a link retargeted at
// another file no longer matches, whatever size and modification time it was given; the index file's own times play no
// part. That holds only on file systems whose change times the kernel keeps (file_system_keeps_change_times_of): a
// root with the index or any file elsewhere (FAT, exFAT, FUSE, network file systems, overlayfs) is scanned at every
// configuration and gets no index. What it cannot be trusted for: a write through a shared mapping moves neither time
// while the page it writes stays dirty, so a file rewritten so keeps its identity and the index stands for routes of
// what it was; and an index is trusted for what it says, not for what the files hold, so whoever can write in the
// root can change its answers through the index (coverages, grids, another file's routes under a file's entry) as
// through the files. What
// builds then read is checked against the route (evaluator_factory.h), and a build that finds its file no longer
// answering its route disowns the index that gave the route (distrust_indexed_file). The index is a cache: a missing,
// stale, damaged or untrusted index only costs a scan.
namespace velmor {

// Reads the index at `index_path` against the root's listing taken now: read_trusted_index. True when the index is
// trusted and gave at least one route (each carrying the index).
bool load_data_root_index(const std::string& index_path, const std::string& root,
                          std::vector<EphemerisRoute>* routes);

// Routes of data root R through its index I: the index when it is trusted (load_data_root_index), otherwise a scan;
// after a complete scan (every entry examined, every data file gave routes) whose files were read as the listing
// taken before it saw them, a fresh index is written (write_scanned_index; a failed write is ignored): the files of
// the root are then no longer distrusted. True when routes came from the index or the scan.
bool discover_routes_with_index(const std::string& root, const std::string& index_path,
                                const std::vector<DiscoveryHandler>& handlers, bool strict,
                                std::vector<EphemerisRoute>* routes);

// discover_routes_with_index for a directory that is_data_root accepts; false otherwise.
bool scan_indexed_directory(const std::string& directory, const std::vector<DiscoveryHandler>& handlers, bool strict,
                            std::vector<EphemerisRoute>* routes);

}  // namespace velmor
