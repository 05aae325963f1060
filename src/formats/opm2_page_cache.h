#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

namespace velmor {

// Pages of a product's bytes that the builds of its blocks share: bytes [page x kOpm2PageBytes, next page). Small,
// because a block at random costs a page for each of its 3n field runs, while a walk in time needs a new page of a
// run only every few hundred blocks.
inline constexpr std::uint64_t kOpm2PageBytes = 1024;
// The page policy, one for every product, each rule with what was measured for it (bench/opm2_walks_bench and
// bench/data_files_bench):
// 1. The pages of all products share one process-wide budget, 32 MiB unless set_opm2_page_budget says otherwise; no
//    product has a bound of its own and no build is told apart as a walk or a jump. Four threads walking in time
//    through a 1 GB product each need 3n pages at a time; under a bound of 6n + 16 pages for the product they took
//    them from one another and ran at 0.3-0.4 times one thread's rate, and under the budget alone at 2.6-3.4 times
//    (the same walks decoded from memory: 2.5-3.7 times). Walks whose pages together outnumber the budget take
//    them from one another (rules 3 and 4).
// 2. A build keeps every page it reads from a product whose file fits in the budget (judged as its cache is made, and
//    no more once the clock has dropped a page of it), the aligned run of 8 pages that holds the one it needs, so that
//    once its blocks have read it through it is held whole; from a quarter of them held, its pages are found by
//    number in one array in the order of the file. Twenty products of 5 MB, each fitting in the budget alone, read
//    and dropped 8 pages for most blocks at random while the clock went round them (194 KB a block, 5 times the time
//    of reading just the bytes). A block at random in
//    a 5 MB product costs 1.2-1.3 times what mapping the file cost, where a table hashed by number cost 1.3-1.5
//    times, a fetch from memory for each of the block's 3n pages. From a larger product a build reads a page whole
//    and keeps it the second time a build needs it, or at once when the cache entered the page before or after it (a
//    walk going on into its next page), as far as the process remembers (one page in each of 4096 places); otherwise
//    it reads just the bytes it needs. A block at random in a product of 1 GB then costs what its fields cost, 1.3
//    times what mapping the file cost as under a bound of its own, where reading and keeping the 3n pages of each
//    block cost 2.3 times and looking up their neighbours in the product's table 5-7 % more; a walk reads 0.12 times
//    a build.
// 3. Pages enter only from a build that verified the file after reading them. When the budget is full, a clock hand
//    going round every held page drops the next pages it finds unused (second chance): each page has a bit that
//    every use from the cache sets and the hand clears as it passes, so a page used since the hand last passed it
//    stays one more round, a page entered goes at the hand's next pass unless a build uses it first, and pages all
//    used go in the order the hand meets them. The hand drops a 1024th of the budget at once (at least one page),
//    whose places the pages entered next take. Neither entering nor dropping pages holds a build back, and a drop
//    waits for no build: a dropped page is taken out of its product's table at once and freed at a later drop, once
//    the builds that may have found it have ended (past a 16th of the budget, at least 16 pages, so waiting, a drop
//    waits for those of the product that holds most), and only rebuilding a product's table (as it grows, or to clear
//    the entries of pages taken out) waits for all of its builds. While walkers take pages from one another a page
//    goes at almost every block, and each drop had stopped every build of the product; then each drop waited, the
//    budget held, for the builds inside, and four walkers of a 5 MB product under a budget of 1 MiB (their pages fit,
//    but a page goes at each page a walk goes on into) ran at 2.1-3.0 times one walker, and now at 2.8-3.4 times (the
//    same walks decoded from memory: 3.0-4.0 times).
// 4. One build keeps at most kOpm2MaxBuildPages pages; past them it reads just the bytes it needs. While the budget is
//    full, a build of a product that does not fit keeps no more pages than it found in the cache (one if it found
//    none), and a build that does not go on from the pages it found (opm2_build_goes_on) keeps none when another thread
//    holds the budget; one that goes on waits for that thread. Four walkers of 36 pages each under a budget of 100
//    pages read each page they lacked whole and took it from another walker (2.4 reads of a page a build) and ran at
//    0.45-0.8 times one walker; now the walkers whose pages the clock keeps run on while the others read just their
//    bytes, at 1.2-1.35 times one walker (the same walks decoded from memory: 3.0-4.0 times; with every core they run
//    on busy, 200,000-216,000 builds a second, where they ran at 171,000-204,000). No page policy takes them much
//    further: 100 pages hold two walks' pages and 28 of a third, and beside three others a walker whose pages are held
//    runs at about 0.9 times one alone (the same walks decoded from memory), one holding 28 of its 36 pages at about
//    0.37 and one that reads its 36 fields from the file, a pread each, at 0.13, so four run at most at about 2.3
//    times. Keeping one page a build whatever it found made one walker alone read 0.18 times a build rather than 0.13;
//    keeping as many as it reads ran at 0.9-1.0 times. A build that goes on and kept nothing when another thread held
//    the budget lost its pages whenever that thread was preempted: four walkers of a 1 GB product read 0.5-2.2 times a
//    build, not 0.12.
inline constexpr std::uint64_t kOpm2DefaultPageBudget = 32 * 1024 * 1024;
inline constexpr std::uint64_t kOpm2MaxBuildPages = 1024;

// One product's cached pages. Every page in it was entered by a build that verified the file after reading it, so
// all hold bytes of the version the product was opened as.
struct Opm2PageCache;
struct Opm2PageCacheRelease {
  // Drops the cache's pages from the budget and frees it. No build of the product may be running.
  void operator()(Opm2PageCache* cache) const;
};
using Opm2PageCacheHandle = std::unique_ptr<Opm2PageCache, Opm2PageCacheRelease>;

// The empty cache of a product of `file_size` bytes; whether it fits is judged against the budget now. Null when
// memory runs out.
Opm2PageCacheHandle make_opm2_page_cache(std::uint64_t file_size);

// What one build may keep: whole pages it reads for the cache (past them, it reads just the bytes it needs) and how
// many pages it reads at once (rules 2 and 4). Takes no lock.
struct Opm2PagePlan {
  std::uint64_t pages_to_keep = 0;
  std::uint64_t span_pages = 1;
  // Whether the build may keep, past pages_to_keep, as many pages as it found in the cache (rule 4).
  bool more_for_pages_found = false;
};
Opm2PagePlan plan_opm2_page_reads(const Opm2PageCache& cache);
// Whether a build that needs page `number`, which the cache does not hold, reads it whole to keep it (rule 2):
// always for a product that fits in the budget and has lost no page to the clock; for a larger one, when a build
// needed the page before and did not keep it, or the cache entered the page before or after it, as far as the process
// remembers (one page in each of 4096 places); otherwise the page is remembered now. Takes no lock.
bool keep_opm2_page(const Opm2PageCache& cache, std::uint64_t number);

// Lookups run between begin and end, on one thread, end given what begin returned: any number of builds look pages
// up at once, and pages dropped meanwhile are freed once the builds that began before the drop have ended, while
// rebuilding the product's table waits for them to end and holds back new ones as soon as it asks, so that a stream
// of builds cannot keep it out. Nothing else may be waited for in between.
unsigned begin_opm2_page_lookups(Opm2PageCache& cache);
void end_opm2_page_lookups(Opm2PageCache& cache, unsigned phase);
// Copies bytes [at, at + length) of page `number` into out and marks the page used, when the cache holds the page
// and those bytes lie in the file. False otherwise.
bool copy_cached_opm2_page(const Opm2PageCache& cache, std::uint64_t number, std::uint64_t at, std::uint64_t length,
                           std::uint8_t* out);

// Enters `count` pages read by one build that then verified the file: page numbers[k] is the kOpm2PageBytes at
// bytes + k x kOpm2PageBytes (the file's last page padded). A page the cache already holds is kept as it is; pages
// go from the budget when it is full, as the clock says (rule 3). A build of a product that does not fit that does not
// go on from the pages it found (`goes_on` false) enters nothing into a full budget while another thread holds the
// budget: enters or drops pages, frees a product's, counts them or sets the budget (rule 4). The pages
// are a cache: one that cannot be entered for want of memory is read again when it is needed. Not between begin and
// end.
void enter_opm2_pages(Opm2PageCache& cache, const std::uint64_t* numbers, const std::uint8_t* bytes,
                      std::size_t count, bool goes_on);
// Whether a build that found `found` pages in the cache and lacked `lacked` others goes on from the pages it found:
// it lacked at most one for each kOpm2FoundPerLacked pages it found or part of them (rule 4), so that a build of a
// product of a few field runs that lacks the next page of one goes on too.
inline constexpr std::uint64_t kOpm2FoundPerLacked = 8;
inline bool opm2_build_goes_on(std::uint64_t found, std::uint64_t lacked) {
  return lacked <= (found + kOpm2FoundPerLacked - 1) / kOpm2FoundPerLacked;
}

// Pages the cache holds now, and the most it may hold under the budget now: every page of the file, never more than
// the budget.
std::uint64_t opm2_page_cache_count(const Opm2PageCache& cache);
std::uint64_t opm2_page_cache_capacity(const Opm2PageCache& cache);

// The page budget of all products, in bytes, and the pages all products' caches hold now.
std::uint64_t opm2_page_budget();
std::uint64_t opm2_held_page_count();
// Sets the budget (whole pages of kOpm2PageBytes). A lowered budget drops pages as the clock says until the pages
// fit; whether a product fits is judged against the budget as its cache is made, and a product that loses a page to
// the clock fits no more.
void set_opm2_page_budget(std::uint64_t bytes);

}  // namespace velmor
