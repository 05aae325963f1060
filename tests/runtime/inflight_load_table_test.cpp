#include "runtime/inflight_load_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "runtime/spin_wait.h"
#include "support/failing_allocator.h"

namespace velmor {
namespace {

CacheKey block_key(std::int64_t block) {
  CacheKey k;
  k.method_kind = kMethodSpk;
  k.target = 301;
  k.center = 3;
  k.method_id = 2;
  k.frame = 1;
  k.source = SourceKey{3, 1, 1, 0};
  k.block = block;
  return k;
}

std::uint64_t waiters_on(InflightLoadTable* table, const CacheKey& key) {
  std::lock_guard<std::mutex> hold(table->mutex);
  const auto found = table->entries.find(key);
  return found == table->entries.end() ? 0 : found->second->waiters;
}

std::size_t entry_count(InflightLoadTable* table) {
  std::lock_guard<std::mutex> hold(table->mutex);
  return table->entries.size();
}

// A loaded block: its number, and a count of the visitors inside it, checked when it is released.
struct Block {
  std::int64_t number = 0;
  std::atomic<int> visitors{0};
};
std::atomic<int> g_releases{0};
std::atomic<int> g_released_while_visited{0};
void release_block(void* p) {
  auto* b = static_cast<Block*>(p);
  if (b->visitors.load() != 0) g_released_while_visited.fetch_add(1);
  g_releases.fetch_add(1);
  delete b;
}

// What one call visits with: the block it expects, refusals still to make (a refusal looks to the caller exactly
// like a block evicted before its visit), and what it saw.
struct Visit {
  std::int64_t expected = 0;
  int refusals_left = 0;
  int answers = 0;
};
bool visit_block(const void* p, void* user) {
  auto* b = const_cast<Block*>(static_cast<const Block*>(p));
  auto* v = static_cast<Visit*>(user);
  b->visitors.fetch_add(1);
  bool ok = b->number == v->expected;
  if (v->refusals_left > 0) {
    --v->refusals_left;
    ok = false;
  }
  if (ok) ++v->answers;
  b->visitors.fetch_sub(1);
  return ok;
}

// The builder of the tests: counts its calls; its first build may hold the load until `hold_for_waiters` other
// threads wait for it in the table; then it succeeds, fails or throws.
struct Builder {
  enum Outcome { kSucceed, kFail, kThrow };
  InflightLoadTable* table = nullptr;
  CacheKey key;
  std::int64_t number = 0;
  std::uint64_t hold_for_waiters = 0;
  Outcome outcome = kSucceed;
  bool first_unanswerable = false;  // the first build's block answers no visit
  bool keep = true;                 // the blocks built may be cached
  std::atomic<int> builds{0};
};
StatusCode build_block(void* data, void** payload, std::uint64_t* bytes, bool* keep) {
  auto* b = static_cast<Builder*>(data);
  const bool first = b->builds.fetch_add(1) == 0;
  if (first && b->hold_for_waiters > 0) spin_until([b] { return waiters_on(b->table, b->key) == b->hold_for_waiters; });
  if (b->outcome == Builder::kThrow) throw std::runtime_error("builder failed");
  if (b->outcome == Builder::kFail) return kStatusBlockLoadFailed;
  auto* block = new Block;
  block->number = first && b->first_unanswerable ? -b->number : b->number;
  *payload = block;
  *bytes = sizeof(Block);
  *keep = b->keep;
  return kStatusOk;
}

struct CallResult {
  StatusCode status = 1;
  bool loaded_now = false;
  bool threw = false;
};

CallResult call(RuntimeCache* cache, InflightLoadTable* table, Builder* builder, int refusals = 0) {
  CallResult r;
  Visit v{builder->number, refusals, 0};
  try {
    r.status = visit_or_load_block(cache, table, builder->key, visit_block, &v, build_block, builder, release_block,
                                   &r.loaded_now);
  } catch (const std::runtime_error&) {
    r.threw = true;
  }
  if (r.status == kStatusOk) {
    EXPECT_EQ(v.answers, 1);
  }
  return r;
}

TEST(InflightLoadTable, EntryLivesOnlyWhileItsLoadIsInFlight) {
  InflightLoadTable table;
  inflight_table_init(&table);
  const CacheKey key = block_key(76611);
  {
    InflightGuard g;
    inflight_guard_init(&g, &table, key);
    EXPECT_EQ(inflight_guard_acquire(&g), 0);
    EXPECT_TRUE(g.leader);
    EXPECT_EQ(entry_count(&table), 1u);
    inflight_guard_complete(&g, true);
    EXPECT_EQ(entry_count(&table), 0u);
    // A second acquire of the same key leads again.
    EXPECT_EQ(inflight_guard_acquire(&g), 0);
  }
  EXPECT_EQ(entry_count(&table), 0u);  // the guard's exit completed the second load

  // A thread arriving just after a failed load, while its waiter has not yet woken, leads a new load instead of
  // taking the finished one for a running one.
  InflightGuard leader;
  inflight_guard_init(&leader, &table, key);
  ASSERT_EQ(inflight_guard_acquire(&leader), 0);
  std::atomic<int> waiter_result{-1};
  std::atomic<bool> waiter_saw_success{true};
  std::thread waiter([&] {
    InflightGuard g;
    inflight_guard_init(&g, &table, key);
    waiter_result = inflight_guard_acquire(&g);
    waiter_saw_success = g.succeeded;
    // A guard that waited completes nothing, neither here nor on exit.
    inflight_guard_complete(&g, true);
  });
  spin_until([&] { return waiters_on(&table, key) == 1; });
  inflight_guard_complete(&leader, false);
  InflightGuard late;
  inflight_guard_init(&late, &table, key);
  EXPECT_EQ(inflight_guard_acquire(&late), 0);
  waiter.join();
  EXPECT_EQ(waiter_result.load(), 1);
  EXPECT_FALSE(waiter_saw_success.load());
  EXPECT_EQ(entry_count(&table), 1u);  // only the late leader's entry: the waiter removed nothing
  inflight_guard_complete(&late, true);
  EXPECT_EQ(entry_count(&table), 0u);
}

TEST(InflightLoadTable, WithoutMemoryTheCallerLoadsAloneAndHitsStayFree) {
  using test_support::FailAllocationsAfter;
  InflightLoadTable table;
  const CacheKey key = block_key(76615);
  {
    InflightGuard g;
    inflight_guard_init(&g, &table, key);
    FailAllocationsAfter none(0);
    EXPECT_EQ(inflight_guard_acquire(&g), 0);  // leads without an entry
    EXPECT_EQ(g.entry, nullptr);
    inflight_guard_complete(&g, true);
  }
  EXPECT_EQ(entry_count(&table), 0u);

  RuntimeCache cache;
  cache_construct(&cache, 4);
  Builder builder;
  builder.table = &table;
  builder.key = key;
  builder.number = 76615;
  ASSERT_EQ(call(&cache, &table, &builder).status, kStatusOk);
  FailAllocationsAfter none(0);
  const CallResult hit = call(&cache, &table, &builder);
  EXPECT_EQ(hit.status, kStatusOk);
  EXPECT_FALSE(hit.loaded_now);
}

TEST(InflightLoadTable, ManyThreadsOnOneColdBlockBuildItOnce) {
  constexpr int kThreads = 6;
  RuntimeCache cache;
  cache_construct(&cache, 16);
  InflightLoadTable table;
  Builder builder;
  builder.table = &table;
  builder.key = block_key(76611);
  builder.number = 76611;
  builder.hold_for_waiters = kThreads - 1;  // the leader finishes only once every other thread waits for it
  g_releases = 0;
  std::vector<CallResult> results(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back([&, i] { results[i] = call(&cache, &table, &builder); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(builder.builds.load(), 1);
  int loaded = 0;
  for (const CallResult& r : results) {
    EXPECT_EQ(r.status, kStatusOk);
    loaded += r.loaded_now ? 1 : 0;
  }
  EXPECT_EQ(loaded, 1);
  EXPECT_EQ(entry_count(&table), 0u);
  EXPECT_EQ(g_releases.load(), 0);  // the one block stays cached
  cache_destroy(&cache);
  EXPECT_EQ(g_releases.load(), 1);
}

TEST(InflightLoadTable, LeaderFailureIsSharedByItsWaitersAndNotKept) {
  constexpr int kThreads = 4;
  for (const auto outcome : {Builder::kFail, Builder::kThrow}) {
    SCOPED_TRACE(outcome == Builder::kFail ? "failing leader" : "throwing leader");
    RuntimeCache cache;
    cache_construct(&cache, 16);
    InflightLoadTable table;
    Builder builder;
    builder.table = &table;
    builder.key = block_key(76612);
    builder.number = 76612;
    builder.hold_for_waiters = kThreads - 1;
    builder.outcome = outcome;
    std::vector<CallResult> results(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) threads.emplace_back([&, i] { results[i] = call(&cache, &table, &builder); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(builder.builds.load(), 1);  // the waiters did not try themselves
    int threw = 0;
    for (const CallResult& r : results) {
      if (r.threw) {
        ++threw;
      } else {
        EXPECT_EQ(r.status, kStatusBlockLoadFailed);
        EXPECT_FALSE(r.loaded_now);
      }
    }
    EXPECT_EQ(threw, outcome == Builder::kThrow ? 1 : 0);
    EXPECT_EQ(entry_count(&table), 0u);
    // A later query loads the block afresh.
    builder.outcome = Builder::kSucceed;
    const CallResult later = call(&cache, &table, &builder);
    EXPECT_EQ(later.status, kStatusOk);
    EXPECT_TRUE(later.loaded_now);
    EXPECT_EQ(builder.builds.load(), 2);
  }
}

TEST(InflightLoadTable, WaiterThatMissesAfterASuccessfulLoadLoadsAgain) {
  RuntimeCache cache;
  cache_construct(&cache, 16);
  InflightLoadTable table;
  Builder builder;
  builder.table = &table;
  builder.key = block_key(76613);
  builder.number = 76613;
  builder.hold_for_waiters = 1;
  CallResult leader, waiter;
  std::thread leading([&] { leader = call(&cache, &table, &builder); });
  spin_until([&] { return builder.builds.load() == 1; });  // the leader is loading
  // The waiter's visit after the load does not answer, as when the block was evicted in between: it must not
  // report the good block as failed, but acquire again, lead and load the block itself.
  std::thread waiting([&] { waiter = call(&cache, &table, &builder, 1); });
  waiting.join();
  leading.join();
  EXPECT_EQ(leader.status, kStatusOk);
  EXPECT_TRUE(leader.loaded_now);
  EXPECT_EQ(waiter.status, kStatusOk);
  EXPECT_TRUE(waiter.loaded_now);
  EXPECT_EQ(builder.builds.load(), 2);
  EXPECT_EQ(entry_count(&table), 0u);
}

// The leader answers from the block it built once the cache took it; a block that does not answer the question it
// was built for is not kept, so that it holds no memory, one the cache refuses fails the call, and one its build
// said not to keep answers and goes.
TEST(InflightLoadTable, LeaderAnswersFromTheBlockItBuilt) {
  struct Case {
    const char* name;
    std::uint64_t capacity;
    std::uint64_t byte_budget;
    int refusals;  // of the leader's visit of its new block
    bool keep;     // what the build says of its block
    StatusCode status;
    bool cached;  // the new block is in the cache afterwards
    int releases;
  };
  const Case cases[] = {
      {"answered", 16, kDefaultCacheByteBudget, 0, true, kStatusOk, true, 0},
      {"refused by the visitor", 16, kDefaultCacheByteBudget, 1, true, kStatusBlockEvalFailed, false, 1},
      {"insert refused", 0, kDefaultCacheByteBudget, 0, true, kStatusBlockLoadFailed, false, 1},
      {"larger than the byte budget", 16, sizeof(Block) - 1, 0, true, kStatusBlockLoadFailed, false, 1},
      {"answered, built not to be kept", 16, kDefaultCacheByteBudget, 0, false, kStatusOk, false, 1},
      {"not to be kept, with capacity 0", 0, kDefaultCacheByteBudget, 0, false, kStatusOk, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_releases = 0;
    RuntimeCache cache;
    cache_construct(&cache, c.capacity, c.byte_budget);
    InflightLoadTable table;
    Builder builder;
    builder.table = &table;
    builder.key = block_key(76614);
    builder.number = 76614;
    builder.keep = c.keep;
    const CallResult r = call(&cache, &table, &builder, c.refusals);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.loaded_now, c.status != kStatusBlockLoadFailed);
    Visit check{builder.number, 0, 0};
    EXPECT_EQ(cache_visit(&cache, builder.key, visit_block, &check), c.cached);
    EXPECT_EQ(g_releases.load(), c.releases);  // a block not kept is released once, by the call
    EXPECT_EQ(cache.bytes, c.cached ? sizeof(Block) : 0u);
    EXPECT_EQ(entry_count(&table), 0u);
  }
}

// Waiters on a leader whose block the cache refused (over the byte budget) share its failure without building;
// waiters on a leader whose block did not answer find nothing to visit and build the block again: a waiter's good
// block is kept and the others answer from it. Waiters on blocks built not to be kept each build and answer from
// their own.
TEST(InflightLoadTable, WaitersOnABlockTheCacheDidNotKeep) {
  constexpr int kThreads = 4;
  enum class Leader { kOverBudget, kUnanswered, kNotToBeKept };
  for (const Leader leader : {Leader::kOverBudget, Leader::kUnanswered, Leader::kNotToBeKept}) {
    const bool over_budget = leader == Leader::kOverBudget;
    const bool not_kept = leader == Leader::kNotToBeKept;
    SCOPED_TRACE(over_budget ? "over the byte budget"
                             : (not_kept ? "blocks not to be kept" : "the leader's block does not answer"));
    g_releases = 0;
    RuntimeCache cache;
    cache_construct(&cache, 16, over_budget ? sizeof(Block) - 1 : kDefaultCacheByteBudget);
    InflightLoadTable table;
    Builder builder;
    builder.table = &table;
    builder.key = block_key(76616);
    builder.number = 76616;
    builder.hold_for_waiters = kThreads - 1;  // the first build is the leader's, held until the others wait
    builder.first_unanswerable = leader == Leader::kUnanswered;
    builder.keep = !not_kept;
    std::vector<CallResult> results(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) threads.emplace_back([&, i] { results[i] = call(&cache, &table, &builder); });
    for (auto& t : threads) t.join();
    int answered = 0, unanswered = 0, failed = 0;
    for (const CallResult& r : results) {
      answered += r.status == kStatusOk ? 1 : 0;
      unanswered += r.status == kStatusBlockEvalFailed ? 1 : 0;
      failed += r.status == kStatusBlockLoadFailed ? 1 : 0;
    }
    EXPECT_EQ(answered, over_budget ? 0 : (not_kept ? kThreads : kThreads - 1));
    EXPECT_EQ(unanswered, leader == Leader::kUnanswered ? 1 : 0);
    EXPECT_EQ(failed, over_budget ? kThreads : 0);
    if (over_budget) {
      EXPECT_EQ(builder.builds.load(), 1);
    } else if (not_kept) {
      EXPECT_EQ(builder.builds.load(), kThreads);
    } else {
      EXPECT_GE(builder.builds.load(), 2);
    }
    EXPECT_EQ(entry_count(&table), 0u);
    const int kept = static_cast<int>(cache.slots.size());
    EXPECT_EQ(kept, leader == Leader::kUnanswered ? 1 : 0);
    EXPECT_EQ(g_releases.load(), builder.builds.load() - kept);  // every block not kept, released by its call
    cache_destroy(&cache);
  }
}

TEST(InflightLoadTable, EveryCallAnswersWhileBlocksAreEvicted) {
  // One slot for three blocks: each load evicts another block, often between a leader's insert and the visits
  // that follow it. No call may report a failure, and no block may be released while it is visited.
  constexpr int kBlocks = 3;
  constexpr int kThreads = 4;
  constexpr int kCalls = 300;
  g_releases = 0;
  g_released_while_visited = 0;
  RuntimeCache cache;
  cache_construct(&cache, 1);
  InflightLoadTable table;
  Builder builders[kBlocks];
  for (int b = 0; b < kBlocks; ++b) {
    builders[b].table = &table;
    builders[b].key = block_key(76620 + b);
    builders[b].number = 76620 + b;
  }
  std::atomic<int> failures{0};
  std::atomic<int> loads{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const CallResult r = call(&cache, &table, &builders[(i + t) % kBlocks]);
        if (r.status != kStatusOk) failures.fetch_add(1);
        if (r.loaded_now) loads.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  int builds = 0;
  for (const Builder& b : builders) builds += b.builds.load();
  EXPECT_EQ(builds, loads.load());
  EXPECT_EQ(entry_count(&table), 0u);
  cache_destroy(&cache);
  EXPECT_EQ(g_released_while_visited.load(), 0);
  EXPECT_EQ(g_releases.load(), builds);
}

}  // namespace
}  // namespace velmor
