#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "formats/file_source.h"
#include "formats/opm2_evaluator.h"
#include "formats/opm2_page_cache.h"
#include "formats/opm2_product.h"
#include "time/file_bytes.h"
#include "time/status.h"

namespace velmor {

// An OPM2 product opened for block builds. A plain product is read by byte range through the process-wide descriptor
// pool and never read whole at once: its layout (every chunk but the coefficient fields) is read once here, and a build
// reads only the fields of its own segments, through its page cache (opm2_page_cache.h). A gzip product is one member
// inflated into memory (the file's own bytes are freed at once). Shared by the route resources and the evaluators
// built from it; after opening only the page cache changes, so any number of threads may build from one product, or
// from several, at once. Its pages leave the budget when it is destroyed.
struct Opm2File {
  Opm2File();
  ~Opm2File();
  Opm2File(const Opm2File&) = delete;
  Opm2File& operator=(const Opm2File&) = delete;

  internal::FileSource source;        // the pooled file, or memory over `inflated`
  std::vector<std::uint8_t> inflated;  // a gzip member's bytes
  bool is_inflated = false;
  FileIdentity identity;  // the version of the file opened
  // Whether bytes read from it may outlive the build that read them (is_file_version_settled when it was opened):
  // pages in its cache, blocks in the block cache, the product itself as a resource for later builds.
  bool settled = false;
  Opm2Layout layout;
  Opm2PageCacheHandle cache;  // null for an inflated product
};

// Opens the product at `path` (open_regular_file's rules: never blocks, regular files only) and reads its layout.
// A gzip file larger than internal::kMaxGzipFileBytes is refused from its status, before it is read. With `expected` given,
// the file must be that version. 0 and *out on success; -1 for a null out; -2001 when the file cannot be opened;
// -2002 when it is no product (a malformed layout, a gzip member too large or undecodable); -1003 when it is not
// the expected version or a read fails or the file changes while it is read; -2 on memory exhaustion.
StatusCode open_opm2_file(const std::string& path, const FileIdentity* expected, std::shared_ptr<const Opm2File>* out);

// An evaluator of method kind 1 over the product, as build_opm2_evaluator builds it from the product's whole image,
// reading from the file only the coefficient fields of the kept segments that the page cache does not hold, in whole
// pages where the page policy keeps them (opm2_page_cache.h; a read of more than one page bypasses the cache).
// When it read the file at all, the build verifies once, after its last read, that the file is still the version
// opened, and otherwise it fails: no block mixes versions (as FileIdentity tells them apart). Only then, and only
// for a settled product, does it enter the pages it read, so that the page cache holds only bytes of the version
// opened that no write in progress can have torn. False (out left freshly constructed) for a null out, a failed
// decode or read, or a file that changed.
bool build_opm2_evaluator_from_file(const Opm2File& file, const Opm2LoadOptions* options, EphemerisEvaluator* out);

// opm2_page_cache_count and opm2_page_cache_capacity of the product's cache (0 for an inflated product).
std::uint64_t opm2_cached_page_count(const Opm2File& file);
std::uint64_t opm2_page_capacity(const Opm2File& file);

// What discovery learns of the product at `path` (probe_opm2_source): its header, directory, EPHE and GRID read by
// offset, or, for a gzip file within internal::kMaxGzipFileBytes, the same from the inflated member, and the version
// of the file read into *identity when asked. False when the file cannot be opened or read or is no product.
bool probe_opm2_path(const std::string& path, Opm2EpheInfo* ephe, Opm2GridInfo* grid, std::uint32_t* product_number,
                     FileIdentity* identity = nullptr);

}  // namespace velmor
