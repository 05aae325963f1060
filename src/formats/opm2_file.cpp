#include "formats/opm2_file.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <new>
#include <unordered_map>

#include "formats/ephemeris_file_view.h"

namespace velmor {

// Pages kept in least-recently-used order, in slots whose buffers are reused once the cache is full. Only pages
// whose build verified the file afterwards are entered, so every page here holds bytes of the version the product
// was opened as.
struct Opm2PageCache {
  static constexpr std::uint32_t kNone = 0xFFFFFFFF;
  struct Slot {
    std::uint64_t number = 0;
    std::uint32_t length = 0;
    std::uint32_t newer = kNone;
    std::uint32_t older = kNone;
    std::unique_ptr<std::uint8_t[]> bytes;
  };
  std::mutex mutex;
  std::uint64_t capacity = 0;
  std::vector<Slot> slots;
  std::unordered_map<std::uint64_t, std::uint32_t> where;
  std::uint32_t newest = kNone;
  std::uint32_t oldest = kNone;
  // First segments of the latest builds' windows, so that a build can tell a walk in time from a jump.
  static constexpr int kRecentBuilds = 8;
  std::int64_t recent[kRecentBuilds] = {};
  int recent_count = 0;
  int recent_next = 0;
};

Opm2File::Opm2File() = default;

Opm2File::~Opm2File() { internal::release_file_source(&source); }

namespace {

using Slot = Opm2PageCache::Slot;
constexpr std::uint32_t kNone = Opm2PageCache::kNone;

std::uint64_t pages_of(std::uint64_t size) { return size / kOpm2PageBytes + 1; }

std::uint64_t page_capacity(const Opm2Layout& layout, std::uint64_t size) {
  const std::uint64_t n = layout.head.scales.size();
  return std::min({kOpm2MaxCachedPages, 6 * n + 16, pages_of(size)});
}

// The list operations run with the cache's mutex held.
void unlink_slot(Opm2PageCache* c, std::uint32_t i) {
  Slot& s = c->slots[i];
  (s.newer != kNone ? c->slots[s.newer].older : c->newest) = s.older;
  (s.older != kNone ? c->slots[s.older].newer : c->oldest) = s.newer;
  s.newer = s.older = kNone;
}

void push_newest(Opm2PageCache* c, std::uint32_t i) {
  Slot& s = c->slots[i];
  s.older = c->newest;
  s.newer = kNone;
  (c->newest != kNone ? c->slots[c->newest].newer : c->oldest) = i;
  c->newest = i;
}

// Copies bytes [at, at + length) of page `number` into out when the cache holds it. Runs with the cache's mutex
// held.
bool copy_cached(Opm2PageCache* c, std::uint64_t number, std::uint64_t at, std::uint64_t length, std::uint8_t* out) {
  const auto it = c->where.find(number);
  if (it == c->where.end()) return false;
  const Slot& s = c->slots[it->second];
  if (at > s.length || s.length - at < length) return false;
  std::copy_n(s.bytes.get() + at, length, out);
  unlink_slot(c, it->second);
  push_newest(c, it->second);
  return true;
}

// The pages one build read from the file, one after another in `bytes`, until the build has verified the file.
struct FreshPages {
  std::vector<std::uint64_t> numbers;
  std::vector<std::uint32_t> lengths;
  std::unique_ptr<std::uint8_t[]> bytes;  // room for the cache's capacity of pages
};

// Enters the pages of one verified build as the most recently used, reusing the least recently used slot once the
// cache is full. A page already there (another build read it meanwhile) is kept as it is. The pages are a cache:
// one that cannot be entered for want of memory is read again when it is needed.
void enter_pages(Opm2PageCache* c, const FreshPages& fresh) {
  const std::lock_guard<std::mutex> hold(c->mutex);
  try {
    for (std::size_t k = 0; k < fresh.numbers.size(); ++k) {
      // The page's entry is made first, so that memory running out leaves the cache as it was.
      const auto [entry, inserted] = c->where.try_emplace(fresh.numbers[k], kNone);
      if (!inserted) continue;
      std::uint32_t i = c->oldest;
      if (c->slots.size() < c->capacity) {
        Slot slot;
        try {
          slot.bytes.reset(new std::uint8_t[kOpm2PageBytes]);
          c->slots.push_back(std::move(slot));
        } catch (const std::bad_alloc&) {
          c->where.erase(entry);
          return;
        }
        i = static_cast<std::uint32_t>(c->slots.size() - 1);
      } else {
        unlink_slot(c, i);
        c->where.erase(c->slots[i].number);
      }
      Slot& s = c->slots[i];
      s.number = fresh.numbers[k];
      s.length = fresh.lengths[k];
      std::copy_n(fresh.bytes.get() + k * kOpm2PageBytes, s.length, s.bytes.get());
      push_newest(c, i);
      entry->second = i;
    }
  } catch (const std::bad_alloc&) {
  }
}

// The reads of one build: small reads page by page, from the pages this build already read, the product's cache or
// the file; larger reads straight from the file. The file is read through its pool descriptor, borrowed once for
// the whole build and verified through it after the build's last read.
struct BuildReader {
  const Opm2File* file = nullptr;
  PooledFile* pooled = nullptr;
  bool keep_pages = true;  // read whole pages for the cache, or just the bytes asked for
  int descriptor = -1;  // borrowed at the first read from the file
  FreshPages fresh;
  // Held from the build's first lookup in the cache to its next read from the file, so that a block whose pages
  // are all cached takes the lock once rather than once for each of its field runs.
  std::unique_lock<std::mutex> cache_lock;

