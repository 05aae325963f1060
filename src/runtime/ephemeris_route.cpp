/*
 * Maps a TDB instant to a block of a route's coverage and cuts the route down to that block.
 * route_block_index checks the coverage and the grid, then floors the instant's offset from the
 * grid epoch by the step. route_block_window_start and route_block_for_time turn that index back
 * into a window clipped to [jd_start, jd_end) and stamp the copy's block_key. set_spk_block_grid
 * writes the grid fields the other functions read.
 */
#include "runtime/ephemeris_route.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace velmor {

// All four fields take part, so two routes of one file that differ only in tag or subtag are
// distinct keys.
bool operator==(const SourceKey& a, const SourceKey& b) {
  return a.source_id == b.source_id && a.source_key == b.source_key && a.source_tag == b.source_tag &&
         a.source_subtag == b.source_subtag;
}

bool operator==(const RouteBlockKey& a, const RouteBlockKey& b) {
  return a.target == b.target && a.center == b.center && a.method_id == b.method_id && a.block == b.block;
}

bool route_block_index(const EphemerisRoute& route, const SplitJulianDate& t, std::int32_t* block) {
  if (block == nullptr || !sjd_is_valid(t)) return false;
  if (!std::isfinite(route.jd_start) || !std::isfinite(route.jd_end) || !(route.jd_start < route.jd_end)) {
    return false;
  }
  // The differences are taken from the split date, so t keeps its precision. to_start <= 0 means t
  // is at or after jd_start, and to_end > 0 means t is before jd_end, which gives the half-open
  // window.
  const double to_start = sjd_diff_days_jd(t, route.jd_start);
  const double to_end = sjd_diff_days_jd(t, route.jd_end);
  // Written so that NaN fails.
  if (!(to_start <= 0.0) || !(to_end > 0.0)) return false;
  if (route.block_mode == kRouteSingleBlock) {
    *block = 0;
    return true;
  }
  if (!std::isfinite(route.block_epoch) || !std::isfinite(route.block_step) || !(route.block_step > 0.0)) {
    return false;
  }
  // b = floor((t - epoch) / step). With epoch 0, step 32 and t at JD 2451545.0, 2451545 / 32 =
  // 76610.78, so the block is 76610, whose grid line is 2451520.
  double b = std::floor(-sjd_diff_days_jd(t, route.block_epoch) / route.block_step);
  if (!std::isfinite(b)) return false;
  // The days from the epoch round an instant within an ulp of the date before a grid line onto the line, whose
  // block starts after the instant and would refuse it.
  if (sjd_diff_days_jd(t, b * route.block_step + route.block_epoch) > 0.0) b -= 1.0;
  const double first = static_cast<double>(route.block_first);
  const double end = first + static_cast<double>(route.block_count);
  if (!(b >= first && b < end)) return false;
  // Checked after the grid range: block_first and block_count are 64-bit, but block keys hold only
  // int32.
  if (!(b >= -2147483648.0 && b <= 2147483647.0)) return false;
  *block = static_cast<std::int32_t>(b);
  return true;
}

double route_block_window_start(const EphemerisRoute& route, std::int32_t block) {
  if (route.block_mode == kRouteSingleBlock) return route.jd_start;
  return std::max(static_cast<double>(block) * route.block_step + route.block_epoch, route.jd_start);
}

bool route_block_for_time(const EphemerisRoute& route, const SplitJulianDate& t, EphemerisRoute* out) {
  if (out == nullptr) return false;
  std::int32_t b = 0;
  if (!route_block_index(route, t, &b)) return false;
  // Copying the path string can allocate; a failed copy is reported as false rather than thrown.
  try {
    *out = route;
  } catch (const std::bad_alloc&) {
    return false;
  }
  // A single-block route keeps its whole window and split dates; only its block_key changes below.
  if (route.block_mode != kRouteSingleBlock) {
    const double s = static_cast<double>(b) * route.block_step + route.block_epoch;
    const double e = s + route.block_step;
    // For a very large s, adding the step may leave it unchanged or overflow, so an empty or
    // non-finite block is refused.
    if (!std::isfinite(s) || !std::isfinite(e) || !(s < e)) return false;
    const double cut_start = route_block_window_start(route, b);
    const double cut_end = std::min(e, route.jd_end);
    if (!(cut_start < cut_end)) return false;
    out->jd_start = cut_start;
    out->jd_end = cut_end;
    // The copied split dates describe the whole route, so they are recomputed from the cut window.
    if (!sjd_from_jd(cut_start, &out->sjd_start) || !sjd_from_jd(cut_end, &out->sjd_end)) return false;
  }
  out->block_key = RouteBlockKey{route.target, route.center, route.method_id, b};
  return true;
}

bool set_spk_block_grid(EphemerisRoute* route) {
  if (route == nullptr) return false;
  if (!std::isfinite(route->jd_start) || !std::isfinite(route->jd_end) || !(route->jd_start < route->jd_end)) {
    return false;
  }
  constexpr double kStepDays = 32.0;
  // 2^63 is exact as a double; every double in [-2^63, 2^63) converts to int64 without overflow.
  constexpr double kInt64Limit = 9223372036854775808.0;
  // Multiplying by 0.03125 is exact division by 32. With jd_start 2451545 and jd_end 2451600,
  // first is 76610 and last is ceil(76612.5) = 76613, so the count is 3.
  const double first = std::floor(route->jd_start * 0.03125);
  const double last = std::ceil(route->jd_end * 0.03125);
  if (!(first >= -kInt64Limit && last < kInt64Limit)) return false;
  const std::int64_t first_block = static_cast<std::int64_t>(first);
  const std::int64_t end_block = static_cast<std::int64_t>(last);
  // Fields are written only after every check, so a failed call leaves the route untouched.
  route->block_mode = kRouteSpkGrid;
  route->block_epoch = 0.0;
  route->block_step = kStepDays;
  route->block_first = first_block;
  // end_block >= first_block; the difference may exceed int64 but not uint64.
  route->block_count = static_cast<std::uint64_t>(end_block) - static_cast<std::uint64_t>(first_block);
  return true;
}

}  // namespace velmor
