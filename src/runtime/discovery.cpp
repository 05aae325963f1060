#include "runtime/discovery.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "formats/opm2_file.h"
#include "formats/spk_evaluator.h"
#include "formats/vkc1_catalog.h"
#include "runtime/data_paths.h"
#include "runtime/directory_listing.h"
#include "runtime/kepler_routes.h"
#include "runtime/kernel_names.h"
#include "time/julian_epochs.h"

namespace velmor {
namespace {

constexpr std::uint64_t kMaxPosition = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
// Ordered segment pairs examined for derived routes, beyond which a kernel is refused: real kernels hold a handful
// of segments per center, a crafted one could hold millions.
constexpr std::uint64_t kMaxDerivedPairs = std::uint64_t{1} << 24;

std::uint64_t next_position(const std::vector<EphemerisRoute>& routes) {
  return static_cast<std::uint64_t>(routes.size()) + 1;
}

// The body whose state stands for the barycentre `center`: the Sun for the solar-system barycentre, the planet for
// a planetary barycentre; 0 when there is none.
std::int32_t principal_body(std::int32_t center) {
  if (center == 0) return 10;
  if (center == 3) return 399;
  if (center == 4) return 499;
  if (center >= 5 && center <= 9) return center * 100 + 99;
  return 0;
}

// Appends the routes of one kernel's usable summaries (sorted) to `routes`; false (routes partly appended) on any
// failure of make_spk_route, on too many routes or on memory exhaustion.
bool append_spk_routes(const std::string& path, const std::vector<internal::SpkSegmentSummary>& kept,
                       std::uint64_t source_id, std::uint64_t source_key, std::vector<EphemerisRoute>* routes) {
  const std::size_t base = routes->size();
  auto add = [&](std::int32_t target, std::int32_t center, std::int32_t frame, double start, double stop) {
    if (routes->size() - base >= kMaxRoutesPerKernel) return false;
    EphemerisRoute route;
    if (!make_spk_route(path, target, center, frame, source_id, next_position(*routes), source_key, &route, start,
                        stop)) {
      return false;
    }
    routes->push_back(std::move(route));
    return true;
  };
  for (const auto& s : kept) {
    if (!add(s.target, s.center, s.frame, s.start, s.stop)) return false;
  }
  // Derived routes between segments k and l of one center c where one target is c's principal body. The summaries
  // are sorted by center, so each center is one run; within it only pairs with the principal body on one side can
  // qualify, so those are the only pairs visited, in the order of a full (k outer, l inner) walk.
  std::uint64_t pairs = 0;
  for (std::size_t run = 0; run < kept.size();) {
    std::size_t run_end = run;
    while (run_end < kept.size() && kept[run_end].center == kept[run].center) ++run_end;
    const std::int32_t p = principal_body(kept[run].center);
    if (p != 0) {
      std::vector<std::size_t> principal, others;
      for (std::size_t i = run; i < run_end; ++i) (kept[i].target == p ? principal : others).push_back(i);
      const std::uint64_t run_pairs = 2 * static_cast<std::uint64_t>(principal.size()) * others.size();
      if (run_pairs > kMaxDerivedPairs - pairs) return false;
      pairs += run_pairs;
      for (std::size_t k = run; k < run_end; ++k) {
        const auto& a = kept[k];
        for (std::size_t l : (a.target == p ? others : principal)) {
          const auto& b = kept[l];
          if (b.frame != a.frame || b.target == a.target) continue;
          const double s = std::max(a.start, b.start), e = std::min(a.stop, b.stop);
          if (!(e > s)) continue;
          if (!add(a.target, b.target, a.frame, s, e)) return false;
        }
      }
    }
    run = run_end;
  }
  return true;
}

// Offers `path` to the handlers in order; the answer of the first that answers, 0 when none does.
std::int32_t offer_to_handlers(const std::string& path, const std::vector<DiscoveryHandler>& handlers, bool strict,
                               std::vector<EphemerisRoute>* routes, std::size_t* length_before, FileIdentity* read) {
  for (DiscoveryHandler handler : handlers) {
    if (handler == nullptr) continue;
    *length_before = routes->size();
    const std::int32_t answer = handler(path, strict, routes, read);
    if (answer != kDiscoveryNotHandled) return answer;
  }
  return kDiscoveryNotHandled;
}

}  // namespace

namespace {

// The adders swallow exhausted memory: a handler list that could not grow simply lacks that handler.
void add_handler(std::vector<DiscoveryHandler>* handlers, DiscoveryHandler handler) {
  if (handlers == nullptr) return;
  try {
    handlers->push_back(handler);
  } catch (...) {
  }
}

}  // namespace

std::uint64_t most_kernel_routes(std::uint64_t size) {
  const std::uint64_t summaries = internal::most_daf_summaries(size);
  // Below the bound, S^2 / 2 cannot wrap.
  if (summaries >= kMaxRoutesPerKernel) return kMaxRoutesPerKernel;
  return std::min<std::uint64_t>(kMaxRoutesPerKernel, summaries + summaries * summaries / 2);
}

void add_opm2_probe(std::vector<DiscoveryHandler>* handlers) { add_handler(handlers, &probe_opm2_file); }
void add_spk_probe(std::vector<DiscoveryHandler>* handlers) { add_handler(handlers, &probe_spk_file); }
void add_vke1_probe(std::vector<DiscoveryHandler>* handlers) { add_handler(handlers, &probe_vke1_file); }
void add_vkc1_probe(std::vector<DiscoveryHandler>* handlers) { add_handler(handlers, &probe_vkc1_file); }

void register_builtin_discovery_handlers(std::vector<DiscoveryHandler>* handlers) {
  add_opm2_probe(handlers);
  add_spk_probe(handlers);
  add_vke1_probe(handlers);
  add_vkc1_probe(handlers);
}

std::int32_t probe_opm2_file(const std::string& path, bool, std::vector<EphemerisRoute>* routes, FileIdentity* read) {
  if (routes == nullptr || !has_opm2_extension(path)) return kDiscoveryNotHandled;
  try {
    const std::uint64_t position = next_position(*routes);
    if (position > kMaxPosition) return kDiscoveryFailed;
    Opm2EpheInfo ephe;
    Opm2GridInfo grid;
    std::uint32_t product = 0;
    FileIdentity identity;
    if (!probe_opm2_path(path, &ephe, &grid, &product, &identity) || ephe.frame != 1) return kDiscoveryFailed;
    EphemerisRoute route;
    route.block_key = RouteBlockKey{ephe.target, ephe.center, 1, static_cast<std::int32_t>(position)};
    route.source = SourceKey{product_number_or_one(product), position, 1, 0};
    route.target = ephe.target;
    route.center = ephe.center;
    route.method_id = 1;
    route.frame = 1;
    route.method_kind = kMethodOpm2;
    route.jd_start = ephe.jd_start;
    route.jd_end = ephe.jd_end;
    route.path = path;
    route.block_mode = kRouteOpm2Grid;
    route.block_epoch = grid.origin_jd;
    route.block_step = grid.segment_days;
    route.block_first = grid.first_index;
    route.block_count = grid.segment_count;
    routes->push_back(std::move(route));
    if (read != nullptr) *read = identity;
    return kDiscoveryAccepted;
  } catch (...) {
    return kDiscoveryFailed;
  }
}

bool compare_spk_summaries(const internal::SpkSegmentSummary& a, const internal::SpkSegmentSummary& b) {
  if (a.center != b.center) return a.center < b.center;
  if (a.target != b.target) return a.target < b.target;
  if (a.start != b.start) return a.start < b.start;
  if (a.stop != b.stop) return a.stop < b.stop;
  return a.index_in_record < b.index_in_record;
}

namespace {

// The Julian dates of a coverage [jd_start, jd_end) that holds every instant of a segment from `start` to `stop`
// seconds past J2000, whose bounds evaluation compares with instants as split dates made exactly: the latest date
// whose split date is not after the start's, the earliest whose split date is after the stop's. Each is the bound's
// nearest date moved outward by an ulp or two at most.
bool covering_julian_dates(double start, double stop, double* jd_start, double* jd_end) {
  SplitJulianDate first, last, at;
  if (!sjd_from_seconds_since_j2000(start, &first) || !sjd_from_seconds_since_j2000(stop, &last)) return false;
  double a = sjd_to_jd(first), b = sjd_to_jd(last);
  while (sjd_from_jd(a, &at) && sjd_greater(at, first)) a = std::nextafter(a, -HUGE_VAL);
  while (sjd_from_jd(b, &at) && sjd_less_equal(at, last)) b = std::nextafter(b, HUGE_VAL);
  if (!sjd_from_jd(a, &at) || !sjd_from_jd(b, &at)) return false;
  *jd_start = a;
  *jd_end = b;
  return true;
}

}  // namespace

bool make_spk_route(const std::string& path, std::int32_t target, std::int32_t center, std::int32_t frame,
                    std::uint64_t source_id, std::uint64_t position, std::uint64_t source_key, EphemerisRoute* out,
                    double start, double stop) {
  if (out == nullptr || path.empty() || target == center || frame != 1 || !(stop > start)) return false;
  if (position > kMaxPosition) return false;
  double jd_start = 0.0, jd_end = 0.0;
  if (!covering_julian_dates(start, stop, &jd_start, &jd_end) || !(jd_start < jd_end)) return false;
  try {
    EphemerisRoute route;
    route.block_key = RouteBlockKey{target, center, 2, static_cast<std::int32_t>(position)};
    route.source = SourceKey{source_id, source_key, 1, 0};
    route.target = target;
    route.center = center;
    route.method_id = 2;
    route.frame = 1;
    route.method_kind = kMethodSpk;
    route.jd_start = jd_start;
    route.jd_end = jd_end;
    if (!set_spk_block_grid(&route)) return false;
    route.path = path;
    *out = std::move(route);
    return true;
  } catch (...) {
    return false;
  }
}

std::int32_t probe_spk_file(const std::string& path, bool, std::vector<EphemerisRoute>* routes, FileIdentity* read) {
  if (routes == nullptr || path.size() < 4 || !has_spk_extension(path)) return kDiscoveryNotHandled;
  const std::size_t n = routes->size();
  try {
    // Read here rather than through open_spk_kernel, so that the version read comes with the summaries (the source
    // verifies after its last read that it is still the version opened).
    FileIdentity identity;
    internal::FileSource source = internal::open_file_source(path, &identity);
    internal::SpkKernel kernel;
    if (source.read == nullptr || !internal::read_daf_summaries(source, &kernel)) {
      internal::release_file_source(&source);
      return kDiscoveryFailed;
    }
    std::vector<internal::SpkSegmentSummary> kept;
    try {
      for (const auto& s : kernel.summaries) {
        if (internal::spk_summary_answers(s) && s.start < s.stop) kept.push_back(s);
      }
    } catch (...) {
      internal::release_file_source(&kernel.source);
      throw;
    }
    internal::release_file_source(&kernel.source);
    if (kept.empty()) return kDiscoveryFailed;
    std::sort(kept.begin(), kept.end(), compare_spk_summaries);
    // Summaries of one pair and span (one segment listed several times) would make identical routes, each a
    // candidate of its own: a block that fails to load would be built once for each.
    kept.erase(std::unique(kept.begin(), kept.end(),
                           [](const internal::SpkSegmentSummary& a, const internal::SpkSegmentSummary& b) {
                             return a.center == b.center && a.target == b.target && a.start == b.start &&
                                    a.stop == b.stop;
                           }),
               kept.end());
    if (!append_spk_routes(path, kept, classify_kernel_name(path), n + 1, routes)) {
      routes->resize(n);
      return kDiscoveryFailed;
    }
    if (read != nullptr) *read = identity;
    return kDiscoveryAccepted;
  } catch (...) {
    if (routes->size() > n) routes->erase(routes->begin() + static_cast<std::ptrdiff_t>(n), routes->end());
    return kDiscoveryFailed;
  }
}

std::int32_t probe_vke1_file(const std::string& path, bool, std::vector<EphemerisRoute>* routes, FileIdentity* read) {
  if (routes == nullptr || !has_vke1_extension(path)) return kDiscoveryNotHandled;
  try {
    std::vector<KeplerElements> sets;
    EphemerisRoute route;
    FileIdentity identity;
    if (!parse_kepler_elements_text(path, next_position(*routes), &sets, &route, &identity)) return kDiscoveryFailed;
    routes->push_back(std::move(route));
    if (read != nullptr) *read = identity;
    return kDiscoveryAccepted;
  } catch (...) {
    return kDiscoveryFailed;
  }
}

std::int32_t probe_vkc1_file(const std::string& path, bool, std::vector<EphemerisRoute>* routes, FileIdentity* read) {
  if (routes == nullptr || !has_vkc1_extension(path)) return kDiscoveryNotHandled;
  const std::size_t n = routes->size();
  KeplerCatalog catalog;
  init_kepler_catalog(&catalog);
  std::int32_t answer = kDiscoveryAccepted;
  try {
    if (!open_kepler_catalog(&catalog, path) || catalog_source_tag(catalog) == 0) {
      answer = kDiscoveryFailed;
    } else {
      for (std::uint32_t i = 0; i < catalog.object_count; ++i) {
        EphemerisRoute route;
        if (!make_catalog_entry_route(path, &catalog, i, &route)) {
          answer = kDiscoveryFailed;
          break;
        }
        routes->push_back(std::move(route));
      }
    }
  } catch (...) {
    answer = kDiscoveryFailed;
  }
  if (answer == kDiscoveryAccepted && read != nullptr) *read = catalog.file.identity;
  close_kepler_catalog(&catalog);
  if (answer != kDiscoveryAccepted && routes->size() > n) {
    routes->erase(routes->begin() + static_cast<std::ptrdiff_t>(n), routes->end());
  }
  return answer;
}

bool probe_file(const std::string& path, const std::vector<DiscoveryHandler>& handlers, bool strict,
                std::vector<EphemerisRoute>* routes) {
  if (routes == nullptr || path.empty()) return false;
  routes->clear();
  try {
    std::size_t before = 0;
    const std::int32_t answer = offer_to_handlers(path, handlers, strict, routes, &before, nullptr);
    if (answer == kDiscoveryAccepted && !routes->empty()) return true;
    routes->clear();
    return false;
  } catch (...) {
    routes->clear();
    return false;
  }
}

bool discover_routes(const std::string& directory, const std::vector<DiscoveryHandler>& handlers, bool strict,
                     std::vector<EphemerisRoute>* routes, DiscoveryReport* report) {
  if (report != nullptr) *report = DiscoveryReport{};
  if (routes == nullptr || directory.empty()) return false;
  FileStatus status;
  if (!read_file_status(directory, &status) || status.kind != FileKind::kDirectory) return false;
  routes->clear();
  try {
    std::vector<std::string> files;
    bool complete = list_regular_files_recursive(directory, &files);
    if (!complete) {
      routes->clear();
      return false;
    }
    std::sort(files.begin(), files.end());
    for (const std::string& file : files) {
      std::size_t before = routes->size();
      FileIdentity read;
      const std::int32_t answer = offer_to_handlers(file, handlers, strict, routes, &before, &read);
      if (answer == kDiscoveryNotHandled) continue;
      if (answer == kDiscoveryAccepted && routes->size() > before) {
        if (report != nullptr) report->read.push_back(ReadFile{file, read});
        continue;
      }
      routes->resize(before);
      complete = false;
      if (strict) {
        routes->clear();
        return false;
      }
    }
    if (report != nullptr) report->complete = complete;
    if (routes->empty()) return false;
    return true;
  } catch (...) {
    routes->clear();
    if (report != nullptr) *report = DiscoveryReport{};
    return false;
  }
}

}  // namespace velmor
