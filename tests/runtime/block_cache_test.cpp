#include "runtime/block_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <thread>
#include <vector>

#include "sources/body_provider.h"
#include "support/failing_allocator.h"
#include "theories/builtin_theories.h"
#include "time/vectors.h"

namespace velmor {
namespace {

// A payload that counts its releases; the tests own the storage.
struct Payload {
  int id = 0;
  int releases = 0;
};
void count_release(void* p) { ++static_cast<Payload*>(p)->releases; }
bool read_id(const void* p, void* user) {
  *static_cast<int*>(user) = static_cast<const Payload*>(p)->id;
  return true;
}
bool refuse(const void*, void*) { return false; }

CacheKey key_of_block(std::int64_t block) {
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

// Id of the payload cached under block k, 0 when none.
int cached_id(RuntimeCache* cache, int k) {
  int id = 0;
  return cache_visit(cache, key_of_block(k), read_id, &id) ? id : 0;
}

TEST(BlockCache, ClockReplacesTheOldestSecondChanceFirst) {
  Payload p[7];
  for (int i = 0; i < 7; ++i) p[i].id = i;
  struct Step {
    char op;      // 'i' insert key with payload, 'c' clear
    int key;
    int payload;
    int cached[5];  // payload id cached under keys 0..4 afterwards (0: none)
    std::uint64_t hand;
  };
  // Capacity 2. K3 evicts K1 (the first sweep clears both bits, then takes slot 0), K4 then evicts K2; visits,
  // which every step makes, never protect a key.
  const Step steps[] = {
      {'i', 1, 1, {0, 1, 0, 0, 0}, 0},
      {'i', 2, 2, {0, 1, 2, 0, 0}, 0},
      {'i', 3, 3, {0, 0, 2, 3, 0}, 1},
      {'i', 4, 4, {0, 0, 0, 3, 4}, 0},
      {'i', 3, 5, {0, 0, 0, 5, 4}, 0},  // a cached key takes the new payload in place and evicts nothing
      {'c', 0, 0, {0, 0, 0, 0, 0}, 0},
      {'i', 1, 6, {0, 6, 0, 0, 0}, 0},
  };
  {
    RuntimeCache cache;
    cache_construct(&cache, 2);
    for (const Step& s : steps) {
      SCOPED_TRACE(testing::Message() << s.op << " key " << s.key << " payload " << s.payload);
      if (s.op == 'i') {
        EXPECT_TRUE(cache_insert(&cache, key_of_block(s.key), &p[s.payload], count_release));
      } else {
        cache_clear(&cache);
      }
      for (int k = 0; k < 5; ++k) EXPECT_EQ(cached_id(&cache, k), s.cached[k]) << "key " << k;
      EXPECT_EQ(cache.clock_hand, s.hand);
    }
    // After the clear, filling starts again at slot 0.
    ASSERT_EQ(cache.slots.size(), 1u);
    EXPECT_EQ(cache.slots[0].payload, &p[6]);
    for (int i = 1; i <= 5; ++i) EXPECT_EQ(p[i].releases, 1) << "payload " << i;
    EXPECT_EQ(p[6].releases, 0);
  }
  EXPECT_EQ(p[6].releases, 1);  // destroying the cache releases what it holds
}

// The byte budget: an insert that takes the cached bytes past it evicts the clock's victims, other than its own
// slot, until they fit; a payload larger than the budget is refused, nothing released or changed.
TEST(BlockCache, EvictsByBytesAsWellAsSlots) {
  Payload p[9];
  for (int i = 0; i < 9; ++i) p[i].id = i;
  struct Step {
    int key;
    int payload;
    std::uint64_t bytes;
    bool stored;
    int cached[6];  // payload id cached under keys 0..5 afterwards (0: none)
    std::uint64_t total;
  };
  // Four slots, 100 bytes.
  const Step steps[] = {
      {1, 1, 40, true, {0, 1, 0, 0, 0, 0}, 40},
      {2, 2, 40, true, {0, 1, 2, 0, 0, 0}, 80},
      {3, 3, 40, true, {0, 0, 2, 3, 0, 0}, 80},  // the clock's sweep clears every bit, then takes K1
      {4, 4, 90, true, {0, 0, 0, 0, 4, 0}, 90},  // a free slot, but the bytes evict K2, then K3
      {4, 5, 20, true, {0, 0, 0, 0, 5, 0}, 20},  // a cached key takes its new payload in place
      {5, 6, 101, false, {0, 0, 0, 0, 5, 0}, 20},  // over the budget: refused
      {5, 7, 100, true, {0, 0, 0, 0, 0, 7}, 100},  // exactly the budget: everything else goes
      {5, 8, 101, false, {0, 0, 0, 0, 0, 7}, 100},  // refused, the cached payload of its key untouched
  };
  RuntimeCache cache;
  cache_construct(&cache, 4, 100);
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << "key " << s.key << " payload " << s.payload << ", " << s.bytes << " bytes");
    EXPECT_EQ(cache_insert(&cache, key_of_block(s.key), &p[s.payload], count_release, s.bytes), s.stored);
    for (int k = 0; k < 6; ++k) EXPECT_EQ(cached_id(&cache, k), s.cached[k]) << "key " << k;
    EXPECT_EQ(cache_byte_total(&cache), s.total);
    EXPECT_EQ(cache.slot_index.size(), cache.slots.size());
  }
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(p[i].releases, 1) << "payload " << i;
  EXPECT_EQ(p[6].releases + p[8].releases, 0);  // refused payloads stay the caller's
  cache_clear(&cache);
  EXPECT_EQ(p[7].releases, 1);
  EXPECT_EQ(cache_byte_total(&cache), 0u);
}

TEST(BlockCache, RefusedInsertsLeaveThePayloadWithTheCaller) {
  Payload p{7, 0};
  RuntimeCache empty;
  cache_construct(&empty, 0);
  EXPECT_FALSE(cache_insert(&empty, key_of_block(1), &p, count_release));
  RuntimeCache cache;
  cache_construct(&cache, 4);
  EXPECT_FALSE(cache_insert(&cache, key_of_block(1), nullptr, count_release));
  EXPECT_FALSE(cache_insert(nullptr, key_of_block(1), &p, count_release));
  EXPECT_EQ(cached_id(&cache, 1), 0);
  EXPECT_EQ(p.releases, 0);

  // A visitor's refusal is the visit's result although the key is cached.
  ASSERT_TRUE(cache_insert(&cache, key_of_block(2), &p, count_release));
  EXPECT_FALSE(cache_visit(&cache, key_of_block(2), refuse, nullptr));
  EXPECT_FALSE(cache_visit(&cache, key_of_block(2), nullptr, nullptr));
  EXPECT_EQ(cached_id(&cache, 2), 7);
  cache_destroy(&cache);
  EXPECT_EQ(p.releases, 1);
  cache_destroy(&cache);  // a second destroy releases nothing
  EXPECT_EQ(p.releases, 1);
}

TEST(BlockCache, HitsAndFullCacheReplacementsDoNotAllocate) {
  using test_support::FailAllocationsAfter;
  Payload p[5];
  for (int i = 0; i < 5; ++i) p[i].id = i;
  RuntimeCache cache;
  cache_construct(&cache, 2);
  ASSERT_TRUE(cache_insert(&cache, key_of_block(1), &p[1], count_release));
  {
    // A new key in a cache with room needs an index entry: without memory the insert fails and changes nothing.
    FailAllocationsAfter none(0);
    EXPECT_FALSE(cache_insert(&cache, key_of_block(2), &p[2], count_release));
  }
  EXPECT_EQ(cache.slots.size(), 1u);
  EXPECT_EQ(cached_id(&cache, 2), 0);
  EXPECT_EQ(p[2].releases, 0);
  ASSERT_TRUE(cache_insert(&cache, key_of_block(2), &p[2], count_release));
  {
    FailAllocationsAfter none(0);
    // Hits, replacing a cached key and replacing the clock's victim in a full cache allocate nothing.
    EXPECT_EQ(cached_id(&cache, 1), 1);
    EXPECT_TRUE(cache_insert(&cache, key_of_block(2), &p[3], count_release));
    EXPECT_TRUE(cache_insert(&cache, key_of_block(4), &p[4], count_release));
    EXPECT_EQ(cached_id(&cache, 4), 4);
    EXPECT_EQ(cached_id(&cache, 1), 0);
  }
  EXPECT_EQ(p[1].releases, 1);
  EXPECT_EQ(p[2].releases, 1);
  EXPECT_EQ(cached_id(&cache, 2), 3);
}

TEST(BlockCache, KeysDifferInEveryField) {
  const CacheKey base = key_of_block(76611);
  const std::function<void(CacheKey&)> changes[] = {
      [](CacheKey& k) { k.method_kind = kMethodOpm2; },  [](CacheKey& k) { k.target = 399; },
      [](CacheKey& k) { k.center = 10; },                [](CacheKey& k) { k.method_id = 1; },
      [](CacheKey& k) { k.frame = 2; },                  [](CacheKey& k) { k.source.source_id = 4; },
      [](CacheKey& k) { k.source.source_key = 2; },      [](CacheKey& k) { k.source.source_tag = -1; },
      [](CacheKey& k) { k.source.source_subtag = 1; },   [](CacheKey& k) { k.block = -76611; },
      [](CacheKey& k) { k.window_start = 2451552.0; },
  };
  CacheKey same = base;
  EXPECT_TRUE(same == base);
  EXPECT_EQ(cache_key_hash(same), cache_key_hash(base));
  for (std::size_t i = 0; i < std::size(changes); ++i) {
    SCOPED_TRACE(testing::Message() << "field change " << i);
    CacheKey k = base;
    changes[i](k);
    EXPECT_FALSE(k == base);
    // Each step of the hash is a bijection of the running value, so one differing field changes the hash.
    EXPECT_NE(cache_key_hash(k), cache_key_hash(base));
  }
}

// An SPK-style route of one file on the 32-day grid of epoch 0.
EphemerisRoute spk_route(double start, double end) {
  EphemerisRoute r;
  r.target = 301;
  r.center = 3;
  r.method_id = 2;
  r.frame = 1;
  r.method_kind = kMethodSpk;
  r.source = SourceKey{3, 1, 1, 0};
  r.jd_start = start;
  r.jd_end = end;
  r.block_mode = kRouteSpkGrid;
  r.block_step = 32.0;
  r.block_first = static_cast<std::int64_t>(std::floor(start * 0.03125));
  r.block_count = static_cast<std::uint64_t>(std::ceil(end * 0.03125) - std::floor(start * 0.03125));
  r.path = "kernels/moon.bsp";
  return r;
}

TEST(BlockCache, KeyOfABlockStartsWhereItsCutWindowStarts) {
  EphemerisRoute whole = spk_route(2451545.0, 2451577.5);
  whole.block_mode = kRouteSingleBlock;
  struct Case {
    EphemerisRoute route;
    double jd;
    std::int64_t block;
  };
  const Case cases[] = {
      {spk_route(2451545.0, 2451577.5), 2451546.0, 76610},  // first block: cut at the coverage start
      {spk_route(2451545.0, 2451577.5), 2451576.0, 76611},  // later block: cut at its grid line 2451552
      {whole, 2451576.0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "jd " << c.jd << " mode " << c.route.block_mode);
    SplitJulianDate t;
    ASSERT_TRUE(sjd_from_jd(c.jd, &t));
    std::int32_t block = 0;
    ASSERT_TRUE(route_block_index(c.route, t, &block));
    EXPECT_EQ(block, c.block);
    EphemerisRoute cut;
    ASSERT_TRUE(route_block_for_time(c.route, t, &cut));
    const CacheKey k = cache_key_for_block(c.route, block);
    EXPECT_EQ(k.window_start, cut.jd_start);
    EXPECT_EQ(k.block, c.block);
    EXPECT_EQ(k.target, c.route.target);
    EXPECT_EQ(k.method_kind, c.route.method_kind);
    EXPECT_TRUE(k.source == c.route.source);
  }
}

TEST(BlockCache, RoutesOfOneFileSplittingABlockKeepTheirOwnEvaluators) {
  // Two segments of one kernel for one pair meet at 2451560.0, inside block 76611 [2451552, 2451584).
  const EphemerisRoute early = spk_route(2451500.0, 2451560.0);
  const EphemerisRoute late = spk_route(2451560.0, 2451600.0);
  const CacheKey early_key = cache_key_for_block(early, 76611);
  const CacheKey late_key = cache_key_for_block(late, 76611);
  EXPECT_FALSE(early_key == late_key);

  Payload a{1, 0}, b{2, 0};
  RuntimeCache cache;
  cache_construct(&cache, 8);
  ASSERT_TRUE(cache_insert(&cache, early_key, &a, count_release));
  ASSERT_TRUE(cache_insert(&cache, late_key, &b, count_release));
  int id = 0;
  EXPECT_TRUE(cache_visit(&cache, early_key, read_id, &id));
  EXPECT_EQ(id, 1);
  EXPECT_TRUE(cache_visit(&cache, late_key, read_id, &id));
  EXPECT_EQ(id, 2);
  EXPECT_EQ(a.releases + b.releases, 0);
}

// A cached built-in evaluator that notices being released while a visitor evaluates it.
struct WatchedBlock {
  EphemerisEvaluator evaluator;
  std::atomic<int> visitors{0};
};
std::atomic<int> g_released_while_visited{0};
std::atomic<int> g_watched_releases{0};
void release_watched(void* p) {
  auto* block = static_cast<WatchedBlock*>(p);
  if (block->visitors.load() != 0) g_released_while_visited.fetch_add(1);
  g_watched_releases.fetch_add(1);
  delete block;
}
struct MoonVisit {
  SplitJulianDate t;
  StateVector state;
};
bool evaluate_moon(const void* p, void* user) {
  auto* block = const_cast<WatchedBlock*>(static_cast<const WatchedBlock*>(p));
  auto* visit = static_cast<MoonVisit*>(user);
  block->visitors.fetch_add(1);
  BodyProvider provider;
  const bool ok = select_body_provider(&block->evaluator, 301, &provider) &&
                  query_body_state(visit->t, &provider, kStatePosition | kStateVelocity, &visit->state);
  block->visitors.fetch_sub(1);
  return ok;
}

TEST(BlockCache, EvictionNeverReleasesAnEvaluatorBeingEvaluated) {
  constexpr int kKeys = 8;
  constexpr int kInsertsPerWriter = 150;
  constexpr int kVisitsPerReader = 1500;
  struct Case {
    const char* name;
    std::uint64_t capacity, byte_budget, bytes;
  };
  // Fewer slots than keys, or room in bytes for fewer blocks than keys: inserts keep evicting.
  const Case cases[] = {{"by slots", 3, kDefaultCacheByteBudget, 0}, {"by bytes", kKeys, 3000, 1000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_released_while_visited = 0;
    g_watched_releases = 0;
    std::atomic<int> inserted{0};
    std::atomic<int> failed_evaluations{0};
    {
      RuntimeCache cache;
      cache_construct(&cache, c.capacity, c.byte_budget);
      std::vector<std::thread> threads;
      for (int w = 0; w < 2; ++w) {
        threads.emplace_back([&, w] {
          for (int i = 0; i < kInsertsPerWriter; ++i) {
            auto* block = new WatchedBlock;
            if (!build_builtin_evaluator(301, 399, &block->evaluator, 2451545.0, 2451577.0)) {
              delete block;
              failed_evaluations.fetch_add(1);
              continue;
            }
            if (cache_insert(&cache, key_of_block((i + w) % kKeys), block, release_watched, c.bytes)) {
              inserted.fetch_add(1);
            } else {
              delete block;
            }
          }
        });
      }
      for (int r = 0; r < 3; ++r) {
        threads.emplace_back([&, r] {
          MoonVisit visit;
          EXPECT_TRUE(sjd_from_jd(2451550.5, &visit.t));
          for (int i = 0; i < kVisitsPerReader; ++i) {
            visit.state = StateVector{};
            if (cache_visit(&cache, key_of_block((i * 3 + r) % kKeys), evaluate_moon, &visit)) {
              // The Moon is about 0.0026 AU from the Earth.
              const double d = vector_norm(visit.state.position);
              if (!(d > 0.0023 && d < 0.0028)) failed_evaluations.fetch_add(1);
            }
          }
        });
      }
      for (auto& t : threads) t.join();
      EXPECT_LE(cache.slots.size(), 3u);
      EXPECT_LE(cache.bytes, c.byte_budget);
    }
    EXPECT_EQ(failed_evaluations.load(), 0);
    EXPECT_EQ(g_released_while_visited.load(), 0);
    EXPECT_EQ(g_watched_releases.load(), inserted.load());  // every stored evaluator released exactly once
  }
}

}  // namespace
}  // namespace velmor
