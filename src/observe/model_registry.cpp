/*
 * Keeps one process-wide table of model providers per family, keyed by integer id and guarded by
 * the single mutex of a function-local static Registry. Registration stores a copy under the id,
 * replacing any earlier one; lookups call ensure_builtin_models first and copy the stored value
 * out under the lock, so providers run after it is released. Precession, nutation, aberration and
 * shadow enlargement also keep an order of ids that answers a request for id -1. Delta-T is a base
 * model plus an optional correction chosen by the (model, ephemeris) pair. Exceptions from the
 * containers turn into false or a dropped registration.
 */
#include "observe/model_registry.h"

#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velmor {
namespace {

using IdPair = std::pair<std::int32_t, std::int32_t>;

// a ^ ((a >> 2) + (a << 6) + b + 0x9e3779b9) over the ids widened to 64 bits, in unsigned arithmetic so that
// negative ids neither overflow nor give a negative bucket.
struct IdPairHash {
  std::size_t operator()(const IdPair& key) const noexcept {
    // Widening through int64 first sign-extends, so an id of -1 becomes all ones in 64 bits.
    const auto a = static_cast<std::uint64_t>(static_cast<std::int64_t>(key.first));
    const auto b = static_cast<std::uint64_t>(static_cast<std::int64_t>(key.second));
    return static_cast<std::size_t>(a ^ ((a >> 2) + (a << 6) + b + 0x9e3779b9u));
  }
};

template <typename Value>
using IdMap = std::unordered_map<std::int32_t, Value>;

// Families stored as ModelEntry keep the id with the provider; the order vectors list ids to try
// for -1; correction_pairs maps a (delta-T model, ephemeris) pair to a correction id, 0 meaning
// none.
struct Registry {
  std::mutex mutex;
  IdMap<ModelEntry<DeltaTProvider>> delta_t;
  IdMap<ModelEntry<DeltaTCorrectionProvider>> delta_t_corrections;
  std::unordered_map<IdPair, std::int32_t, IdPairHash> correction_pairs;
  IdMap<TtToTdbProvider> tt_to_tdb;
  IdMap<TdbToTtProvider> tdb_to_tt;
  IdMap<ModelEntry<PrecessionProvider>> precession;
  std::vector<std::int32_t> precession_order;
  IdMap<ModelEntry<NutationProvider>> nutation;
  std::vector<std::int32_t> nutation_order;
  IdMap<FrameMatrixProvider> frame_matrix;
  IdMap<ModelEntry<AberrationProvider>> aberration;
  std::vector<std::int32_t> aberration_order;
  IdMap<RefractionProvider> refraction;
  IdMap<LunarRadiusRecord> lunar_radius;
  IdMap<ShadowEnlargementRecord> shadow;
  std::vector<std::int32_t> shadow_order;
  IdMap<VisibilityModelRecord> visibility;
};

// Initialized once on first call; concurrent first calls are synchronized by the language.
Registry& registry() {
  static Registry instance;
  return instance;
}

// Stores value under key; false when the map cannot grow.
template <typename Map, typename Key, typename Value>
bool store(Map& map, const Key& key, const Value& value) {
  // map is a member of this same registry, so the lock covers it; any exception, such as a failed
  // allocation while inserting, becomes false.
  try {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    map[key] = value;
    return true;
  } catch (...) {
    return false;
  }
}

template <typename Map, typename Key, typename Value>
bool fetch(const Map& map, const Key& key, Value* out) {
  // The value is copied out so callers use it after the lock is released; a missing key leaves
  // *out untouched.
  try {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    const auto it = map.find(key);
    if (it == map.end()) return false;
    *out = it->second;
    return true;
  } catch (...) {
    return false;
  }
}

// Copies ids into *out, refusing a repeated id or one for which registered(id) is false.
template <typename Registered>
bool assign_unique_ids(const std::int32_t* ids, std::uint64_t count, Registered registered,
                       std::vector<std::int32_t>* out) {
  // A null list is refused only when count is nonzero; count 0 yields an empty order.
  if (count > 0 && ids == nullptr) return false;
  std::vector<std::int32_t> copy;
  copy.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    if (!registered(ids[i])) return false;
    // A linear scan for repeats, quadratic in count, which the caller bounds by the family's size.
    for (const std::int32_t seen : copy) {
      if (seen == ids[i]) return false;
    }
    copy.push_back(ids[i]);
  }
  // *out changes only after every id passed, so a refused order leaves the previous one in place.
  out->swap(copy);
  return true;
}

