/*
 * Path helpers working on byte strings: trimming, joining and comparing directories, extension
 * tests, checks that index-relative paths stay inside a root, and building the ordered,
 * de-duplicated list of candidate data roots. Only is_data_root consults the file system, through
 * read_file_status.
 */
#include "runtime/data_paths.h"

#include <cstdlib>

#include "runtime/ascii_case.h"
#include "runtime/directory_listing.h"

namespace velmor {
namespace {

// The last characters of `path` equal `suffix` (given in lower case); without case when `fold` is set.
bool ends_with(std::string_view path, std::string_view suffix, bool fold) {
  // A suffix longer than the path can never match, and this check also keeps the substr below in
  // range.
  if (path.size() < suffix.size()) return false;
  const std::string_view tail = path.substr(path.size() - suffix.size());
  // The suffix, already in lower case, is passed first to equals_lowered.
  return fold ? equals_lowered(suffix, tail) : tail == suffix;
}

}  // namespace

bool is_path_separator(char c) { return c == '/' || c == '\\'; }

std::string trim_trailing_separators(std::string_view path) {
  std::size_t n = path.size();
  while (n > 1 && is_path_separator(path[n - 1])) --n;
  return std::string(path.substr(0, n));
}

std::string path_basename(std::string_view path) {
  const std::string trimmed = trim_trailing_separators(path);
  // "x/y/" trims to "x/y" and gives "y"; "/" has its cut at 0 and gives "".
  const std::size_t cut = trimmed.find_last_of("/\\");
  if (cut == std::string::npos) return trimmed;
  return trimmed.substr(cut + 1);
}

std::string path_join(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  // Sized once: every route of an index holds its joined path, which growth by doubling would leave twice as long.
  std::string out;
  out.reserve(a.size() + 1 + b.size());
  out.append(a);
  // One separator is added only when a lacks one: "root/" + "f" and "root" + "f" both give
  // "root/f".
  if (!is_path_separator(a.back())) out.push_back('/');
  out.append(b);
  return out;
}

bool same_directory(std::string_view a, std::string_view b) {
  return trim_trailing_separators(a) == trim_trailing_separators(b);
}

bool add_unique_directory(std::vector<std::string>* list, std::string_view path) {
  if (list == nullptr || path.empty()) return false;
  for (const std::string& entry : *list) {
    // A path already present counts as success and is not appended again.
    if (same_directory(entry, path)) return true;
  }
  list->push_back(trim_trailing_separators(path));
  return true;
}

bool has_opm2_extension(std::string_view path) { return ends_with(path, ".opm2", true); }
bool has_spk_extension(std::string_view path) { return ends_with(path, ".bsp", true) || ends_with(path, ".spk", true); }
// These match ".vke1" and ".vkc1" exactly, while has_data_file_extension folds case, so "A.VKE1"
// counts as a data file yet fails these tests.
bool has_vke1_extension(std::string_view path) { return ends_with(path, ".vke1", false); }
bool has_vkc1_extension(std::string_view path) { return ends_with(path, ".vkc1", false); }

bool has_data_file_extension(std::string_view path) {
  return has_opm2_extension(path) || has_spk_extension(path) || ends_with(path, ".vke1", true) ||
         ends_with(path, ".vkc1", true);
}

bool relative_to_root(std::string_view root, std::string_view path, std::string* out) {
  if (out == nullptr) return false;
  const std::string r = trim_trailing_separators(root);
  if (r.empty()) {
    *out = std::string(path);
    return !path.empty();
  }
  // The character after the root must be a separator: root "/d" accepts "/d/x", giving "x", but
  // rejects "/dx".
  if (path.size() <= r.size() || path.compare(0, r.size(), r) != 0 || !is_path_separator(path[r.size()])) {
    return false;
  }
  *out = std::string(path.substr(r.size() + 1));
  return !out->empty();
}

bool is_contained_relative_path(std::string_view path) {
  if (path.empty() || is_path_separator(path[0])) return false;
  const bool drive_letter = path.size() >= 2 && path[1] == ':' &&
                            ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
  if (drive_letter) return false;
  std::size_t start = 0;
  // Walks separator-delimited parts; a trailing or doubled separator yields an empty part and
  // rejects the path, as in "a/" or "a//b".
  while (start <= path.size()) {
    std::size_t end = start;
    while (end < path.size() && !is_path_separator(path[end])) ++end;
    const std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == path.size()) break;
    start = end + 1;
  }
  return true;
}

bool is_data_root_name(std::string_view name) { return name == "data" || name == "opm2" || name == "sbdb"; }

bool is_data_root(const std::string& directory, std::string* index_path) {
  if (index_path == nullptr) return false;
  index_path->clear();
  if (directory.empty()) return false;
  std::string candidate = path_join(directory, "index.opc");
  FileStatus status;
  // Only an existing regular file counts as an index; a directory named index.opc does not.
  const bool has_index = read_file_status(candidate, &status) && status.kind == FileKind::kRegular;
  // A directory named data, opm2 or sbdb is a root even without an index, and index_path is still
  // set so a scan can write one there.
  if (!has_index && !is_data_root_name(path_basename(directory))) return false;
  *index_path = std::move(candidate);
  return true;
}

void add_data_root_candidate(std::string_view path, std::vector<std::string>* candidates) {
  if (path.empty() || candidates == nullptr) return;
  const std::string trimmed = trim_trailing_separators(path);
  // "/x/opm2/" is kept as "/x/opm2", while "/x" becomes "/x/data".
  if (is_data_root_name(path_basename(trimmed))) {
    add_unique_directory(candidates, trimmed);
  } else {
    add_unique_directory(candidates, path_join(trimmed, "data"));
  }
}

void collect_data_roots(const char* data_root, bool load_packaged_data, std::vector<std::string>* candidates) {
  if (candidates == nullptr || !load_packaged_data) return;
  if (data_root != nullptr && data_root[0] != '\0') add_data_root_candidate(data_root, candidates);
  // Candidates are added in priority order, with duplicates dropped by same_directory; "./data"
  // and "data" still differ because comparison is byte for byte.
  const char* env = std::getenv("VELMOR_DATA_ROOT");
  if (env != nullptr && env[0] != '\0') add_data_root_candidate(env, candidates);
  add_data_root_candidate("data", candidates);
  add_data_root_candidate("../data", candidates);
}

}  // namespace velmor
