#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "time/file_bytes.h"

// The listing of a data root: what its index is checked against and written from.
namespace velmor {

// A recognised data file of a root (has_data_file_extension, anywhere under it): its path relative to the root and
// its identity as stat gives it through links, the version that opening its path would find then.
struct ListedFile {
  std::string relative_path;
  FileIdentity identity;
};

// The data files of a root in ascending byte order of their relative paths, the fingerprint over them (FNV-1a 64
// over each relative path, a 0 byte and the size as 8 bytes, least significant first) and the second the listing
// began in, by the coarse real-time clock that stamps file times (a change made to a file after the listing began
// gives it that second or a later one).
//
// Whether an index may stand for the root as listed: only when the root and every listed file lie on file systems
// whose change times the kernel keeps (file_system_keeps_change_times_of, judged once a device), since elsewhere a file rewritten with its time put back keeps its status; and only when this process may
// open every listed file for reading (may_open_for_reading), since an index written by one who could read a file
// would otherwise stand for a process that cannot, which a scan would have found without the file's routes.
//
// Whether every listed file had settled when the listing began (is_file_version_settled): a file changed less than
// that before may still be in the middle of one long write that set its times as it began, so what a scan reads of
// it may be torn while its identity already shows the final version; an index written then could vouch for those
// bytes for as long as the file stays unchanged.
struct DataRootListing {
  std::vector<ListedFile> files;
  std::uint64_t fingerprint = 0;
  std::int64_t listed_second = 0;
  bool indexable = false;
  bool settled = false;
};

// False for a null out, an empty root, a root that is not a directory, an entry that cannot be examined or a data
// file that is no longer a regular file when its identity is read. Memory exhaustion gives false. A root that can
// be listed but not indexed is listed with indexable false.
bool list_data_root(const std::string& root, DataRootListing* out);
bool data_root_fingerprint(const std::string& root, std::uint64_t* out);

// The listed file at `relative_path`, or null.
const ListedFile* find_listed_file(const DataRootListing& listing, std::string_view relative_path);

}  // namespace velmor