template <typename Provider>
bool set_checked_order(IdMap<ModelEntry<Provider>>& map, std::vector<std::int32_t>& order,
                       const std::int32_t* ids, std::uint64_t count) {
  ensure_builtin_models();
  if (count > 0 && ids == nullptr) return false;
  // Bounds the copy before any allocation: an order cannot hold more ids than the family has entries.
  try {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (count > map.size()) return false;
    // Ids are checked against the same map under the same lock, so an order names only ids
    // registered when it is set.
    return assign_unique_ids(
        ids, count, [&map](std::int32_t id) { return map.find(id) != map.end(); }, &order);
  } catch (...) {
    return false;
  }
}

// The entry under id, or for -1 the first entry of the order with a provider; under the registry mutex.
template <typename Provider>
bool resolve(const IdMap<ModelEntry<Provider>>& map, const std::vector<std::int32_t>& order, std::int32_t id,
             ModelEntry<Provider>* out) {
  ensure_builtin_models();
  try {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // An explicit id returns its entry whether or not it appears in the order.
    if (id != -1) {
      const auto it = map.find(id);
      if (it == map.end()) return false;
      *out = it->second;
      return true;
    }
    // For -1 the order is tried first to last, skipping unregistered ids and null providers; an
    // empty order gives false.
    for (const std::int32_t candidate : order) {
      const auto it = map.find(candidate);
      if (it != map.end() && it->second.provider != nullptr) {
        *out = it->second;
        return true;
      }
    }
    return false;
  } catch (...) {
    return false;
  }
}

template <typename Provider>
void register_entry(IdMap<ModelEntry<Provider>>& map, std::int32_t id, Provider provider) {
  // Null providers are dropped without notice, so every stored entry has a provider; the result of
  // store is not reported.
  if (provider == nullptr) return;
  store(map, id, ModelEntry<Provider>{id, provider});
}

template <typename Provider>
void register_bare(IdMap<Provider>& map, std::int32_t id, Provider provider) {
  if (provider == nullptr) return;
  store(map, id, provider);
}

}  // namespace

void register_delta_t_model(std::int32_t id, DeltaTProvider provider) {
  register_entry(registry().delta_t, id, provider);
}
void register_delta_t_correction_model(std::int32_t id, DeltaTCorrectionProvider provider) {
  register_entry(registry().delta_t_corrections, id, provider);
}
void register_precession_model(std::int32_t id, PrecessionProvider provider) {
  register_entry(registry().precession, id, provider);
}
void register_nutation_model(std::int32_t id, NutationProvider provider) {
  register_entry(registry().nutation, id, provider);
}
void register_aberration_model(std::int32_t id, AberrationProvider provider) {
  register_entry(registry().aberration, id, provider);
}
void register_tt_to_tdb_model(std::int32_t id, TtToTdbProvider provider) {
  register_bare(registry().tt_to_tdb, id, provider);
}
void register_tdb_to_tt_model(std::int32_t id, TdbToTtProvider provider) {
  register_bare(registry().tdb_to_tt, id, provider);
}
void register_frame_matrix_model(std::int32_t id, FrameMatrixProvider provider) {
  register_bare(registry().frame_matrix, id, provider);
}
void register_refraction_model(std::int32_t id, RefractionProvider provider) {
  register_bare(registry().refraction, id, provider);
}

void register_visibility_model(const VisibilityModelRecord& record) {
  // Records without a provider or with a step not above 0, NaN included, are dropped without
  // notice.
  if (record.provider == nullptr || !(record.step > 0.0)) return;
  store(registry().visibility, record.id, record);
}

