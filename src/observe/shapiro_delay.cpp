/*
 * Computes the Shapiro delay of a light path and the partial derivatives that its first and second
 * time derivatives are assembled from, summing one term per listed body. Each body's position,
 * velocity and acceleration come from caller callbacks by index. Each function fails as a whole,
 * writing nothing, when any body's vector or radius is unusable or a distance makes the
 * logarithm's terms undefined. With F_j = rho_j k ln((U + R) / (U - R)), the rate and
 * second-derivative pieces are F's partial derivatives in U and R, combined with the rates of the
 * two distances d1 and d2.
 */
#include "observe/shapiro_delay.h"

#include <cmath>

#include "time/vectors.h"

namespace velmor {
namespace {

bool body_vector(RelativeBodyFunction function, const SplitJulianDate& t, const void* context, std::int32_t j,
                 Vector3* out) {
  return function(t, context, j, out) && vector_is_finite(*out);
}

// A radius of zero is accepted and makes that body contribute nothing.
bool usable_radius(double rho) { return std::isfinite(rho) && rho >= 0.0; }

}  // namespace

bool shapiro_delay(const SplitJulianDate& t, const Vector3& o, const Vector3& p, const Vector3& r,
                   std::int32_t count, const double* radii, RelativeBodyFunction body_position,
                   const void* context, double k, double* out) {
  if (count <= 0 || radii == nullptr || body_position == nullptr || out == nullptr) return false;
  const double big_r = vector_norm(r);
  double sum = 0.0;
  for (std::int32_t j = 0; j < count; ++j) {
    Vector3 b;
    if (!body_vector(body_position, t, context, j, &b) || !usable_radius(radii[j])) return false;
    const double d1 = vector_norm(vector_sub(o, b));
    const double d2 = vector_norm(vector_sub(p, b));
    // An R of zero refuses the whole sum, even though it is tested per body.
    if (big_r == 0.0) return false;
    const double u = d1 + d2;
    // By the triangle inequality, U = |O - B| + |P - B| is at least R = |P - O|, so U - R > 0
    // fails only with B on the segment from O to P, or with NaN. Example: O = (1,0,0), P = (3,0,0)
    // and B at the origin give U = 4, R = 2 and a term rho k ln 3, about 1.0986 rho k.
    if (!(u + big_r > 0.0) || !(u - big_r > 0.0) || u * u - big_r * big_r == 0.0) return false;
    sum += radii[j] * k * std::log((u + big_r) / (u - big_r));
  }
  // Each term can be finite while the sum still overflows.
  if (!std::isfinite(sum)) return false;
  *out = sum;
  return true;
}

bool shapiro_delay_rate(const SplitJulianDate& t, const Vector3& o, const Vector3& d_o, const Vector3& p,
                        const Vector3& dp, const Vector3& r, std::int32_t count, const double* radii, double k,
                        RelativeBodyFunction body_position, RelativeBodyFunction body_velocity,
                        const void* context, double* out) {
  if (count <= 0 || radii == nullptr || body_position == nullptr || body_velocity == nullptr || out == nullptr) {
    return false;
  }
  const double big_r = vector_norm(r);
  double sum_t = 0.0, sum_s2 = 0.0, sum_sr = 0.0;
  for (std::int32_t j = 0; j < count; ++j) {
    Vector3 b, db;
    if (!body_vector(body_position, t, context, j, &b) || !body_vector(body_velocity, t, context, j, &db) ||
        !usable_radius(radii[j])) {
      return false;
    }
    const Vector3 a = vector_sub(o, b), da = vector_sub(d_o, db);
    const Vector3 bb = vector_sub(p, b), dbb = vector_sub(dp, db);
    const double d1 = vector_norm(a), d2 = vector_norm(bb);
    if (d1 == 0.0 || d2 == 0.0 || big_r == 0.0) return false;
    const double u = d1 + d2;
    const double n = u * u - big_r * big_r;
    if (!(u + big_r > 0.0) || !(u - big_r > 0.0) || n == 0.0) return false;
    // These are the rates of the distances, d|a|/dt = a . a' / |a|, which is why zero distances
    // are refused above.
    const double dd1 = vector_dot(a, da) / d1;
    const double dd2 = vector_dot(bb, dbb) / d2;
    // c is dF/dU = rho k (1/(U + R) - 1/(U - R)) = -2 rho k R / N, and sum_sr collects dF/dR = 2
    // rho k U / N.
    const double c = -2.0 * radii[j] * k * big_r / n;
    sum_t += c * (dd1 + dd2);
    sum_s2 += c * dd2;
    sum_sr += 2.0 * radii[j] * k * u / n;
  }
  if (!std::isfinite(sum_t) || !std::isfinite(sum_s2) || !std::isfinite(sum_sr)) return false;
  out[0] = sum_t;
  out[1] = sum_s2;
  out[2] = sum_sr;
  return true;
}

bool shapiro_delay_second_derivative(const SplitJulianDate& t, const Vector3& o, const Vector3& d_o,
                                     const Vector3& dd_o, const Vector3& p, const Vector3& dp, const Vector3& ddp,
                                     const Vector3& r, double s, double dr, double k, std::int32_t count,
                                     const double* radii, RelativeBodyFunction body_position,
                                     RelativeBodyFunction body_velocity, RelativeBodyFunction body_acceleration,
                                     const void* context, double* out) {
  if (count <= 0 || radii == nullptr || body_position == nullptr || body_velocity == nullptr ||
      body_acceleration == nullptr || out == nullptr) {
    return false;
  }
  const double big_r = vector_norm(r);
  double q0 = 0.0, q1 = 0.0, q2 = 0.0, q3 = 0.0;
  for (std::int32_t j = 0; j < count; ++j) {
    Vector3 b, db, ddb;
    if (!body_vector(body_position, t, context, j, &b) || !body_vector(body_velocity, t, context, j, &db) ||
        !body_vector(body_acceleration, t, context, j, &ddb) || !usable_radius(radii[j])) {
      return false;
    }
    const Vector3 a = vector_sub(o, b), da = vector_sub(d_o, db), dda = vector_sub(dd_o, ddb);
    const Vector3 bb = vector_sub(p, b), dbb = vector_sub(dp, db), ddbb = vector_sub(ddp, ddb);
    const double d1 = vector_norm(a), d2 = vector_norm(bb);
    if (d1 == 0.0 || d2 == 0.0) return false;
    const double u = d1 + d2;
    // This check is stricter than in shapiro_delay_rate: U and R must also be positive and not
    // NaN.
    if (!(u > 0.0) || !(big_r > 0.0) || !(big_r + u > 0.0) || !(u - big_r > 0.0)) return false;
    const double n = u * u - big_r * big_r;
    if (n == 0.0) return false;
    const double rho_k = radii[j] * k;
    // f_s is dF/dR, f_u is dF/dU, f_uu is d2F/dU2 and f_us is the mixed derivative in U and R;
    // d2F/dR2 equals f_uu, which is why q3 reuses it for the dr term.
    const double f_s = 2.0 * rho_k * u / n;
    const double f_u = -2.0 * rho_k * big_r / n;
    const double f_uu = 4.0 * rho_k * u * big_r / (n * n);
    const double f_us = -2.0 * rho_k * (big_r * big_r + u * u) / (n * n);
    const double dd1 = vector_dot(a, da) / d1;
    const double dd2 = vector_dot(bb, dbb) / d2;
    // This is the second derivative of a distance: (a . a'' + |a'|^2 - d1'^2) / d1, and likewise
    // for d2.
    const double ddd1 = vector_dot(a, dda) / d1 + (vector_dot(da, da) - dd1 * dd1) / d1;
    const double ddd2 = vector_dot(bb, ddbb) / d2 + (vector_dot(dbb, dbb) - dd2 * dd2) / d2;
    // This is U's rate, with the target distance's rate scaled by s.
    const double du = dd2 * s + dd1;
    q0 += f_s;
    q1 += f_u * dd2;
    q2 += f_u * (ddd1 + ddd2 * s * s);
    // q3 is the second-order chain term F_UU U'^2 + 2 F_UR U' R' + F_RR R'^2.
    q3 += 2.0 * f_us * du * dr + f_uu * du * du + f_uu * dr * dr;
  }
  if (!std::isfinite(q0) || !std::isfinite(q1) || !std::isfinite(q2) || !std::isfinite(q3)) return false;
  out[0] = q0;
  out[1] = q1;
  out[2] = q2;
  out[3] = q3;
  return true;
}

}  // namespace velmor
