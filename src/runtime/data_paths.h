#pragma once
#include <string>
#include <string_view>
#include <vector>

// Path rules of source paths and data roots. Paths are byte strings used unchanged: '/' and '\' both separate,
// comparisons are byte for byte (case-sensitive, no other normalisation), nothing here touches the file system
// except is_data_root.
namespace velmor {

bool is_path_separator(char c);
// The path without its trailing separators, keeping at least one character ("/" stays "/", "" stays "").
std::string trim_trailing_separators(std::string_view path);
// The part after the last separator of the trimmed path; the whole trimmed path when it has none.
std::string path_basename(std::string_view path);
// b when a is empty; a when b is empty; a + b when a ends in a separator; otherwise a + "/" + b.
std::string path_join(std::string_view a, std::string_view b);
// Equality after trimming trailing separators.
bool same_directory(std::string_view a, std::string_view b);
// True when `path` is in the list afterwards (appended trimmed, or already there by same_directory); false for a
// null list or an empty path. Memory exhaustion passes to the caller.
bool add_unique_directory(std::vector<std::string>* list, std::string_view path);

// Names the fingerprint and the index count as data files: ".opm2", ".bsp", ".spk", ".vke1", ".vkc1", ASCII
// letters compared without case.
bool has_data_file_extension(std::string_view path);
// The extension tests of the discovery handlers: ".opm2" and ".bsp"/".spk" without case, ".vke1" and ".vkc1"
// exactly.
bool has_opm2_extension(std::string_view path);
bool has_spk_extension(std::string_view path);
bool has_vke1_extension(std::string_view path);
bool has_vkc1_extension(std::string_view path);

// The rest of `path` after the trimmed `root` and one separator; `path` itself when the trimmed root is empty.
// False for a null out, a path that does not start with root followed by a separator, or an empty rest.
bool relative_to_root(std::string_view root, std::string_view path, std::string* out);
// True when a relative path read from an index stays inside its root: not empty, no absolute prefix ('/' or '\'
// first), no drive letter ("C:"), no empty, "." or ".." component.
bool is_contained_relative_path(std::string_view path);

// True for "data", "opm2" and "sbdb", the names of data-root directories.
bool is_data_root_name(std::string_view name);
// A directory is a data root when `directory`/index.opc is an existing regular file or its basename is a data-root
// name. *index_path is cleared first and, on true, holds the index path whether the file exists or not. False for
// an empty directory or a null out.
bool is_data_root(const std::string& directory, std::string* index_path);

// Adds a data-root candidate: ignored when empty; trimmed; kept as is when its basename is a data-root name,
// otherwise its "data" subdirectory; never twice (same_directory).
void add_data_root_candidate(std::string_view path, std::vector<std::string>* candidates);
// The candidate data roots in order: `data_root` (when not null or empty), the environment variable
// VELMOR_DATA_ROOT (when set and not empty), "data", "../data". Nothing unless `load_packaged_data` is set or for a
// null list. Memory exhaustion passes to the caller.
void collect_data_roots(const char* data_root, bool load_packaged_data, std::vector<std::string>* candidates);

}  // namespace velmor
