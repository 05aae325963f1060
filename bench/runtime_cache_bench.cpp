// The block cache and the single-flight road: warm hits (alone and with a built-in evaluation), inserts that evict
// in a full cache, and the miss road through the load table, timed in a loop.
// Usage: runtime_cache_bench [iterations]
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "bench_report.h"
#include "runtime/block_cache.h"
#include "runtime/inflight_load_table.h"
#include "sources/body_provider.h"
#include "theories/builtin_theories.h"

namespace {

velmor::CacheKey key_of(long block) {
  velmor::CacheKey k;
  k.method_kind = velmor::kMethodSpk;
  k.target = 301;
  k.center = 3;
  k.method_id = 2;
  k.frame = 1;
  k.source = velmor::SourceKey{3, 1, 1, 0};
  k.block = block;
  k.window_start = 2451552.0 + 32.0 * static_cast<double>(block);
  return k;
}

int g_payload = 0;
void no_release(void*) {}
bool touch(const void* p, void*) { return p != nullptr; }
velmor::StatusCode build_trivial(void*, void** payload, std::uint64_t* bytes, bool* keep) {
  *payload = &g_payload;
  *bytes = sizeof g_payload;
  *keep = true;
  return velmor::kStatusOk;
}

struct MoonVisit {
  velmor::SplitJulianDate t;
  velmor::StateVector state;
};
bool evaluate_moon(const void* p, void* user) {
  auto* visit = static_cast<MoonVisit*>(user);
  velmor::BodyProvider provider;
  return velmor::select_body_provider(static_cast<const velmor::EphemerisEvaluator*>(p), 301, &provider) &&
         velmor::query_body_state(visit->t, &provider, velmor::kStatePosition | velmor::kStateVelocity,
                                  &visit->state);
}

}  // namespace

int main(int argc, char** argv) {
  const long n = argc > 1 ? std::atol(argv[1]) : 2000000;
  constexpr long kCapacity = 4096;

  velmor::RuntimeCache cache;
  velmor::cache_construct(&cache, kCapacity);
  for (long b = 0; b < kCapacity; ++b) velmor::cache_insert(&cache, key_of(b), &g_payload, no_release);
  velmor::InflightLoadTable table;

  velmor::EphemerisRoute route;
  route.target = 301;
  route.center = 3;
  route.method_id = 2;
  route.frame = 1;
  route.method_kind = velmor::kMethodSpk;
  route.jd_start = 2451545.0;
  route.jd_end = 2460000.0;
  route.block_mode = velmor::kRouteSpkGrid;
  route.block_step = 32.0;
  report("cache_key_for_block", n, [&](long i) {
    return velmor::cache_key_for_block(route, static_cast<std::int32_t>(76610 + (i & 255))).block != 0;
  });
  report("cache_visit hit (4096 slots, trivial visitor)", n,
         [&](long i) { return velmor::cache_visit(&cache, key_of(i & (kCapacity - 1)), touch, nullptr); });
  report("cache_visit miss", n,
         [&](long i) { return velmor::cache_visit(&cache, key_of(kCapacity + (i & 1023)), touch, nullptr); });
  report("visit_or_load_block hit", n, [&](long i) {
    return velmor::visit_or_load_block(&cache, &table, key_of(i & (kCapacity - 1)), touch, nullptr, build_trivial,
                                       nullptr, no_release, nullptr) == velmor::kStatusOk;
  });

  // Two threads hitting at once: every hit enters and leaves the shared lock through its one mutex.
  {
    std::atomic<bool> stop{false};
    std::thread other([&] {
      long i = 0;
      while (!stop.load(std::memory_order_relaxed)) velmor::cache_visit(&cache, key_of(++i & 255), touch, nullptr);
    });
    report("cache_visit hit, another thread hitting too", n,
           [&](long i) { return velmor::cache_visit(&cache, key_of(i & (kCapacity - 1)), touch, nullptr); });
    stop = true;
    other.join();
  }

  // Inserting new keys into the full cache: every insert replaces the clock's victim.
  long next = kCapacity;
  report("cache_insert new key, full cache (evicts)", n / 4,
         [&](long) { return velmor::cache_insert(&cache, key_of(next++), &g_payload, no_release); });
  report("cache_insert cached key (replaces in place)", n / 4,
         [&](long) { return velmor::cache_insert(&cache, key_of(next - 1), &g_payload, no_release); });
  // The miss road: visit, lead in the load table, build (trivial), visit the new payload, insert, complete.
  report("visit_or_load_block miss (trivial build, evicts)", n / 4, [&](long) {
    return velmor::visit_or_load_block(&cache, &table, key_of(next++), touch, nullptr, build_trivial, nullptr,
                                       no_release, nullptr) == velmor::kStatusOk;
  });

  // A warm hit on a built-in evaluator against evaluating it directly: the difference is the cache's share.
  auto* moon = velmor::new_ephemeris_evaluator();
  if (moon == nullptr || !velmor::build_builtin_evaluator(301, 399, moon, 2451545.0, 2451577.0)) return 1;
  velmor::RuntimeCache warm;
  velmor::cache_construct(&warm, kCapacity);
  for (long b = 0; b + 1 < kCapacity; ++b) velmor::cache_insert(&warm, key_of(b), &g_payload, no_release);
  const velmor::CacheKey moon_key = key_of(kCapacity - 1);
  velmor::cache_insert(&warm, moon_key, moon, velmor::release_cached_evaluator);
  MoonVisit visit;
  const long m = n / 20;
  report("Moon (301, 399) evaluation, direct", m, [&](long i) {
    visit.t = velmor::SplitJulianDate{2451546 + (i % 30), 0.25};
    return evaluate_moon(moon, &visit);
  });
  report("Moon (301, 399) evaluation, warm cache hit", m, [&](long i) {
    visit.t = velmor::SplitJulianDate{2451546 + (i % 30), 0.25};
    return velmor::cache_visit(&warm, moon_key, evaluate_moon, &visit);
  });
  return 0;
}
