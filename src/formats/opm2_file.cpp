#include "formats/opm2_file.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "formats/ephemeris_file_view.h"

namespace velmor {

// A page of a product's bytes. Its bytes never change once it is in a product's cache; the rest is written under
// the budget's mutex. When it was last used is kept beside it in its product's table, which builds read anyway.
struct Opm2Page {
  Opm2PageCache* owner = nullptr;
  std::uint64_t number = 0;
  std::uint32_t length = 0;
  // The page's place on the budget's heap and, for a product larger than the budget, on its own product's, with
  // the use each heap last ordered it by.
  std::size_t at_all = 0;
  std::uint64_t seen_all = 0;
  std::size_t at_here = 0;
  std::uint64_t seen_here = 0;
  std::uint8_t bytes[kOpm2PageBytes];
};

namespace {

// Where the pages' order of use starts again, in steady-clock nanoseconds: the latest entry of pages into any
// product's cache, or, while none enters, a moment moved on every kRefreshNanoseconds or so (or every
// kBuildsPerClockLook builds of a thread, when those take longer). A build records its use of a page it finds only
// when the page was last used before then, so the order of use is exact across each entry of pages, where it decides
// which page goes next, and kept to within that time while none enters; builds of pages held whole from several
// threads then write nothing of the pages they read most of the time, and read the clock only to record a use.
std::atomic<std::uint64_t> uses_restart{0};
constexpr std::uint64_t kRefreshNanoseconds = 10'000'000;
// Builds of one thread between two looks at the clock for a refresh.
constexpr unsigned kBuildsPerClockLook = 256;

std::uint64_t now_nanoseconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Moves the restart of the order of use on when none came for kRefreshNanoseconds; a build calls it once, and one
// build in kBuildsPerClockLook of each thread reads the clock.
void refresh_order_of_use() {
  thread_local unsigned builds = 0;
  if (++builds % kBuildsPerClockLook != 0) return;
  const std::uint64_t now = now_nanoseconds();
  std::uint64_t restart = uses_restart.load(std::memory_order_relaxed);
  if (now > restart && now - restart > kRefreshNanoseconds) {
    uses_restart.compare_exchange_strong(restart, now, std::memory_order_relaxed);
  }
}

// The clock as one build records its uses: read at its first use to record, then the same for the whole build.
class BuildClock {
 public:
  std::uint64_t now() {
    if (now_ == 0) now_ = now_nanoseconds();
    return now_;
  }

 private:
  std::uint64_t now_ = 0;
};

// Records a use by a build in a page's use word (steady-clock nanoseconds of the latest recorded use), which builds
// set without the budget's mutex and which only grows.
void touch(std::uint64_t& use_word, BuildClock* clock) {
  const std::atomic_ref<std::uint64_t> use(use_word);
  std::uint64_t used = use.load(std::memory_order_relaxed);
  if (used >= uses_restart.load(std::memory_order_relaxed)) return;
  const std::uint64_t stamp = clock->now();
  while (stamp > used && !use.compare_exchange_weak(used, stamp, std::memory_order_relaxed)) {
  }
}

// When the page was last used, from its product's table. Runs with the budget's mutex held.
std::uint64_t last_use(const Opm2Page* p);

// The pages of one bound (the budget's, or one product's) as a binary heap, least recently used on top, through one
// pair of a page's fields (its position and the use the heap ordered it by). Builds make a page's last use newer
// without the budget's mutex, so a top whose use has moved on since the heap ordered it is ordered again before it
// counts as the least recently used: the heap then finds the page least recently used, as a list moved at every use
// would, without any write at a use. Runs with the budget's mutex held.
template <std::size_t Opm2Page::*At, std::uint64_t Opm2Page::*Seen>
class PageHeap {
 public:
  // Room for one more page, so that the next push cannot fail. Throws std::bad_alloc, the heap as it was, when
  // memory runs out.
  void reserve_one() {
    if (items_.size() == items_.capacity()) items_.reserve(std::max<std::size_t>(16, 2 * items_.size()));
  }
  // After reserve_one.
  void push(Opm2Page* p) {
    p->*Seen = last_use(p);
    items_.push_back(p);
    up(items_.size() - 1, p);
  }
  void remove(Opm2Page* p) {
    const std::size_t i = p->*At;
    Opm2Page* last = items_.back();
    items_.pop_back();
    if (last == p) return;
    up(i, last);
    down(last->*At, last);
  }
  // The least recently used page of a heap that is not empty.
  Opm2Page* least_recent() {
    for (;;) {
      Opm2Page* top = items_.front();
      const std::uint64_t used = last_use(top);
      if (used == top->*Seen) return top;
      top->*Seen = used;
      down(0, top);
    }
  }

