#include "runtime/route_coverage.h"

#include <cmath>
#include <iterator>
#include <new>

#include "time/field_hash.h"

namespace velmor {
namespace {

std::array<std::int32_t, 4> coverage_key(const EphemerisRoute& r) { return {r.target, r.center, r.method_id, r.frame}; }

// The end of a coverage less the outward rounding its bounds may carry. Never decreasing in `end`, so that the
// latest end of a set of windows answers for all of them.
double end_less_rounding(double end) { return std::nextafter(std::nextafter(end, -HUGE_VAL), -HUGE_VAL); }

}  // namespace

std::size_t CoverageKeyHash::operator()(const std::array<std::int32_t, 4>& key) const noexcept {
  std::uint64_t h = kFieldHashBasis;
  for (std::int32_t v : key) h = field_hash_step(h, static_cast<std::uint32_t>(v));
  return static_cast<std::size_t>(h);
}

bool add_coverage(RegisteredCoverage* coverage, const EphemerisRoute& route) {
  if (coverage == nullptr) return false;
  const double s = route.jd_start, e = route.jd_end;
  if (std::isnan(s) || std::isnan(e)) return true;
  try {
    std::map<double, double>& ends = coverage->latest_end[coverage_key(route)];
    // The window counts only when it ends later than every window starting no later than it does.
    auto at = ends.upper_bound(s);
    if (at != ends.begin() && !(std::prev(at)->second < e)) return true;
    at = ends.insert_or_assign(at, s, e);
    // Windows starting later but ending no later than this one need no keeping any more.
    auto next = std::next(at);
    while (next != ends.end() && !(e < next->second)) next = ends.erase(next);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool interval_overlaps_coverage(const RegisteredCoverage& coverage, const EphemerisRoute& route) {
  const auto it = coverage.latest_end.find(coverage_key(route));
  if (it == coverage.latest_end.end()) return false;
  // The windows starting before the route ends, less the rounding, reach furthest at the latest end among them.
  const auto after = it->second.lower_bound(end_less_rounding(route.jd_end));
  if (after == it->second.begin()) return false;
  return route.jd_start < end_less_rounding(std::prev(after)->second);
}

}  // namespace velmor
