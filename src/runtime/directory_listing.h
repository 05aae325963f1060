#pragma once
#include <cstdint>
#include <string>
#include <vector>

// File status and directory walks for discovery and the data-root index. Sizes are 64-bit, so files of 2 GiB
// and more are listed like any other. Walks follow links to directories but enter each directory (device, inode)
// once, so a link to an ancestor ends there instead of recursing; entries of one directory are taken in byte order
// of their names, so which name a directory reached twice is walked under does not depend on the platform's
// enumeration order.
namespace velmor {

enum class FileKind { kOther = 0, kRegular = 1, kDirectory = 2 };

// What a walk needs of an entry: its kind and size, and for a directory where it lives. A data file's version is its
// FileIdentity (time/file_bytes.h).
struct FileStatus {
  FileKind kind = FileKind::kOther;
  std::int64_t size = 0;  // bytes
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// The status of `path`, following links. False for an empty path or a status that cannot be read.
bool read_file_status(const std::string& path, FileStatus* out);

// The names in directory D except "." and "..", sorted byte by byte. False for an empty D or one that cannot be
// opened as a directory (out emptied). Memory exhaustion passes to the caller.
bool open_directory_listing(const std::string& directory, std::vector<std::string>* names);

// Appends the regular files under D (joined with path_join), recursively. False when D cannot be listed, when a
// subdirectory cannot be listed, or when an entry whose name has a data-file extension cannot be examined; the
// files found are appended all the same. Entries of other names whose status cannot be read are skipped.
bool list_regular_files_recursive(const std::string& directory, std::vector<std::string>* files);

// Appends, relative to root R, the regular files under D whose names have a data-file extension ("index.opc" never
// does). False under the conditions of list_regular_files_recursive or when a path is not under R.
bool list_data_files_relative(const std::string& root, const std::string& directory,
                              std::vector<std::string>* relative_paths);

}  // namespace velmor
