#include "runtime/block_cache.h"

#include <bit>
#include <exception>
#include <new>
#include <utility>

#include "time/field_hash.h"

namespace velmor {

bool operator==(const CacheKey& a, const CacheKey& b) {
  return a.method_kind == b.method_kind && a.target == b.target && a.center == b.center &&
         a.method_id == b.method_id && a.frame == b.frame && a.source == b.source && a.block == b.block &&
         std::bit_cast<std::uint64_t>(a.window_start) == std::bit_cast<std::uint64_t>(b.window_start);
}

std::uint64_t cache_key_hash(const CacheKey& key) {
  const auto word = [](std::int32_t v) { return static_cast<std::uint64_t>(static_cast<std::uint32_t>(v)); };
  std::uint64_t h = kFieldHashBasis;
  h = field_hash_step(h, word(key.method_kind));
  h = field_hash_step(h, word(key.target));
  h = field_hash_step(h, word(key.center));
  h = field_hash_step(h, word(key.method_id));
  h = field_hash_step(h, word(key.frame));
  h = field_hash_step(h, key.source.source_id);
  h = field_hash_step(h, key.source.source_key);
  h = field_hash_step(h, word(key.source.source_tag));
  h = field_hash_step(h, word(key.source.source_subtag));
  h = field_hash_step(h, static_cast<std::uint64_t>(key.block));
  h = field_hash_step(h, std::bit_cast<std::uint64_t>(key.window_start));
  return h;
}

CacheKey cache_key_for_block(const EphemerisRoute& route, std::int32_t block) {
  CacheKey k;
  k.method_kind = route.method_kind;
  k.target = route.target;
  k.center = route.center;
  k.method_id = route.method_id;
  k.frame = route.frame;
  k.source = route.source;
  k.block = block;
  k.window_start = route_block_window_start(route, block);
  return k;
}

void release_cached_evaluator(void* payload) { release_evaluator(static_cast<EphemerisEvaluator*>(payload)); }

std::uint64_t cached_evaluator_bytes(const EphemerisEvaluator& evaluator) {
  return sizeof(EphemerisEvaluator) + evaluator.data_size;
}

RuntimeCache::~RuntimeCache() { cache_destroy(this); }

namespace {

// Releases every payload and empties slots and index; the caller holds the writer lock.
void clear_locked(RuntimeCache* cache) {
  for (CacheSlot& slot : cache->slots) {
    if (slot.payload != nullptr && slot.release != nullptr) slot.release(slot.payload);
    slot = CacheSlot{};
  }
  cache->slots.clear();
  cache->slot_index.clear();
  cache->clock_hand = 0;
  cache->bytes = 0;
}

// Puts (key, payload, release) into slot i, which is in use, and releases what it held. The index is updated
// before anything is released, so a failure leaves the slot and its old payload as they were.
bool replace_slot(RuntimeCache* cache, std::uint64_t i, const CacheKey& key, void* payload,
                  CacheReleaseFunction release, std::uint64_t bytes) {
  if (i >= cache->slots.size()) return false;
  CacheSlot& slot = cache->slots[i];
  if (!(slot.key == key)) {
    // Reusing the old key's node keeps a full cache from allocating; the index never grows here, so the
    // re-insertion does not rehash either.
    auto node = cache->slot_index.extract(slot.key);
    try {
      if (node.empty()) {
        cache->slot_index.emplace(key, i);
      } else {
        node.key() = key;
        node.mapped() = i;
        cache->slot_index.insert(std::move(node));
      }
    } catch (const std::exception&) {
      try {
        cache->slot_index.emplace(slot.key, i);
      } catch (const std::exception&) {
        // The slot stays unreachable until the next clear, which still releases its payload.
      }
      return false;
    }
  }
  if (slot.payload != nullptr && slot.release != nullptr) slot.release(slot.payload);
  cache->bytes = cache->bytes - slot.bytes + bytes;
  slot.key = key;
  slot.payload = payload;
  slot.release = release;
  slot.in_use = true;
  slot.referenced = true;
  slot.bytes = bytes;
  return true;
}

// Releases slot i's payload and takes the slot out, the last slot moving into its place; *kept, a slot number that
// must stay valid, follows a move. Erasing from the index and updating an entry allocate nothing.
void evict_slot(RuntimeCache* cache, std::uint64_t i, std::uint64_t* kept) {
  CacheSlot& slot = cache->slots[i];
  cache->slot_index.erase(slot.key);
  if (slot.payload != nullptr && slot.release != nullptr) slot.release(slot.payload);
  cache->bytes -= slot.bytes;
  const std::uint64_t last = cache->slots.size() - 1;
  if (i != last) {
    slot = cache->slots[last];
    const auto moved = cache->slot_index.find(slot.key);
    if (moved != cache->slot_index.end()) moved->second = i;
    if (*kept == last) *kept = i;
    if (cache->clock_hand == last) cache->clock_hand = i;
  }
  cache->slots.pop_back();
}

// Evicts the clock's victims other than slot `kept` until the cached bytes fit the budget. The kept slot's own
// bytes fit it, so some other slot is there to evict while they do not. Three turns of the clock find a victim
// other than the kept slot: a second turn that gives the kept slot again has cleared every other slot's bit.
void evict_to_budget(RuntimeCache* cache, std::uint64_t kept) {
  while (cache->bytes > cache->byte_budget && cache->slots.size() > 1) {
    std::uint64_t victim = kept;
    for (int turn = 0; turn < 3 && victim == kept; ++turn) {
      if (!cache_pick_victim(cache, &victim)) return;
    }
    if (victim == kept) return;
    evict_slot(cache, victim, &kept);
  }
}

}  // namespace

void cache_construct(RuntimeCache* cache, std::uint64_t capacity, std::uint64_t byte_budget) {
  if (cache == nullptr) return;
  SharedWriteHold hold(&cache->lock);
  clear_locked(cache);
  cache->capacity = capacity;
  cache->byte_budget = byte_budget;
  try {
    cache->slots.reserve(static_cast<std::size_t>(capacity));
    cache->slot_index.reserve(static_cast<std::size_t>(capacity));
  } catch (const std::exception&) {
    // Too large to reserve: the cache allocates as it grows instead.
  }
}

bool cache_pick_victim(RuntimeCache* cache, std::uint64_t* victim) {
  if (victim == nullptr) return false;
  *victim = 0;
  const std::uint64_t n = cache->slots.size();
  if (n == 0) return false;
  for (std::uint64_t round = 0; round < 2 * n + 1; ++round) {
    if (cache->clock_hand >= n) cache->clock_hand = 0;
    const std::uint64_t a = cache->clock_hand;
    cache->clock_hand = a + 1 == n ? 0 : a + 1;
    CacheSlot& slot = cache->slots[a];
    if (slot.in_use && slot.referenced) {
      slot.referenced = false;
      continue;
    }
    *victim = a;
    return true;
  }
  return false;
}

bool cache_insert(RuntimeCache* cache, const CacheKey& key, void* payload, CacheReleaseFunction release,
                  std::uint64_t bytes) {
  if (cache == nullptr || payload == nullptr) return false;
  SharedWriteHold hold(&cache->lock);
  if (cache->capacity == 0 || bytes > cache->byte_budget) return false;
  // The payload goes in first, as it would within the budget, so that a failure changes nothing; the evictions
  // the bytes then call for cannot fail.
  std::uint64_t stored_at = 0;
  const auto found = cache->slot_index.find(key);
  if (found != cache->slot_index.end()) {
    stored_at = found->second;
    if (!replace_slot(cache, stored_at, key, payload, release, bytes)) return false;
  } else if (cache->slots.size() < cache->capacity) {
    stored_at = cache->slots.size();
    try {
      cache->slots.push_back(CacheSlot{key, payload, release, true, true, bytes});
    } catch (const std::exception&) {
      return false;
    }
    try {
      cache->slot_index.emplace(key, stored_at);
    } catch (const std::exception&) {
      cache->slots.pop_back();
      return false;
    }
    cache->bytes += bytes;
  } else if (!cache_pick_victim(cache, &stored_at) ||
             !replace_slot(cache, stored_at, key, payload, release, bytes)) {
    return false;
  }
  evict_to_budget(cache, stored_at);
  return true;
}

std::uint64_t cache_byte_total(RuntimeCache* cache) {
  if (cache == nullptr) return 0;
  SharedReadHold hold(&cache->lock);
  return cache->bytes;
}

bool cache_visit(RuntimeCache* cache, const CacheKey& key, CacheVisitor visitor, void* user) {
  if (cache == nullptr || visitor == nullptr) return false;
  SharedReadHold hold(&cache->lock);
  const auto found = cache->slot_index.find(key);
  if (found == cache->slot_index.end() || found->second >= cache->slots.size()) return false;
  const CacheSlot& slot = cache->slots[found->second];
  if (!slot.in_use || slot.payload == nullptr) return false;
  return visitor(slot.payload, user);
}

void cache_clear(RuntimeCache* cache) {
  if (cache == nullptr) return;
  SharedWriteHold hold(&cache->lock);
  clear_locked(cache);
}

void cache_destroy(RuntimeCache* cache) {
  if (cache == nullptr) return;
  SharedWriteHold hold(&cache->lock);
  clear_locked(cache);
  std::vector<CacheSlot>().swap(cache->slots);
  std::unordered_map<CacheKey, std::uint64_t, CacheKeyHash>().swap(cache->slot_index);
}

}  // namespace velmor
