#include "time/file_systems.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <vector>

namespace velmor {
namespace {

// statfs types, from Linux's include/uapi/linux/magic.h (ext2, ext3 and ext4 share one) and OpenZFS's
// include/sys/zfs_vfsops.h.
constexpr std::uint32_t kExt4SuperMagic = 0xEF53;
constexpr std::uint32_t kXfsSuperMagic = 0x58465342;
constexpr std::uint32_t kBtrfsSuperMagic = 0x9123683E;
constexpr std::uint32_t kF2fsSuperMagic = 0xF2F52010;
constexpr std::uint32_t kTmpfsMagic = 0x01021994;
constexpr std::uint32_t kZfsSuperMagic = 0x2FC12FC1;

// Linux stacks file systems at most two deep (FILESYSTEM_MAX_STACK_DEPTH, include/linux/fs.h): an overlay may have
// overlay layers whose own layers are not.
constexpr int kMaxOverlayDepth = 2;
// The longest mountinfo read, some 100,000 mounts: an overlay of a system with more is not judged, nor trusted.
constexpr std::size_t kMaxMountinfoBytes = std::size_t{1} << 24;

bool is_octal_digit(char c) { return c >= '0' && c <= '7'; }

// A mountinfo field with its escapes (a '\' and three octal digits for a byte) undone.
std::string without_octal_escapes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && s.size() - i > 3 && s[i + 1] >= '0' && s[i + 1] <= '3' && is_octal_digit(s[i + 2]) &&
        is_octal_digit(s[i + 3])) {
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// A layer path as overlayfs reads it from an escaped option (ovl_unescape in Linux's fs/overlayfs): each '\' stands
// for the character after it.
std::string without_backslash_escapes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && ++i == s.size()) break;
    out.push_back(s[i]);
  }
  return out;
}

// Appends the layers of a lowerdir option: its parts between ':' not escaped by '\', each unescaped; the empty part
// of "::" (before the data-only layers) is no layer.
void append_lower_layers(std::string_view value, std::vector<std::string>* layers) {
  std::size_t begin = 0;
  for (std::size_t i = 0;; ++i) {
    if (i >= value.size() || value[i] == ':') {
      const std::size_t end = i < value.size() ? i : value.size();
      if (end > begin) layers->push_back(without_backslash_escapes(value.substr(begin, end - begin)));
      if (i >= value.size()) return;
      begin = i + 1;
    } else if (value[i] == '\\') {
      ++i;  // the escaped character, a ':' included
    }
  }
}

// The next field of `s` up to `separator` (the rest when there is none), consumed with its separator.
std::string_view next_field(std::string_view* s, char separator) {
  const std::size_t at = s->find(separator);
  const std::string_view field = s->substr(0, at);
  s->remove_prefix(at == std::string_view::npos ? s->size() : at + 1);
  return field;
}

template <typename T>
bool parse_whole_number(std::string_view s, T* out) {
  const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return error == std::errc{} && end == s.data() + s.size() && !s.empty();
}

// The super options of the overlay's line in `mountinfo`: ID, parent, major:minor, root, mount point, options, the
// optional fields up to "-", type, source, super options. False when no line of that mount has type "overlay".
bool find_overlay_options(std::string_view mountinfo, const MountedDirectory& overlay, std::string_view* options) {
  while (!mountinfo.empty()) {
    std::string_view line = next_field(&mountinfo, '\n');
    std::uint64_t id = 0;
    unsigned major_number = 0, minor_number = 0;
    if (!parse_whole_number(next_field(&line, ' '), &id)) continue;
    next_field(&line, ' ');
    std::string_view numbers = next_field(&line, ' ');
    if (!parse_whole_number(next_field(&numbers, ':'), &major_number) ||
        !parse_whole_number(numbers, &minor_number)) {
      continue;
    }
    const bool same = overlay.mount_id != 0 ? id == overlay.mount_id
                                            : major_number == major(overlay.device) &&
                                                  minor_number == minor(overlay.device);
    if (!same) continue;
    while (!line.empty() && next_field(&line, ' ') != "-") {
    }
    const std::string_view type = next_field(&line, ' ');
    next_field(&line, ' ');
    if (type != "overlay") return false;
    *options = next_field(&line, ' ');
    return true;
  }
  return false;
}

