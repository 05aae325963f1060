#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

namespace velmor {

// Pages of a product's bytes that the builds of its blocks share: bytes [page x kOpm2PageBytes, next page). Small,
// because a block at random costs a page for each of its 3n field runs, while a walk in time needs a new page of a
// run only every few hundred blocks.
inline constexpr std::uint64_t kOpm2PageBytes = 1024;
// The pages of all products' caches share one process-wide budget, 32 MiB unless set_opm2_page_budget says
// otherwise. When it is full, the next page entered takes the place of one that a clock hand going round all held
// pages finds unused (second chance): each page has a bit that every use from the cache sets and the hand clears as
// it passes, so a page used since the hand last passed it stays one more round, a page entered goes at the hand's
// next pass unless a build uses it first, and pages all used go in the order the hand meets them. A product whose
// file fits in the budget keeps every page its builds read while the pages of the products that fit leave room for
// the rest of it, so that once its blocks have read it through it is held whole, until the hand finds its pages
// unused as another product's enter a full budget. One that finds no room keeps the pages of its walks as a larger
// product does (below), but without a bound of its own, in the place of any product's pages the hand finds unused,
// those held whole included: two products that fit alone but not together take each other's pages as their walks
// use them, the one walked last held whole, whichever came first.
inline constexpr std::uint64_t kOpm2DefaultPageBudget = 32 * 1024 * 1024;
// A product larger than the budget keeps at most 6n + 16 pages for n coefficients per component (a block of one
// segment needs one or two pages of each of the 3n field runs, so a walk in time finds the pages of the blocks
// before it), never more than 1024 (1 MiB), a clock of its own choosing which of its pages makes room for its next
// at that bound. It keeps pages only from builds that walk, and from builds of the whole product: a windowed build
// within 64 segments of the same thread's previous build of the product (a thread remembers its latest builds of the
// last 8 products it built). One build keeps at most 1024 pages of any product.
inline constexpr std::uint64_t kOpm2MaxCachedPages = 1024;

// One product's cached pages. Every page in it was entered by a build that verified the file after reading it, so
// all hold bytes of the version the product was opened as.
struct Opm2PageCache;
struct Opm2PageCacheRelease {
  // Drops the cache's pages from the budget and frees it. No build of the product may be running.
  void operator()(Opm2PageCache* cache) const;
};
using Opm2PageCacheHandle = std::unique_ptr<Opm2PageCache, Opm2PageCacheRelease>;

// The empty cache of a product of `file_size` bytes with n coefficients per component; whether it fits is judged
// against the budget now. Null when memory runs out.
Opm2PageCacheHandle make_opm2_page_cache(std::uint64_t file_size, std::uint64_t coefficients_per_component);

// What one build may keep: whole pages it reads for the cache (past them, it reads just the bytes it needs) and how
// many pages it reads at once.
struct Opm2PagePlan {
  std::uint64_t pages_to_keep = 0;
  std::uint64_t span_pages = 1;
};
// The plan of a build of the window whose first segment (of the product's grid) is `first_segment`, or of the whole
// product when `windowed` is false: as many pages as one build may keep, 8 at a time, when the product fits and the
// pages of the products that fit leave room for the rest of it; else as many, one at a time, for the whole product
// or a walk (the thread's previous build of this product within 64 segments), and none for a jump. Records the
// window as the thread's latest. Takes no lock: the counts it reads may be a build behind, and entering pages checks
// every bound again.
Opm2PagePlan plan_opm2_page_reads(Opm2PageCache& cache, bool windowed, double first_segment);

// Lookups run between begin and end: any number of builds look pages up at once, while entering or dropping pages
// of the product waits for them to end, and holds back new ones as soon as it asks, so that a stream of builds
// cannot keep it out. Nothing else may be waited for in between.
void begin_opm2_page_lookups(Opm2PageCache& cache);
void end_opm2_page_lookups(Opm2PageCache& cache);
// Copies bytes [at, at + length) of page `number` into out and marks the page used, when the cache holds the page
// and those bytes lie in the file. False otherwise.
bool copy_cached_opm2_page(const Opm2PageCache& cache, std::uint64_t number, std::uint64_t at, std::uint64_t length,
                           std::uint8_t* out);

// Enters `count` pages read by one build that then verified the file: page numbers[k] is the kOpm2PageBytes at
// bytes + k x kOpm2PageBytes (the file's last page padded). A page the cache already holds is kept as it is; pages
// go from the product at its bound and from the budget when it is full, as the clocks say. The pages are a cache: one
// that cannot be entered for want of memory is read again when it is needed. Not between begin and end.
void enter_opm2_pages(Opm2PageCache& cache, const std::uint64_t* numbers, const std::uint8_t* bytes,
                      std::size_t count);

// Pages the cache holds now, and the most it may hold under the budget now: every page of the file when they
// fitted in the budget as it was made, else its bound of kOpm2MaxCachedPages's rule, never more than the budget.
std::uint64_t opm2_page_cache_count(const Opm2PageCache& cache);
std::uint64_t opm2_page_cache_capacity(const Opm2PageCache& cache);

// The page budget of all products, in bytes, and the pages all products' caches hold now.
std::uint64_t opm2_page_budget();
std::uint64_t opm2_held_page_count();
// Sets the budget (whole pages of kOpm2PageBytes). A lowered budget drops pages as the clock says until the pages
// fit; whether a product fits is judged against the budget as its cache is made.
void set_opm2_page_budget(std::uint64_t bytes);

}  // namespace velmor