 private:
  void place(std::size_t i, Opm2Page* p) {
    items_[i] = p;
    p->*At = i;
  }
  // Moves p, which is to go at i, up towards the top while it is older than its parent.
  void up(std::size_t i, Opm2Page* p) {
    while (i > 0) {
      const std::size_t parent = (i - 1) / 2;
      if (!(p->*Seen < items_[parent]->*Seen)) break;
      place(i, items_[parent]);
      i = parent;
    }
    place(i, p);
  }
  // Moves p, which is to go at i, down while a child is older.
  void down(std::size_t i, Opm2Page* p) {
    const std::size_t n = items_.size();
    for (;;) {
      std::size_t child = 2 * i + 1;
      if (child >= n) break;
      if (child + 1 < n && items_[child + 1]->*Seen < items_[child]->*Seen) ++child;
      if (!(items_[child]->*Seen < p->*Seen)) break;
      place(i, items_[child]);
      i = child;
    }
    place(i, p);
  }
  std::vector<Opm2Page*> items_;
};

using AllPages = PageHeap<&Opm2Page::at_all, &Opm2Page::seen_all>;
using ProductPages = PageHeap<&Opm2Page::at_here, &Opm2Page::seen_here>;

// Keeps a product's pages in place while builds read them. Any number of builds look pages up at once, each counted
// in one of a few counters on cache lines of their own, chosen by thread, so that builds of one product on several
// threads write no line in common; the one thread that holds the budget's mutex enters or drops the product's pages
// alone, and new readers wait as soon as it asks, so a stream of builds cannot keep it out. A reader never waits
// for anything else while it is inside, so the writer's wait ends.
class PageReadGate {
 public:
  // Enters as a reader; waits while the writer is inside or waiting. Returns the counter to leave by.
  std::size_t enter() {
    const std::size_t slot = thread_slot();
    for (;;) {
      slots_[slot].readers.fetch_add(1);
      if (!writing_.load()) return slot;
      leave(slot);
      std::unique_lock<std::mutex> hold(mutex_);
      changed_.wait(hold, [this] { return !writing_.load(); });
    }
  }
  void leave(std::size_t slot) {
    slots_[slot].readers.fetch_sub(1);
    if (writing_.load()) {
      const std::lock_guard<std::mutex> hold(mutex_);
      changed_.notify_all();
    }
  }
  // Enters as the writer, with the budget's mutex held (so one writer at a time); waits until no reader is inside.
  void lock() {
    std::unique_lock<std::mutex> hold(mutex_);
    writing_.store(true);
    changed_.wait(hold, [this] {
      return std::all_of(std::begin(slots_), std::end(slots_), [](const Slot& s) { return s.readers.load() == 0; });
    });
  }
  void unlock() {
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      writing_.store(false);
    }
    changed_.notify_all();
  }

