#include "formats/opm2_file.h"

#include <algorithm>
#include <list>
#include <mutex>
#include <new>
#include <unordered_map>

#include "formats/ephemeris_file_view.h"

namespace velmor {

// Pages kept in least-recently-used order. Only pages whose build verified the file afterwards are entered, so
// every page here holds bytes of the version the product was opened as.
struct Opm2PageCache {
  struct Page {
    std::uint64_t number = 0;
    std::vector<std::uint8_t> bytes;
  };
  std::mutex mutex;
  std::uint64_t capacity = 0;
  std::list<Page> pages;  // most recently used first
  std::unordered_map<std::uint64_t, std::list<Page>::iterator> where;
};

Opm2File::Opm2File() = default;

Opm2File::~Opm2File() { internal::release_file_source(&source); }

namespace {

using Page = Opm2PageCache::Page;

std::uint64_t page_capacity(const Opm2Layout& layout, std::uint64_t size) {
  const std::uint64_t n = layout.head.scales.size();
  const std::uint64_t file_pages = size / kOpm2PageBytes + 1;
  return std::min({kOpm2MaxCachedPages, 6 * n + 16, file_pages});
}

// Copies bytes [at, at + length) of a page into out; false when the page holds fewer.
bool copy_from_page(const Page& page, std::uint64_t at, std::uint64_t length, std::uint8_t* out) {
  if (at > page.bytes.size() || page.bytes.size() - at < length) return false;
  std::copy_n(page.bytes.data() + at, length, out);
  return true;
}

bool copy_cached(Opm2PageCache* cache, std::uint64_t number, std::uint64_t at, std::uint64_t length,
                 std::uint8_t* out) {
  const std::lock_guard<std::mutex> hold(cache->mutex);
  const auto it = cache->where.find(number);
  if (it == cache->where.end()) return false;
  cache->pages.splice(cache->pages.begin(), cache->pages, it->second);
  return copy_from_page(*it->second, at, length, out);
}

// Enters pages (of one verified build) as the most recently used, dropping the least recently used beyond the
// capacity. A page already there (another build read it meanwhile) is kept as it is.
void enter_pages(Opm2PageCache* cache, std::vector<Page>* fresh) {
  const std::lock_guard<std::mutex> hold(cache->mutex);
  try {
    for (Page& page : *fresh) {
      if (cache->where.count(page.number) != 0) continue;
      if (cache->pages.size() >= cache->capacity) {
        cache->where.erase(cache->pages.back().number);
        cache->pages.pop_back();
      }
      cache->pages.push_front(std::move(page));
      cache->where.emplace(cache->pages.front().number, cache->pages.begin());
    }
  } catch (const std::bad_alloc&) {
    // The pages are a cache: those not entered are read again when needed. The map and the list stay in step,
    // since a page whose map entry could not be made is taken out of the list again.
    if (cache->where.size() != cache->pages.size()) cache->pages.pop_front();
  }
}

// The reads of one build: small reads page by page, from the pages this build already read, the product's cache or
// the file; larger reads straight from the file. Pages read from the file are kept here until the build has
// verified the file.
struct BuildReader {
  const Opm2File* file = nullptr;
  std::vector<Page> fresh;
  bool read_file = false;
};

bool read_page_bytes(BuildReader* r, std::uint64_t number, std::uint64_t at, std::uint64_t length,
                     std::uint8_t* out) {
  for (const Page& page : r->fresh) {
    if (page.number == number) return copy_from_page(page, at, length, out);
  }
  if (copy_cached(r->file->cache.get(), number, at, length, out)) return true;
  const internal::FileSource& source = r->file->source;
  const std::uint64_t start = number * kOpm2PageBytes;
  r->read_file = true;
  // Past the capacity a build keeps no more pages (a product whose fields lie on more pages than the cache holds
  // would otherwise make one build hold them all): it reads just the bytes asked for.
  if (r->fresh.size() >= r->file->cache->capacity) return internal::read_source_bytes(source, start + at, out, length);
  Page page;
  page.number = number;
  page.bytes.resize(static_cast<std::size_t>(std::min(kOpm2PageBytes, source.size - start)));
  if (!internal::read_source_bytes(source, start, page.bytes.data(), page.bytes.size())) return false;
  if (!copy_from_page(page, at, length, out)) return false;
  r->fresh.push_back(std::move(page));
  return true;
}

bool build_read(void* context, std::uint64_t offset, void* buffer, std::uint64_t length) {
  auto* r = static_cast<BuildReader*>(context);
  const internal::FileSource& source = r->file->source;
  if (r->file->cache == nullptr) return internal::read_source_bytes(source, offset, buffer, length);
  if (length > kOpm2PageBytes) {
    r->read_file = true;
    return internal::read_source_bytes(source, offset, buffer, length);
  }
  // read_source_bytes checked the range against the source's size.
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
  internal::FileSource fields;
  fields.context = &reader;
  fields.size = file.source.size;
  fields.read = build_read;
  const bool windowed = options != nullptr && options->use_window;
  Opm2Product* product = load_opm2_window(file.layout, fields, windowed ? options->window_start : 0.0,
                                          windowed ? options->window_end : 0.0);
  if (product != nullptr && reader.read_file && !internal::verify_source(file.source)) {
    free_opm2_product(product);
    return false;
  }
  if (product != nullptr && file.cache != nullptr && !reader.fresh.empty()) enter_pages(file.cache.get(), &reader.fresh);
  return install_opm2_product(product, out);
}

std::uint64_t opm2_cached_page_count(const Opm2File& file) {
  if (file.cache == nullptr) return 0;
  const std::lock_guard<std::mutex> hold(file.cache->mutex);
  return file.cache->pages.size();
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
