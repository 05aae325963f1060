#include "runtime/inflight_load_table.h"

#include <new>

namespace velmor {

void inflight_table_init(InflightLoadTable* table) {
  if (table == nullptr) return;
  std::lock_guard<std::mutex> hold(table->mutex);
  table->entries.clear();
}

void inflight_table_destroy(InflightLoadTable* table) {
  if (table == nullptr) return;
  std::lock_guard<std::mutex> hold(table->mutex);
  decltype(table->entries)().swap(table->entries);
}

int inflight_acquire(InflightLoadTable* table, const CacheKey& key, std::shared_ptr<InflightEntry>* entry,
                     bool* leader_succeeded) {
  if (entry != nullptr) entry->reset();
  if (leader_succeeded != nullptr) *leader_succeeded = false;
  if (table == nullptr) return 0;
  std::unique_lock<std::mutex> hold(table->mutex);
  const auto found = table->entries.find(key);
  if (found == table->entries.end()) {
    try {
      auto created = std::make_shared<InflightEntry>();
      table->entries.emplace(key, created);
      if (entry != nullptr) *entry = std::move(created);
    } catch (const std::bad_alloc&) {
      // Lead without an entry: nobody can wait for this load, and its completion finds nothing to do.
    }
    return 0;
  }
  // Holding a reference keeps the entry readable after the leader's completion has removed it from the table.
  const std::shared_ptr<InflightEntry> waited = found->second;
  ++waited->waiters;
  table->done_cv.wait(hold, [&waited] { return waited->done; });
  --waited->waiters;
  if (leader_succeeded != nullptr) *leader_succeeded = waited->succeeded;
  return 1;
}

void inflight_complete(InflightLoadTable* table, const CacheKey& key, const std::shared_ptr<InflightEntry>& entry,
                       bool succeeded) {
  if (table == nullptr || entry == nullptr) return;
  {
    std::lock_guard<std::mutex> hold(table->mutex);
    entry->done = true;
    entry->succeeded = succeeded;
    const auto found = table->entries.find(key);
    if (found != table->entries.end() && found->second == entry) table->entries.erase(found);
  }
  table->done_cv.notify_all();
}

InflightGuard::~InflightGuard() { inflight_guard_release_on_exit(this); }

void inflight_guard_init(InflightGuard* guard, InflightLoadTable* table, const CacheKey& key) {
  guard->table = table;
  guard->key = key;
  guard->leader = false;
  guard->completed = false;
  guard->succeeded = false;
  guard->entry.reset();
}

int inflight_guard_acquire(InflightGuard* guard) {
  const int r = inflight_acquire(guard->table, guard->key, &guard->entry, &guard->succeeded);
  guard->completed = false;
  guard->leader = r == 0;
  return r;
}

void inflight_guard_complete(InflightGuard* guard, bool succeeded) {
  if (!guard->leader || guard->completed) return;
  inflight_complete(guard->table, guard->key, guard->entry, succeeded);
  guard->entry.reset();
  guard->completed = true;
}

void inflight_guard_release_on_exit(InflightGuard* guard) { inflight_guard_complete(guard, false); }

namespace {

// Owns a payload until the cache takes it, so that every exit, an exception from a callback included, releases it.
struct PendingPayload {
  void* payload = nullptr;
  CacheReleaseFunction release = nullptr;
  ~PendingPayload() {
    if (payload != nullptr && release != nullptr) release(payload);
  }
};

}  // namespace

StatusCode visit_or_load_block(RuntimeCache* cache, InflightLoadTable* table, const CacheKey& key,
                               CacheVisitor visitor, void* visit_data, BlockBuildFunction build, void* build_data,
                               CacheReleaseFunction release, bool* loaded_now) {
  if (loaded_now != nullptr) *loaded_now = false;
  if (cache == nullptr || table == nullptr || visitor == nullptr || build == nullptr) return kStatusInvalidArgument;
  if (cache_visit(cache, key, visitor, visit_data)) return kStatusOk;
  InflightGuard guard;
  inflight_guard_init(&guard, table, key);
  for (;;) {
    if (inflight_guard_acquire(&guard) != 0) {
      if (!guard.succeeded) return kStatusBlockLoadFailed;
      if (cache_visit(cache, key, visitor, visit_data)) return kStatusOk;
      continue;
    }
    PendingPayload pending;
    pending.release = release;
    std::uint64_t bytes = 0;
    bool keep = false;
    const StatusCode built = build(build_data, &pending.payload, &bytes, &keep);
    if (built != kStatusOk || pending.payload == nullptr) {
      inflight_guard_complete(&guard, false);
      return built != kStatusOk ? built : kStatusBlockLoadFailed;
    }
    const bool answered = visitor(pending.payload, visit_data);
    if (!answered) {
      // Not kept, so that a block which cannot answer holds no memory; waiters build it again for themselves.
      inflight_guard_complete(&guard, true);
      if (loaded_now != nullptr) *loaded_now = true;
      return kStatusBlockEvalFailed;
    }
    // A block the build said not to keep served this call alone; waiters build it again for themselves.
    const bool stored = keep && cache_insert(cache, key, pending.payload, release, bytes);
    if (stored) pending.payload = nullptr;
    inflight_guard_complete(&guard, stored || !keep);
    if (keep && !stored) return kStatusBlockLoadFailed;
    if (loaded_now != nullptr) *loaded_now = true;
    return kStatusOk;
  }
}

}  // namespace velmor
