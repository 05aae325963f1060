#include "formats/opm2_page_cache.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <new>
#include <vector>

namespace velmor {

// A page of a product's bytes. Its bytes never change once it is in a product's cache; the rest is written under
// the budget's mutex. Whether it was used since the clock's hand last passed it is kept beside it in its product's
// table, which builds read anyway.
struct Opm2Page {
  Opm2PageCache* owner = nullptr;
  std::uint64_t number = 0;
  std::size_t on_clock = 0;  // its place on the budget's clock
  std::uint8_t bytes[kOpm2PageBytes];
};

namespace {

// Keeps a product's table in place while builds read it. Any number of builds look pages up at once, counted in one
// counter; the one thread that holds the budget's mutex grows the table or drops pages from it alone, and new readers
// wait as soon as it asks, so that a stream of builds cannot keep it out. A reader never waits for anything else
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
      if (briefly_until([this] { return !writing_.load(); })) continue;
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
    writing_.store(true);
    if (briefly_until([this] { return readers_.load() == 0; })) return;
    std::unique_lock<std::mutex> hold(mutex_);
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
  // Whether `done` came true within about 2,000 spins. A wait here lasts as long as one build's lookups or the drop
  // of a few pages, a few microseconds, less than a sleep on the condition and the wake that ends it: four threads
  // walking one product whose pages their walks take from one another ran at 0.3-0.8 times one thread's rate
  // blocking at once, 1.0-1.6 times spinning first.
  template <typename Done>
  static bool briefly_until(Done done) {
    for (int k = 0; k < 2000; ++k) {
      if (done()) return true;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    return false;
  }
  // Sequentially consistent: a reader that counted itself and then found no writer is seen by a writer that set the
  // flag and then reads the count.
  std::atomic<std::uint64_t> readers_{0};
  std::atomic<bool> writing_{false};
  std::mutex mutex_;  // for the waits only
  std::condition_variable changed_;
};

// One product's pages by number, in (number, page, used bit) entries: open addressing with linear probing, kept
// between an eighth and a half full, so that a lookup costs about one probe of one array and the table grows and
// shrinks with the pages held. The table of a product that fits in the budget becomes, once it would grow as large,
// one entry for each page of the file at its number, until it holds no page: a block at random looks up 3n pages
// scattered through the file, which one array in the order of the file serves from the processor's caches where a
// hashed one fetched an entry from memory for each page (rule 2). A build finds a page's bytes and marks its use
// without reading the page's own fields. Only the holder of the budget's mutex changes the table: it publishes pages
// while builds look pages up, and grows the table or erases pages only with the product's gate locked.
class PageTable {
 public:
  // Lets the table become one indexed by number, of `pages` entries.
  void allow_by_number(std::uint64_t pages) { file_pages_ = pages; }
  struct Slot {
    std::uint64_t number = 0;
    // Null: empty. Published through std::atomic_ref, after the number, the used bit and the page's bytes, and read
    // through one by builds.
    mutable Opm2Page* page = nullptr;
    // Set by builds through std::atomic_ref, cleared by the clock's hand; moved with the slot only while no build is
    // inside the product's gate.
    mutable std::uint8_t used = 0;
  };
  // The entry of page `number`, or null. Runs inside the product's gate or with the budget's mutex held.
  const Slot* find(std::uint64_t number) const {
    if (by_number_) {
      if (number >= slots_.size()) return nullptr;
      const Slot& s = slots_[number];
      return std::atomic_ref<Opm2Page*>(s.page).load(std::memory_order_acquire) == nullptr ? nullptr : &s;
    }
    if (slots_.empty()) return nullptr;
    for (std::size_t i = home(number);; i = next(i)) {
      if (std::atomic_ref<Opm2Page*>(slots_[i].page).load(std::memory_order_acquire) == nullptr) return nullptr;
      if (slots_[i].number == number) return &slots_[i];
    }
  }
  // Whether publish can enter one more page without growing the table.
  bool has_room() const { return by_number_ || 2 * (count_ + 1) <= slots_.size(); }
  // Doubles the table, or makes it one indexed by number when that is no larger. Throws std::bad_alloc, leaving the
  // table as it was, when memory runs out.
  void grow() {
    if (file_pages_ == 0 || 2 * slots_.size() < file_pages_) {
      resize(std::max<std::size_t>(16, 2 * slots_.size()));
      return;
    }
    std::vector<Slot> by_number(static_cast<std::size_t>(file_pages_));
    for (const Slot& s : slots_) {
      if (s.page != nullptr) by_number[static_cast<std::size_t>(s.number)] = s;
    }
    slots_.swap(by_number);
    by_number_ = true;
  }
  // Enters `page` under its number, which the table does not hold, as not used yet; after has_room. A build looking
  // pages up meanwhile finds it whole or not at all: an entry only ever fills an empty slot.
  void publish(Opm2Page* page) {
    std::size_t i = by_number_ ? static_cast<std::size_t>(page->number) : home(page->number);
    while (!by_number_ && slots_[i].page != nullptr) i = next(i);
    slots_[i].number = page->number;
    slots_[i].used = 0;
    std::atomic_ref<Opm2Page*>(slots_[i].page).store(page, std::memory_order_release);
    ++count_;
  }
  // Removes the page of `number`, when the table holds it. Never throws: a table that cannot shrink for want of
  // memory stays as it is.
  void erase(std::uint64_t number) {
    if (by_number_) {
      if (find(number) == nullptr) return;
      slots_[static_cast<std::size_t>(number)] = Slot{};
      if (--count_ == 0) {
        std::vector<Slot>().swap(slots_);
        by_number_ = false;
      }
      return;
    }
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
  // `size` is a power of two of at least 16.
  void resize(std::size_t size) {
    std::vector<Slot> old(size);
    old.swap(slots_);
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(size));
    for (const Slot& s : old) {
      if (s.page == nullptr) continue;
      std::size_t i = home(s.number);
      while (slots_[i].page != nullptr) i = next(i);
      slots_[i] = s;
    }
  }
  std::vector<Slot> slots_;  // a power of two of them hashed, file_pages_ by number, or none
  std::uint64_t file_pages_ = 0;  // of a product that fits in the budget, or 0
  bool by_number_ = false;
  unsigned shift_ = 64;
  std::uint64_t count_ = 0;
};

// The used bit of a page, in its product's table. Runs with the budget's mutex held.
std::atomic_ref<std::uint8_t> used_bit(const Opm2Page* p);

// Every page held, in the order the budget's clock hand goes round them, and the places that pages dropped to make
// room left for the pages entered next. Runs with the budget's mutex held.
class PageClock {
 public:
  // Room for one more page and for `holes` more empty places, so that the next push and the drops before it cannot
  // fail. Throws std::bad_alloc, the clock as it was, when memory runs out.
  void reserve(std::size_t holes) {
    if (pages_.size() == pages_.capacity()) pages_.reserve(std::max<std::size_t>(16, 2 * pages_.size()));
    holes_.reserve(holes_.size() + holes);
  }
  // After reserve: p takes the latest empty place, or a new one after the others.
  void push(Opm2Page* p) {
    if (holes_.empty()) {
      p->on_clock = pages_.size();
      pages_.push_back(p);
      return;
    }
    p->on_clock = holes_.back();
    holes_.pop_back();
    pages_[p->on_clock] = p;
  }
  // p leaves its place empty for the next push; after reserve.
  void vacate(Opm2Page* p) {
    pages_[p->on_clock] = nullptr;
    holes_.push_back(p->on_clock);
  }
  // p leaves, the last page taking its place; the empty places are filled first. An emptied clock starts again
  // from its first place.
  void remove(Opm2Page* p) {
    close_holes();
    Opm2Page* last = pages_.back();
    pages_.pop_back();
    if (pages_.empty()) hand_ = 0;
    if (last == p) return;
    pages_[p->on_clock] = last;
    last->on_clock = p->on_clock;
  }
  // The page to drop next, of a clock that holds one: the first the hand meets whose used bit is clear, clearing the
  // bits it passes. Builds may set bits meanwhile, so after two rounds the page at the hand goes whatever its bit.
  Opm2Page* next_to_drop() {
    for (std::size_t step = 0;; ++step) {
      if (hand_ >= pages_.size()) hand_ = 0;
      Opm2Page* p = pages_[hand_++];
      if (p == nullptr) continue;
      const std::atomic_ref<std::uint8_t> used = used_bit(p);
      if (used.load(std::memory_order_relaxed) == 0 || step >= 2 * pages_.size()) return p;
      used.store(0, std::memory_order_relaxed);
    }
  }

