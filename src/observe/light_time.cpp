/*
 * Solves the light-time equation tau = k |P(t - tau) - O| by fixed-point iteration, adding a
 * Shapiro delay in the relativistic family. It then derives tau', tau'', and the relative velocity
 * and acceleration analytically. Each family has three levels. Every level calls the one below on
 * a copy of *out, fetches the emitter's next derivative at the emission instant t - tau, and
 * writes *out only when all its stages succeed. Both families share the iteration and the
 * finishing formulas; they differ only in the coefficients passed in.
 */
#include "observe/light_time.h"

#include <cmath>

#include "time/scalar_math.h"
#include "time/vectors.h"

namespace velmor {
namespace {

// A tolerance that is not positive, NaN included, becomes 1e-13 days; fewer than one iteration
// becomes 8.
constexpr double kDefaultTolerance = 1e-13;
constexpr std::int32_t kDefaultIterations = 8;

double effective_tolerance(double tolerance) { return tolerance > 0.0 ? tolerance : kDefaultTolerance; }
std::int32_t effective_iterations(std::int32_t n) { return n < 1 ? kDefaultIterations : n; }

// k turns a length into light time, so it must be finite and positive.
bool usable_k(double k) { return std::isfinite(k) && k > 0.0; }

// |r|, which must be finite and not 0.
bool usable_length(const Vector3& r, double* length) {
  *length = vector_norm(r);
  // Zero is rejected because the unit vector n divides by the length.
  return std::isfinite(*length) && *length != 0.0;
}

// r' = P' (1 - tau') - O' from the emitter's velocity P' and tau', shared by both families.
bool finish_first_order(const LightTimeSolution& position, const Vector3& dp, const Vector3& d_o, double tau_rate,
                        LightTimeSolution* out) {
  // Chain rule on r(t) = P(t - tau(t)) - O(t). The finiteness check comes after the arithmetic,
  // and *out is untouched on failure.
  const Vector3 dr = vector_sub(vector_scale(dp, 1.0 - tau_rate), d_o);
  if (!std::isfinite(tau_rate) || !vector_is_finite(dr)) return false;
  *out = position;
  out->relative.velocity = dr;
  out->emitted.velocity = dp;
  out->tau_rate = tau_rate;
  return true;
}

// tau'' and r'' from the pieces shared by both families: a = P'' (1 - tau')^2 - O''.
struct SecondOrder {
  double numerator_extra;  // added to the n . a + (|r'|^2 - (n . r')^2) / |r| term, after scaling by `scale`
  // Multiplies the geometric term: k, or the effective k of the relativistic family.
  double scale;
  double denominator;
};

bool finish_second_order(const LightTimeSolution& first, const Vector3& ddp, const Vector3& dd_o,
                         const SecondOrder& pieces, LightTimeSolution* out) {
  const Vector3& r = first.relative.position;
  const Vector3& dr = first.relative.velocity;
  // r is non-zero here because the first-order stage already checked its length.
  const double length = vector_norm(r);
  const Vector3 n = vector_scale(r, 1.0 / length);
  const double s = 1.0 - first.tau_rate;
  const Vector3 a = vector_sub(vector_scale(ddp, s * s), dd_o);
  const double ndr = vector_dot(n, dr);
  // |r|'' = n . r'' + (|r'|^2 - (n . r')^2) / |r|, and n . r'' = n . a - (n . P') tau''. So tau''
  // appears on both sides, and moving it to the left gives the denominator.
  const double geometric = vector_dot(n, a) + (vector_dot(dr, dr) - ndr * ndr) / length;
  const double tau2 = (pieces.scale * geometric + pieces.numerator_extra) / pieces.denominator;
  const Vector3 ddr = vector_sub(vector_sub(vector_scale(ddp, s * s), vector_scale(first.emitted.velocity, tau2)),
                                 dd_o);
  if (!std::isfinite(tau2) || !vector_is_finite(ddr)) return false;
  *out = first;
  out->relative.acceleration = ddr;
  out->emitted.acceleration = ddp;
  out->tau_second_rate = tau2;
  return true;
}

// The fixed-point iteration shared by both families: `evaluate(instant, P, r, tau)` takes the target at `instant`
// and gives its position P, r = P - O and the light time of that geometry.
template <typename Evaluate>
bool iterate_light_time(const SplitJulianDate& t, double tolerance, std::int32_t iterations, Evaluate evaluate,
                        LightTimeSolution* out) {
  tolerance = effective_tolerance(tolerance);
  iterations = effective_iterations(iterations);
  Vector3 p, r;
  double tau = 0.0;
  // The first guess is the light time of the geometry at t itself.
  if (!evaluate(t, &p, &r, &tau)) return false;
  for (std::int32_t i = 0; i < iterations; ++i) {
    SplitJulianDate emission;
    double next = 0.0;
    // Each pass re-evaluates the target at t - tau; with the defaults the target is evaluated at
    // most 9 times.
    if (!sjd_try_add_days(t, &emission, -tau) || !evaluate(emission, &p, &r, &next)) return false;
    // On convergence the stored geometry is the one from the last evaluation, at t minus the
    // previous tau.
    if (std::fabs(next - tau) <= tolerance) {
      out->relative.position = r;
      out->emitted.position = p;
      out->tau = next;
      return true;
    }
    tau = next;
  }
  // No convergence within the allowed passes gives false and leaves *out unchanged.
  return false;
}

}  // namespace

bool solve_light_time(const SplitJulianDate& t, const Vector3& o, const TargetFunctions& target, double k,
                      double tolerance, std::int32_t iterations, LightTimeSolution* out) {
  // Tolerance and iterations are not checked here; bad values fall back to the defaults.
  if (out == nullptr || target.position == nullptr || !usable_k(k) || !sjd_is_valid(t) || !vector_is_finite(o)) return false;
  auto evaluate = [&](const SplitJulianDate& instant, Vector3* p, Vector3* r, double* tau) {
    if (!target.position(instant, target.data, p) || !vector_is_finite(*p)) return false;
    *r = vector_sub(*p, o);
    double length = 0.0;
    if (!usable_length(*r, &length)) return false;
    *tau = length * k;
    return std::isfinite(*tau);
  };
  return iterate_light_time(t, tolerance, iterations, evaluate, out);
}

bool astrometric_state(const SplitJulianDate& t, const Vector3& o, const Vector3& d_o, const TargetFunctions& target,
                       double k, double tolerance, std::int32_t iterations, LightTimeSolution* out) {
  if (out == nullptr || target.velocity == nullptr || !vector_is_finite(d_o)) return false;
  // s starts as a copy of *out, so fields no lower stage sets keep the caller's values, and *out
  // changes only when this stage succeeds.
  LightTimeSolution s = *out;
  if (!solve_light_time(t, o, target, k, tolerance, iterations, &s)) return false;
  SplitJulianDate emission;
  Vector3 dp;
  // The velocity is taken at the emission instant, not at t.
  if (!sjd_try_add_days(t, &emission, -s.tau) || !target.velocity(emission, target.data, &dp) || !vector_is_finite(dp)) {
    return false;
  }
  double length = 0.0;
  if (!usable_length(s.relative.position, &length)) return false;
  const Vector3 n = vector_scale(s.relative.position, 1.0 / length);
  double tau_rate = 0.0;
  // light_time_rate solves for tau' from the line-of-sight projections n . P' and n . O' and from
  // k.
  if (!light_time_rate(&tau_rate, vector_dot(n, dp), vector_dot(n, d_o), k)) return false;
  return finish_first_order(s, dp, d_o, tau_rate, out);
}

bool astrometric_state_with_acceleration(const SplitJulianDate& t, const Vector3& o, const Vector3& d_o,
                                         const Vector3& dd_o, const TargetFunctions& target, double k,
                                         double tolerance, std::int32_t iterations, LightTimeSolution* out) {
  // Only the new inputs are checked here; the lower stages check the rest.
  if (out == nullptr || target.acceleration == nullptr || !vector_is_finite(dd_o)) return false;
  LightTimeSolution s = *out;
  if (!astrometric_state(t, o, d_o, target, k, tolerance, iterations, &s)) return false;
  SplitJulianDate emission;
  Vector3 ddp;
  if (!sjd_try_add_days(t, &emission, -s.tau) || !target.acceleration(emission, target.data, &ddp) ||
      !vector_is_finite(ddp)) {
    return false;
  }
  const Vector3 n = vector_unit(s.relative.position);
  const double g = vector_dot(n, s.emitted.velocity);
  // 1 + k n . P' is the coefficient of tau''. It vanishes only when n . P' = -1 / k, so values
  // within 1e-14 of 0 are refused.
  const double denominator = g * k + 1.0;
  if (std::fabs(denominator) <= 1e-14) return false;
  // No extra term and scale k: the plain light-time equation.
  return finish_second_order(s, ddp, dd_o, SecondOrder{0.0, k, denominator}, out);
}

bool solve_light_time_relativistic(const SplitJulianDate& t, const Vector3& o, const RelativisticAccess& access,
                                   double k, double tolerance, std::int32_t iterations, LightTimeSolution* out) {
  // Relativistic inputs need at least one body, a radius array and both position functions; each
  // radius must also be finite and not negative.
  if (out == nullptr || !usable_k(k) || access.count <= 0 || access.radii == nullptr ||
      access.body_position == nullptr || access.target_position == nullptr) {
    return false;
  }
  for (std::int32_t j = 0; j < access.count; ++j) {
    if (!std::isfinite(access.radii[j]) || access.radii[j] < 0.0) return false;
  }
  if (!sjd_is_valid(t) || !vector_is_finite(o)) return false;
  auto evaluate = [&](const SplitJulianDate& instant, Vector3* p, Vector3* r, double* tau) {
    if (!access.target_position(instant, access.context, p) || !vector_is_finite(*p)) return false;
    *r = vector_sub(*p, o);
    double length = 0.0, delay = 0.0;
    if (!usable_length(*r, &length) ||
        !shapiro_delay(instant, o, *p, *r, access.count, access.radii, access.body_position, access.context, k,
                       &delay)) {
      return false;
    }
    *tau = length * k + delay;
    return std::isfinite(*tau);
  };
  return iterate_light_time(t, tolerance, iterations, evaluate, out);
}

bool astrometric_state_relativistic(const SplitJulianDate& t, const Vector3& o, const Vector3& d_o,
                                    const RelativisticAccess& access, double k, double tolerance,
                                    std::int32_t iterations, LightTimeSolution* out) {
  if (out == nullptr || !vector_is_finite(d_o) || access.target_velocity == nullptr || access.body_velocity == nullptr) {
    return false;
  }
  LightTimeSolution s = *out;
  if (!solve_light_time_relativistic(t, o, access, k, tolerance, iterations, &s)) return false;
  SplitJulianDate emission;
  Vector3 dp;
  if (!sjd_try_add_days(t, &emission, -s.tau) || !access.target_velocity(emission, access.context, &dp) ||
      !vector_is_finite(dp)) {
    return false;
  }
  double length = 0.0;
  if (!usable_length(s.relative.position, &length)) return false;
  const Vector3 n = vector_scale(s.relative.position, 1.0 / length);
  double pieces[3];
  // shapiro_delay_rate is evaluated at the emission instant, and its three pieces enter the
  // equation solved for tau'.
  if (!shapiro_delay_rate(emission, o, d_o, s.emitted.position, dp, s.relative.position, access.count, access.radii,
                          k, access.body_position, access.body_velocity, access.context, pieces)) {
    return false;
  }
  const double g = vector_dot(n, dp), h = vector_dot(n, d_o);
  // The pieces add pieces[2] g + pieces[1] to the coefficient of tau' and add terms to its right
  // side. With all three at 0 this reduces to the Newtonian k (g - h) / (1 + k g).
  const double denominator = g * k + 1.0 + pieces[2] * g + pieces[1];
  if (std::fabs(denominator) <= 1e-14) return false;
  const double tau_rate = (pieces[2] * (g - h) + (g - h) * k + pieces[0]) / denominator;
  return finish_first_order(s, dp, d_o, tau_rate, out);
}

bool astrometric_state_relativistic_with_acceleration(const SplitJulianDate& t, const Vector3& o, const Vector3& d_o,
                                                      const Vector3& dd_o, const RelativisticAccess& access,
                                                      double k, double tolerance, std::int32_t iterations,
                                                      LightTimeSolution* out) {
  // d_o and dd_o are both checked here, and the lower stages check d_o again.
  if (out == nullptr || !vector_is_finite(d_o) || !vector_is_finite(dd_o) || access.target_acceleration == nullptr ||
      access.body_acceleration == nullptr) {
    return false;
  }
  LightTimeSolution s = *out;
  if (!astrometric_state_relativistic(t, o, d_o, access, k, tolerance, iterations, &s)) return false;
  SplitJulianDate emission;
  Vector3 ddp;
  if (!sjd_try_add_days(t, &emission, -s.tau) || !access.target_acceleration(emission, access.context, &ddp) ||
      !vector_is_finite(ddp)) {
    return false;
  }
  const Vector3& r = s.relative.position;
  const Vector3 n = vector_unit(r);
  // Rate of |r|, passed together with 1 - tau' to the second-derivative Shapiro routine.
  const double dr_length = vector_dot(n, s.relative.velocity);
  double q[4];
  if (!shapiro_delay_second_derivative(emission, o, d_o, dd_o, s.emitted.position, s.emitted.velocity, ddp, r,
                                       1.0 - s.tau_rate, dr_length, k, access.count, access.radii,
                                       access.body_position, access.body_velocity, access.body_acceleration,
                                       access.context, q)) {
    return false;
  }
  // c = q[0] + k acts as an effective k: it scales both the geometric term and the tau''
  // coefficient. q[1] adds to that coefficient, and q[2] + q[3] add to the right side.
  const double c = q[0] + k;
  const double g = vector_dot(n, s.emitted.velocity);
  const double denominator = c * g + 1.0 + q[1];
  if (std::fabs(denominator) <= 1e-14) return false;
  return finish_second_order(s, ddp, dd_o, SecondOrder{q[2] + q[3], c, denominator}, out);
}

}  // namespace velmor
