#include "formats/opm2_file.h"

#include <algorithm>
#include <new>
#include <vector>

#include "formats/ephemeris_file_view.h"

namespace velmor {

Opm2File::Opm2File() = default;

Opm2File::~Opm2File() { internal::release_file_source(&source); }

namespace {

// The reads of one build: small reads page by page, from the pages this build already read, the product's cache or
// the file; larger reads straight from the file. The file is read through its pool descriptor, borrowed once for
// the whole build and verified through it after the build's last read.
struct BuildReader {
  const Opm2File* file = nullptr;
  PooledFile* pooled = nullptr;
  Opm2PagePlan plan;
  int descriptor = -1;  // borrowed at the first read from the file
  // The pages read from the file, entered once the build has verified it: kOpm2PageBytes each (the file's last page
  // padded), numbered by fresh_numbers; the latest read from the file is the last `last_read_count` of them.
  std::vector<std::uint8_t> fresh;
  std::vector<std::uint64_t> fresh_numbers;
  std::uint64_t last_read_first = 0;
  std::uint64_t last_read_count = 0;
  // Inside the product's page lookups from the build's first lookup in the cache to its next file read, so that a
  // block whose pages are all cached begins them once rather than once for each of its field runs; never while the
  // file is read, so that freeing dropped pages waits only for decodes.
  bool inside = false;
  unsigned phase = 0;  // of the lookups, while inside
  // Pages looked up in the cache and found there and pages looked up and not found, each with the latest of them (none
  // yet: no page's number).
  std::uint64_t found = 0;
  std::uint64_t last_found = UINT64_MAX;
  std::uint64_t lacked = 0;
  std::uint64_t last_lacked = UINT64_MAX;