 private:
  static constexpr std::size_t kSlots = 16;
  static std::size_t thread_slot() {
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t slot = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
    return slot;
  }
  // The counters and the flag are sequentially consistent: a reader that counted itself and then found no writer
  // is seen by a writer that set the flag and then reads the counters.
  struct alignas(64) Slot {
    std::atomic<std::uint64_t> readers{0};
  };
  Slot slots_[kSlots];
  alignas(64) std::atomic<bool> writing_{false};
  std::mutex mutex_;  // for the waits only
  std::condition_variable changed_;
};

// One product's pages by number: open addressing with linear probing over (number, page, last use) entries, kept
// between an eighth and a half full, so that a lookup costs about one probe of one array and the table grows and
// shrinks with the pages held (48 to 192 bytes a page held). A build finds a page's bytes and records its use
// without reading the page's own fields.
class PageTable {
 public:
  struct Slot {
    std::uint64_t number = 0;
    Opm2Page* page = nullptr;  // null: empty
    // The page's last use (see touch): written by builds through std::atomic_ref, moved with the slot only while
    // no build is inside the product's gate.
    mutable std::uint64_t used = 0;
  };
  // The entry of page `number`, or null.
  const Slot* find(std::uint64_t number) const {
    if (slots_.empty()) return nullptr;
    std::size_t i = home(number);
    while (slots_[i].page != nullptr && slots_[i].number != number) i = next(i);
    return slots_[i].page != nullptr ? &slots_[i] : nullptr;
  }
  // Enters `page` under its number, which the table does not hold, as last used at `used`. Throws std::bad_alloc,
  // leaving the table as it was, when the table must grow and memory runs out.
  void insert(Opm2Page* page, std::uint64_t used) {
    if (2 * (count_ + 1) > slots_.size()) resize(std::max<std::size_t>(16, 2 * slots_.size()));
    place(Slot{page->number, page, used});
    ++count_;
  }
  // Removes the page of `number`, when the table holds it. Never throws: a table that cannot shrink for want of
  // memory stays as it is.
  void erase(std::uint64_t number) {
    if (slots_.empty()) return;
    std::size_t hole = home(number);
    while (slots_[hole].page != nullptr && slots_[hole].number != number) hole = next(hole);
    if (slots_[hole].page == nullptr) return;
    slots_[hole] = Slot{};
    // Entries after the hole move into it unless their home lies cyclically in (hole, j].
    for (std::size_t j = next(hole); slots_[j].page != nullptr; j = next(j)) {
      const std::size_t k = home(slots_[j].number);
      const bool stays = hole <= j ? (hole < k && k <= j) : (hole < k || k <= j);
      if (stays) continue;
      slots_[hole] = slots_[j];
      slots_[j] = Slot{};
      hole = j;
    }
    --count_;
    if (count_ == 0) {
      std::vector<Slot>().swap(slots_);
    } else if (8 * count_ < slots_.size() && slots_.size() > 16) {
      try {
        resize(slots_.size() / 2);
      } catch (const std::bad_alloc&) {
      }
    }
  }
  template <typename Visit>
  void for_each(Visit visit) const {
    for (const Slot& s : slots_) {
      if (s.page != nullptr) visit(s.page);
    }
  }

 private:
  std::size_t home(std::uint64_t number) const {
    return static_cast<std::size_t>((number * 0x9E3779B97F4A7C15ull) >> shift_);  // Fibonacci hashing
  }
  std::size_t next(std::size_t i) const { return (i + 1) & (slots_.size() - 1); }
  void place(const Slot& slot) {
    std::size_t i = home(slot.number);
    while (slots_[i].page != nullptr) i = next(i);
    slots_[i] = slot;
  }
  // `size` is a power of two of at least 16.
  void resize(std::size_t size) {
    std::vector<Slot> old(size);
    old.swap(slots_);
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(size));
    for (const Slot& s : old) {
      if (s.page != nullptr) place(s);
    }
  }
  std::vector<Slot> slots_;  // a power of two of them, or none
  unsigned shift_ = 64;
  std::uint64_t count_ = 0;
};

}  // namespace

// One product's pages. Only pages whose build verified the file afterwards are entered, so every page here holds
// bytes of the version the product was opened as. The table is read by builds inside the gate (which write only
// its use words, atomically) and changed by the holder of the budget's mutex with the gate locked; the rest is
// written under the budget's mutex, and the atomics among it are read by builds without it.
struct Opm2PageCache {
  ~Opm2PageCache();
  std::uint64_t file_pages = 0;  // pages the file holds
  // Whether the file fitted in the budget when it was opened: then its pages leave only as the budget's least
  // recently used, and its builds keep every page they read while the pages of such products leave room for the
  // rest of it; otherwise the product keeps at most `bound` of them, on its own heap, its own least recently used
  // leaving first.
  bool fits = false;
  std::uint64_t bound = 0;
  PageReadGate gate;
  PageTable table;
  ProductPages pages;
  std::atomic<std::uint64_t> held{0};
  // First segments of the latest builds' windows (kNoBuild: none yet), so that a build of a product larger than the
  // budget can tell a walk in time from a jump. Read and written by builds without a lock: it only steers which
  // pages a build keeps.
  static constexpr int kRecentBuilds = 8;
  static constexpr std::int64_t kNoBuild = INT64_MIN;
  std::atomic<std::int64_t> recent[kRecentBuilds] = {kNoBuild, kNoBuild, kNoBuild, kNoBuild,
                                                     kNoBuild, kNoBuild, kNoBuild, kNoBuild};
  std::atomic<unsigned> recent_next{0};
};

