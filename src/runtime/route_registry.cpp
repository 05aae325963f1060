/*
 * Keeps the routes of one configuration in a vector whose positions are their route numbers, plus
 * an index from a hashed (target, center, frame, method id) key to buckets of route numbers, the
 * list of distinct method ids, and the opened resources keyed by SourceKey. add_route appends and
 * indexes under the writer lock; if either step fails, it trims the vector back and rebuilds the
 * index from scratch. Lookups hash the question and then compare all four fields, because
 * different questions can share a key. put_resource keeps a live entry and replaces a dead one,
 * and get_resource turns an OPM2 entry's weak handle back into a strong one.
 */
#include "runtime/route_registry.h"

#include <algorithm>
#include <new>
#include <utility>

#include "time/field_hash.h"

namespace velmor {

// The key is already a field hash; it is mixed once more before the map uses it as a bucket hash.
std::size_t IndexKeyHash::operator()(std::uint64_t key) const noexcept {
  return static_cast<std::size_t>(fnv1a64_u64(key));
}

std::size_t SourceKeyHash::operator()(const SourceKey& key) const noexcept {
  return static_cast<std::size_t>(source_key_hash(key));
}

// Each field is cast to 32 bits, so negative ids hash by their bit pattern. Distinct questions can
// still collide, which is why IndexBucket stores the four fields.
std::uint64_t index_key(std::int32_t target, std::int32_t center, std::int32_t frame, std::int32_t method_id) {
  std::uint64_t h = kFieldHashBasis;
  h = field_hash_step(h, static_cast<std::uint32_t>(target));
  h = field_hash_step(h, static_cast<std::uint32_t>(center));
  h = field_hash_step(h, static_cast<std::uint32_t>(frame));
  h = field_hash_step(h, static_cast<std::uint32_t>(method_id));
  return h;
}

std::uint64_t source_key_hash(const SourceKey& key) {
  std::uint64_t h = kFieldHashBasis;
  h = field_hash_step(h, key.source_id);
  h = field_hash_step(h, key.source_key);
  h = field_hash_step(h, static_cast<std::uint32_t>(key.source_tag));
  h = field_hash_step(h, static_cast<std::uint32_t>(key.source_subtag));
  return h;
}

// Takes no lock, so no other operation may run on the registry while this one does.
void registry_construct(RuntimeRegistry* registry) {
  if (registry == nullptr) return;
  registry->routes.clear();
  registry->route_index.clear();
  registry->resources.clear();
  registry->method_ids.clear();
}

namespace {

bool same_question(const IndexBucket& b, std::int32_t target, std::int32_t center, std::int32_t frame,
                   std::int32_t method_id) {
  return b.target == target && b.center == center && b.frame == frame && b.method_id == method_id;
}

// Coverage is half-open: an instant equal to sjd_start is covered, and one equal to sjd_end is
// not.
bool route_covers(const EphemerisRoute& r, const SplitJulianDate& t) {
  // Written so that a NaN difference keeps nothing.
  return sjd_diff_days(r.sjd_start, t) >= 0.0 && sjd_diff_days(r.sjd_end, t) < 0.0;
}

}  // namespace

// Appends route i's method id if it is new, then adds i to the bucket for its question, creating
// the bucket if needed. Rebuilding in increasing i keeps each bucket in registration order.
bool index_route(RuntimeRegistry* registry, std::uint64_t i) {
  if (registry == nullptr || i >= registry->routes.size()) return false;
  const EphemerisRoute& r = registry->routes[i];
  if (std::find(registry->method_ids.begin(), registry->method_ids.end(), r.method_id) ==
      registry->method_ids.end()) {
    registry->method_ids.push_back(r.method_id);
  }
  // operator[] creates an empty collision list for a new key, and this allocation may throw
  // std::bad_alloc to the caller.
  std::vector<IndexBucket>& buckets = registry->route_index[index_key(r.target, r.center, r.frame, r.method_id)];
  // The list can hold buckets of other questions whose keys collide with this one.
  for (IndexBucket& b : buckets) {
    if (same_question(b, r.target, r.center, r.frame, r.method_id)) {
      b.route_numbers.push_back(i);
      return true;
    }
  }
  IndexBucket bucket;
  bucket.target = r.target;
  bucket.center = r.center;
  bucket.frame = r.frame;
  bucket.method_id = r.method_id;
  bucket.route_numbers.push_back(i);
  buckets.push_back(std::move(bucket));
  return true;
}

// Any failure leaves route_index empty, so later lookups find nothing instead of a partial set of
// routes.
bool rebuild_index(RuntimeRegistry* registry) {
  if (registry == nullptr) return false;
  try {
    registry->route_index.clear();
    registry->method_ids.clear();
    for (std::uint64_t i = 0; i < registry->routes.size(); ++i) {
      if (!index_route(registry, i)) {
        registry->route_index.clear();
        return false;
      }
    }
    return true;
  } catch (const std::bad_alloc&) {
    registry->route_index.clear();
    return false;
  }
}

// Ignores question.time and returns every route number of the question, whatever its coverage;
// null means no route answers the question.
const std::vector<std::uint64_t>* find_index_bucket(const RuntimeRegistry* registry, const RouteRequest& question,
                                                    std::int32_t method_id) {
  if (registry == nullptr) return nullptr;
  const auto it =
      registry->route_index.find(index_key(question.target, question.center, question.frame, method_id));
  if (it == registry->route_index.end()) return nullptr;
  for (const IndexBucket& b : it->second) {
    if (same_question(b, question.target, question.center, question.frame, method_id)) return &b.route_numbers;
  }
  return nullptr;
}

bool registry_has_method(const RuntimeRegistry* registry, std::int32_t method_id) {
  return registry != nullptr && std::find(registry->method_ids.begin(), registry->method_ids.end(), method_id) !=
                                    registry->method_ids.end();
}

// The linear scan of method_ids answers an unused method id without building a key.
const std::vector<std::uint64_t>* find_route_numbers_unlocked(const RuntimeRegistry* registry, std::int32_t target,
                                                              std::int32_t center, std::int32_t frame,
                                                              std::int32_t method_id) {
  if (!registry_has_method(registry, method_id)) return nullptr;
  RouteRequest question;
  question.target = target;
  question.center = center;
  question.frame = frame;
  return find_index_bucket(registry, question, method_id);
}

// The split dates are computed before the lock is taken, so a non-finite bound returns false with
// the registry untouched.
bool add_route(RuntimeRegistry* registry, EphemerisRoute route) {
  if (registry == nullptr) return false;
  if (!sjd_from_jd(route.jd_start, &route.sjd_start) || !sjd_from_jd(route.jd_end, &route.sjd_end)) return false;
  SharedWriteHold guard(&registry->lock);
  const std::size_t n = registry->routes.size();
  try {
    registry->routes.push_back(std::move(route));
    if (index_route(registry, n)) return true;
  } catch (const std::bad_alloc&) {
  }
  // Rolls back a half-done registration. With n = 5, say the route was pushed at number 5 and then
  // indexing threw: the vector is cut back to 5 routes and the index is rebuilt, so no bucket
  // refers to number 5.
  if (registry->routes.size() > n) registry->routes.resize(n);
  rebuild_index(registry);
  return false;
}

bool find_routes(RuntimeRegistry* registry, const RouteRequest& question, std::int32_t method_id,
                 std::vector<EphemerisRoute>* out) {
  if (registry == nullptr || out == nullptr) return false;
  SharedReadHold guard(&registry->lock);
  out->clear();
  const std::vector<std::uint64_t>* numbers = find_index_bucket(registry, question, method_id);
  if (numbers == nullptr) return false;
  for (const std::uint64_t i : *numbers) {
    // Skips numbers past the vector, and also routes whose jd_start is not below jd_end, since
    // their coverage is empty or NaN.
    if (i >= registry->routes.size()) continue;
    const EphemerisRoute& r = registry->routes[i];
    if (r.method_id != method_id || r.target != question.target || r.center != question.center ||
        r.frame != question.frame || !(r.jd_start < r.jd_end)) {
      continue;
    }
    if (route_covers(r, question.time)) out->push_back(r);
  }
  return !out->empty();
}

bool route_at(RuntimeRegistry* registry, std::uint64_t i, EphemerisRoute* out) {
  if (out == nullptr) return false;
  *out = EphemerisRoute{};
  if (registry == nullptr) return false;
  SharedReadHold guard(&registry->lock);
  if (i >= registry->routes.size()) return false;
  *out = registry->routes[i];
  return true;
}

std::uint64_t route_count(RuntimeRegistry* registry) {
  if (registry == nullptr) return 0;
  SharedReadHold guard(&registry->lock);
  return registry->routes.size();
}

// Kind 1 (OPM2) and catalog entries may arrive without data; any other kind needs data or a known
// file identity.
bool put_resource(RuntimeRegistry* registry, const ResourceEntry& entry, ResourceEntry* kept) {
  if (registry == nullptr) return false;
  if (entry.source.source_id == 0 || entry.source.source_tag == 0 || entry.method_kind == 0) return false;
  if (!entry.data && entry.method_kind != kMethodOpm2 && entry.method_kind != kMethodKeplerCatalogEntry &&
      !is_file_identity_known(entry.identity)) {
    return false;
  }
  ResourceEntry stored = entry;
  // The registry keeps only a weak handle to an OPM2 product, so the product lives only as long as
  // some evaluator holds it.
  if (stored.method_kind == kMethodOpm2) {
    stored.weak_data = entry.data;
    stored.data.reset();
  }
  // Handles taken from the old entry die after the lock is released: the last one may free a product.
  std::shared_ptr<const void> replaced;
  std::shared_ptr<const void> live;
  {
    SharedWriteHold guard(&registry->lock);
    auto [it, inserted] = registry->resources.try_emplace(stored.source);
    if (!inserted) {
      // Builders that missed the same resource at once each loaded a copy; the first one stored serves them all,
      // so that the pages an OPM2 product's builds share are read and held once.
      live = it->second.data ? it->second.data : it->second.weak_data.lock();
      // An entry whose data still lives wins, and the caller is given that entry with a strong
      // handle instead of storing its own copy.
      if (live) {
        if (kept != nullptr) {
          *kept = it->second;
          kept->data = live;
        }
        return true;
      }
      replaced = std::move(it->second.data);
    }
    // Reached when the key is new or the old entry's data is dead.
    it->second = std::move(stored);
  }
  // Here the caller's own entry is the one stored, so its strong handle is returned even for OPM2.
  if (kept != nullptr) *kept = entry;
  return true;
}

bool get_resource(RuntimeRegistry* registry, const SourceKey& key, ResourceEntry* out) {
  if (out == nullptr) return false;
  *out = ResourceEntry{};
  if (registry == nullptr || key.source_id == 0) return false;
  SharedReadHold guard(&registry->lock);
  const auto it = registry->resources.find(key);
  if (it == registry->resources.end()) return false;
  *out = it->second;
  // Yields a null handle once no evaluator holds the OPM2 product any longer.
  if (out->method_kind == kMethodOpm2 && !out->data) out->data = out->weak_data.lock();
  return true;
}

// Copies are taken under the source's reader lock and swapped in under the target's writer lock.
// The guard is declared after the locals, so the target's old contents are destroyed only after
// that lock is released.
void registry_assign(RuntimeRegistry* target, RuntimeRegistry* source) {
  if (target == nullptr || source == nullptr || target == source) return;
  std::vector<EphemerisRoute> routes;
  std::unordered_map<std::uint64_t, std::vector<IndexBucket>, IndexKeyHash> index;
  std::unordered_map<SourceKey, ResourceEntry, SourceKeyHash> resources;
  std::vector<std::int32_t> method_ids;
  {
    SharedReadHold guard(&source->lock);
    routes = source->routes;
    index = source->route_index;
    resources = source->resources;
    method_ids = source->method_ids;
  }
  SharedWriteHold guard(&target->lock);
  std::swap(target->routes, routes);
  std::swap(target->route_index, index);
  std::swap(target->resources, resources);
  std::swap(target->method_ids, method_ids);
}

}  // namespace velmor
