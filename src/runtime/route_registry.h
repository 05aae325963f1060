#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/ephemeris_route.h"
#include "runtime/route_request.h"
#include "runtime/shared_lock.h"
#include "time/file_bytes.h"

namespace velmor {

// Route numbers of one (target, center, frame, method id) question, in registration order.
struct IndexBucket {
  std::int32_t target = 0;
  std::int32_t center = 0;
  std::int32_t frame = 0;
  std::int32_t method_id = 0;
  std::vector<std::uint64_t> route_numbers;
};

// The opened data behind routes of one SourceKey: an Opm2File (kind 1), an SpkKernel (2), a
// std::vector<KeplerElements> (3) or nothing (7, catalog entries). Inside a registry an OPM2 entry holds its product
// only weakly (the evaluators built from it keep it, and so its page cache, alive); every other kind holds `data`
// strongly. `identity`, when known, is the version of the file that the routes were configured from: a block may
// only be built from that version. `settled` says that `data` was read from a version settled as the read began
// (is_file_version_settled), so that it may serve later builds; an entry holding only the version to find (no
// data) is how the registry keeps a file whose data was not settled, and products and catalogs before they are read.
struct ResourceEntry {
  SourceKey source;
  MethodKind method_kind = 0;
  std::string path;
  std::shared_ptr<const void> data;
  std::weak_ptr<const void> weak_data;
  std::uint64_t byte_size = 0;
  FileIdentity identity;
  bool settled = false;
};

struct IndexKeyHash {
  std::size_t operator()(std::uint64_t key) const noexcept;
};
struct SourceKeyHash {
  std::size_t operator()(const SourceKey& key) const noexcept;
};

// Multi-field hash of a (target, center, frame, method id) question.
std::uint64_t index_key(std::int32_t target, std::int32_t center, std::int32_t frame, std::int32_t method_id);
// Multi-field hash of the four words of a SourceKey.
std::uint64_t source_key_hash(const SourceKey& key);

// The registered routes of one configuration, their index and their resources. Every public operation takes the
// registry's own lock (readers share it); route numbers are positions in `routes` and never change.
struct RuntimeRegistry {
  std::vector<EphemerisRoute> routes;
  std::unordered_map<std::uint64_t, std::vector<IndexBucket>, IndexKeyHash> route_index;
  std::unordered_map<SourceKey, ResourceEntry, SourceKeyHash> resources;
  std::vector<std::int32_t> method_ids;  // distinct method ids of the indexed routes, kept with the index
  SharedLock lock;
};

// Empties the registry (routes, index, resources). The caller holds no lock on it.
void registry_construct(RuntimeRegistry* registry);

// Registers `route` (split dates filled from the Julian dates). False, the registry unchanged, for a null registry,
// a coverage bound that is not finite, or exhausted memory. Nothing else is validated.
bool add_route(RuntimeRegistry* registry, EphemerisRoute route);
// Copies into *out the routes answering (question.target, question.center, question.frame, method_id) whose
// coverage [sjd_start, sjd_end) holds question.time, in registration order. False when none (or a null argument).
bool find_routes(RuntimeRegistry* registry, const RouteRequest& question, std::int32_t method_id,
                 std::vector<EphemerisRoute>* out);
// A copy of route number `i`; false (out reset to an empty route) when i is not below route_count.
bool route_at(RuntimeRegistry* registry, std::uint64_t i, EphemerisRoute* out);
std::uint64_t route_count(RuntimeRegistry* registry);
// Stores a copy of `entry` under entry.source, replacing an entry of that key whose data no longer lives (an OPM2
// product no evaluator holds, or no data); an entry whose data lives is kept as it is. With `kept` given, it
// receives the entry the registry holds now, its data as a strong handle: builders that loaded one resource at
// once all build from the one kept. False, nothing stored and `kept` untouched, for source id 0, tag 0, kind 0, or
// empty data for a kind other than 1 and 7 without a known identity. An OPM2 entry is stored holding its product
// weakly. May throw std::bad_alloc.
bool put_resource(RuntimeRegistry* registry, const ResourceEntry& entry, ResourceEntry* kept = nullptr);
// Copies the entry of `key` (an OPM2 product promoted to a strong handle, empty once no evaluator holds it). False,
// out reset, for source id 0 or no entry.
bool get_resource(RuntimeRegistry* registry, const SourceKey& key, ResourceEntry* out);
// Replaces target's routes, index and resources by copies of source's (data handles shared). The two locks are
// never held together; assigning a registry to itself does nothing.
void registry_assign(RuntimeRegistry* target, RuntimeRegistry* source);

// Internal steps; the caller holds the registry's lock (writer for the first two).
bool rebuild_index(RuntimeRegistry* registry);
bool index_route(RuntimeRegistry* registry, std::uint64_t i);
// The route numbers of a question, or null; a method id that no route has is answered without hashing. Takes no
// lock: for readers that know the routes and the index cannot change meanwhile (the runtime's queries, which hold
// its reader lock while only its writer changes them).
// True when some indexed route has this method id. Takes no lock (see find_route_numbers_unlocked).
bool registry_has_method(const RuntimeRegistry* registry, std::int32_t method_id);
const std::vector<std::uint64_t>* find_route_numbers_unlocked(const RuntimeRegistry* registry, std::int32_t target,
                                                              std::int32_t center, std::int32_t frame,
                                                              std::int32_t method_id);
const std::vector<std::uint64_t>* find_index_bucket(const RuntimeRegistry* registry, const RouteRequest& question,
                                                    std::int32_t method_id);

}  // namespace velmor