 private:
  // The last pages move into the empty places, and the places at the end go.
  void close_holes() {
    while (!holes_.empty()) {
      const std::size_t at = holes_.back();
      holes_.pop_back();
      while (!pages_.empty() && pages_.back() == nullptr) pages_.pop_back();
      if (at >= pages_.size()) continue;
      pages_[at] = pages_.back();
      pages_[at]->on_clock = at;
      pages_.pop_back();
    }
  }
  std::vector<Opm2Page*> pages_;  // null at the empty places
  std::vector<std::size_t> holes_;
  std::size_t hand_ = 0;
};

}  // namespace

// The table is read by builds inside the gate (which write only its used bits, atomically) and changed by the holder
// of the budget's mutex; `held` and `fits` are written under the budget's mutex and read without it.
struct Opm2PageCache {
  std::uint64_t file_size = 0;
  std::uint64_t file_pages = 0;
  // Whether the file fitted in the budget when the cache was made, until the clock drops one of its pages.
  std::atomic<bool> fits{false};
  std::uint64_t serial = 0;  // of the process's caches, from 1: what the pages needed once know it by
  PageReadGate gate;
  PageTable table;
  std::atomic<std::uint64_t> held{0};
};

namespace {

std::atomic_ref<std::uint8_t> used_bit(const Opm2Page* p) {
  return std::atomic_ref<std::uint8_t>(p->owner->table.find(p->number)->used);
}

// The pages of every product's cache. Entering and dropping pages runs with `mutex` held, and locks the gate of
// each product whose table it grows or drops pages from (after the mutex, never before: the lock order of the page
// cache); builds read pages inside their product's gate without the mutex.
struct PageBudget {
  std::mutex mutex;
  std::atomic<std::uint64_t> pages{kOpm2DefaultPageBudget / kOpm2PageBytes};
  std::uint64_t held = 0;
  PageClock clock;
  std::vector<Opm2Page*> dropping;  // the pages enter_page takes off the clock, to be freed together
};

// Never destroyed: products are freed by the destructors of other statics (the runtime's registry) at exit, which
// may run after this one's would.
PageBudget& page_budget() {
  static PageBudget* budget = new PageBudget;
  return *budget;
}

// Pages dropped at once when a page enters a full budget: a 1024th of the budget, at least one.
std::uint64_t pages_dropped_at_once(const PageBudget& b) {
  return std::max<std::uint64_t>(1, b.pages.load(std::memory_order_relaxed) / 1024);
}

// The operations below run with the budget's mutex held.

// Takes p, which is off the clock, out of its product's table and the counts and frees it; its product is held whole
// no more (rule 2). The caller holds the product's gate locked.
void free_page(PageBudget* b, Opm2Page* p) {
  p->owner->fits.store(false, std::memory_order_relaxed);
  p->owner->table.erase(p->number);
  p->owner->held.fetch_sub(1, std::memory_order_relaxed);
  --b->held;
  delete p;
}

// Frees the pages in b->dropping, which are off the clock, locking each product's gate once for a run of its pages.
void free_dropped(PageBudget* b) {
  std::sort(b->dropping.begin(), b->dropping.end(),
            [](const Opm2Page* x, const Opm2Page* y) { return std::less<>()(x->owner, y->owner); });
  for (std::size_t k = 0; k < b->dropping.size();) {
    PageReadGate& gate = b->dropping[k]->owner->gate;
    const Opm2PageCache* c = b->dropping[k]->owner;
    gate.lock();
    for (; k < b->dropping.size() && b->dropping[k]->owner == c; ++k) free_page(b, b->dropping[k]);
    gate.unlock();
  }
  b->dropping.clear();
}

// Pages of products larger than the budget that a build needed and did not keep, and the pages before and after each
// page such a product entered (where a walk goes on), each as 32 bits of a key of its product's serial and its number
// (never 0) in the place its key picks: the latest to take a place stays in it. 16 KiB, and read instead of the
// product's table for the neighbours of a page, so that the 3n looks of a block at random stay in the processor's
// nearest caches (rule 2).
constexpr unsigned kNeededOnceBits = 12;
std::atomic<std::uint32_t> needed_once[std::size_t{1} << kNeededOnceBits];

std::uint64_t needed_once_key(const Opm2PageCache& c, std::uint64_t number) {
  return ((c.serial * 0x9E3779B97F4A7C15ull) ^ (number * 0xC2B2AE3D27D4EB4Full)) | 1;
}

void mark_needed(const Opm2PageCache& c, std::uint64_t number) {
  const std::uint64_t key = needed_once_key(c, number);
  needed_once[key >> (64 - kNeededOnceBits)].store(static_cast<std::uint32_t>(key), std::memory_order_relaxed);
}

// Enters `page`, which the product does not hold, as not used yet. When the budget is full, the next
// pages_dropped_at_once pages the hand finds unused go first, the page taking the place of one and the pages entered
// after it the places of the others (a lowered budget dropped pages down to it). Memory running out (std::bad_alloc,
// for the caller to catch) enters nothing, the pages dropped for it staying dropped: the room on the clock and in the
// table is made first.
void enter_page(PageBudget* b, Opm2PageCache* c, std::unique_ptr<Opm2Page>* page) {
  const std::uint64_t pages = b->pages.load(std::memory_order_relaxed);
  const std::uint64_t drops = b->held >= pages ? std::min(pages_dropped_at_once(*b), b->held) : 0;
  b->clock.reserve(drops);
  b->dropping.reserve(drops);
  for (std::uint64_t k = 0; k < drops; ++k) {
    Opm2Page* gone = b->clock.next_to_drop();
    b->clock.vacate(gone);
    b->dropping.push_back(gone);
  }
  free_dropped(b);
  if (!c->table.has_room()) {
    c->gate.lock();
    try {
      c->table.grow();
    } catch (const std::bad_alloc&) {
      c->gate.unlock();
      throw;
    }
    c->gate.unlock();
  }
  Opm2Page* p = page->release();
  p->owner = c;
  // A build needing the page after or before this one, the next a walk reads, keeps it at once.
  if (!c->fits.load(std::memory_order_relaxed)) {
    mark_needed(*c, p->number + 1);
    if (p->number > 0) mark_needed(*c, p->number - 1);
  }
  c->table.publish(p);
  b->clock.push(p);
  c->held.fetch_add(1, std::memory_order_relaxed);
  ++b->held;
}

std::uint64_t pages_of(std::uint64_t size) { return size / kOpm2PageBytes + 1; }

// Pages a build of a product that fits in the budget reads at once (the run of them that holds the page it needs):
// such a product is to be held whole, and one read of 8 KiB costs hardly more than one of 1 KiB.
constexpr std::uint64_t kSpanPages = 8;

}  // namespace

void Opm2PageCacheRelease::operator()(Opm2PageCache* c) const {
  PageBudget& b = page_budget();
  {
    const std::lock_guard<std::mutex> hold(b.mutex);
    c->table.for_each([&b](Opm2Page* p) {
      b.clock.remove(p);
      delete p;
    });
    b.held -= c->held.load(std::memory_order_relaxed);
  }
  delete c;
}

Opm2PageCacheHandle make_opm2_page_cache(std::uint64_t file_size) {
  Opm2PageCacheHandle c(new (std::nothrow) Opm2PageCache);
  if (c == nullptr) return c;
  c->file_size = file_size;
  c->file_pages = pages_of(file_size);
  c->fits.store(c->file_pages <= opm2_page_budget() / kOpm2PageBytes, std::memory_order_relaxed);
  if (c->fits.load(std::memory_order_relaxed)) c->table.allow_by_number(c->file_pages);
  static std::atomic<std::uint64_t> serials{0};
  c->serial = serials.fetch_add(1, std::memory_order_relaxed) + 1;
  return c;
}

Opm2PagePlan plan_opm2_page_reads(const Opm2PageCache& c) {
  return {std::min(page_budget().pages.load(std::memory_order_relaxed), kOpm2MaxBuildPages), c.fits.load(std::memory_order_relaxed) ? kSpanPages : 1};
}

bool keep_opm2_page(const Opm2PageCache& c, std::uint64_t number) {
  if (c.fits.load(std::memory_order_relaxed)) return true;
  const std::uint64_t key = needed_once_key(c, number);
  std::atomic<std::uint32_t>& place = needed_once[key >> (64 - kNeededOnceBits)];
  if (place.load(std::memory_order_relaxed) == static_cast<std::uint32_t>(key)) return true;
  place.store(static_cast<std::uint32_t>(key), std::memory_order_relaxed);
  return false;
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
  if (b.pages.load(std::memory_order_relaxed) == 0) return;
  try {
    for (std::unique_ptr<Opm2Page>& page : fresh) {
      if (c.table.find(page->number) == nullptr) enter_page(&b, &c, &page);
    }
  } catch (const std::bad_alloc&) {
  }
}

std::uint64_t opm2_page_cache_count(const Opm2PageCache& c) { return c.held.load(); }

std::uint64_t opm2_page_cache_capacity(const Opm2PageCache& c) {
  return std::min(c.file_pages, page_budget().pages.load());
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
  while (b.held > b.pages.load()) {
    Opm2Page* p = b.clock.next_to_drop();
    b.clock.remove(p);
    PageReadGate& gate = p->owner->gate;
    gate.lock();
    free_page(&b, p);
    gate.unlock();
  }
}

}  // namespace velmor
