#include "formats/opm2_page_cache.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <mutex>
#include <new>
#include <vector>

namespace velmor {

// A page of a product's bytes. Its bytes never change once it is in a product's cache; the rest is written under
// the budget's mutex. Whether it was used since a clock hand last passed it is kept beside it in its product's
// table, which builds read anyway.
struct Opm2Page {
  Opm2PageCache* owner = nullptr;
  std::uint64_t number = 0;
  std::size_t on_budget = 0;   // its place on the budget's clock
  std::size_t on_product = 0;  // and on its product's, for a product with a bound of its own
  std::uint8_t bytes[kOpm2PageBytes];
};

namespace {

// Keeps a product's pages in place while builds read them. Any number of builds look pages up at once, counted in
// one counter; the one thread that holds the budget's mutex enters or drops the product's pages alone, and new
// readers wait as soon as it asks, so a stream of builds cannot keep it out. A reader never waits for anything else
// while it is inside, so the writer's wait ends. On cache lines of its own: every build writes the count, and the
// fields around it are read at every lookup.
class alignas(64) PageReadGate {
 public:
  // Enters as a reader; waits while the writer is inside or waiting.
  void enter() {
    for (;;) {
      readers_.fetch_add(1);
      if (!writing_.load()) return;
      leave();
      std::unique_lock<std::mutex> hold(mutex_);
      changed_.wait(hold, [this] { return !writing_.load(); });
    }
  }
  void leave() {
    if (readers_.fetch_sub(1) == 1 && writing_.load()) {
      const std::lock_guard<std::mutex> hold(mutex_);
      changed_.notify_all();
    }
  }
  // Enters as the writer, with the budget's mutex held (so one writer at a time); waits until no reader is inside.
  void lock() {
    std::unique_lock<std::mutex> hold(mutex_);
    writing_.store(true);
    changed_.wait(hold, [this] { return readers_.load() == 0; });
  }
  void unlock() {
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      writing_.store(false);
    }
    changed_.notify_all();
  }

