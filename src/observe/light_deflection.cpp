/*
 * Bends an apparent direction for one body's gravity while keeping its length. The exact first
 * time derivative is carried through every step by the product and chain rules.
 * apply_light_deflection builds three unit vectors with their rates: the input, body to observer,
 * and body to target. It then adds a bending step along e (p . q) - q (p . e), renormalises, and
 * rescales to the input's length. The second derivative comes from two more deflections of states
 * shifted by minus and plus one step.
 */
#include "observe/light_deflection.h"

#include <algorithm>
#include <cmath>

#include "observe/direction_rate.h"
#include "observe/observe_constants.h"
#include "time/physical_constants.h"

namespace velmor {
namespace {

// The Sun's radius (696,000 km), for the solar-limb treatment.
constexpr double kSolarRadiusKm = 6.96e5;

}  // namespace

Vector3 taylor_step(const Vector3& x, const Vector3& v, const Vector3& a, double dt) {
  return vector_add(vector_add(x, vector_scale(v, dt)), vector_scale(a, dt * 0.5 * dt));
}

bool apply_light_deflection(const Vector3& p_in, const Vector3& dp_in, const Vector3& o, const Vector3& d_o,
                            const Vector3& b, const Vector3& db, const Vector3& t, const Vector3& dt, double mu,
                            double limiter, std::int32_t variant, Vector3* out, Vector3* out_rate) {
  if (out == nullptr || out_rate == nullptr) return false;
  double m = 0.0;
  Vector3 p, dp;
  if (!unit_and_rate(p_in, dp_in, &p, &dp, &m)) return false;
  // Rate of |p_in|, used to give the output the input's length and its rate.
  const double dm = vector_dot(p, dp_in);

  const Vector3 e_vec = vector_sub(o, b);
  const Vector3 de_vec = vector_sub(d_o, db);
  double em = 0.0;
  Vector3 e, de;
  if (!unit_and_rate(e_vec, de_vec, &e, &de, &em)) return false;
  const double dem = vector_dot(e, de_vec);

  // e_vec + t runs from the body to the target, since t is the target relative to the observer.
  const Vector3 q_vec = vector_add(e_vec, t);
  const Vector3 dq_vec = vector_add(de_vec, dt);
  double qm = 0.0;
  Vector3 q, dq;
  if (!unit_and_rate(q_vec, dq_vec, &q, &dq, &qm)) return false;

  // n falls toward 0 as q and e become opposed, that is as the target lies straight behind the
  // body; the limiter bounds it from below.
  const double n = 1.0 + vector_dot(q, e);

  double g = 1.0, dg = 0.0, dlimiter = 0.0;
  if (variant == 1 && std::fabs(mu - kSunSchwarzschildRadiusAu) <= 1e-20 && em > 0.0) {
    // Small-angle angular radius of the Sun; at 1 AU it is about 0.00465 rad, which makes plim
    // about 1.08e-5.
    const double alpha = kSolarRadiusKm / (em * kAuKm);
    const double dalpha = -alpha * dem / em;
    const double plim = alpha * alpha / 2.0;
    if (std::isfinite(plim) && limiter < plim) {
      limiter = plim;
      // Derivative of alpha^2 / 2, since alpha varies as 1 / em.
      dlimiter = -alpha * alpha * dem / em;
    }
    if (std::isfinite(alpha) && alpha > 0.0) {
      const double pe = vector_dot(p, e);
      // Sine of the angle between p and e, clamped at 0 against rounding. Its rate is set to 0 at
      // sigma = 0 so nothing divides by it.
      const double sigma = std::sqrt(std::max(1.0 - pe * pe, 0.0));
      const double dsigma = sigma > 0.0 ? -pe * (vector_dot(dp, e) + vector_dot(p, de)) / sigma : 0.0;
      if (n < 2.0 * plim && alpha > sigma) {
        const double x = sigma / alpha;
        // The taper is 1 at the limb (x = 1 gives 1.05 / 1.05) and 0 at the centre; x = 0.5 gives
        // about 0.955.
        g = 1.05 * x / (x + 0.05);
        dg = 0.0525 * ((dsigma * alpha - sigma * dalpha) / (alpha * alpha)) / ((x + 0.05) * (x + 0.05));
      }
    }
  }

  const double d = std::max(n, limiter);
  if (d == 0.0 || !std::isfinite(g)) return false;
  const double w = mu / (em * d);
  const double pq = vector_dot(p, q), pe = vector_dot(p, e);
  const Vector3 v = vector_sub(vector_scale(e, pq), vector_scale(q, pe));
  const Vector3 dv = vector_sub(
      vector_add(vector_scale(de, pq), vector_scale(e, vector_dot(dp, q) + vector_dot(p, dq))),
      vector_add(vector_scale(dq, pe), vector_scale(q, vector_dot(dp, e) + vector_dot(p, de))));

  // The denominator's rate follows the branch max chose. That is either the limiter's rate, which
  // stays 0 unless the solar branch raised the limiter, or the rate of 1 + q . e.
  const double dd = n < limiter ? dlimiter : vector_dot(dq, e) + vector_dot(q, de);
  const double dw = -w * (dd / d + dem / em);
  const double wg = w * g;
  const double dwg = dw * g + w * dg;
  // v equals p x (e x q), so the step is perpendicular to p before renormalising.
  const Vector3 p1 = vector_add(p, vector_scale(v, wg));
  const Vector3 dp1 = vector_add(vector_add(dp, vector_scale(v, dwg)), vector_scale(dv, wg));

  double p1m = 0.0;
  Vector3 u, du;
  if (!unit_and_rate(p1, dp1, &u, &du, &p1m)) return false;
  *out = vector_scale(u, m);
  *out_rate = vector_add(vector_scale(u, dm), vector_scale(du, m));
  return true;
}

bool apply_light_deflection_with_acceleration(const Vector3& p, const Vector3& dp, const Vector3& ddp,
                                              const Vector3& o, const Vector3& d_o, const Vector3& dd_o,
                                              const Vector3& b, const Vector3& db, double mu, double limiter,
                                              const Vector3& ddb, const Vector3& t, const Vector3& dt,
                                              const Vector3& ddt, std::int32_t variant, Vector3* out,
                                              Vector3* out_rate, Vector3* out_second) {
  if (out == nullptr || out_rate == nullptr || out_second == nullptr) return false;
  if (!apply_light_deflection(p, dp, o, d_o, b, db, t, dt, mu, limiter, variant, out, out_rate)) return false;
  Vector3 rates[2];
  for (int side = 0; side < 2; ++side) {
    // Rates at t - h and t + h; states are carried by a Taylor step and their rates by v + a h.
    const double h = side == 0 ? -kCorrectionDifferenceStepDays : kCorrectionDifferenceStepDays;
    Vector3 shifted;
    if (!apply_light_deflection(taylor_step(p, dp, ddp, h), vector_add(dp, vector_scale(ddp, h)),
                                taylor_step(o, d_o, dd_o, h), vector_add(d_o, vector_scale(dd_o, h)),
                                taylor_step(b, db, ddb, h), vector_add(db, vector_scale(ddb, h)),
                                taylor_step(t, dt, ddt, h), vector_add(dt, vector_scale(ddt, h)), mu, limiter,
                                variant, &shifted, &rates[side])) {
      return false;
    }
  }
  // 5000 is 1 / (2 h) for a 1e-4-day step. out and out_rate already hold the unshifted result even
  // when this function returns false.
  const Vector3 second = vector_scale(vector_sub(rates[1], rates[0]), 5000.0);
  if (!vector_is_finite(second)) return false;
  *out_second = second;
  return true;
}

}  // namespace velmor
