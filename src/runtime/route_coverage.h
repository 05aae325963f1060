#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <unordered_map>

#include "runtime/ephemeris_route.h"

// The coverage registered under each (target, center, method id, frame): what register_data_roots holds a data-root
// route against, so that its routes never duplicate coverage registered before them. Windows may overlap each other
// and be empty or reversed; each question and each addition costs a logarithm of the windows of its key.
namespace velmor {

struct CoverageKeyHash {
  std::size_t operator()(const std::array<std::int32_t, 4>& key) const noexcept;
};

// Per key, the latest end of the windows starting at or before each start: the starts of the windows that no window
// starting no later and ending no earlier contains, each with its end, the ends rising with the starts. That is all
// an overlap question needs of the windows, which may number as many as the routes of a key.
struct RegisteredCoverage {
  std::unordered_map<std::array<std::int32_t, 4>, std::map<double, double>, CoverageKeyHash> latest_end;
};

// Adds the route's window [jd_start, jd_end) under its key. A window with a NaN bound, which overlaps nothing, is not
// kept. False, the coverage unchanged, on exhausted memory.
bool add_coverage(RegisteredCoverage* coverage, const EphemerisRoute& route);

// True when a window under the route's key overlaps the route's window by more than the outward rounding of
// coverages: some window [s, e) with jd_start < e and s < jd_end, each end taken two ulps lower. An SPK route's
// dates are its segment's bounds moved outward by an ulp or two (make_spk_route), so two segments that abut, one's
// stop the other's start, have coverages that share those few ulps and no instant besides the one both segments
// hold; windows that only touch do not overlap either.
bool interval_overlaps_coverage(const RegisteredCoverage& coverage, const EphemerisRoute& route);

}  // namespace velmor
