#pragma once
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "runtime/block_cache.h"
#include "time/status.h"

namespace velmor {

// Single-flight loading of cache blocks: when several threads miss the cache for one block at once, one of them
// (the leader) builds it and the others wait for its result.
//
// An entry lives in the table only while its load is in flight: the leader's completion removes it at once, so a
// thread that arrives afterwards never mistakes a finished load for a running one (it leads a new load instead).
// Waiters hold their own reference to the entry and read the leader's result from it after it has left the table.

struct InflightEntry {
  std::uint64_t waiters = 0;  // threads waiting for this load
  bool done = false;          // the leader has completed
  bool succeeded = false;     // the leader's result: its block was built, and stored unless it could not answer
};

struct InflightLoadTable {
  std::mutex mutex;  // guards `entries` and the entries' fields; held for map operations only
  std::condition_variable done_cv;
  std::unordered_map<CacheKey, std::shared_ptr<InflightEntry>, CacheKeyHash> entries;
};

// Empties the table. Completes nothing: no load may be in flight.
void inflight_table_init(InflightLoadTable* table);
void inflight_table_destroy(InflightLoadTable* table);

// 0: the caller leads the load of `key`; *entry is its entry, or null when memory ran out making one (the caller
// then loads without an entry and nobody waits for it). 1: another thread was loading `key`; the call waited until
// it completed and *leader_succeeded is its result. Either output may be null.
int inflight_acquire(InflightLoadTable* table, const CacheKey& key, std::shared_ptr<InflightEntry>* entry,
                     bool* leader_succeeded);
// The leader's completion: records `succeeded` in its entry, removes the entry from the table (when it is still
// the one there) and wakes every waiter. Does nothing for a null entry.
void inflight_complete(InflightLoadTable* table, const CacheKey& key, const std::shared_ptr<InflightEntry>& entry,
                       bool succeeded);

// The claim one evaluation holds on one key. A guard that acquired as leader and has not completed completes with
// false when it is destroyed, so a leader that returns early or meets an exception never leaves its waiters blocked.
struct InflightGuard {
  InflightGuard() = default;
  InflightGuard(const InflightGuard&) = delete;
  InflightGuard& operator=(const InflightGuard&) = delete;
  ~InflightGuard();  // inflight_guard_release_on_exit

  InflightLoadTable* table = nullptr;
  CacheKey key;
  bool leader = false;     // the last acquire made this guard the leader
  bool completed = false;  // this guard has completed its load
  bool succeeded = false;  // after an acquire that waited: the leader's result
  std::shared_ptr<InflightEntry> entry;  // the leader's entry
};

void inflight_guard_init(InflightGuard* guard, InflightLoadTable* table, const CacheKey& key);
// inflight_acquire on the guard's key; sets `leader` (result 0), `succeeded` (result 1) and clears `completed`.
// A leader must complete before acquiring again; a guard that waited may acquire again.
int inflight_guard_acquire(InflightGuard* guard);
// A leader's completion (once); a guard that waited completes nothing.
void inflight_guard_complete(InflightGuard* guard, bool succeeded);
// inflight_guard_complete (guard, false) for a leader that has not completed.
void inflight_guard_release_on_exit(InflightGuard* guard);

// Builds the payload of a missing block into *payload (non-null on success), with the bytes it holds in *bytes and
// whether it may be kept in the cache in *keep (false: it serves the call that built it alone), and returns 0, or
// returns the failure status. Runs with no lock of the cache or the table held, but the runtime's reader lock stays
// held: it must not query the runtime (with a writer waiting, a nested reader lock never comes).
using BlockBuildFunction = StatusCode (*)(void* build_data, void** payload, std::uint64_t* bytes, bool* keep);

// The cache road of one block, as the route query takes it for each candidate:
//   1. Visit the cache: a hit answers (status 0, *loaded_now false).
//   2. A miss acquires the key in the table.
//      Leader: build the payload; a failure completes with false and returns the build's status (-1003 for a
//      null payload). The visitor then runs on the new payload before it is shared (no lock needed: nobody else
//      sees it yet), so the answer cannot be lost to an eviction that follows the insert. A payload the visitor
//      refused is not kept: it is released, the leader completes with true and the call returns -1004 (*loaded_now
//      true), so a block that cannot answer the question it was built for holds no memory. An answered payload the
//      build said not to keep is released too, the leader completes with true and the call returns 0 (*loaded_now
//      true). Any other answered payload is inserted with its bytes; the leader completes with the insert's result.
//      A failed insert (a payload over the byte budget, capacity 0, memory exhausted) releases the payload and
//      returns -1003; otherwise the call returns 0 (*loaded_now true).
//      Waiter: a failed leader ends the call with -1003 (its failure is shared, not retried); a leader that
//      built its block is followed by one more visit: a hit answers (status 0, from the cache); a visit that does
//      not answer (the block was evicted, replaced or not kept, or the visitor refused it) goes back to step 2, so
//      waiters on a block that is not kept each build it in turn.
// -1 for a null cache, table, visitor or build. The payloads are released with `release`.
StatusCode visit_or_load_block(RuntimeCache* cache, InflightLoadTable* table, const CacheKey& key,
                               CacheVisitor visitor, void* visit_data, BlockBuildFunction build, void* build_data,
                               CacheReleaseFunction release, bool* loaded_now);

}  // namespace velmor