namespace {

std::uint64_t last_use(const Opm2Page* p) {
  return std::atomic_ref<std::uint64_t>(p->owner->table.find(p->number)->used).load(std::memory_order_relaxed);
}

}  // namespace

Opm2File::Opm2File() = default;

Opm2File::~Opm2File() { internal::release_file_source(&source); }

namespace {

// The pages of every product's cache. Entering and dropping pages runs with `mutex` held, and locks the gate of
// each product whose table it changes (after the mutex, never before: the lock order of the page cache); builds
// read pages inside their product's gate without the mutex and plan from the atomics without it.
struct PageBudget {
  std::mutex mutex;
  std::atomic<std::uint64_t> pages{kOpm2DefaultPageBudget / kOpm2PageBytes};
  std::uint64_t held = 0;
  std::atomic<std::uint64_t> fitting_held{0};  // of them, the pages of products that fit
  AllPages all;
};

// Never destroyed: products are freed by the destructors of other statics (the runtime's registry) at exit, which
// may run after this one's would.
PageBudget& page_budget() {
  static PageBudget* budget = new PageBudget;
  return *budget;
}

std::uint64_t page_limit(const PageBudget& b, const Opm2PageCache& c) {
  return std::min(c.fits ? c.file_pages : c.bound, b.pages.load(std::memory_order_relaxed));
}

// The operations below run with the budget's mutex held; `writing` is the product whose gate the caller holds
// locked, if any.
void drop_page(PageBudget* b, Opm2Page* p, const Opm2PageCache* writing) {
  Opm2PageCache* c = p->owner;
  if (c != writing) c->gate.lock();
  b->all.remove(p);
  if (!c->fits) c->pages.remove(p);
  c->table.erase(p->number);
  if (c != writing) c->gate.unlock();
  c->held.fetch_sub(1, std::memory_order_relaxed);
  --b->held;
  if (c->fits) b->fitting_held.fetch_sub(1, std::memory_order_relaxed);
  delete p;
}

// Copies bytes [at, at + length) of page `number` of a file of `file_size` bytes into out when the product's cache
// holds the page, recording the use. Runs inside the product's gate.
bool copy_cached(const Opm2PageCache& c, std::uint64_t file_size, std::uint64_t number, std::uint64_t at,
                 std::uint64_t length, BuildClock* clock, std::uint8_t* out) {
  const PageTable::Slot* slot = c.table.find(number);
  if (slot == nullptr) return false;
  // The page's bytes as read_fresh_pages cut them: a whole page, or the rest of the file.
  const std::uint64_t page_length = std::min(kOpm2PageBytes, file_size - number * kOpm2PageBytes);
  if (at > page_length || page_length - at < length) return false;
  std::copy_n(slot->page->bytes + at, length, out);
  touch(slot->used, clock);
  return true;
}

std::uint64_t pages_of(std::uint64_t size) { return size / kOpm2PageBytes + 1; }

// Makes room for `page`, which the product does not hold, and enters it as last used at `used`. Memory running out
// (std::bad_alloc, for the caller to catch) leaves the cache as it was: the room on the heaps and the table's entry
// are made first. The caller holds the product's gate locked.
void enter_page(PageBudget* b, Opm2PageCache* c, std::uint64_t limit, std::uint64_t used,
                std::unique_ptr<Opm2Page>* page) {
  Opm2Page* p = page->get();
  p->owner = c;
  b->all.reserve_one();
  if (!c->fits) c->pages.reserve_one();
  c->table.insert(p, used);
  page->release();
  while (!c->fits && c->held.load(std::memory_order_relaxed) >= limit) drop_page(b, c->pages.least_recent(), c);
  while (b->held >= b->pages.load(std::memory_order_relaxed)) drop_page(b, b->all.least_recent(), c);
  if (!c->fits) c->pages.push(p);
  b->all.push(p);
  c->held.fetch_add(1, std::memory_order_relaxed);
  ++b->held;
  if (c->fits) b->fitting_held.fetch_add(1, std::memory_order_relaxed);
}

// Enters the pages of one verified build, dropping the product's least recently used page when it holds its limit
// and the budget's when the budget is full. A page already there (another build read it meanwhile) is kept as it
// is. The pages are a cache: one that cannot be entered for want of memory is read again when it is needed.
void enter_pages(Opm2PageCache* c, std::vector<std::unique_ptr<Opm2Page>>* fresh) {
  PageBudget& b = page_budget();
  const std::lock_guard<std::mutex> hold(b.mutex);
  const std::uint64_t limit = page_limit(b, *c);
  if (limit == 0) return;
  c->gate.lock();
  const std::uint64_t now = now_nanoseconds();
  uses_restart.store(now, std::memory_order_relaxed);
  try {
    for (std::unique_ptr<Opm2Page>& page : *fresh) {
      if (c->table.find(page->number) == nullptr) enter_page(&b, c, limit, now, &page);
    }
  } catch (const std::bad_alloc&) {
  }
  c->gate.unlock();
}

// Pages a build of a product that fits in the budget reads at once (the run of them that holds the page it needs):
// such a product is to be held whole, and one read of 8 KiB costs hardly more than one of 1 KiB.
constexpr std::uint64_t kSpanPages = 8;

// The reads of one build: small reads page by page, from the pages this build already read, the product's cache or
// the file; larger reads straight from the file. The file is read through its pool descriptor, borrowed once for
// the whole build and verified through it after the build's last read.
struct BuildReader {
  const Opm2File* file = nullptr;
  PooledFile* pooled = nullptr;
  BuildClock clock;                 // when the build records the uses of the pages it finds
  std::uint64_t pages_to_keep = 0;  // whole pages this build reads for the cache; past them, just the bytes asked for
  std::uint64_t span_pages = 1;     // pages read at once
  int descriptor = -1;  // borrowed at the first read from the file
  std::vector<std::unique_ptr<Opm2Page>> fresh;  // read from the file, entered once the build has verified it
  std::uint64_t last_read_first = 0;  // the pages of the latest read from the file, the last `last_read_count` fresh
  std::uint64_t last_read_count = 0;
  std::vector<std::uint8_t> span;  // the bytes of the latest read of pages, until they are copied into fresh pages
  // Inside the product's gate from the build's first lookup in the cache to its next file read, so that a block
  // whose pages are all cached enters it once rather than once for each of its field runs; never while the file is
  // read, so that a writer waits only for decodes.
  bool inside = false;
  std::size_t gate_slot = 0;

