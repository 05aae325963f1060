#include "runtime/source_paths.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <unordered_map>

#include "runtime/data_paths.h"
#include "runtime/data_root_index.h"
#include "runtime/directory_listing.h"
#include "runtime/discovery.h"
#include "runtime/evaluator_factory.h"
#include "runtime/route_coverage.h"

namespace velmor {
namespace {

constexpr std::uint64_t kMaxKey = std::numeric_limits<std::uint64_t>::max();

bool renumbered_kind(MethodKind kind) { return kind == 1 || kind == 2 || kind == 3 || kind == 6; }

SourceKey with_number(const SourceKey& family, std::uint64_t n) {
  return SourceKey{family.source_id, n, family.source_tag, family.source_subtag};
}

// The keys the registry already holds, each with the file it names: every registered route's and every resource's.
// A key found with two different paths names no single file and collides with every path.
class RegisteredKeys {
 public:
  explicit RegisteredKeys(RuntimeRegistry* registry) {
    if (registry == nullptr) return;
    SharedReadHold hold(&registry->lock);
    for (const EphemerisRoute& r : registry->routes) add(r.source, r.path);
    for (const auto& [key, entry] : registry->resources) add(key, entry.path);
  }
  bool holds(const SourceKey& key) const { return paths_.count(key) != 0; }
  // Held for a file other than `path`.
  bool held_elsewhere(const SourceKey& key, const std::string& path) const {
    const auto it = paths_.find(key);
    return it != paths_.end() && (it->second.ambiguous || it->second.path != path);
  }
  // The numbers held under the family of `family` (its id, tag and subtag), in no particular order.
  std::vector<std::uint64_t> numbers_of(const SourceKey& family) const {
    std::vector<std::uint64_t> out;
    for (const auto& [key, unused] : paths_) {
      if (key.source_id == family.source_id && key.source_tag == family.source_tag &&
          key.source_subtag == family.source_subtag) {
        out.push_back(key.source_key);
      }
    }
    return out;
  }