// Unlike the provider registrations, record registrations report a failed store.
bool register_lunar_radius(const LunarRadiusRecord& record) {
  return store(registry().lunar_radius, record.id, record);
}

bool register_shadow_enlargement(const ShadowEnlargementRecord& record) {
  return store(registry().shadow, record.id, record);
}

bool register_delta_t_correction_pair(std::int32_t delta_t_model, std::int32_t ephemeris, std::int32_t correction) {
  ensure_builtin_models();
  Registry& r = registry();
  // A nonzero correction must already be registered; 0 is stored as is, marking the pair as
  // uncorrected and replacing any earlier correction.
  if (correction != 0) {
    ModelEntry<DeltaTCorrectionProvider> entry;
    if (!fetch(r.delta_t_corrections, correction, &entry)) return false;
  }
  return store(r.correction_pairs, IdPair{delta_t_model, ephemeris}, correction);
}

bool set_precession_model_order(const std::int32_t* ids, std::uint64_t count) {
  return set_checked_order(registry().precession, registry().precession_order, ids, count);
}
bool set_nutation_model_order(const std::int32_t* ids, std::uint64_t count) {
  return set_checked_order(registry().nutation, registry().nutation_order, ids, count);
}
bool set_aberration_model_order(const std::int32_t* ids, std::uint64_t count) {
  return set_checked_order(registry().aberration, registry().aberration_order, ids, count);
}

bool set_shadow_enlargement_order(const std::int32_t* ids, std::uint64_t count) {
  // Unlike the checked orders, null ids are refused even for count 0, and ids are checked neither
  // for repeats nor against the shadow map; unknown ids are skipped at lookup.
  if (ids == nullptr) return false;
  try {
    // Built before taking the lock, so a failing allocation leaves the previous order.
    std::vector<std::int32_t> copy(ids, ids + count);
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.shadow_order.swap(copy);
    return true;
  } catch (...) {
    return false;
  }
}

bool find_precession_model(std::int32_t id, ModelEntry<PrecessionProvider>* out) {
  if (out == nullptr) return false;
  *out = {};
  return resolve(registry().precession, registry().precession_order, id, out);
}
bool find_nutation_model(std::int32_t id, ModelEntry<NutationProvider>* out) {
  if (out == nullptr) return false;
  *out = {};
  return resolve(registry().nutation, registry().nutation_order, id, out);
}
bool find_aberration_model(std::int32_t id, ModelEntry<AberrationProvider>* out) {
  if (out == nullptr) return false;
  *out = {};
  return resolve(registry().aberration, registry().aberration_order, id, out);
}

bool call_precession_model(std::int32_t id, const SplitJulianDate& tt, const void* user, Matrix3* out,
                           double* obliquity) {
  ModelEntry<PrecessionProvider> entry;
  // The provider runs after resolve released the lock, so it may use the registry itself.
  if (!find_precession_model(id, &entry) || entry.provider == nullptr) return false;
  return entry.provider(tt, user, out, obliquity);
}
bool call_nutation_model(std::int32_t id, const SplitJulianDate& tt, const void* user, NutationAngles* out) {
  ModelEntry<NutationProvider> entry;
  if (!find_nutation_model(id, &entry) || entry.provider == nullptr) return false;
  return entry.provider(tt, user, out);
}
bool call_aberration_model(std::int32_t id, const AberrationRequest* request, Vector3* direction, Vector3* rate,
                           Vector3* second_rate) {
  ModelEntry<AberrationProvider> entry;
  if (!find_aberration_model(id, &entry) || entry.provider == nullptr) return false;
  return entry.provider(request, direction, rate, second_rate);
}

double delta_t_correction(std::int32_t delta_t_model, std::int32_t ephemeris, const SplitJulianDate& date,
                          const void* user) {
  ensure_builtin_models();
  Registry& r = registry();
  std::int32_t correction = 0;
  // No pair, or a pair stored as 0, means no correction: 0 seconds.
  if (!fetch(r.correction_pairs, IdPair{delta_t_model, ephemeris}, &correction) || correction == 0) return 0.0;
  ModelEntry<DeltaTCorrectionProvider> entry;
  // A correction id whose model is not found also gives 0.
  if (!fetch(r.delta_t_corrections, correction, &entry) || entry.provider == nullptr) return 0.0;
  // The provider gets both ids with the date, so one correction model can serve several pairs.
  return entry.provider(date, delta_t_model, ephemeris, user);
}

