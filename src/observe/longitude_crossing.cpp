/*
 * Finds the instant a body's apparent ecliptic longitude reaches a target angle by sampling the
 * body-state API through a callback. find_longitude_crossing validates arguments and flags, fills
 * a LongitudeSampler and hands sample_body_longitude to search_longitude_crossing. That search
 * steps forward in offset days until the target is bracketed, then refines inside the bracket with
 * Newton-bisection through crossing_residual. Backward searches run the same forward search on
 * mirrored longitudes with negated time offsets. The diagnostic pointer travels in the sampler, so
 * the first failing sample's record is what the caller sees.
 */
#include "observe/longitude_crossing.h"

#include <algorithm>
#include <cmath>

#include "observe/body_state.h"
#include "observe/model_registry.h"
#include "time/angles.h"
#include "time/root_finder.h"

namespace velmor {
namespace {

// Steps are at most 2 days, so covering the 400-day window takes at least 200 of the 512 allowed
// steps; a body faster than pi/4 rad/day takes shorter steps and needs more of them.
constexpr double kWindowDays = 400.0;
constexpr double kMaxStepDays = 2.0;
// Samples slower than this, retrograde ones included, are refused, which keeps the step
// (pi/2)/rate finite and the refinement's derivative away from zero.
constexpr double kMinRate = 1e-8;  // rad/day
// Radians: a start this close to the target already counts as the crossing, and the refinement
// converges to it.
constexpr double kAngleTolerance = 1e-10;
// A refinement that stops without converging is still accepted when its last residual is within
// this.
constexpr double kStalledTolerance = 1e-9;
constexpr int kMaxSteps = 512;
constexpr std::int32_t kRefineIterations = 48;
constexpr double kRefineStepCap = 45.0;  // days
// Bits 0x2 and 0x4 of the body-state flags are refused; kMaxFlags admits bits 0 to 32, bit 32
// being kCrossingBackward.
constexpr std::uint64_t kRefusedFlags = 0x6;
constexpr std::uint64_t kMaxFlags = 0x1FFFFFFFFull;

// A pair is usable when longitude and rate are finite and the body moves forward by at least
// kMinRate.
bool usable_sample(const double* pair) {
  return std::isfinite(pair[0]) && std::isfinite(pair[1]) && pair[1] >= kMinRate;
}

}  // namespace

StatusCode crossing_status(StatusCode status) {
  return is_route_failure(status) ? kStatusEventNotFound : status;
}

void diagnostic_init_no_center(EphemerisDiagnostic* diagnostic, StatusCode status, std::int32_t body,
                               const SplitJulianDate& instant) {
  if (diagnostic == nullptr) return;
  *diagnostic = EphemerisDiagnostic{};
  diagnostic->status = status;
  diagnostic->target_id = body;
  diagnostic->jd_tdb = instant;
}

StatusCode sample_body_longitude(void* sampler, double* out, double offset) {
  auto* s = static_cast<LongitudeSampler*>(sampler);
  if (s == nullptr || s->context == nullptr || out == nullptr || !std::isfinite(offset)) {
    return kStatusInvalidArgument;
  }
  // Backward searches walk offsets into the past: offset 3 with direction -1 samples t0 minus 3
  // days.
  const SplitJulianDate t = sjd_add_days(s->t0, s->direction * offset);
  double values[6];
  StatusCode status = 0;
  // Counted before the computation, so failed samples are included.
  ++s->samples;
  if (s->time_is_ut) {
    status = compute_body_state_ut(s->context, s->body, t, s->flags, values, s->diagnostic);
  } else {
    SplitJulianDate tdb;
    // A TT start becomes TDB through the context's TT-to-TDB model; the TT instant t is still
    // passed alongside it.
    const double seconds = registry_tdb_minus_tt(s->context->models.tt_to_tdb_model, t, nullptr);
    if (!sjd_add_seconds(t, &tdb, seconds)) {
      diagnostic_init_no_center(s->diagnostic, kStatusUnsupported, s->body, t);
      return kStatusUnsupported;
    }
    status = compute_body_state(s->context, s->body, tdb, t, s->flags, values, s->diagnostic);
  }
  if (status != kStatusOk) return status;
  // Four values are checked, though only the longitude and its rate are returned.
  for (int i = 0; i < 4; ++i) {
    if (!std::isfinite(values[i])) {
      diagnostic_init_no_center(s->diagnostic, kStatusBlockEvalFailed, s->body, t);
      return kStatusBlockEvalFailed;
    }
  }
  double longitude = normalize_angle(values[0]);
  // Mirroring makes a backward search see a rising longitude: going back in time L falls, so -L
  // rises at the same rate dL/dt, which is why out[1] keeps values[3] unchanged.
  if (s->direction < 0) longitude = normalize_angle(-longitude);
  out[0] = longitude;
  out[1] = values[3];
  return kStatusOk;
}

bool crossing_residual(void* residual, double* out, double offset) {
  auto* r = static_cast<CrossingResidual*>(residual);
  if (r == nullptr || out == nullptr) return false;
  double pair[2];
  const StatusCode status = r->sample(r->state, pair, offset);
  r->last_status = status;
  if (status != kStatusOk) return false;
  if (!usable_sample(pair)) {
    // An unusable sample is kept as -1004 in last_status so the search can return it after a
    // failed refinement.
    r->last_status = kStatusBlockEvalFailed;
    return false;
  }
  r->last_longitude = pair[0];
  r->last_rate = pair[1];
  // base_longitude is the longitude at the bracket's left end and remaining the angle still to go
  // from there, so the residual is negative before the crossing and zero at it, as long as L moved
  // less than a full turn from base.
  out[0] = normalize_angle(pair[0] - r->base_longitude) - r->remaining;
  out[1] = pair[1];
  return true;
}

StatusCode search_longitude_crossing(LongitudeSampleFunction sample, void* state, double* out, double target,
                                     double window) {
  if (sample == nullptr || out == nullptr || !std::isfinite(target) || !(window > 0.0)) return kStatusInvalidArgument;
  *out = 0.0;
  target = normalize_angle(target);
  double pair[2];
  StatusCode status = sample(state, pair, 0.0);
  if (status != kStatusOk) return crossing_status(status);
  if (!usable_sample(pair)) return kStatusBlockEvalFailed;
  const double l0 = normalize_angle(pair[0]);
  // Already at the target: offset 0 is the answer.
  if (std::fabs(angle_diff_wrapped(target, l0)) <= kAngleTolerance) return kStatusOk;

  // Angle still to travel, in [0, 2 pi): from l0 = 6.0 to target 0.5 it is 0.5 + 2 pi - 6.0, about
  // 0.783.
  const double distance = normalize_angle(target - l0);
  double previous_longitude = l0, previous_rate = pair[1];
  // p and r are the bracket's left end and its residual progress - distance, starting at
  // -distance; q and s are the right end and its residual.
  double p = 0.0, progress = 0.0, r = -distance;
  double q = 0.0, s = 0.0;
  for (int n = 0;;) {
    // A quarter turn at the last rate, at most 2 days and never past the window, so each step
    // moves less than a full turn.
    q = std::min(p + std::min((kPi / 2.0) / previous_rate, kMaxStepDays), window);
    if (!(q > p)) return kStatusEventNotFound;
    status = sample(state, pair, q);
    if (status != kStatusOk) return crossing_status(status);
    if (!usable_sample(pair)) return kStatusBlockEvalFailed;
    // The wrapped increment adds the true progress only because the step limit keeps it below one
    // turn.
    const double u = progress + normalize_angle(pair[0] - previous_longitude);
    s = u - distance;
    if (s >= 0.0) break;
    if (q >= window) return kStatusEventNotFound;
    previous_longitude = pair[0];
    previous_rate = pair[1];
    if (++n >= kMaxSteps) return kStatusEventNotFound;
    p = q;
    r = s;
    progress = u;
  }
  if (r > 0.0) return kStatusEventNotFound;

  // Secant root of the bracket: p = 0, r = -0.1, q = 2, s = 0.1 gives 1; a guess on an end, as
  // when s is exactly 0, becomes the midpoint.
  double guess = p - (q - p) * r / (s - r);
  if (!(p < guess && guess < q)) guess = (p + q) / 2.0;
  CrossingResidual residual;
  residual.sample = sample;
  residual.state = state;
  // The residual is measured from the bracket's left end, so wrapping happens only relative to p.
  residual.base_longitude = previous_longitude;
  residual.remaining = distance - progress;
  double sample_x = 0, sample_f = 0, sample_df = 0, last_x = 0, result_x = 0;
  std::int32_t iterations = 0, evaluations = 0;
  if (find_root_newton_bisect(crossing_residual, &residual, kRefineIterations, &sample_x, &sample_f, &sample_df,
                              &last_x, &result_x, p, r, q, s, guess, kAngleTolerance, kMinRate, kRefineStepCap,
                              &iterations, &evaluations)) {
    *out = last_x;
    return kStatusOk;
  }
  if (residual.last_status != kStatusOk) return crossing_status(residual.last_status);
  // A stalled refinement is accepted when the solver's result equals its last point and the
  // residual there is within 1e-9 rad.
  if (evaluations > 0 && result_x == last_x && std::fabs(sample_f) <= kStalledTolerance) {
    *out = last_x;
    return kStatusOk;
  }
  // Without any evaluation the refinement never sampled, reported as -1004.
  return evaluations > 0 ? kStatusEventNotFound : kStatusBlockEvalFailed;
}

StatusCode find_longitude_crossing(const QueryContext* context, std::int32_t body, const SplitJulianDate& t0,
                                   bool time_is_ut, std::uint64_t flags, SplitJulianDate* out,
                                   EphemerisDiagnostic* diagnostic, double target) {
  // Reset first so every failure, argument failures included, leaves *out unset.
  if (out != nullptr) *out = sjd_unset();
  if (diagnostic != nullptr) *diagnostic = EphemerisDiagnostic{};
  if (context == nullptr || out == nullptr || body == 0 || !std::isfinite(target) || !sjd_is_valid(t0)) {
    diagnostic_init_no_center(diagnostic, kStatusInvalidArgument, body, t0);
    return kStatusInvalidArgument;
  }
  if ((flags & kRefusedFlags) != 0 || flags > kMaxFlags) {
    diagnostic_init_no_center(diagnostic, kStatusUnsupported, body, t0);
    return kStatusUnsupported;
  }
  const bool backward = (flags & kCrossingBackward) != 0;
  LongitudeSampler sampler;
  sampler.context = context;
  sampler.body = body;
  // Only the low 32 bits reach the body-state API, with rates (0x1) and radians (0x8) forced on,
  // since the search needs the rate and radians.
  sampler.flags = static_cast<std::uint32_t>(flags & 0xFFFFFFFFu) | 0x1u | 0x8u;
  sampler.time_is_ut = time_is_ut;
  sampler.t0 = t0;
  sampler.direction = backward ? -1 : 1;
  sampler.diagnostic = diagnostic;
  // The target is mirrored with the longitudes: a backward search for 1.0 looks for 2 pi - 1.0 on
  // the mirrored scale.
  const double wanted = backward ? normalize_angle(-target) : normalize_angle(target);
  double offset = 0.0;
  const StatusCode status = search_longitude_crossing(sample_body_longitude, &sampler, &offset, wanted, kWindowDays);
  if (status == kStatusOk) {
    *out = sjd_add_days(t0, sampler.direction * offset);
    return kStatusOk;
  }
  // Only when no sample recorded a failure does the search status enter the diagnostic, so the
  // first failure is kept.
  if (diagnostic != nullptr && diagnostic->status == kStatusOk) {
    diagnostic->status = status;
    diagnostic->target_id = body;
    diagnostic->jd_tdb = t0;
  }
  return status;
}

StatusCode find_sun_longitude_crossing(const QueryContext* context, const SplitJulianDate& t0_ut, std::uint64_t flags,
                                       SplitJulianDate* out, EphemerisDiagnostic* diagnostic, double target) {
  return find_longitude_crossing(context, 10, t0_ut, true, flags, out, diagnostic, target);
}

}  // namespace velmor