  ~BuildReader() {
    if (cache_lock.owns_lock()) cache_lock.unlock();  // never held while the pool's lock is taken
    if (descriptor >= 0) return_pooled_descriptor(pooled);
  }
  bool look_up(std::uint64_t number, std::uint64_t at, std::uint64_t length, std::uint8_t* out) {
    Opm2PageCache* cache = file->cache.get();
    if (!cache_lock.owns_lock()) cache_lock = std::unique_lock<std::mutex>(cache->mutex);
    return copy_cached(cache, number, at, length, out);
  }
  bool read_file(std::uint64_t offset, void* buffer, std::uint64_t length) {
    if (cache_lock.owns_lock()) cache_lock.unlock();
    if (descriptor < 0) descriptor = borrow_pooled_descriptor(pooled);
    return descriptor >= 0 && read_file_range(descriptor, offset, buffer, length);
  }
  // True when nothing was read from the file, or the file is still the version opened (checked through the
  // borrowed descriptor, which the pool keeps open until it is returned).
  bool verify() const { return descriptor < 0 || verify_pooled_file(pooled); }
};

bool read_page_bytes(BuildReader* r, std::uint64_t number, std::uint64_t at, std::uint64_t length,
                     std::uint8_t* out) {
  FreshPages& fresh = r->fresh;
  for (std::size_t k = 0; k < fresh.numbers.size(); ++k) {
    if (fresh.numbers[k] != number) continue;
    if (at > fresh.lengths[k] || fresh.lengths[k] - at < length) return false;
    std::copy_n(fresh.bytes.get() + k * kOpm2PageBytes + at, length, out);
    return true;
  }
  Opm2PageCache* cache = r->file->cache.get();
  if (r->look_up(number, at, length, out)) return true;
  const std::uint64_t start = number * kOpm2PageBytes;
  // A build that jumps reads just the bytes asked for: its pages would rarely serve another block, and a block costs
  // a read for each of its 3n field runs either way. Past the capacity a build keeps no more pages either (a product
  // whose fields lie on more pages than the cache holds would otherwise make one build hold them all).
  if (!r->keep_pages || fresh.numbers.size() >= cache->capacity) return r->read_file(start + at, out, length);
  if (fresh.bytes == nullptr) fresh.bytes.reset(new std::uint8_t[cache->capacity * kOpm2PageBytes]);
  std::uint8_t* page = fresh.bytes.get() + fresh.numbers.size() * kOpm2PageBytes;
  const std::uint64_t page_length = std::min(kOpm2PageBytes, r->file->source.size - start);
  if (at > page_length || page_length - at < length || !r->read_file(start, page, page_length)) return false;
  std::copy_n(page + at, length, out);
  fresh.numbers.push_back(number);
  fresh.lengths.push_back(static_cast<std::uint32_t>(page_length));
  return true;
}

bool build_read(void* context, std::uint64_t offset, void* buffer, std::uint64_t length) {
  auto* r = static_cast<BuildReader*>(context);
  if (r->file->cache == nullptr || r->pooled == nullptr) {
    return internal::read_source_bytes(r->file->source, offset, buffer, length);
  }
  // read_source_bytes checked the range against the source's size.
  if (length > kOpm2PageBytes) return r->read_file(offset, buffer, length);
  auto* out = static_cast<std::uint8_t*>(buffer);
  try {
    while (length > 0) {
      const std::uint64_t at = offset % kOpm2PageBytes;
      const std::uint64_t take = std::min(length, kOpm2PageBytes - at);
      if (!read_page_bytes(r, offset / kOpm2PageBytes, at, take, out)) return false;
      offset += take;
      out += take;
      length -= take;
    }
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// Opens the bytes of the product at `path` into `file`: the pooled file, or the inflated member of a gzip file.
StatusCode open_product_bytes(const std::string& path, const FileIdentity* expected, Opm2File* file) {
  internal::FileSource& source = file->source;
  source = internal::open_file_source(path, &file->identity);
  if (source.read == nullptr) return kStatusFileNotFound;
  if (expected != nullptr && !(file->identity == *expected)) return kStatusBlockLoadFailed;
  std::uint8_t first[2] = {};
  if (source.size >= 2 && !internal::read_source_bytes(source, 0, first, 2)) return kStatusBlockLoadFailed;
  if (!internal::starts_gzip_member(first, source.size)) return kStatusOk;
  if (source.size > internal::kMaxGzipFileBytes) return kStatusBadFileFormat;
  std::vector<std::uint8_t> member(static_cast<std::size_t>(source.size));
  if (!internal::read_source_bytes(source, 0, member.data(), member.size()) || !internal::verify_source(source)) {
    return kStatusBlockLoadFailed;
  }
  if (!internal::inflate_gzip_file(member.data(), member.size(), &file->inflated)) return kStatusBadFileFormat;
  internal::release_file_source(&source);
  source = internal::memory_file_source(file->inflated.data(), file->inflated.size());
  file->is_inflated = true;
  return kStatusOk;
}

// Segments within which a build counts as a step of a walk from a recent one: a page of a field run holds the
// fields of at least kOpm2PageBytes x 8 / 63 segments.
constexpr std::int64_t kWalkSegments = 64;

// Whether the build of the window starting at `start` should keep the pages it reads: always when the cache can
// hold the whole file, else when the build is near a recent one (a walk in time), not when it jumps. Records the
// build among the recent ones.
bool keeps_pages(const Opm2File& file, bool windowed, double start) {
  Opm2PageCache* c = file.cache.get();
  if (c == nullptr) return false;
  if (c->capacity >= pages_of(file.source.size)) return true;
  const Opm2GridInfo& grid = file.layout.head.grid;
  const double segment = std::floor((start - grid.origin_jd) / grid.segment_days);
  if (!windowed || !(segment > -9.0e18 && segment < 9.0e18)) return true;
  const auto k = static_cast<std::int64_t>(segment);
  const std::lock_guard<std::mutex> hold(c->mutex);
  bool near = false;
  for (int i = 0; i < c->recent_count; ++i) {
    near = near || (c->recent[i] - kWalkSegments <= k && k <= c->recent[i] + kWalkSegments);
  }
  c->recent[c->recent_next] = k;
  c->recent_next = (c->recent_next + 1) % Opm2PageCache::kRecentBuilds;
  c->recent_count = std::min(c->recent_count + 1, Opm2PageCache::kRecentBuilds);
  return near;
}

}  // namespace

StatusCode open_opm2_file(const std::string& path, const FileIdentity* expected,
                          std::shared_ptr<const Opm2File>* out) {
  if (out == nullptr) return kStatusInvalidArgument;
  out->reset();
  try {
    auto file = std::make_shared<Opm2File>();
    const StatusCode opened = open_product_bytes(path, expected, file.get());
    if (opened != kStatusOk) return opened;
    if (!read_opm2_layout(file->source, &file->layout)) {
      // A layout that fails to read from a file that changed meanwhile is the change's doing, not the format's.
      return internal::verify_source(file->source) ? kStatusBadFileFormat : kStatusBlockLoadFailed;
    }
    if (!internal::verify_source(file->source)) return kStatusBlockLoadFailed;
    if (!file->is_inflated) {
      file->cache = std::make_unique<Opm2PageCache>();
      file->cache->capacity = page_capacity(file->layout, file->source.size);
    }
    *out = std::move(file);
    return kStatusOk;
  } catch (const std::bad_alloc&) {
    return kStatusOutOfMemory;
  } catch (const std::length_error&) {
    return kStatusOutOfMemory;
  }
}

bool build_opm2_evaluator_from_file(const Opm2File& file, const Opm2LoadOptions* options, EphemerisEvaluator* out) {
  if (out == nullptr) return false;
  init_ephemeris_evaluator(out);
  BuildReader reader;
  reader.file = &file;
  reader.pooled = internal::pooled_file_of(file.source);
  const bool windowed = options != nullptr && options->use_window;
  reader.keep_pages = keeps_pages(file, windowed, windowed ? options->window_start : 0.0);
  internal::FileSource fields;
  fields.context = &reader;
  fields.size = file.source.size;
  fields.read = build_read;
  Opm2Product* product = load_opm2_window(file.layout, fields, windowed ? options->window_start : 0.0,
                                          windowed ? options->window_end : 0.0);
  if (reader.cache_lock.owns_lock()) reader.cache_lock.unlock();
  if (product != nullptr && !reader.verify()) {
    free_opm2_product(product);
    return false;
  }
  if (product != nullptr && file.cache != nullptr && !reader.fresh.numbers.empty()) {
    enter_pages(file.cache.get(), reader.fresh);
  }
  return install_opm2_product(product, out);
}

std::uint64_t opm2_cached_page_count(const Opm2File& file) {
  if (file.cache == nullptr) return 0;
  const std::lock_guard<std::mutex> hold(file.cache->mutex);
  return file.cache->where.size();
}

std::uint64_t opm2_page_capacity(const Opm2File& file) { return file.cache == nullptr ? 0 : file.cache->capacity; }

bool probe_opm2_path(const std::string& path, Opm2EpheInfo* ephe, Opm2GridInfo* grid, std::uint32_t* product_number) {
  if (ephe == nullptr || grid == nullptr) return false;
  try {
    Opm2File file;
    return open_product_bytes(path, nullptr, &file) == kStatusOk &&
           probe_opm2_source(file.source, ephe, grid, product_number) && internal::verify_source(file.source);
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
}

}  // namespace velmor
