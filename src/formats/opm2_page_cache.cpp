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

// A page of a product's bytes. Its number and bytes never change once it is in a product's cache; the rest is
// written under the budget's mutex. Whether it was used since the clock's hand last passed it is kept in its
// product's table, which builds read anyway.
struct Opm2Page {
  Opm2PageCache* owner = nullptr;
  std::uint64_t number = 0;
  std::size_t on_clock = 0;  // its place on the budget's clock
  std::uint8_t bytes[kOpm2PageBytes];
};

namespace {

// Whether `done` came true within about 2,000 spins. A wait here lasts as long as one build's lookups or the drop of
// a few pages, a few microseconds, less than a sleep and the wake that ends it: four threads walking one product whose
// pages their walks take from one another ran at 0.3-0.8 times one thread's rate blocking at once, 1.0-1.6 times
// spinning first.
template <typename Done>
bool briefly_until(Done done) {
  for (int k = 0; k < 2000; ++k) {
    if (done()) return true;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  return false;
}

// Keeps the pages of a product's table alive while builds read them, and the table in place. Any number of builds
// look pages up at once, each counted in the phase it entered in. The one thread that holds the budget's mutex takes
// pages out of the table while builds look pages up, and turns the phase once the builds of the earlier phase have
// left, so that the pages taken out before a turn are freed once the builds of the phase it ended have left too; it
// grows or rebuilds the table only after holding new builds back and waiting for every build inside. A reader never
// waits for anything else while it is inside, so the writer's waits end.
class alignas(64) PageReadGate {
 public:
  // Enters as a reader and returns the phase to leave with; waits while the writer holds the gate or asks for it.
  unsigned enter() {
    const std::size_t slot = reader_slot();
    for (;;) {
      const unsigned phase = phase_.load();
      readers_[phase][slot].count.fetch_add(1);
      if (!writing_.load() && phase_.load() == phase) return phase;
      leave(phase);
      if (briefly_until([this] { return !writing_.load(); })) continue;
      std::unique_lock<std::mutex> hold(mutex_);
      changed_.wait(hold, [this] { return !writing_.load(); });
    }
  }
  // Leaves, on the thread that entered.
  void leave(unsigned phase) {
    if (readers_[phase][reader_slot()].count.fetch_sub(1) == 1 && waiting_.load()) {
      const std::lock_guard<std::mutex> hold(mutex_);
      changed_.notify_all();
    }
  }
  // With the budget's mutex held: whether every reader of the earlier phase has left, so that the phase may turn.
  bool earlier_left() const { return none_in(1 - phase_.load()); }
  void wait_for_earlier() {
    wait_until([this] { return earlier_left(); });
  }
  // With the budget's mutex held, once earlier_left: readers entering from now on count in the other phase, and the
  // ones inside now become the earlier.
  void turn() { phase_.store(1 - phase_.load()); }
  // With the budget's mutex held (so one writer at a time): holds new readers back and waits until none is inside.
  void lock() {
    writing_.store(true);
    wait_until([this] { return none_in(0) && none_in(1); });
  }
  void unlock() {
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      writing_.store(false);
    }
    changed_.notify_all();
  }

 private:
  template <typename Done>
  void wait_until(Done done) {
    waiting_.store(true);
    if (!briefly_until(done)) {
      std::unique_lock<std::mutex> hold(mutex_);
      changed_.wait(hold, done);
    }
    waiting_.store(false);
  }
  // Readers count themselves in one of kSlots counters picked by thread, each on a cache line of its own: a build
  // enters and leaves at every read from the file, and threads of one product counting in one counter took its line
  // from one another at each.
  static constexpr std::size_t kSlots = 16;
  static std::size_t reader_slot() {
    static std::atomic<std::size_t> threads{0};
    thread_local const std::size_t slot = threads.fetch_add(1, std::memory_order_relaxed) % kSlots;
    return slot;
  }
  bool none_in(unsigned phase) const {
    for (const Count& c : readers_[phase]) {
      if (c.count.load() != 0) return false;
    }
    return true;
  }
  // Sequentially consistent: a reader that counted itself and then found neither the writer nor a new phase is seen
  // by a writer that set either and then reads the counts; one that found them leaves before it looks a page up.
  struct alignas(64) Count {
    std::atomic<std::uint64_t> count{0};
  };
  Count readers_[2][kSlots];
  alignas(64) std::atomic<unsigned> phase_{0};
  std::atomic<bool> writing_{false};
  std::atomic<bool> waiting_{false};
  std::mutex mutex_;  // for the waits only
  std::condition_variable changed_;
};

// What a hashed table's entry of a page taken out holds until the table is rebuilt, so that lookups go on past it.
Opm2Page taken_out;

// One product's pages by number, in (number, page, used bit) entries: open addressing with linear probing, kept at
// most half full with the entries of pages taken out counted, and rebuilt at a quarter full when it would pass that,
// so that a lookup costs about one probe of one array. The table of a product that fits in the budget becomes, once
// it would grow as large, one entry for each page of the file at its number: a block at random looks up 3n pages
// scattered through the file, which one array in the order of the file serves from the processor's caches where a
// hashed one fetched an entry from memory for each page (rule 2). Of a page a build reads only its number and bytes,
// and marks its use in the table. Only the holder of the budget's mutex changes the table: it publishes and takes
// out pages while builds look pages up, an entry changing only from empty or taken out to a page and from a page to
// taken out (to empty when indexed by number), and rebuilds it only with the product's gate locked.
class PageTable {
 public:
  // Lets the table become one indexed by number, of `pages` entries.
  void allow_by_number(std::uint64_t pages) { file_pages_ = pages; }
  struct Slot {
    // Written and read through std::atomic_ref while builds may look pages up. A hashed entry of a page taken out
    // takes the next page entered, and its number, while a build may still hold the old page's pointer, so a build
    // tells a page by the page's own number; the entry's spares it a look at pages of other numbers.
    mutable std::uint64_t number = 0;
    // Null: empty. Published through std::atomic_ref, after the number, the used bit and the page's bytes, and read
    // through one by builds.
    mutable Opm2Page* page = nullptr;
  };
  // The used bit of the page in `slot`, from find: set by builds, cleared by the clock's hand, through
  // std::atomic_ref. The bits lie in an array of their own, so that the hand's clearing them and builds' setting them
  // leave the lines of the entries, which every lookup reads, in every reader's cache.
  std::uint8_t& used(const Slot* slot) const { return used_[static_cast<std::size_t>(slot - slots_.data())]; }
  // The entry of page `number` and the page it held when looked at, or null. Runs inside the product's gate or with
  // the budget's mutex held; inside the gate, the entry may lose the page meanwhile, but the page stays alive until
  // the build leaves.
  const Slot* find(std::uint64_t number, const Opm2Page** page = nullptr) const {
    const Slot* found = nullptr;
    const Opm2Page* p = nullptr;
    if (by_number_) {
      if (number >= slots_.size()) return nullptr;
      found = &slots_[number];
      p = std::atomic_ref<Opm2Page*>(found->page).load(std::memory_order_acquire);
      if (p == nullptr) return nullptr;
    } else {
      if (slots_.empty()) return nullptr;
      for (std::size_t i = home(number);; i = next(i)) {
        p = std::atomic_ref<Opm2Page*>(slots_[i].page).load(std::memory_order_acquire);
        if (p == nullptr) return nullptr;
        if (p != &taken_out &&
            std::atomic_ref<std::uint64_t>(slots_[i].number).load(std::memory_order_relaxed) == number &&
            p->number == number) {
          found = &slots_[i];
          break;
        }
      }
    }
    if (page != nullptr) *page = p;
    return found;
  }
  // Whether publish can enter one more page without rebuilding the table.
  bool has_room() const { return by_number_ || 2 * (count_ + taken_out_ + 1) <= slots_.size(); }
  // Rebuilds the table for the pages it holds and a quarter more, or makes it one indexed by number when that is no
  // larger; with the product's gate locked. Throws std::bad_alloc, leaving the table as it was, when memory runs out.
  void rebuild() {
    const std::size_t size = std::max<std::size_t>(16, std::bit_ceil(static_cast<std::size_t>(4 * (count_ + 1))));
    if (file_pages_ == 0 || size < file_pages_) {
      std::vector<Slot> old(size);
      std::vector<std::uint8_t> old_used(size);
      old.swap(slots_);
      old_used.swap(used_);
      shift_ = 64 - static_cast<unsigned>(std::countr_zero(size));
      taken_out_ = 0;
      for (std::size_t k = 0; k < old.size(); ++k) {
        if (old[k].page == nullptr || old[k].page == &taken_out) continue;
        std::size_t i = home(old[k].number);
        while (slots_[i].page != nullptr) i = next(i);
        slots_[i] = old[k];
        used_[i] = old_used[k];
      }
      return;
    }
    std::vector<Slot> by_number(static_cast<std::size_t>(file_pages_));
    std::vector<std::uint8_t> by_number_used(by_number.size());
    for (std::size_t k = 0; k < slots_.size(); ++k) {
      if (slots_[k].page == nullptr || slots_[k].page == &taken_out) continue;
      by_number[static_cast<std::size_t>(slots_[k].number)] = slots_[k];
      by_number_used[static_cast<std::size_t>(slots_[k].number)] = used_[k];
    }
    slots_.swap(by_number);
    used_.swap(by_number_used);
    by_number_ = true;
  }
  // Enters `page` under its number, which the table does not hold, as not used yet; after has_room. A build looking
  // pages up meanwhile finds it whole or not at all.
  void publish(Opm2Page* page) {
    std::size_t i = by_number_ ? static_cast<std::size_t>(page->number) : home(page->number);
    while (!by_number_ && slots_[i].page != nullptr && slots_[i].page != &taken_out) i = next(i);
    if (slots_[i].page == &taken_out) --taken_out_;
    std::atomic_ref<std::uint64_t>(slots_[i].number).store(page->number, std::memory_order_relaxed);
    std::atomic_ref<std::uint8_t>(used_[i]).store(0, std::memory_order_relaxed);
    std::atomic_ref<Opm2Page*>(slots_[i].page).store(page, std::memory_order_release);
    ++count_;
  }
  // Takes the page of `number` out, when the table holds it; builds looking pages up meanwhile may still find it,
  // until they leave.
  void take_out(std::uint64_t number) {
    const Slot* s = find(number);
    if (s == nullptr) return;
    std::atomic_ref<Opm2Page*>(s->page).store(by_number_ ? nullptr : &taken_out, std::memory_order_release);
    if (!by_number_) ++taken_out_;
    --count_;
  }
  template <typename Visit>
  void for_each(Visit visit) const {
    for (const Slot& s : slots_) {
      if (s.page != nullptr && s.page != &taken_out) visit(s.page);
    }
  }

