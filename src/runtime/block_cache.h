#pragma once
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "runtime/ephemeris_route.h"
#include "runtime/shared_lock.h"
#include "sources/ephemeris_evaluator.h"

namespace velmor {

// One block of one route. Besides the route's identity and the block number it carries the start of the block's
// cut window: two routes of one file for one pair whose segments meet inside a block share every other field, and
// without it their evaluators would replace each other at every query. Held in memory only; no file stores it.
struct CacheKey {
  std::int32_t method_kind = 0;
  std::int32_t target = 0;
  std::int32_t center = 0;
  std::int32_t method_id = 0;
  std::int32_t frame = 0;
  SourceKey source;
  std::int64_t block = 0;     // block number on the route's grid, widened with its sign
  double window_start = 0.0;  // TDB Julian date where the block's cut window begins; compared by its bits
};
bool operator==(const CacheKey& a, const CacheKey& b);

// Multi-field hash of the key: from the field-hash basis, each of method_kind, target, center, method_id, frame,
// source_id, source_key, source_tag, source_subtag, block (32-bit values widened as unsigned) and the bits of
// window_start in turn. Keys that differ in one field hash differently.
std::uint64_t cache_key_hash(const CacheKey& key);
struct CacheKeyHash {
  std::size_t operator()(const CacheKey& key) const noexcept { return static_cast<std::size_t>(cache_key_hash(key)); }
};

// The key of block `block` of `route` (a number route_block_index gave for it): the route's kind, pair, method,
// frame and source, the block and route_block_window_start. Allocates nothing.
CacheKey cache_key_for_block(const EphemerisRoute& route, std::int32_t block);

// Frees a payload the cache owns. Runs under the cache's writer lock: it must not call into the cache.
using CacheReleaseFunction = void (*)(void* payload);
// Reads a cached payload under the cache's reader lock (and, in the runtime, its reader lock too), alongside other
// visitors of the same payload: it must only read it, must take no lock and must not call into the cache or query
// the runtime (with a writer waiting, a nested reader lock never comes). Returns its own truth value.
using CacheVisitor = bool (*)(const void* payload, void* user);

// The release the runtime stores with every evaluator it caches (an EphemerisEvaluator from new).
void release_cached_evaluator(void* payload);
// The bytes the runtime counts for an evaluator it caches: the record and the data its builder reports.
std::uint64_t cached_evaluator_bytes(const EphemerisEvaluator& evaluator);

// The byte budget of a cache constructed without one: 128 MiB. A 32-day block of DE421 holds about 6 KiB, one of a
// JPL Horizons type 21 kernel 10 to 18 KiB and a block of an OPM2 product less than 1 KiB, so the 4096 slots the
// Python module asks for fit it with room to spare; what it stops is a few hundred blocks of megabytes each.
inline constexpr std::uint64_t kDefaultCacheByteBudget = std::uint64_t{128} << 20;

struct CacheSlot {
  CacheKey key;
  void* payload = nullptr;
  CacheReleaseFunction release = nullptr;
  bool in_use = false;
  bool referenced = false;  // second chance of the clock
  std::uint64_t bytes = 0;  // what the payload holds, as its insert gave it
};

// Block cache of a fixed number of slots and a byte budget, with clock (second-chance) replacement. The cache owns
// every payload of a successful insert and releases it (on replacement, eviction, clear and destruction) with the
// release stored beside it, always under the writer lock, so no payload is released while a visitor reads it.
// Visits share the reader lock and write nothing; a visit does not mark its slot, so a slot survives the clock once
// after each insert or replacement. Every slot in `slots` is in use: a slot is filled as it is appended, an append
// that fails is taken back and a slot evicted for bytes is filled with the last one, so the free room is
// capacity - slots.size() and an insert never searches for a free slot. `bytes`, the sum of the slots' bytes, never
// exceeds `byte_budget` once an insert returns.
struct RuntimeCache {
  RuntimeCache() = default;
  RuntimeCache(const RuntimeCache&) = delete;
  RuntimeCache& operator=(const RuntimeCache&) = delete;
  ~RuntimeCache();  // cache_destroy

  SharedLock lock;  // readers: visits; writer: insert, clear
  std::uint64_t capacity = 0;
  std::uint64_t byte_budget = 0;
  std::uint64_t bytes = 0;
  std::vector<CacheSlot> slots;
  std::unordered_map<CacheKey, std::uint64_t, CacheKeyHash> slot_index;
  std::uint64_t clock_hand = 0;
};

// Empties the cache (releasing what it held), sets its capacity and byte budget and reserves room for that many
// slots and index entries, so a full cache replaces in place without allocating; a reservation that fails is
// ignored (the cache then allocates as it grows). Capacity 0 gives a cache that refuses every insert.
void cache_construct(RuntimeCache* cache, std::uint64_t capacity,
                     std::uint64_t byte_budget = kDefaultCacheByteBudget);
// Stores `payload`, which holds `bytes` bytes, under `key`; true when stored, the cache then owns the payload. A
// cached key gets the new payload in place (the old one released); otherwise a new slot while there is room, else
// the clock's victim is replaced (its payload released). Then, while the cached bytes exceed the budget, the clock
// evicts other slots (their payloads released). False, the payload still the caller's and nothing released or
// changed, for a null cache or payload, capacity 0, `bytes` over the byte budget, or memory exhaustion.
bool cache_insert(RuntimeCache* cache, const CacheKey& key, void* payload, CacheReleaseFunction release,
                  std::uint64_t bytes = 0);
// The bytes the cached payloads hold, read under the reader lock; 0 for a null cache.
std::uint64_t cache_byte_total(RuntimeCache* cache);
// Runs `visitor` on the payload cached under `key` while holding the reader lock and returns its result; false when
// the key is not cached, the cache or visitor is null. Allocates nothing.
bool cache_visit(RuntimeCache* cache, const CacheKey& key, CacheVisitor visitor, void* user);
// Releases every payload once, in slot order, and empties the cache; the clock hand goes back to slot 0. Capacity
// and reserved room stay.
void cache_clear(RuntimeCache* cache);
// cache_clear, then frees the storage. No visit or insert may run alongside it.
void cache_destroy(RuntimeCache* cache);
// The clock: the next slot from the hand, clearing second-chance bits on the way, whose bit is clear; the hand
// moves past it. False when there are no slots. Caller holds the writer lock (cache_insert's helper).
bool cache_pick_victim(RuntimeCache* cache, std::uint64_t* victim);

}  // namespace velmor
