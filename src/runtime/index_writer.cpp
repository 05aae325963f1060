#include "runtime/index_writer.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string_view>

#include "runtime/data_paths.h"
#include "runtime/directory_listing.h"
#include "runtime/index_image.h"

namespace velmor {
namespace {

// A writer keeps its temporary file only from creating it to renaming it over the index, one write of at most
// kMaxIndexBytes apart: one not modified for an hour is left by a writer that was killed or whose rename failed.
constexpr std::time_t kStaleTemporarySeconds = 3600;

bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// 64 random bits from getrandom; when the kernel has none to give yet, the clocks, the process id and a count mixed
// by splitmix64's finaliser, which the exclusive creation of the name makes do.
std::uint64_t random_name_bits() {
  std::uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof bits)) return bits;
  static std::atomic<std::uint64_t> count{0};
  struct timespec real {}, monotonic {};
  ::clock_gettime(CLOCK_REALTIME, &real);
  ::clock_gettime(CLOCK_MONOTONIC, &monotonic);
  std::uint64_t z = static_cast<std::uint64_t>(real.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(real.tv_nsec);
  z ^= (static_cast<std::uint64_t>(monotonic.tv_nsec) << 32) ^ (static_cast<std::uint64_t>(::getpid()) << 16) ^
       count.fetch_add(0x9E3779B97F4A7C15u);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
  return z ^ (z >> 31);
}

constexpr std::string_view kHexDigits = "0123456789abcdef";
constexpr std::size_t kTemporaryNameDigits = 16;

// Creates a fresh temporary file beside `path`, named after it, ".tmp." and 16 random hexadecimal digits, so that no
// two writers try the same names (process ids repeat across PID namespaces: every container's first process is 1);
// -1 when none could be made.
int create_temporary_beside(const std::string& path, std::string* temp_path) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::uint64_t bits = random_name_bits();
    *temp_path = path + ".tmp.";
    for (std::size_t k = 0; k < kTemporaryNameDigits; ++k, bits >>= 4) temp_path->push_back(kHexDigits[bits & 15]);
    const int fd = ::open(temp_path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0644);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return -1;
  }
  return -1;
}

// True for what follows ".tmp." in the name of a writer's temporary file: the 16 hexadecimal digits
// create_temporary_beside gives, or a process id and a count in decimal, "PID.N", as earlier writers gave. No data
// file's name ends so (none has an extension of digits alone).
bool is_temporary_name_suffix(std::string_view rest) {
  const auto all_in = [](std::string_view s, std::string_view digits) {
    return !s.empty() && s.find_first_not_of(digits) == std::string_view::npos;
  };
  if (rest.size() == kTemporaryNameDigits && all_in(rest, kHexDigits)) return true;
  const std::size_t dot = rest.find('.');
  return dot != std::string_view::npos && all_in(rest.substr(0, dot), "0123456789") &&
         all_in(rest.substr(dot + 1), "0123456789");
}

// Removes the temporary files of index writers beside `index_path` (named after it, ".tmp." and one of the forms
// is_temporary_name_suffix takes) that are regular files, links not followed, not modified for
// kStaleTemporarySeconds. Failures are ignored: what cannot be removed now may be at the next write.
void remove_stale_temporaries(const std::string& index_path) {
  std::size_t cut = index_path.size();
  while (cut > 0 && !is_path_separator(index_path[cut - 1])) --cut;
  const std::string directory = cut == 0 ? std::string(".") : index_path.substr(0, cut);
  const std::string prefix = index_path.substr(cut) + ".tmp.";
  std::vector<std::string> names;
  if (!open_directory_listing(directory, &names)) return;
  const std::time_t stale_before = std::time(nullptr) - kStaleTemporarySeconds;
  for (const std::string& name : names) {
    const std::string_view n = name;
    if (!n.starts_with(prefix) || !is_temporary_name_suffix(n.substr(prefix.size()))) continue;
    const std::string path = path_join(directory, name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_mtim.tv_sec < stale_before) {
      ::unlink(path.c_str());
    }
  }
}

bool write_image(const std::string& index_path, const std::string& root, const std::vector<EphemerisRoute>& routes,
                 const DataRootListing& listing) {
  std::vector<std::uint8_t> image;
  if (!listing.indexable || !listing.settled || !build_data_root_index_image(root, routes, listing, &image)) return false;
  remove_stale_temporaries(index_path);
  return replace_file(index_path, image);
}

}  // namespace

bool replace_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  try {
    std::string temp;
    const int fd = create_temporary_beside(path, &temp);
    if (fd < 0) return false;
    // No fsync: the index is a cache, and a file left short or zeroed by a crash fails the reader's checks and only
    // costs a scan. The write and the close are both judged before the rename.
    bool ok = write_all(fd, bytes.data(), bytes.size());
    ok = (::close(fd) == 0) && ok;
    if (ok) ok = std::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) ::unlink(temp.c_str());
    return ok;
  } catch (...) {
    return false;
  }
}

bool write_data_root_index(const std::string& index_path, const std::string& root,
                           const std::vector<EphemerisRoute>& routes) {
  if (index_path.empty()) return false;
  try {
    DataRootListing now;
    return list_data_root(root, &now) && write_image(index_path, root, routes, now);
  } catch (...) {
    return false;
  }
}

bool write_scanned_index(const std::string& index_path, const std::string& root,
                         const std::vector<EphemerisRoute>& routes, const DataRootListing& listed,
                         const DiscoveryReport& report) {
  if (index_path.empty() || !report.complete) return false;
  try {
    for (const ReadFile& file : report.read) {
      std::string relative;
      if (!relative_to_root(root, file.path, &relative)) return false;
      const ListedFile* entry = find_listed_file(listed, relative);
      if (entry == nullptr || !(entry->identity == file.identity)) return false;
    }
    return write_image(index_path, root, routes, listed);
  } catch (...) {
    return false;
  }
}

}  // namespace velmor