  ~BuildReader() {
    leave_cache();
    if (descriptor >= 0) return_pooled_descriptor(pooled);
  }
  void leave_cache() {
    if (inside) end_opm2_page_lookups(*file->cache, phase);
    inside = false;
  }
  bool look_up(std::uint64_t number, std::uint64_t at, std::uint64_t length, std::uint8_t* out) {
    if (!inside) {
      phase = begin_opm2_page_lookups(*file->cache);
      inside = true;
    }
    // Field runs that share a page look it up one after another.
    if (!copy_cached_opm2_page(*file->cache, number, at, length, out)) {
      if (number != last_lacked) ++lacked;
      last_lacked = number;
      return false;
    }
    if (number != last_found) ++found;
    last_found = number;
    return true;
  }
  bool read_file(std::uint64_t offset, void* buffer, std::uint64_t length) {
    leave_cache();
    if (descriptor < 0) descriptor = borrow_pooled_descriptor(pooled);
    return descriptor >= 0 && read_file_range(descriptor, offset, buffer, length);
  }
  // True when nothing was read from the file, or the file is still the version opened (checked through the
  // borrowed descriptor, which the pool keeps open until it is returned).
  bool verify() const { return descriptor < 0 || verify_pooled_file(pooled); }
};

// Reads from the file the pages [first, first + count), which lie inside it, as fresh pages of the build.
bool read_fresh_pages(BuildReader* r, std::uint64_t first, std::uint64_t count) {
  const std::uint64_t start = first * kOpm2PageBytes;
  const std::uint64_t at = r->fresh.size();
  r->fresh.resize(static_cast<std::size_t>(at + count * kOpm2PageBytes));
  if (!r->read_file(start, r->fresh.data() + at, std::min(count * kOpm2PageBytes, r->file->source.size - start))) {
    return false;
  }
  for (std::uint64_t k = 0; k < count; ++k) r->fresh_numbers.push_back(first + k);
  r->last_read_first = first;
  r->last_read_count = count;
  return true;
}

bool read_page_bytes(BuildReader* r, std::uint64_t number, std::uint64_t at, std::uint64_t length,
                     std::uint8_t* out) {
  // The field runs lie one after another and are read in that order, so a page this build read before is one of
  // its latest read from the file.
  if (number - r->last_read_first >= r->last_read_count) {
    if (r->look_up(number, at, length, out)) return true;
    // A build that keeps no more pages, or not this one, reads just the bytes asked for.
    const std::uint64_t kept = r->fresh_numbers.size();
    const std::uint64_t most =
        r->plan.more_for_pages_found ? std::min(kOpm2MaxBuildPages, std::max(r->plan.pages_to_keep, r->found))
                                     : r->plan.pages_to_keep;
    if (kept >= most || !keep_opm2_page(*r->file->cache, number)) {
      return r->read_file(number * kOpm2PageBytes + at, out, length);
    }
    std::uint64_t first = number - number % r->plan.span_pages;
    const std::uint64_t in_file = (r->file->source.size - first * kOpm2PageBytes + kOpm2PageBytes - 1) / kOpm2PageBytes;
    std::uint64_t count = std::min(r->plan.span_pages, in_file);
    if (count > most - kept) {
      first = number;
      count = 1;
    }
    if (!read_fresh_pages(r, first, count)) return false;
  }
  const std::uint64_t page_length = std::min(kOpm2PageBytes, r->file->source.size - number * kOpm2PageBytes);
  if (at > page_length || page_length - at < length) return false;
  const std::uint64_t k = r->fresh_numbers.size() - r->last_read_count + (number - r->last_read_first);
  std::copy_n(r->fresh.data() + k * kOpm2PageBytes + at, length, out);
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

}  // namespace

StatusCode open_opm2_file(const std::string& path, const FileIdentity* expected,
                          std::shared_ptr<const Opm2File>* out) {
  if (out == nullptr) return kStatusInvalidArgument;
  out->reset();
  try {
    auto file = std::make_shared<Opm2File>();
    const FileClockTime began = file_clock_now();
    const StatusCode opened = open_product_bytes(path, expected, file.get());
    if (opened != kStatusOk) return opened;
    if (!read_opm2_layout(file->source, &file->layout)) {
      // A layout that fails to read from a file that changed meanwhile is the change's doing, not the format's.
      return internal::verify_source(file->source) ? kStatusBadFileFormat : kStatusBlockLoadFailed;
    }
    if (!internal::verify_source(file->source)) return kStatusBlockLoadFailed;
    file->settled = is_file_version_settled(file->identity, began);
    if (!file->is_inflated) {
      file->cache = make_opm2_page_cache(file->source.size);
      if (file->cache == nullptr) return kStatusOutOfMemory;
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
  if (file.cache != nullptr) reader.plan = plan_opm2_page_reads(*file.cache);
  internal::FileSource fields;
  fields.context = &reader;
  fields.size = file.source.size;
  fields.read = build_read;
  Opm2Product* product = load_opm2_window(file.layout, fields, windowed ? options->window_start : 0.0,
                                          windowed ? options->window_end : 0.0);
  reader.leave_cache();
  if (product != nullptr && !reader.verify()) {
    free_opm2_product(product);
    return false;
  }
  if (product != nullptr && file.settled && !reader.fresh_numbers.empty()) {
    enter_opm2_pages(*file.cache, reader.fresh_numbers.data(), reader.fresh.data(), reader.fresh_numbers.size(),
                     opm2_build_goes_on(reader.found, reader.lacked));
  }
  return install_opm2_product(product, out);
}

std::uint64_t opm2_cached_page_count(const Opm2File& file) {
  return file.cache == nullptr ? 0 : opm2_page_cache_count(*file.cache);
}

std::uint64_t opm2_page_capacity(const Opm2File& file) {
  return file.cache == nullptr ? 0 : opm2_page_cache_capacity(*file.cache);
}

bool probe_opm2_path(const std::string& path, Opm2EpheInfo* ephe, Opm2GridInfo* grid, std::uint32_t* product_number,
                     FileIdentity* identity) {
  if (ephe == nullptr || grid == nullptr) return false;
  try {
    Opm2File file;
    if (open_product_bytes(path, nullptr, &file) != kStatusOk ||
        !probe_opm2_source(file.source, ephe, grid, product_number) || !internal::verify_source(file.source)) {
      return false;
    }
    if (identity != nullptr) *identity = file.identity;
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
}

}  // namespace velmor