 private:
  struct Holder {
    std::string path;
    bool ambiguous = false;
  };
  void add(const SourceKey& key, const std::string& path) {
    auto [it, inserted] = paths_.try_emplace(key, Holder{path, false});
    if (!inserted && it->second.path != path) it->second.ambiguous = true;
  }
  std::unordered_map<SourceKey, Holder, SourceKeyHash> paths_;
};

bool taken(const RegisteredKeys& registered, const SourceKeySet& in_use, const SourceKey& key) {
  return in_use.count(key) != 0 || registered.holds(key);
}

std::uint64_t next_free(const RegisteredKeys& registered, const SourceKeySet& in_use, const SourceKey& family,
                        std::uint64_t start) {
  // Every step lands on a distinct taken key, so the walk is bounded by the number of keys held.
  std::uint64_t n = start == 0 ? 1 : start;
  while (taken(registered, in_use, with_number(family, n))) n = n == kMaxKey ? 1 : n + 1;
  return n;
}

// The lowest d from `first` such that d .. d + span are all free. The taken numbers of the family are sorted, so
// each failed candidate jumps to the first number after a taken one instead of stepping through the run. False
// when no run fits (possible only for spans near 2^64).
bool find_free_run(const std::vector<std::uint64_t>& taken_sorted, std::uint64_t first, std::uint64_t span,
                   std::uint64_t* out) {
  std::uint64_t d = first == 0 ? 1 : first;
  bool wrapped = false;
  // Each round moves past at least one taken number or wraps (once), so the rounds are bounded.
  for (std::size_t round = 0; round <= 2 * taken_sorted.size() + 2; ++round) {
    if (d > kMaxKey - span) {  // d + span would leave the range: go on from 1
      if (wrapped) return false;
      wrapped = true;
      d = 1;
      continue;
    }
    auto it = std::lower_bound(taken_sorted.begin(), taken_sorted.end(), d);
    if (it == taken_sorted.end() || *it > d + span) {
      *out = d;
      return true;
    }
    // The next candidate is the first free number after the taken one inside the run.
    std::uint64_t t = *it;
    while (std::next(it) != taken_sorted.end() && *std::next(it) == t + 1) {
      ++it;
      ++t;
    }
    if (t == kMaxKey) {
      if (wrapped) return false;
      wrapped = true;
      d = 1;
      continue;
    }
    d = t + 1;
  }
  return false;
}

struct RemapRecord {
  MethodKind kind;
  std::string path;
  SourceKey new_key;
};

struct CatalogGroup {
  std::string path;
  SourceKey family;  // source_key unused
  std::vector<std::size_t> positions;
};

bool renumber(std::vector<EphemerisRoute>* routes, RuntimeRegistry* registry) {
  const RegisteredKeys registered(registry);
  SourceKeySet in_use;
  // Records by old key; one key may have been met for several files.
  std::unordered_map<SourceKey, std::vector<RemapRecord>, SourceKeyHash> remap;
  std::vector<CatalogGroup> groups;
  // Groups by catalog path, then by family within the path's list.
  std::unordered_map<std::string, std::vector<std::size_t>> groups_of_path;
  for (std::size_t i = 0; i < routes->size(); ++i) {
    EphemerisRoute& r = (*routes)[i];
    if (r.source.source_id == 0) continue;
    if (r.method_kind == kMethodKeplerCatalogEntry) {
      std::vector<std::size_t>& of_path = groups_of_path[r.path];
      const auto g = std::find_if(of_path.begin(), of_path.end(), [&](std::size_t k) {
        const SourceKey& f = groups[k].family;
        return f.source_id == r.source.source_id && f.source_tag == r.source.source_tag &&
               f.source_subtag == r.source.source_subtag;
      });
      if (g == of_path.end()) {
        of_path.push_back(groups.size());
        groups.push_back(CatalogGroup{r.path, with_number(r.source, 0), {i}});
      } else {
        groups[*g].positions.push_back(i);
      }
      continue;
    }
    if (!renumbered_kind(r.method_kind)) {
      in_use.insert(r.source);
      continue;
    }
    const SourceKey old_key = r.source;
    std::vector<RemapRecord>& records = remap[old_key];
    const auto record = std::find_if(records.begin(), records.end(), [&](const RemapRecord& m) {
      return m.kind == r.method_kind && m.path == r.path;
    });
    if (record != records.end()) {
      r.source = record->new_key;
      continue;
    }
    if (!registered.held_elsewhere(old_key, r.path) && in_use.count(old_key) == 0) {
      records.push_back(RemapRecord{r.method_kind, r.path, old_key});
      in_use.insert(old_key);
      continue;
    }
    const std::uint64_t start = old_key.source_key == kMaxKey ? 1 : old_key.source_key + 1;
    const SourceKey new_key = with_number(old_key, next_free(registered, in_use, old_key, start));
    records.push_back(RemapRecord{r.method_kind, r.path, new_key});
    in_use.insert(new_key);
    r.source = new_key;
  }

  for (const CatalogGroup& g : groups) {
    std::vector<std::uint64_t> keys;
    bool free = true;
    for (std::size_t i : g.positions) {
      const EphemerisRoute& r = (*routes)[i];
      keys.push_back(r.source.source_key);
      if (registered.held_elsewhere(r.source, r.path) || in_use.count(r.source) != 0) free = false;
    }
    std::sort(keys.begin(), keys.end());
    if (std::adjacent_find(keys.begin(), keys.end()) != keys.end()) return false;
    if (free) {
      for (std::uint64_t k : keys) in_use.insert(with_number(g.family, k));
      continue;
    }
    const std::uint64_t min = keys.front(), span = keys.back() - keys.front();
    if (span >= kMaxKey - 1) return false;
    std::vector<std::uint64_t> held = registered.numbers_of(g.family);
    for (const SourceKey& k : in_use) {
      if (k.source_id == g.family.source_id && k.source_tag == g.family.source_tag &&
          k.source_subtag == g.family.source_subtag) {
        held.push_back(k.source_key);
      }
    }
    std::sort(held.begin(), held.end());
    held.erase(std::unique(held.begin(), held.end()), held.end());
    const std::uint64_t first = next_free(registered, in_use, g.family, min == kMaxKey ? 1 : min + 1);
    std::uint64_t d = 0;
    if (!find_free_run(held, first, span, &d)) return false;
    for (std::size_t i : g.positions) {
      EphemerisRoute& r = (*routes)[i];
      r.source.source_key = r.source.source_key - min + d;
      in_use.insert(r.source);
    }
  }
  return true;
}

}  // namespace

std::uint64_t next_free_route_number(RuntimeRegistry* registry, std::uint64_t source_id, std::int32_t source_tag,
                                     std::int32_t source_subtag, std::uint64_t start, const SourceKeySet& in_use) {
  try {
    const RegisteredKeys registered(registry);
    return next_free(registered, in_use, SourceKey{source_id, 0, source_tag, source_subtag}, start);
  } catch (...) {
    return 0;
  }
}

bool assign_unique_route_numbers(std::vector<EphemerisRoute>* routes, RuntimeRegistry* registry) {
  if (routes == nullptr || registry == nullptr) return false;
  try {
    return renumber(routes, registry);
  } catch (...) {
    return false;
  }
}

void preload_route_data(const EphemerisRoute& route, RuntimeRegistry* registry) {
  if (registry == nullptr || route.source.source_id == 0 || route.path.empty()) return;
  try {
    if (route.method_kind == kMethodOpm2) {
      ResourceEntry entry;
      entry.source = route.source;
      entry.method_kind = kMethodOpm2;
      entry.path = route.path;
      // The product is read when its first block is built; the version configured now is the one it must be.
      if (!stat_file_identity(route.path, &entry.identity)) entry.identity = FileIdentity{};
      put_resource(registry, entry);
      return;
    }
    ResourceEntry existing;
    if (get_resource(registry, route.source, &existing)) return;
    ResourceEntry loaded;
    if (load_route_resource(route, &loaded)) put_resource(registry, loaded);
  } catch (...) {
  }
}

bool scan_source_path(const std::string& path, bool strict, std::vector<EphemerisRoute>* routes) {
  if (routes == nullptr) return false;
  routes->clear();
  try {
    FileStatus status;
    if (path.empty() || !read_file_status(path, &status)) return false;
    std::vector<DiscoveryHandler> handlers;
    register_builtin_discovery_handlers(&handlers);
    bool ok = false;
    if (status.kind == FileKind::kDirectory) {
      std::string index_path;
      if (is_data_root(path, &index_path)) ok = scan_indexed_directory(path, handlers, strict, routes);
      if (!ok) ok = discover_routes(path, handlers, strict, routes);
    } else if (status.kind == FileKind::kRegular) {
      ok = probe_file(path, handlers, strict, routes);
    }
    if (!ok || routes->empty()) {
      routes->clear();
      return false;
    }
    return true;
  } catch (...) {
    routes->clear();
    return false;
  }
}

bool register_discovered_routes(const std::vector<EphemerisRoute>& routes, RuntimeRegistry* registry) {
  if (registry == nullptr || routes.empty()) return false;
  try {
    std::vector<EphemerisRoute> numbered = routes;
    if (!assign_unique_route_numbers(&numbered, registry)) return false;
    for (const EphemerisRoute& r : numbered) {
      if (!add_route(registry, r)) return false;
      preload_route_data(r, registry);
    }
    return true;
  } catch (...) {
    return false;
  }
}

bool register_source_path(const char* path, bool strict, RuntimeRegistry* registry) {
  if (path == nullptr || path[0] == '\0') return false;
  try {
    std::vector<EphemerisRoute> routes;
    if (!scan_source_path(trim_trailing_separators(path), strict, &routes)) return false;
    return register_discovered_routes(routes, registry);
  } catch (...) {
    return false;
  }
}

bool register_data_roots(const std::vector<std::string>& candidates, RuntimeRegistry* registry) {
  if (registry == nullptr) return false;
  try {
    RegisteredCoverage coverage;
    {
      SharedReadHold hold(&registry->lock);
      for (const EphemerisRoute& r : registry->routes) {
        if (!add_coverage(&coverage, r)) return false;
      }
    }
    for (const std::string& candidate : candidates) {
      FileStatus status;
      if (!read_file_status(candidate, &status) || status.kind != FileKind::kDirectory) continue;
      std::vector<EphemerisRoute> routes;
      if (!scan_source_path(candidate, false, &routes)) continue;
      // A root whose numbers cannot be made unique is skipped; the other roots still count.
      if (!assign_unique_route_numbers(&routes, registry)) continue;
      for (const EphemerisRoute& r : routes) {
        if (interval_overlaps_coverage(coverage, r)) continue;
        if (!add_route(registry, r) || !add_coverage(&coverage, r)) return false;
        preload_route_data(r, registry);
      }
    }
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace velmor