 private:
  std::size_t home(std::uint64_t number) const {
    return static_cast<std::size_t>((number * 0x9E3779B97F4A7C15ull) >> shift_);  // Fibonacci hashing
  }
  std::size_t next(std::size_t i) const { return (i + 1) & (slots_.size() - 1); }
  std::vector<Slot> slots_;  // a power of two of them hashed, file_pages_ by number, or none
  mutable std::vector<std::uint8_t> used_;  // one for each slot
  std::uint64_t file_pages_ = 0;  // of a product that fits in the budget, or 0
  bool by_number_ = false;
  unsigned shift_ = 64;
  std::uint64_t count_ = 0;
  std::uint64_t taken_out_ = 0;  // entries of pages taken out, in a hashed table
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
  // Pages taken out of the table and not yet freed, written under the budget's mutex: those taken out before the
  // gate's latest turn, which builds of the earlier phase may still read, and those taken out since.
  std::vector<Opm2Page*> taken_before_turn;
  std::vector<Opm2Page*> taken_since_turn;
};

namespace {

std::atomic_ref<std::uint8_t> used_bit(const Opm2Page* p) {
  const PageTable& table = p->owner->table;
  return std::atomic_ref<std::uint8_t>(table.used(table.find(p->number)));
}

// The pages of every product's cache. Entering and dropping pages runs with `mutex` held, and locks the gate of
// each product whose table it rebuilds, or waits at it for the builds that may read pages taken out (after the
// mutex, never before: the lock order of the page cache); builds read pages inside their product's gate without the
// mutex.
struct PageBudget {
  std::mutex mutex;
  std::atomic<std::uint64_t> pages{kOpm2DefaultPageBudget / kOpm2PageBytes};
  std::uint64_t held = 0;
  // Whether the latest page to enter found the budget full, or the budget set or a product's pages freed last left
  // it full (rule 4).
  std::atomic<bool> full{false};
  PageClock clock;
  // The caches that hold pages taken out and not yet freed, and how many pages those are.
  std::vector<Opm2PageCache*> retiring;
  std::uint64_t retired = 0;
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

// Frees those of c's pages taken out that no build may read any more, and turns c's gate when the builds of its
// earlier phase have left, so that the pages taken out since the latest turn wait only for the builds inside now. Never
// waits: a drop that waited at the gate for the builds inside held the budget's mutex while every build of the
// product that needed a page queued behind it (rule 3).
void free_what_builds_left(PageBudget* b, Opm2PageCache* c) {
  if (!c->gate.earlier_left()) return;
  b->retired -= c->taken_before_turn.size();
  for (Opm2Page* p : c->taken_before_turn) delete p;
  c->taken_before_turn.clear();
  if (c->taken_since_turn.empty()) return;
  c->taken_before_turn.swap(c->taken_since_turn);
  c->gate.turn();
}

// Frees every page c has taken out, once the builds that may read them have left. A build entering counts itself in
// the phase it read, before it sees that the phase turned and leaves, so the earlier phase found empty may not be
// empty at the next look: this waits again until nothing is left.
void free_taken_out(PageBudget* b, Opm2PageCache* c) {
  while (!c->taken_before_turn.empty() || !c->taken_since_turn.empty()) {
    c->gate.wait_for_earlier();
    free_what_builds_left(b, c);
  }
}

// Frees the pages taken out that no build may read any more, of every cache that holds such pages; then, while more
// of them wait than a 16th of the budget (at least 16), all those of the cache that holds most, waiting for its
// builds, so that no more memory than that goes to pages beyond the budget; and all of them when `all`. One build
// stuck in a product's lookups holds other products' drops back only while that product holds most of them.
void free_retired(PageBudget* b, bool all) {
  for (Opm2PageCache* c : b->retiring) free_what_builds_left(b, c);
  const std::uint64_t most = std::max<std::uint64_t>(16, b->pages.load(std::memory_order_relaxed) / 16);
  while (!b->retiring.empty() && (all || b->retired > most)) {
    const auto waiting = [](const Opm2PageCache* c) {
      return c->taken_before_turn.size() + c->taken_since_turn.size();
    };
    const auto at = std::max_element(b->retiring.begin(), b->retiring.end(),
                                     [&](const Opm2PageCache* x, const Opm2PageCache* y) {
                                       return waiting(x) < waiting(y);
                                     });
    free_taken_out(b, *at);
    b->retiring.erase(at);
  }
  std::erase_if(b->retiring, [](const Opm2PageCache* c) {
    return c->taken_before_turn.empty() && c->taken_since_turn.empty();
  });
}

// Takes p, which is off the clock, out of its product's table and the counts; its product is held whole no more
// (rule 2). The page is freed once the builds that may have found it have left (free_retired), or at once when there
// is no memory to remember it by.
void drop_page(PageBudget* b, Opm2Page* p) {
  Opm2PageCache* c = p->owner;
  c->fits.store(false, std::memory_order_relaxed);
  c->table.take_out(p->number);
  c->held.fetch_sub(1, std::memory_order_relaxed);
  --b->held;
  try {
    if (c->taken_before_turn.empty() && c->taken_since_turn.empty()) b->retiring.push_back(c);
    c->taken_since_turn.push_back(p);
    ++b->retired;
  } catch (const std::bad_alloc&) {
    c->gate.wait_for_earlier();
    c->gate.turn();
    c->gate.wait_for_earlier();
    delete p;
  }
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
  b->full.store(drops > 0, std::memory_order_relaxed);
  for (std::uint64_t k = 0; k < drops; ++k) {
    Opm2Page* gone = b->clock.next_to_drop();
    b->clock.vacate(gone);
    drop_page(b, gone);
  }
  // Pages wait only after a drop, and looking at each gate's builds fetches lines that they write.
  if (drops > 0) free_retired(b, false);
  if (!c->table.has_room()) {
    c->gate.lock();
    try {
      c->table.rebuild();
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
    for (const std::vector<Opm2Page*>* taken : {&c->taken_before_turn, &c->taken_since_turn}) {
      for (Opm2Page* p : *taken) delete p;
      b.retired -= taken->size();
    }
    std::erase(b.retiring, c);
    b.full.store(b.held >= b.pages.load(std::memory_order_relaxed), std::memory_order_relaxed);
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
  const PageBudget& b = page_budget();
  if (c.fits.load(std::memory_order_relaxed)) {
    return {std::min(b.pages.load(std::memory_order_relaxed), kOpm2MaxBuildPages), kSpanPages};
  }
  if (b.full.load(std::memory_order_relaxed)) return {1, 1, true};
  return {std::min(b.pages.load(std::memory_order_relaxed), kOpm2MaxBuildPages), 1};
}

bool keep_opm2_page(const Opm2PageCache& c, std::uint64_t number) {
  if (c.fits.load(std::memory_order_relaxed)) return true;
  const std::uint64_t key = needed_once_key(c, number);
  std::atomic<std::uint32_t>& place = needed_once[key >> (64 - kNeededOnceBits)];
  if (place.load(std::memory_order_relaxed) == static_cast<std::uint32_t>(key)) return true;
  place.store(static_cast<std::uint32_t>(key), std::memory_order_relaxed);
  return false;
}

unsigned begin_opm2_page_lookups(Opm2PageCache& c) { return c.gate.enter(); }

void end_opm2_page_lookups(Opm2PageCache& c, unsigned phase) { c.gate.leave(phase); }

bool copy_cached_opm2_page(const Opm2PageCache& c, std::uint64_t number, std::uint64_t at, std::uint64_t length,
                           std::uint8_t* out) {
  const Opm2Page* page = nullptr;
  const PageTable::Slot* slot = c.table.find(number, &page);
  if (slot == nullptr) return false;
  // The page's bytes as they were read: a whole page, or the rest of the file.
  const std::uint64_t page_length = std::min(kOpm2PageBytes, c.file_size - number * kOpm2PageBytes);
  if (at > page_length || page_length - at < length) return false;
  std::copy_n(page->bytes + at, length, out);
  // Set only when clear, so that builds from pages held whole write nothing most of the time.
  const std::atomic_ref<std::uint8_t> used(c.table.used(slot));
  if (used.load(std::memory_order_relaxed) == 0) used.store(1, std::memory_order_relaxed);
  return true;
}

void enter_opm2_pages(Opm2PageCache& c, const std::uint64_t* numbers, const std::uint8_t* bytes, std::size_t count,
                      bool goes_on) {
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
  std::unique_lock<std::mutex> hold(b.mutex, std::try_to_lock);
  if (!hold.owns_lock()) {
    if (!goes_on && !c.fits.load(std::memory_order_relaxed) && b.full.load(std::memory_order_relaxed)) return;
    if (!briefly_until([&hold] { return hold.try_lock(); })) hold.lock();
  }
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
    drop_page(&b, p);
  }
  free_retired(&b, true);
  b.full.store(b.held >= b.pages.load(), std::memory_order_relaxed);
}

}  // namespace velmor
