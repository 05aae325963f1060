/*
 * Shifts an apparent direction by aberration while keeping its length, and carries the first time
 * derivative and, by differencing, the second through the shift. apply_aberration works on unit
 * vectors from unit_and_rate. apply_aberration_with_acceleration calls it at the given instant and
 * at two instants a small step on either side, then differences the two rates.
 */
#include "observe/aberration.h"

#include <cmath>

#include "observe/direction_rate.h"
#include "observe/light_deflection.h"
#include "observe/observe_constants.h"

namespace velmor {

bool apply_aberration(const Vector3& p_in, const Vector3& dp_in, const Vector3& e, const Vector3& de, const Vector3& v,
                      const Vector3& a, Vector3* out, Vector3* out_rate, double k, double mu) {
  if (out == nullptr || out_rate == nullptr) return false;
  double d = 0.0;
  Vector3 p, dp;
  if (!unit_and_rate(p_in, dp_in, &p, &dp, &d)) return false;
  // Rate of change of the distance d: the component of the input rate along the unit direction.
  const double dd = vector_dot(p, dp_in);

  const double em = vector_norm(e);
  if (em == 0.0) return false;
  const double dem = vector_dot(vector_scale(e, 1.0 / em), de);

  const Vector3 beta = vector_scale(v, k);
  const Vector3 dbeta = vector_scale(a, k);
  const double beta2 = vector_dot(beta, beta);
  if (beta2 >= 1.0) return false;
  // b is sqrt(1 - |beta|^2); the beta2 >= 1 test above keeps the root real, e.g. |beta| = 0.6
  // gives b = 0.8.
  const double b = std::sqrt(1.0 - beta2);
  if (b == 0.0 || 1.0 + b == 0.0) return false;

  const double pdv = vector_dot(p, beta);
  const double w1 = 1.0 + pdv / (1.0 + b);
  const double w2 = mu / em;
  const Vector3 tail = vector_sub(beta, vector_scale(p, pdv));
  const Vector3 p1 = vector_add(vector_add(vector_scale(p, b), vector_scale(beta, w1)), vector_scale(tail, w2));

  // Each rate below applies the product and quotient rules to the matching term above: db from
  // sqrt(1 - beta.beta), dw1 from pdv / (1 + b), dw2 from mu / em.
  const double db = -vector_dot(beta, dbeta) / b;
  const double dpdv = vector_dot(dp, beta) + vector_dot(p, dbeta);
  const double dw1 = ((1.0 + b) * dpdv - pdv * db) / ((1.0 + b) * (1.0 + b));
  const double dw2 = -w2 * dem / em;
  const Vector3 dtail = vector_sub(vector_sub(dbeta, vector_scale(dp, pdv)), vector_scale(p, dpdv));
  Vector3 dp1 = vector_add(vector_scale(dp, b), vector_scale(p, db));
  dp1 = vector_add(dp1, vector_add(vector_scale(beta, dw1), vector_scale(dbeta, w1)));
  dp1 = vector_add(dp1, vector_add(vector_scale(tail, dw2), vector_scale(dtail, w2)));

  double p1m = 0.0;
  Vector3 u, du;
  // Only the direction of p1 is kept: its unit vector is rescaled to the input distance d, and the
  // rate follows the product rule d(u d) = du d + u dd.
  if (!unit_and_rate(p1, dp1, &u, &du, &p1m)) return false;
  *out = vector_scale(u, d);
  *out_rate = vector_add(vector_scale(u, dd), vector_scale(du, d));
  return true;
}

bool apply_aberration_with_acceleration(const Vector3& p, const Vector3& dp, const Vector3& ddp, const Vector3& e,
                                        const Vector3& de, const Vector3& dde, const Vector3& v, const Vector3& a,
                                        double k, double mu, Vector3* out, Vector3* out_rate, Vector3* out_second) {
  if (out == nullptr || out_rate == nullptr || out_second == nullptr) return false;
  // This call fills *out and *out_rate, so they stay written even when a shifted evaluation below
  // fails and false is returned.
  if (!apply_aberration(p, dp, e, de, v, a, out, out_rate, k, mu)) return false;
  Vector3 rates[2];
  for (int side = 0; side < 2; ++side) {
    const double h = side == 0 ? -kCorrectionDifferenceStepDays : kCorrectionDifferenceStepDays;
    Vector3 shifted;
    if (!apply_aberration(taylor_step(p, dp, ddp, h), vector_add(dp, vector_scale(ddp, h)),
                          taylor_step(e, de, dde, h), vector_add(de, vector_scale(dde, h)),
                          vector_add(v, vector_scale(a, h)), a, &shifted, &rates[side], k, mu)) {
      return false;
    }
  }
  // Central difference of the two rates; 5000 equals 1/(2h) for a step h of 1e-4 day.
  const Vector3 second = vector_scale(vector_sub(rates[1], rates[0]), 5000.0);
  if (!vector_is_finite(second)) return false;
  *out_second = second;
  return true;
}

}  // namespace velmor
