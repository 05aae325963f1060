/*
 * Builds and orders route policies. Each RoutePolicy keeps its RouteSpecs sorted by descending
 * priority, then by order of first addition, and add_route_spec restores that order after every
 * change. install_default_route_policies fills the map with a full default policy under key 0 and
 * single-spec policies under keys 1 to 3. Rank overrides, looked up by full path and then by file
 * name, decide a route's rank; sort_candidates_by_rank reorders candidates by it, and
 * order_policy_by_rank reorders a policy's SPK and OPM2 specs when some registered route is
 * overridden.
 */
#include "runtime/route_policy.h"

#include <algorithm>
#include <new>
#include <utility>

#include "runtime/ascii_case.h"
#include "runtime/kernel_names.h"
#include "time/field_hash.h"

namespace velmor {

std::size_t PolicyKeyHash::operator()(std::uint64_t key) const noexcept {
  return static_cast<std::size_t>(fnv1a64_u64(key));
}

std::size_t StringFnvHash::operator()(const std::string& s) const noexcept {
  return static_cast<std::size_t>(fnv1a64(s.data(), s.size()));
}

// Hashes the lookup text lowercased, starting from the FNV offset basis, so a lookup finds a
// stored key only when that key was stored lowercased and hashes the same under the string
// overload.
std::size_t StringFnvHash::operator()(LoweredLookup k) const noexcept {
  std::uint64_t h = kFnv1aOffsetBasis;
  for (const char c : k.text) h = field_hash_step(h, static_cast<unsigned char>(ascii_lower(c)));  // FNV-1a step
  return static_cast<std::size_t>(h);
}

bool LoweredKeyEqual::operator()(LoweredLookup k, const std::string& key) const noexcept {
  return equals_lowered(key, k.text);
}

bool route_spec_before(const RouteSpec& a, const RouteSpec& b) {
  // Higher priority comes first; equal priorities keep their order of first addition, since
  // add_route_spec hands out sequences in increasing order.
  if (a.priority != b.priority) return a.priority > b.priority;
  return a.sequence < b.sequence;
}

bool add_route_spec(RoutePolicy* policy, std::uint64_t source_id, std::int32_t method_id, std::int32_t priority,
                    const char* label, bool spk_auxiliaries, bool builtin_auxiliaries) {
  // A method id of 0 is refused. A spec is identified by its (source_id, method_id) pair, so one
  // source may hold one spec per method.
  if (policy == nullptr || method_id == 0) return false;
  bool ok = true;
  try {
    auto it = std::find_if(policy->specs.begin(), policy->specs.end(), [&](const RouteSpec& s) {
      return s.source_id == source_id && s.method_id == method_id;
    });
    // An existing spec is updated in place and keeps its sequence, so among equal priorities it
    // stays where it was first added; a null label leaves its old label.
    if (it != policy->specs.end()) {
      it->priority = priority;
      it->spk_auxiliaries = spk_auxiliaries;
      it->builtin_auxiliaries = builtin_auxiliaries;
      if (label != nullptr) it->label = label;
    } else {
      RouteSpec spec;
      spec.source_id = source_id;
      spec.method_id = method_id;
      spec.priority = priority;
      spec.sequence = policy->next_sequence;
      spec.spk_auxiliaries = spk_auxiliaries;
      spec.builtin_auxiliaries = builtin_auxiliaries;
      if (label != nullptr) spec.label = label;
      policy->specs.push_back(std::move(spec));
      ++policy->next_sequence;
    }
  } catch (const std::bad_alloc&) {
    // The sort below still runs after a failure, so the specs stay ordered whatever was changed
    // before the throw.
    ok = false;
  }
  // A merge sort that cannot get its buffer falls back on an in-place one; it never throws here.
  std::stable_sort(policy->specs.begin(), policy->specs.end(), route_spec_before);
  return ok;
}

namespace {

struct KernelSpec {
  std::uint64_t key;
  std::int32_t priority;
};

// The default policy's recognised DE kernels (method 2, SPK auxiliaries on).
constexpr KernelSpec kDefaultDeSpecs[] = {
    {spk_product_key(0, 442), 440}, {spk_product_key(0, 441), 430}, {spk_product_key(0, 440), 420},
    {spk_product_key(0, 438), 419}, {spk_product_key(0, 435), 418}, {spk_product_key(0, 432), 417},
    {spk_product_key(0, 431), 416}, {spk_product_key(0, 430), 415}, {spk_product_key(0, 423), 414},
    {spk_product_key(0, 421), 413}, {spk_product_key(0, 418), 412}, {spk_product_key(0, 414), 411},
    {spk_product_key(0, 413), 410}, {spk_product_key(0, 410), 409}, {spk_product_key(0, 408), 408},
    {spk_product_key(0, 406), 407}, {spk_product_key(0, 405), 406}, {spk_product_key(0, 403), 405},
    {spk_product_key(0, 245), 404}, {spk_product_key(0, 202), 403}, {spk_product_key(0, 200), 402},
    {spk_product_key(0, 130), 401}, {spk_product_key(0, 125), 400}, {spk_product_key(0, 118), 399},
    {spk_product_key(0, 102), 398},
};

// The default policy's recognised satellite kernels (method 2, no auxiliaries).
constexpr KernelSpec kDefaultSatelliteSpecs[] = {
    {spk_product_key(1, 99), 397},  {spk_product_key(2, 365), 397}, {spk_product_key(2, 349), 396},
    {spk_product_key(2, 348), 395}, {spk_product_key(2, 347), 394}, {spk_product_key(3, 441), 397},
    {spk_product_key(3, 459), 396}, {spk_product_key(3, 458), 395}, {spk_product_key(3, 457), 394},
    {spk_product_key(3, 456), 393}, {spk_product_key(3, 455), 392}, {spk_product_key(3, 480), 391},
    {spk_product_key(3, 415), 390}, {spk_product_key(4, 182), 397}, {spk_product_key(4, 184), 396},
    {spk_product_key(4, 117), 395}, {spk_product_key(5, 98), 397},  {spk_product_key(5, 105), 396},
    {spk_product_key(5, 104), 395}, {spk_product_key(5, 97), 394},  {spk_product_key(6, 60), 397},
};

// Each addition re-sorts, so the result is ordered by priority, not by call order: de442 (440),
// then the rebuilt OPM2 spec (435), then de441 (430). The six satellite kernels at 397 keep their
// addition order (mar099, jup365, sat441, ura182, nep098, plu060). Stops at the first failing
// addition, leaving p partly built.
bool build_default_policy(RoutePolicy* p) {
  if (!add_route_spec(p, 2, 1, 435, "Velmor DE442 rebuilt OPM2 with built-in relative-body auxiliaries", false,
                      true)) {
    return false;
  }
  for (const KernelSpec& k : kDefaultDeSpecs) {
    if (!add_route_spec(p, k.key, 2, k.priority, "recognized JPL DE SPK with satellite auxiliaries", true, false)) {
      return false;
    }
  }
  for (const KernelSpec& k : kDefaultSatelliteSpecs) {
    if (!add_route_spec(p, k.key, 2, k.priority, "recognized JPL satellite SPK fallback", false, false)) {
      return false;
    }
  }
  // Source id 2 appears here with method 2 (external SPK, 389) and above with method 1 (435). They
  // are separate specs because specs match on both ids.
  return add_route_spec(p, 2, 2, 389, "external SPK", false, false) &&
         add_route_spec(p, 1, 1, 300, "Velmor prerelease OPM2", false, false) &&
         add_route_spec(p, 0, 1, 290, "other OPM2 product", false, false) &&
         add_route_spec(p, 8, 4002, 250, "builtin semi-analytical ephemeris", false, false) &&
         add_route_spec(p, 6, 3003, 200, "VKC1 Kepler catalog", false, false) &&
         add_route_spec(p, 4, 3001, 100, "Velmor Kepler file", false, false);
}

}  // namespace

bool install_default_route_policies(RoutePolicyMap* policies) {
  if (policies == nullptr) return false;
  try {
    // The map is cleared first, so a false return leaves it empty or holding only the policies
    // installed before the failure.
    policies->clear();
    struct Single {
      std::uint64_t key, source_id;
      std::int32_t method_id;
      const char* label;
    };
    constexpr Single kSingles[] = {
        {1, 0, 1, "any OPM2 product"},
        {2, 0, 2, "any SPK product"},
        {3, 8, 4002, "builtin semi-analytical ephemeris only"},
    };
    RoutePolicy defaults;
    if (!build_default_policy(&defaults)) return false;
    (*policies)[0] = std::move(defaults);
    for (const Single& s : kSingles) {
      RoutePolicy p;
      if (!add_route_spec(&p, s.source_id, s.method_id, 100, s.label, false, false)) return false;
      (*policies)[s.key] = std::move(p);
    }
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool route_spec_allows(const RouteSpec& spec, const SpecFlags& flags) {
  const bool admits_auxiliaries = spec.spk_auxiliaries || spec.builtin_auxiliaries;
  // Refuses only when the spec admits auxiliaries of either kind and the route is an auxiliary not
  // from its own product; a spec admitting none allows every combination of flags.
  return !(admits_auxiliaries && flags.auxiliary && !flags.own_product);
}

void rank_overrides_init(SourceRankOverrides* overrides) {
  if (overrides == nullptr) return;
  overrides->by_path.clear();
  overrides->by_file_name.clear();
}

bool rank_overrides_empty(const SourceRankOverrides& overrides) {
  return overrides.by_path.empty() && overrides.by_file_name.empty();
}

namespace {

// The part after the last '/' or '\'; the whole path without one.
std::string_view last_component(std::string_view path) {
  const std::size_t sep = path.find_last_of("/\\");
  return sep == std::string_view::npos ? path : path.substr(sep + 1);
}

}  // namespace

std::string lowercase_basename(const std::string& path) { return ascii_lowercase(std::string(last_component(path))); }

bool lookup_rank_override(const SourceRankOverrides& overrides, const EphemerisRoute& route, std::int32_t* rank) {
  if (rank == nullptr) return false;
  *rank = 0;
  // An empty override set answers at once. Otherwise a full-path match wins over a file-name
  // match, which is looked up on the last path component alone.
  if (rank_overrides_empty(overrides)) return false;
  const auto by_path = overrides.by_path.find(LoweredLookup{route.path});
  if (by_path != overrides.by_path.end()) {
    *rank = by_path->second;
    return true;
  }
  const auto by_name = overrides.by_file_name.find(LoweredLookup{last_component(route.path)});
  if (by_name != overrides.by_file_name.end()) {
    *rank = by_name->second;
    return true;
  }
  return false;
}

std::int64_t route_rank(const SourceRankOverrides& overrides, const EphemerisRoute& route) {
  std::int32_t override_rank = 0;
  if (lookup_rank_override(overrides, route, &override_rank)) return override_rank;
  // Without an override, an OPM2 route ranks by its source id and an SPK route by kernel_priority
  // (de440: 980, an unrecognised kernel: 0); other kinds rank 0.
  if (route.method_kind == kMethodOpm2) return static_cast<std::int64_t>(route.source.source_id);
  if (route.method_kind == kMethodSpk) return kernel_priority(route.source.source_id);
  return 0;
}

int compare_route_rank(const SourceRankOverrides& overrides, const EphemerisRoute& a, const EphemerisRoute& b) {
  const std::int64_t ra = route_rank(overrides, a);
  const std::int64_t rb = route_rank(overrides, b);
  if (ra > rb) return -1;
  if (ra < rb) return 1;
  return 0;
}

void sort_candidates_by_rank(std::vector<EphemerisRoute>* candidates, const SourceRankOverrides* overrides) {
  if (candidates == nullptr || overrides == nullptr || candidates->size() < 2) return;
  // Stable, so routes of equal rank keep their incoming order; compare_route_rank is negative
  // exactly when a ranks higher.
  std::stable_sort(candidates->begin(), candidates->end(),
                   [overrides](const EphemerisRoute& a, const EphemerisRoute& b) {
                     return compare_route_rank(*overrides, a, b) < 0;
                   });
}

std::vector<const RouteSpec*> order_policy_by_rank(const RoutePolicy& policy, RuntimeRegistry* registry,
                                                   const SourceRankOverrides* overrides) {
  // The result points into policy.specs, so it is valid only while those specs are unchanged. It
  // starts in policy order and is returned as is without a registry or any override.
  std::vector<const RouteSpec*> order;
  order.reserve(policy.specs.size());
  for (const RouteSpec& s : policy.specs) order.push_back(&s);
  if (registry == nullptr || overrides == nullptr || rank_overrides_empty(*overrides)) return order;

  struct Entry {
    const RouteSpec* spec;
    std::int64_t rank;
    std::size_t position;
    bool seen;
  };
  const std::uint64_t count = route_count(registry);
  // SPK specs are reordered first, then OPM2 specs. Each pass moves specs only among the positions
  // its own method held, so specs of other methods, and those with source id 0, never move.
  for (const std::int32_t method : {2, 1}) {
    std::vector<Entry> entries;
    std::unordered_map<std::uint64_t, std::size_t, PolicyKeyHash> by_source;
    for (std::size_t pos = 0; pos < order.size(); ++pos) {
      const RouteSpec* s = order[pos];
      if (s->method_id != method || s->source_id == 0) continue;
      // The starting rank of a spec whose source has no registered route is the rank a route of
      // that source with an empty path would get.
      EphemerisRoute probe;
      probe.source.source_id = s->source_id;
      probe.method_id = method;
      probe.method_kind = method == 2 ? kMethodSpk : kMethodOpm2;
      by_source.emplace(s->source_id, entries.size());
      entries.push_back({s, route_rank(*overrides, probe), pos, false});
    }
    bool any_override = false;
    EphemerisRoute route;
    for (std::uint64_t i = 0; i < count; ++i) {
      if (!route_at(registry, i, &route) || route.method_id != method) continue;
      const auto found = by_source.find(route.source.source_id);
      if (found == by_source.end()) continue;
      std::int32_t ignored = 0;
      if (lookup_rank_override(*overrides, route, &ignored)) any_override = true;
      Entry& e = entries[found->second];
      const std::int64_t u = route_rank(*overrides, route);
      // A source with registered routes ranks as its best route; the first one seen replaces the
      // probe rank.
      e.rank = e.seen ? std::max(e.rank, u) : u;
      e.seen = true;
    }
    // When no route of this method has an override, the policy order for this method stands.
    if (!any_override) continue;
    std::vector<std::size_t> positions;
    for (const Entry& e : entries) positions.push_back(e.position);
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
      if (a.rank != b.rank) return a.rank > b.rank;
      return a.position < b.position;
    });
    // Example: in the default policy, take a registered de440 route overridden to rank 2000. The
    // method-2 entries sort as de440 (2000), de442 (1000), de441 (990), and so on. They fill
    // positions 0, 2, 3 and onward in that order, while the rebuilt OPM2 spec stays at position 1.
    for (std::size_t k = 0; k < entries.size(); ++k) order[positions[k]] = entries[k].spec;
  }
  return order;
}

}  // namespace velmor
