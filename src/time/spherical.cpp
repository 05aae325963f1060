/*
 * Converts Cartesian position, velocity and acceleration into longitude, latitude and distance,
 * with their first and second time rates. A private helper computes the first-order values once.
 * It hands back the squared and plain radii and dot products, and the second-rate routine reuses
 * these instead of recomputing them.
 */
#include "time/spherical.h"

#include <cmath>

#include "time/angles.h"

namespace velmor {

void to_spherical(const Vector3& p, double* lon_out, double* lat_out, double* dist_out) {
  const double r = std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z);
  if (lon_out != nullptr) *lon_out = normalize_angle(std::atan2(p.y, p.x));
  // At the origin, asin would receive 0/0, so the latitude is set to 0.
  if (lat_out != nullptr) *lat_out = r == 0.0 ? 0.0 : std::asin(p.z / r);
  if (dist_out != nullptr) *dist_out = r;
}

namespace {

// The shared first-order part: fills out[0..5] and hands back the pieces the second rates reuse.
struct FirstRates {
  double rho2, rho, r2, r, pv, lat_numerator;
};

bool first_rates(const Vector3& p, const Vector3& v, double* out, FirstRates* f) {
  if (out == nullptr) return false;
  f->rho2 = p.x * p.x + p.y * p.y;
  f->r2 = f->rho2 + p.z * p.z;
  // Every rate below divides by rho2 or rho, so a point on the polar axis is refused before any
  // output is written.
  if (f->rho2 == 0.0 || f->r2 == 0.0) return false;
  f->rho = std::sqrt(f->rho2);
  f->r = std::sqrt(f->r2);
  f->pv = vector_dot(p, v);
  // This is z' rho - z rho', with rho' = (x vx + y vy) / rho; divided by r2 it gives the latitude
  // rate out[4].
  f->lat_numerator = v.z * f->rho - p.z * (p.x * v.x + p.y * v.y) / f->rho;
  out[0] = normalize_angle(std::atan2(p.y, p.x));
  out[1] = std::atan2(p.z, f->rho);
  out[2] = f->r;
  out[3] = (p.x * v.y - p.y * v.x) / f->rho2;
  out[4] = f->lat_numerator / f->r2;
  out[5] = f->pv / f->r;
  return true;
}

}  // namespace

bool to_spherical_with_rates(const Vector3& p, const Vector3& v, double* out) {
  FirstRates f;
  return first_rates(p, v, out, &f);
}

bool to_spherical_with_second_rates(const Vector3& p, const Vector3& v, const Vector3& acc, double* out) {
  FirstRates f;
  if (!first_rates(p, v, out, &f)) return false;
  const double planar_pv = p.x * v.x + p.y * v.y;
  const double planar_cross = p.x * v.y - p.y * v.x;
  // The quotient rule on planar_cross / rho2, using d(rho2)/dt = 2 planar_pv.
  out[6] = ((p.x * acc.y - p.y * acc.x) * f.rho2 - 2.0 * planar_pv * planar_cross) / (f.rho2 * f.rho2);
  const double lat_numerator_rate =
      acc.z * f.rho -
      p.z * ((v.x * v.x + v.y * v.y + p.x * acc.x + p.y * acc.y) / f.rho - planar_pv * planar_pv / (f.rho2 * f.rho));
  out[7] = (lat_numerator_rate * f.r2 - 2.0 * f.pv * f.lat_numerator) / (f.r2 * f.r2);
  // r'' is the derivative of (p·v) / r: (v·v + p·a) / r - (p·v)^2 / r^3.
  out[8] = (vector_dot(v, v) + vector_dot(p, acc)) / f.r - f.pv * f.pv / (f.r2 * f.r);
  return true;
}

}  // namespace velmor
