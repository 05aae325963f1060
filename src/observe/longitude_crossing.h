#pragma once
#include <cstdint>

#include "observe/query_context.h"
#include "runtime/route_query.h"
#include "time/split_date.h"
#include "time/status.h"

namespace velmor {

// Flags of the crossing search: the low 32 bits are body-state flags (0x1 rates and 0x8 radians are always added;
// 0x2 and 0x4 are refused), bit 32 searches backward; any bit above 32 is refused.
inline constexpr std::uint64_t kCrossingBackward = std::uint64_t{1} << 32;

// The first instant at or after t0 (before it, searching backward) at which the body's apparent ecliptic longitude,
// computed by the body-state API with the context's settings, reaches `target` (radians, any value). t0 is UT when
// time_is_ut, else TT; the answer is in the same scale. 0 and *out; else *out is {0, NaN} and the status is -1 (bad
// arguments), -4 (refused flags, or a TT start without TDB), -1004 (a sample without a finite value or with a rate
// below 1e-8 rad/day), -5001 (no crossing within 400 days, or no convergence, or a route failure of a sample) or a
// body-state status. The diagnostic (may be null) holds the first failure.
StatusCode find_longitude_crossing(const QueryContext* context, std::int32_t body, const SplitJulianDate& t0,
                                   bool time_is_ut, std::uint64_t flags, SplitJulianDate* out,
                                   EphemerisDiagnostic* diagnostic, double target);
// The Sun (body 10) from a UT start.
StatusCode find_sun_longitude_crossing(const QueryContext* context, const SplitJulianDate& t0_ut, std::uint64_t flags,
                                       SplitJulianDate* out, EphemerisDiagnostic* diagnostic, double target);

// A longitude sample at an offset in days (never negative): out[0] longitude in [0, 2 pi), out[1] its rate in
// radians per day. 0 or a failure status.
using LongitudeSampleFunction = StatusCode (*)(void* state, double* out, double offset);

// The smallest offset in [0, window] days at which the sampled longitude reaches target: bracketing steps of at most
// a quarter turn at the previous rate and 2 days, then safeguarded Newton-bisection from a secant guess. 0 and *out;
// -1 for bad arguments, -1004 for a bad sample, -5001 when there is no crossing in the window or no convergence,
// or a sample's status (route failures as -5001).
StatusCode search_longitude_crossing(LongitudeSampleFunction sample, void* state, double* out, double target,
                                     double window);

// What sample_body_longitude samples.
struct LongitudeSampler {
  const QueryContext* context = nullptr;
  std::int32_t body = 0;
  std::uint32_t flags = 0;  // body-state flags of every sample
  bool time_is_ut = true;
  SplitJulianDate t0;
  int direction = 1;  // +1 forward, -1 backward (the longitude mirrored)
  EphemerisDiagnostic* diagnostic = nullptr;
  std::uint32_t samples = 0;  // body-state computations made
};
// 0 and the pair; -1 for a null sampler, context or out or a non-finite offset; -4 when a TT start's TDB cannot
// be formed; -1004 for a non-finite longitude, latitude, distance or longitude rate; else the body-state status.
StatusCode sample_body_longitude(void* sampler, double* out, double offset);

// The refinement's residual normalize(L(x) - base) - remaining with the rate as derivative.
struct CrossingResidual {
  LongitudeSampleFunction sample = nullptr;
  void* state = nullptr;
  double base_longitude = 0.0;
  double remaining = 0.0;
  double last_longitude = 0.0;
  double last_rate = 0.0;
  StatusCode last_status = 0;
};
bool crossing_residual(void* residual, double* out, double offset);

// -5001 for the route failures -1001, -1002, -1010 and -1011; any other status unchanged.
StatusCode crossing_status(StatusCode status);
// Zeroes the record and sets status, target and instant (of any scale). Null-safe.
void diagnostic_init_no_center(EphemerisDiagnostic* diagnostic, StatusCode status, std::int32_t body,
                               const SplitJulianDate& instant);

}  // namespace velmor