double registry_delta_t(std::int32_t delta_t_model, std::int32_t ephemeris, const SplitJulianDate& ut,
                        const void* user, const void* correction_user) {
  ensure_builtin_models();
  ModelEntry<DeltaTProvider> entry;
  double seconds = 0.0;
  // A missing base model counts as 0 s; base 10.0 s with correction 0.5 s gives 10.5 s.
  if (fetch(registry().delta_t, delta_t_model, &entry) && entry.provider != nullptr) seconds = entry.provider(ut, user);
  return seconds + delta_t_correction(delta_t_model, ephemeris, ut, correction_user);
}

double registry_tdb_minus_tt(std::int32_t id, const SplitJulianDate& tt, const void* user) {
  ensure_builtin_models();
  TtToTdbProvider provider = nullptr;
  // An unknown TT-to-TDB model gives 0 s, so callers then treat TDB as equal to TT.
  if (!fetch(registry().tt_to_tdb, id, &provider) || provider == nullptr) return 0.0;
  return provider(tt, user);
}

bool registry_frame_matrix(std::int32_t id, const SplitJulianDate& first, const SplitJulianDate& second,
                           const FrameModelParams* params, Matrix3* out) {
  ensure_builtin_models();
  FrameMatrixProvider provider = nullptr;
  // An unknown id gives false without calling anything, leaving *out as it was.
  if (!fetch(registry().frame_matrix, id, &provider) || provider == nullptr) return false;
  return provider(first, second, params, out);
}

bool find_delta_t_model(std::int32_t id, DeltaTProvider* out) {
  if (out == nullptr) return false;
  ensure_builtin_models();
  ModelEntry<DeltaTProvider> entry;
  // *out receives the stored provider only when the id is registered.
  if (!fetch(registry().delta_t, id, &entry)) return false;
  *out = entry.provider;
  return true;
}
bool find_tt_to_tdb_model(std::int32_t id, TtToTdbProvider* out) {
  if (out == nullptr) return false;
  ensure_builtin_models();
  return fetch(registry().tt_to_tdb, id, out);
}
bool find_frame_matrix_model(std::int32_t id, FrameMatrixProvider* out) {
  if (out == nullptr) return false;
  ensure_builtin_models();
  return fetch(registry().frame_matrix, id, out);
}
bool find_refraction_model(std::int32_t id, RefractionProvider* out) {
  if (out == nullptr) return false;
  ensure_builtin_models();
  return fetch(registry().refraction, id, out);
}
bool find_tdb_to_tt_model(std::int32_t id, TdbToTtProvider* out) {
  if (out == nullptr) return false;
  ensure_builtin_models();
  return fetch(registry().tdb_to_tt, id, out);
}
bool find_lunar_radius(std::int32_t id, LunarRadiusRecord* out) {
  if (out == nullptr) return false;
  ensure_builtin_models();
  return fetch(registry().lunar_radius, id, out);
}
bool find_visibility_model(std::int32_t id, VisibilityModelRecord* out) {
  if (out == nullptr) return false;
  ensure_builtin_models();
  return fetch(registry().visibility, id, out);
}

bool find_shadow_enlargement(std::int32_t id, ShadowEnlargementRecord* out) {
  if (out == nullptr) return false;
  ensure_builtin_models();
  try {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (id != -1) {
      const auto it = r.shadow.find(id);
      if (it == r.shadow.end()) return false;
      *out = it->second;
      return true;
    }
    // Same -1 rule as resolve, but shadow records have no provider to test, so the first ordered
    // id present in the map wins.
    for (const std::int32_t candidate : r.shadow_order) {
      const auto it = r.shadow.find(candidate);
      if (it != r.shadow.end()) {
        *out = it->second;
        return true;
      }
    }
    return false;
  } catch (...) {
    return false;
  }
}

}  // namespace velmor
