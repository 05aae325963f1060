#pragma once
#include <string>
#include <vector>

#include "runtime/data_root_listing.h"
#include "runtime/ephemeris_route.h"

// Which indexes this process trusts, and how a build that finds a file no longer answering its route makes the index
// that gave the route stand no more.
namespace velmor {

// The routes of the index at `index_path` read against `listing`, its root's listing, which must be indexable. The file
// is opened without following a link and must be a regular file with no other link (an index that is also a file
// elsewhere, or a link, may change under the root or not be replaced with it), on a file system that keeps change
// times; its header is read first and must have been written by this build (written_by_this_build); then it is parsed
// as it is read (parse_data_root_index: the rest only when the size the header declares is the file's, at most
// kMaxIndexBytes, and never the whole file at once), and must stay the version opened meanwhile. An index listing a
// file that a build of this process found no longer answering its route is not trusted either
// (distrust_indexed_file), until a scan wrote a fresh index for the file (forget_distrusted_files). True when the
// index is trusted and gave at least one route; each route then carries the index (its path as given and the version
// read).
bool read_trusted_index(const std::string& index_path, const std::string& root, const DataRootListing& listing,
                        std::vector<EphemerisRoute>* routes);

// Records that a build found the data file of `route` no longer answering it: another body, pair or method, no
// product or elements any more, no segment chain covering the route, or bytes that are no longer what was checked.
// The file's version (its identity read through links now, whichever spelling of its path or root named it) is then
// distrusted by read_trusted_index in this process; at most 4096 versions are kept, all forgotten first when that many
// are (a version forgotten is found again by its next build). The index that gave the route, when its path still
// names the file read then, is disowned: a fresh empty file is renamed over it (replace_file), never written into, so
// that every process scans the root at its next configuration and its scan writes a fresh index; an index another
// process renamed there since is left alone (but for one renamed there between the look and the rename, which then
// costs one scan), and so is one whose directory this process cannot write. Memory exhaustion leaves the version
// undistrusted.
void distrust_indexed_file(const EphemerisRoute& route);

// After a scan wrote an index for the listed files: they are no longer distrusted.
void forget_distrusted_files(const DataRootListing& listing);

}  // namespace velmor