  ~BuildReader() {
    leave_cache();
    if (descriptor >= 0) return_pooled_descriptor(pooled);
  }
  void leave_cache() {
    if (inside) file->cache->gate.leave(gate_slot);
    inside = false;
  }
  bool look_up(std::uint64_t number, std::uint64_t at, std::uint64_t length, std::uint8_t* out) {
    if (!inside) {
      gate_slot = file->cache->gate.enter();
      inside = true;
    }
    return copy_cached(*file->cache, file->source.size, number, at, length, &clock, out);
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
  const std::uint64_t length = std::min(count * kOpm2PageBytes, r->file->source.size - start);
  r->span.resize(static_cast<std::size_t>(length));
  if (!r->read_file(start, r->span.data(), length)) return false;
  r->fresh.reserve(r->fresh.size() + count);
  for (std::uint64_t k = 0; k < count; ++k) {
    std::unique_ptr<Opm2Page> page(new Opm2Page);
    page->number = first + k;
    page->length = static_cast<std::uint32_t>(std::min(kOpm2PageBytes, length - k * kOpm2PageBytes));
    std::copy_n(r->span.data() + k * kOpm2PageBytes, page->length, page->bytes);
    r->fresh.push_back(std::move(page));
  }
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
    // A build that keeps no pages (one that jumps in a product larger than the budget) reads just the bytes asked
    // for: its pages would rarely serve another block, and a block costs a read for each of its 3n field runs
    // either way.
    if (r->fresh.size() >= r->pages_to_keep) return r->read_file(number * kOpm2PageBytes + at, out, length);
    std::uint64_t first = number - number % r->span_pages;
    std::uint64_t count = std::min(r->span_pages, r->file->cache->file_pages - first);
    if (count > r->pages_to_keep - r->fresh.size()) {
      first = number;
      count = 1;
    }
    if (!read_fresh_pages(r, first, count)) return false;
  }
  const Opm2Page& p = *r->fresh[r->fresh.size() - r->last_read_count + (number - r->last_read_first)];
  if (at > p.length || p.length - at < length) return false;
  std::copy_n(p.bytes + at, length, out);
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

// How many pages the build of the window starting at `start` keeps, and how many it reads at once: as many as one
// build may, in spans, when the product fits in the budget and the pages of the products that fit leave room for
// the rest of it; else as many, one at a time, when the build is near a recent one (a walk in time), and none when
// it jumps. So products that fit are held whole first come, first served, while products that do not fit the room
// left read as before, rather than all of them taking each other's pages. Records the build among the recent ones.
// Takes no lock: the counts it reads may be a build behind, and entering pages checks every bound again.
void plan_build(const Opm2File& file, bool windowed, double start, BuildReader* r) {
  Opm2PageCache* c = file.cache.get();
  if (c == nullptr) return;
  const Opm2GridInfo& grid = file.layout.head.grid;
  const double segment = std::floor((start - grid.origin_jd) / grid.segment_days);
  const PageBudget& b = page_budget();
  const std::uint64_t pages = b.pages.load(std::memory_order_relaxed);
  const std::uint64_t most = std::min(page_limit(b, *c), kOpm2MaxCachedPages);
  const std::uint64_t missing = c->file_pages - std::min(c->file_pages, c->held.load(std::memory_order_relaxed));
  if (c->fits && missing <= pages - std::min(pages, b.fitting_held.load(std::memory_order_relaxed))) {
    r->pages_to_keep = most;
    r->span_pages = kSpanPages;
    return;
  }
  if (!windowed || !(segment > -9.0e18 && segment < 9.0e18)) {
    r->pages_to_keep = most;
    return;
  }
  const auto k = static_cast<std::int64_t>(segment);
  bool near = false;
  for (const std::atomic<std::int64_t>& recent : c->recent) {
    const std::int64_t j = recent.load(std::memory_order_relaxed);
    near = near || (j != Opm2PageCache::kNoBuild && j - kWalkSegments <= k && k <= j + kWalkSegments);
  }
  const unsigned next = c->recent_next.fetch_add(1, std::memory_order_relaxed);
  c->recent[next % Opm2PageCache::kRecentBuilds].store(k, std::memory_order_relaxed);
  if (near) r->pages_to_keep = most;
}

}  // namespace

Opm2PageCache::~Opm2PageCache() {
  PageBudget& b = page_budget();
  const std::lock_guard<std::mutex> hold(b.mutex);
  table.for_each([&b](Opm2Page* p) {
    b.all.remove(p);
    delete p;
  });
  const std::uint64_t n = held.load(std::memory_order_relaxed);
  b.held -= n;
  if (fits) b.fitting_held.fetch_sub(n, std::memory_order_relaxed);
}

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
      auto cache = std::make_unique<Opm2PageCache>();
      cache->file_pages = pages_of(file->source.size);
      cache->fits = cache->file_pages <= opm2_page_budget() / kOpm2PageBytes;
      cache->bound = std::min({kOpm2MaxCachedPages, 6 * std::uint64_t{file->layout.head.scales.size()} + 16,
                               cache->file_pages});
      file->cache = std::move(cache);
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
  refresh_order_of_use();
  plan_build(file, windowed, windowed ? options->window_start : 0.0, &reader);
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
  if (product != nullptr && file.cache != nullptr && !reader.fresh.empty()) {
    enter_pages(file.cache.get(), &reader.fresh);
  }
  return install_opm2_product(product, out);
}

std::uint64_t opm2_cached_page_count(const Opm2File& file) {
  return file.cache == nullptr ? 0 : file.cache->held.load();
}

std::uint64_t opm2_page_capacity(const Opm2File& file) {
  return file.cache == nullptr ? 0 : page_limit(page_budget(), *file.cache);
}

std::uint64_t opm2_page_budget() { return page_budget().pages.load() * kOpm2PageBytes; }

std::uint64_t opm2_held_page_count() {
  PageBudget& b = page_budget();
  const std::lock_guard<std::mutex> hold(b.mutex);
  return b.held;
}

void set_opm2_page_budget(std::uint64_t bytes) {
  PageBudget& b = page_budget();
  const std::lock_guard<std::mutex> hold(b.mutex);
  b.pages.store(bytes / kOpm2PageBytes);
  while (b.held > b.pages.load()) drop_page(&b, b.all.least_recent(), nullptr);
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
