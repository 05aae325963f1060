/*
 * Walks directory trees depth-first to collect regular files for discovery and for data-root
 * listings. Each entry's status is read through links; a directory is entered only if its (device,
 * inode) is not yet in the shared visited set, and each regular file goes to a callback whose
 * false answer marks the walk incomplete. A failure never stops the walk early: siblings are still
 * visited and the files found are kept, while the boolean result says whether everything could be
 * examined.
 */
#include "runtime/directory_listing.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <utility>

#include "runtime/data_paths.h"

namespace velmor {
namespace {

using DirectoryId = std::pair<std::uint64_t, std::uint64_t>;  // device, inode

// Walks D depth-first, calling on_file(full path) for each regular file it accepts. `visited` holds the directories
// already entered.
template <class OnFile>
bool walk_directory(const std::string& directory, std::set<DirectoryId>* visited, const OnFile& on_file) {
  std::vector<std::string> names;
  if (!open_directory_listing(directory, &names)) return false;
  bool complete = true;
  for (const std::string& name : names) {
    const std::string full = path_join(directory, name);
    FileStatus status;
    if (!read_file_status(full, &status)) {
      // A dangling link or an entry that vanished: it matters only when it would have been a data file.
      if (has_data_file_extension(name)) complete = false;
      continue;
    }
    if (status.kind == FileKind::kDirectory) {
      // insert fails for a directory already entered, such as a link back to an ancestor, so it is
      // skipped instead of recursed into; because names are sorted, the first name in byte order
      // claims a directory reached twice.
      if (!visited->insert({status.device, status.inode}).second) continue;
      // A subdirectory that cannot be listed makes the result false, but its later siblings are
      // still walked.
      if (!walk_directory(full, visited, on_file)) complete = false;
    } else if (status.kind == FileKind::kRegular) {
      if (!on_file(full, name)) complete = false;
    }
  }
  return complete;
}

bool walk_from(const std::string& directory, const auto& on_file) {
  std::set<DirectoryId> visited;
  FileStatus status;
  // Seeding the start directory keeps a link inside it that points back to it from walking the
  // whole tree a second time.
  if (read_file_status(directory, &status) && status.kind == FileKind::kDirectory) {
    visited.insert({status.device, status.inode});
  }
  return walk_directory(directory, &visited, on_file);
}

}  // namespace

bool read_file_status(const std::string& path, FileStatus* out) {
  if (out == nullptr || path.empty()) return false;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  static_assert(sizeof(st.st_size) >= 8, "file sizes must be 64-bit");
  out->kind = S_ISREG(st.st_mode) ? FileKind::kRegular : S_ISDIR(st.st_mode) ? FileKind::kDirectory : FileKind::kOther;
  out->size = static_cast<std::int64_t>(st.st_size);
  out->device = static_cast<std::uint64_t>(st.st_dev);
  out->inode = static_cast<std::uint64_t>(st.st_ino);
  return true;
}

bool open_directory_listing(const std::string& directory, std::vector<std::string>* names) {
  if (names == nullptr) return false;
  names->clear();
  if (directory.empty()) return false;
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return false;
  try {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      names->emplace_back(name);
    }
  } catch (...) {
    ::closedir(dir);
    // The stream is closed before rethrowing, so exhausted memory reaches the caller without
    // leaking the directory handle.
    throw;
  }
  ::closedir(dir);
  std::sort(names->begin(), names->end());
  return true;
}

bool list_regular_files_recursive(const std::string& directory, std::vector<std::string>* files) {
  if (files == nullptr) return false;
  return walk_from(directory, [files](const std::string& full, const std::string&) {
    files->push_back(full);
    return true;
  });
}

bool list_data_files_relative(const std::string& root, const std::string& directory,
                              std::vector<std::string>* relative_paths) {
  if (relative_paths == nullptr) return false;
  return walk_from(directory, [&](const std::string& full, const std::string& name) {
    // Returning true ignores other files without making the walk incomplete.
    if (!has_data_file_extension(name)) return true;
    std::string relative;
    // A path that cannot be made relative to the root fails only the result; the walk goes on.
    if (!relative_to_root(root, full, &relative)) return false;
    relative_paths->push_back(std::move(relative));
    return true;
  });
}

}  // namespace velmor