bool judge_overlay(std::string_view mountinfo, const MountedDirectory& overlay, bool metacopy_by_default,
                   const LayerResolver& layers, int depth) {
  std::string_view options;
  if (depth > kMaxOverlayDepth || !find_overlay_options(mountinfo, overlay, &options)) return false;
  std::vector<std::string> paths;
  bool upper = false;
  bool metacopy = metacopy_by_default;
  // Commas, '=' and '\' inside values are escaped, so the options split at each ',' and each at its first '='.
  while (!options.empty()) {
    std::string_view value = next_field(&options, ',');
    const std::string_view name = next_field(&value, '=');
    if (name == "lowerdir") {
      append_lower_layers(without_octal_escapes(value), &paths);
    } else if (name == "lowerdir+" || name == "datadir+") {
      paths.push_back(without_octal_escapes(value));
    } else if (name == "upperdir") {
      paths.push_back(without_backslash_escapes(without_octal_escapes(value)));
      upper = true;
    } else if (name == "metacopy") {
      metacopy = value != "off";
    }
  }
  if (paths.size() < (upper ? 2u : 1u) || metacopy) return false;
  for (const std::string& path : paths) {
    MountedDirectory layer;
    if (path.empty() || path[0] != '/' || !layers.resolve(layers.context, path, &layer)) return false;
    const bool keeps = layer.type == kOverlayfsSuperMagic
                           ? judge_overlay(mountinfo, layer, metacopy_by_default, layers, depth + 1)
                           : file_system_keeps_change_times(layer.type);
    if (!keeps) return false;
  }
  return true;
}

bool mounted_directory_of(int descriptor, MountedDirectory* out) {
  struct statfs fs;
  struct stat st;
  if (::fstatfs(descriptor, &fs) != 0 || ::fstat(descriptor, &st) != 0) return false;
  // f_type is a signed word; the types are 32-bit values, which a 32-bit word holds negative.
  out->type = static_cast<std::uint32_t>(fs.f_type);
  out->device = static_cast<std::uint64_t>(st.st_dev);
  struct statx sx {};
  const bool has_id = ::statx(descriptor, "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) == 0 && (sx.stx_mask & STATX_MNT_ID);
  out->mount_id = has_id ? sx.stx_mnt_id : 0;
  return true;
}

bool resolve_directory(const void*, const std::string& path, MountedDirectory* out) {
  const int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = mounted_directory_of(fd, out);
  ::close(fd);
  return ok;
}

// The text of a file of /proc or /sys, which report no size: read to its end, false beyond `max_bytes`.
bool read_kernel_text(const char* path, std::size_t max_bytes, std::string* out) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = true;
  char chunk[8192];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || static_cast<std::size_t>(got) > max_bytes - out->size()) {
      ok = got == 0;
      break;
    }
    out->append(chunk, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return ok;
}

}  // namespace

bool file_system_keeps_change_times(std::uint32_t type) {
  switch (type) {
    case kExt4SuperMagic:
    case kXfsSuperMagic:
    case kBtrfsSuperMagic:
    case kF2fsSuperMagic:
    case kTmpfsMagic:
    case kZfsSuperMagic:
      return true;
    default:
      return false;
  }
}

bool overlay_keeps_change_times(std::string_view mountinfo, const MountedDirectory& overlay, bool metacopy_by_default,
                                const LayerResolver& layers) {
  if (layers.resolve == nullptr) return false;
  try {
    return judge_overlay(mountinfo, overlay, metacopy_by_default, layers, 1);
  } catch (...) {
    return false;
  }
}

bool file_system_keeps_change_times_of(int descriptor) {
  MountedDirectory mounted;
  if (descriptor < 0 || !mounted_directory_of(descriptor, &mounted)) return false;
  if (mounted.type != kOverlayfsSuperMagic) return file_system_keeps_change_times(mounted.type);
  try {
    std::string mountinfo, metacopy;
    if (!read_kernel_text("/proc/self/mountinfo", kMaxMountinfoBytes, &mountinfo)) return false;
    const bool metacopy_by_default =
        !read_kernel_text("/sys/module/overlay/parameters/metacopy", 16, &metacopy) || metacopy.empty() || metacopy[0] != 'N';
    return overlay_keeps_change_times(mountinfo, mounted, metacopy_by_default, LayerResolver{&resolve_directory, nullptr});
  } catch (...) {
    return false;
  }
}

}  // namespace velmor
