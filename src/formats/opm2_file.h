#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "formats/file_source.h"
#include "formats/opm2_evaluator.h"
#include "formats/opm2_product.h"
#include "time/file_bytes.h"
#include "time/status.h"

namespace velmor {

// Pages of a product's bytes that the builds of its blocks share: bytes [page x kOpm2PageBytes, next page). Small,
// because a block at random costs a page for each of its 3n field runs, while a walk in time needs a new page of a
// run only every few hundred blocks.
inline constexpr std::uint64_t kOpm2PageBytes = 1024;
// The pages of all products' caches share one process-wide budget, the least recently used page of any product making
// room for the next (the order of use kept exactly across each entry of pages, and to within about 10 ms while none
// enters): 32 MiB unless set_opm2_page_budget says otherwise. A product whose file fits in the budget keeps every page
// its builds read while the pages of the products that fit leave room for the rest of it, so that once its blocks have
// read it through it is held whole; products that fit, first come, first served, are held whole so, and those that find
// no room read as a larger product does rather than take their pages.
inline constexpr std::uint64_t kOpm2DefaultPageBudget = 32 * 1024 * 1024;
// A product larger than the budget keeps at most 6n + 16 pages for n coefficients per component (a block of one
// segment needs one or two pages of each of the 3n field runs, so a walk in time finds the pages of the blocks
// before it), never more than 1024 (1 MiB), and only from builds that walk; a product that fits but finds no room
// takes new pages only from builds that walk too. One build keeps at most 1024 pages of any product.
inline constexpr std::uint64_t kOpm2MaxCachedPages = 1024;

struct Opm2PageCache;

// An OPM2 product opened for block builds. A plain product is read by byte range through the process-wide descriptor
// pool and never read whole at once: its layout (every chunk but the coefficient fields) is read once here, and a build
// reads only the fields of its own segments, through the page cache. A gzip product is one member inflated into memory
// (the file's own bytes are freed at once). Shared by the route resources and the evaluators built from it; after
// opening only the page cache changes, so any number of threads may build from one product, or from several, at
// once: builds read the pages it holds side by side, taking no lock in common, while pages enter and leave under
// the budget's lock. Its pages leave the budget when it is destroyed.
struct Opm2File {
  Opm2File();
  ~Opm2File();
  Opm2File(const Opm2File&) = delete;
  Opm2File& operator=(const Opm2File&) = delete;

  internal::FileSource source;        // the pooled file, or memory over `inflated`
  std::vector<std::uint8_t> inflated;  // a gzip member's bytes
  bool is_inflated = false;
  FileIdentity identity;  // the version of the file opened
  Opm2Layout layout;
  std::unique_ptr<Opm2PageCache> cache;  // null for an inflated product
};

// Opens the product at `path` (open_regular_file's rules: never blocks, regular files only) and reads its layout.
// A gzip file larger than internal::kMaxGzipFileBytes is refused from its status, before it is read. With `expected` given,
// the file must be that version. 0 and *out on success; -1 for a null out; -2001 when the file cannot be opened;
// -2002 when it is no product (a malformed layout, a gzip member too large or undecodable); -1003 when it is not
// the expected version or a read fails or the file changes while it is read; -2 on memory exhaustion.
StatusCode open_opm2_file(const std::string& path, const FileIdentity* expected, std::shared_ptr<const Opm2File>* out);

// An evaluator of method kind 1 over the product, as build_opm2_evaluator builds it from the product's whole image,
// reading from the file only the coefficient fields of the kept segments that the page cache does not hold. A build
// of a product that fits in the page budget, with room for it, reads whole pages, 8 at a time, and keeps them; so
// does, a page at a time, a build of another product within 64 segments of one of the latest eight (a walk in
// time), while one that jumps reads just its fields, since its pages would rarely serve another block; a read of
// more than one page bypasses the cache. When it read the
// file at all, the build verifies once, after its last read, that the file is still the version opened, and only
// then enters the pages it read. False (out left freshly constructed) for a null out, a failed decode or read, or
// a file that changed.
bool build_opm2_evaluator_from_file(const Opm2File& file, const Opm2LoadOptions* options, EphemerisEvaluator* out);

// Pages the product's cache holds now, and the most it may hold under the budget now: every page of the file when
// they fitted in the budget as it was opened, else its bound of kOpm2MaxCachedPages's rule, never more than the
// budget (0 for an inflated product).
std::uint64_t opm2_cached_page_count(const Opm2File& file);
std::uint64_t opm2_page_capacity(const Opm2File& file);

// The page budget of all products, in bytes, and the pages all products' caches hold now.
std::uint64_t opm2_page_budget();
std::uint64_t opm2_held_page_count();
// Sets the budget (whole pages of kOpm2PageBytes). A lowered budget drops the least recently used pages over it at
// once; whether a product fits is judged against the budget as the product is opened.
void set_opm2_page_budget(std::uint64_t bytes);

// What discovery learns of the product at `path` (probe_opm2_source): its header, directory, EPHE and GRID read by
// offset, or, for a gzip file within internal::kMaxGzipFileBytes, the same from the inflated member, and the version
// of the file read into *identity when asked. False when the file cannot be opened or read or is no product.
bool probe_opm2_path(const std::string& path, Opm2EpheInfo* ephe, Opm2GridInfo* grid, std::uint32_t* product_number,
                     FileIdentity* identity = nullptr);

}  // namespace velmor