 private:
  // Sequentially consistent: a reader that counted itself and then found no writer is seen by a writer that set the
  // flag and then reads the count.
  std::atomic<std::uint64_t> readers_{0};
  std::atomic<bool> writing_{false};
  std::mutex mutex_;  // for the waits only
  std::condition_variable changed_;
};

// One product's pages by number: open addressing with linear probing over (number, page, used bit) entries, kept
// between an eighth and a half full, so that a lookup costs about one probe of one array and the table grows and
// shrinks with the pages held. A build finds a page's bytes and marks its use without reading the page's own fields.
class PageTable {
 public:
  struct Slot {
    std::uint64_t number = 0;
    Opm2Page* page = nullptr;  // null: empty
    // Set by builds through std::atomic_ref, cleared by a clock hand; moved with the slot only while no build is
    // inside the product's gate.
    mutable std::uint8_t used = 0;
  };
  // The entry of page `number`, or null.
  const Slot* find(std::uint64_t number) const {
    if (slots_.empty()) return nullptr;
    std::size_t i = home(number);
    while (slots_[i].page != nullptr && slots_[i].number != number) i = next(i);
    return slots_[i].page != nullptr ? &slots_[i] : nullptr;
  }
  // Enters `page` under its number, which the table does not hold, as not used yet. Throws std::bad_alloc, leaving
  // the table as it was, when the table must grow and memory runs out.
  void insert(Opm2Page* page) {
    if (2 * (count_ + 1) > slots_.size()) resize(std::max<std::size_t>(16, 2 * slots_.size()));
    place(Slot{page->number, page, 0});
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

// The used bit of a page, in its product's table. Runs with the budget's mutex held.
std::atomic_ref<std::uint8_t> used_bit(const Opm2Page* p);

// The pages of one bound (the budget's, or one product's) in the order a clock hand goes round them, through one of
// a page's places. Runs with the budget's mutex held.
template <std::size_t Opm2Page::*At>
class PageClock {
 public:
  // Room for one more page, so that the next push cannot fail. Throws std::bad_alloc, the clock as it was, when
  // memory runs out.
  void reserve_one() {
    if (pages_.size() == pages_.capacity()) pages_.reserve(std::max<std::size_t>(16, 2 * pages_.size()));
  }
  // After reserve_one.
  void push(Opm2Page* p) {
    p->*At = pages_.size();
    pages_.push_back(p);
  }
  // p takes the place of `gone`, which leaves.
  void replace(Opm2Page* gone, Opm2Page* p) {
    pages_[gone->*At] = p;
    p->*At = gone->*At;
  }
  // The last page takes the place of the one removed. An emptied clock starts again from its first place.
  void remove(Opm2Page* p) {
    Opm2Page* last = pages_.back();
    pages_.pop_back();
    if (pages_.empty()) hand_ = 0;
    if (last == p) return;
    pages_[p->*At] = last;
    last->*At = p->*At;
  }
  // The page to drop next, of a clock that is not empty: the first the hand meets whose used bit is clear, clearing
  // the bits it passes. Builds may set bits meanwhile, so after two rounds the page at the hand goes whatever its bit.
  Opm2Page* next_to_drop() {
    for (std::size_t step = 0;; ++step) {
      if (hand_ >= pages_.size()) hand_ = 0;
      Opm2Page* p = pages_[hand_++];
      const std::atomic_ref<std::uint8_t> used = used_bit(p);
      if (used.load(std::memory_order_relaxed) == 0 || step >= 2 * pages_.size()) return p;
      used.store(0, std::memory_order_relaxed);
    }
  }

 private:
  std::vector<Opm2Page*> pages_;
  std::size_t hand_ = 0;
};

// The first segments of a thread's latest windowed builds of the last kRememberedProducts products it built, each
// known by its cache's serial (0: none), so that a build can tell a walk in time from a jump by its own thread's
// previous build alone. A thread answering a query builds several bodies' products in turn; one that builds more
// forgets the product it built longest ago, which only makes that product's next build count as a jump.
constexpr std::size_t kRememberedProducts = 8;
struct ThreadBuilds {
  std::uint64_t serial[kRememberedProducts] = {};
  std::int64_t first_segment[kRememberedProducts] = {};
  std::size_t next = 0;  // the place to fill next
};
thread_local ThreadBuilds thread_builds;

}  // namespace

// The table is read by builds inside the gate (which write only its used bits, atomically) and changed by the holder
// of the budget's mutex with the gate locked; the rest is written under the budget's mutex, and the atomics among it
// are read by builds without it.
struct Opm2PageCache {
  std::uint64_t file_size = 0;
  std::uint64_t file_pages = 0;
  // Whether the file fitted in the budget when the cache was made: then its pages leave only by the budget's clock,
  // and its builds keep every page they read while the pages of such products leave room for the rest of it;
  // otherwise the product keeps at most `bound` of them, its own clock choosing which goes at that bound.
  bool fits = false;
  std::uint64_t bound = 0;
  PageReadGate gate;
  PageTable table;
  PageClock<&Opm2Page::on_product> own;
  std::atomic<std::uint64_t> held{0};
  std::uint64_t serial = 0;  // of the process's caches, from 1: what a thread's latest builds know it by
};

namespace {

std::atomic_ref<std::uint8_t> used_bit(const Opm2Page* p) {
  return std::atomic_ref<std::uint8_t>(p->owner->table.find(p->number)->used);
}

// The pages of every product's cache. Entering and dropping pages runs with `mutex` held, and locks the gate of
// each product whose table it changes (after the mutex, never before: the lock order of the page cache); builds
// read pages inside their product's gate without the mutex and plan from the atomics without it.
struct PageBudget {
  std::mutex mutex;
  std::atomic<std::uint64_t> pages{kOpm2DefaultPageBudget / kOpm2PageBytes};
  std::uint64_t held = 0;
  std::atomic<std::uint64_t> fitting_held{0};  // of them, the pages of products that fit
  PageClock<&Opm2Page::on_budget> clock;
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

// Takes p out of its product's table and the counts and frees it; its places on the clocks are the caller's to fill
// or remove.
void free_page(PageBudget* b, Opm2Page* p, const Opm2PageCache* writing) {
  Opm2PageCache* c = p->owner;
  if (c != writing) c->gate.lock();
  c->table.erase(p->number);
  if (c != writing) c->gate.unlock();
  c->held.fetch_sub(1, std::memory_order_relaxed);
  --b->held;
  if (c->fits) b->fitting_held.fetch_sub(1, std::memory_order_relaxed);
  delete p;
}

void drop_page(PageBudget* b, Opm2Page* p, const Opm2PageCache* writing) {
  b->clock.remove(p);
  if (!p->owner->fits) p->owner->own.remove(p);
  free_page(b, p, writing);
}

// Enters `page`, which the product does not hold, as not used yet: in the place of the page its own clock drops when
// the product holds its limit, else in the place of the page the budget's clock drops when the budget is full (the
// counts never pass the limit or the budget: a lowered budget dropped pages down to both). Memory running out
// (std::bad_alloc, for the caller to catch) leaves the cache as it was: the room on the clocks and the table's entry
// are made first. The caller holds the product's gate locked.
void enter_page(PageBudget* b, Opm2PageCache* c, std::uint64_t limit, std::unique_ptr<Opm2Page>* page) {
  Opm2Page* p = page->get();
  p->owner = c;
  const bool at_limit = !c->fits && c->held.load(std::memory_order_relaxed) >= limit;
  const bool full = b->held >= b->pages.load(std::memory_order_relaxed);
  if (!at_limit && !full) b->clock.reserve_one();
  if (!c->fits && !at_limit) c->own.reserve_one();
  c->table.insert(p);
  page->release();
  if (at_limit) {
    Opm2Page* gone = c->own.next_to_drop();
    c->own.replace(gone, p);
    b->clock.replace(gone, p);
    free_page(b, gone, c);
  } else {
    if (full) {
      Opm2Page* gone = b->clock.next_to_drop();
      b->clock.replace(gone, p);
      if (!gone->owner->fits) gone->owner->own.remove(gone);
      free_page(b, gone, c);
    } else {
      b->clock.push(p);
    }
    if (!c->fits) c->own.push(p);
  }
  c->held.fetch_add(1, std::memory_order_relaxed);
  ++b->held;
  if (c->fits) b->fitting_held.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t pages_of(std::uint64_t size) { return size / kOpm2PageBytes + 1; }

// Pages a build of a product that fits in the budget reads at once (the run of them that holds the page it needs):
// such a product is to be held whole, and one read of 8 KiB costs hardly more than one of 1 KiB.
constexpr std::uint64_t kSpanPages = 8;

// Segments within which a build counts as a step of a walk from the thread's previous one: a page of a field run
// holds the fields of at least kOpm2PageBytes x 8 / 63 segments.
constexpr std::int64_t kWalkSegments = 64;

}  // namespace

void Opm2PageCacheRelease::operator()(Opm2PageCache* c) const {
  PageBudget& b = page_budget();
  {
    const std::lock_guard<std::mutex> hold(b.mutex);
    c->table.for_each([&b](Opm2Page* p) {
      b.clock.remove(p);
      delete p;
    });
    const std::uint64_t n = c->held.load(std::memory_order_relaxed);
    b.held -= n;
    if (c->fits) b.fitting_held.fetch_sub(n, std::memory_order_relaxed);
  }
  delete c;
}

Opm2PageCacheHandle make_opm2_page_cache(std::uint64_t file_size, std::uint64_t coefficients_per_component) {
  Opm2PageCacheHandle c(new (std::nothrow) Opm2PageCache);
  if (c == nullptr) return c;
  c->file_size = file_size;
  c->file_pages = pages_of(file_size);
  c->fits = c->file_pages <= opm2_page_budget() / kOpm2PageBytes;
  c->bound = std::min({kOpm2MaxCachedPages, 6 * coefficients_per_component + 16, c->file_pages});
  static std::atomic<std::uint64_t> serials{0};
  c->serial = serials.fetch_add(1, std::memory_order_relaxed) + 1;
  return c;
}

Opm2PagePlan plan_opm2_page_reads(Opm2PageCache& c, bool windowed, double first_segment) {
  const PageBudget& b = page_budget();
  const std::uint64_t pages = b.pages.load(std::memory_order_relaxed);
  const std::uint64_t most = std::min(page_limit(b, c), kOpm2MaxCachedPages);
  const std::uint64_t missing = c.file_pages - std::min(c.file_pages, c.held.load(std::memory_order_relaxed));
  if (c.fits && missing <= pages - std::min(pages, b.fitting_held.load(std::memory_order_relaxed))) {
    return {most, kSpanPages};
  }
  if (!windowed || !(first_segment > -9.0e18 && first_segment < 9.0e18)) return {most, 1};
  const auto k = static_cast<std::int64_t>(first_segment);
  ThreadBuilds& t = thread_builds;
  const std::size_t i =
      static_cast<std::size_t>(std::find(t.serial, t.serial + kRememberedProducts, c.serial) - t.serial);
  if (i == kRememberedProducts) {
    t.serial[t.next] = c.serial;
    t.first_segment[t.next] = k;
    t.next = (t.next + 1) % kRememberedProducts;
    return {0, 1};
  }
  const std::int64_t j = t.first_segment[i];
  t.first_segment[i] = k;
  return {j - kWalkSegments <= k && k <= j + kWalkSegments ? most : 0, 1};
}

void begin_opm2_page_lookups(Opm2PageCache& c) { c.gate.enter(); }

void end_opm2_page_lookups(Opm2PageCache& c) { c.gate.leave(); }

bool copy_cached_opm2_page(const Opm2PageCache& c, std::uint64_t number, std::uint64_t at, std::uint64_t length,
                           std::uint8_t* out) {
  const PageTable::Slot* slot = c.table.find(number);
  if (slot == nullptr) return false;
  // The page's bytes as they were read: a whole page, or the rest of the file.
  const std::uint64_t page_length = std::min(kOpm2PageBytes, c.file_size - number * kOpm2PageBytes);
  if (at > page_length || page_length - at < length) return false;
  std::copy_n(slot->page->bytes + at, length, out);
  // Set only when clear, so that builds from pages held whole write nothing most of the time.
  const std::atomic_ref<std::uint8_t> used(slot->used);
  if (used.load(std::memory_order_relaxed) == 0) used.store(1, std::memory_order_relaxed);
  return true;
}

void enter_opm2_pages(Opm2PageCache& c, const std::uint64_t* numbers, const std::uint8_t* bytes, std::size_t count) {
  std::vector<std::unique_ptr<Opm2Page>> fresh;
  PageBudget& b = page_budget();
  try {
    fresh.reserve(count);
    for (std::size_t k = 0; k < count; ++k) {
      fresh.emplace_back(new Opm2Page);
      fresh.back()->number = numbers[k];
      std::copy_n(bytes + k * kOpm2PageBytes, kOpm2PageBytes, fresh.back()->bytes);
    }
  } catch (const std::bad_alloc&) {
    return;
  }
  const std::lock_guard<std::mutex> hold(b.mutex);
  const std::uint64_t limit = page_limit(b, c);
  if (limit == 0) return;
  c.gate.lock();
  try {
    for (std::unique_ptr<Opm2Page>& page : fresh) {
      if (c.table.find(page->number) == nullptr) enter_page(&b, &c, limit, &page);
    }
  } catch (const std::bad_alloc&) {
  }
  c.gate.unlock();
}

std::uint64_t opm2_page_cache_count(const Opm2PageCache& c) { return c.held.load(); }

std::uint64_t opm2_page_cache_capacity(const Opm2PageCache& c) { return page_limit(page_budget(), c); }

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
  while (b.held > b.pages.load()) drop_page(&b, b.clock.next_to_drop(), nullptr);
}

}  // namespace velmor
