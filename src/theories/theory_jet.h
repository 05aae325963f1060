#pragma once
#include <cmath>
#include <cstddef>
#include <limits>

namespace velmor {

// One coordinate with its first and second time derivatives (time in days).
struct ScalarJet {
  double value = 0.0;
  double d1 = 0.0;
  double d2 = 0.0;
};

// Output of every built-in theory: one ScalarJet per axis of the mean ecliptic and equinox of J2000, in km, km/day
// and km/day^2. The per-axis order (x, x', x'', y, ...) differs from StateVector's position/velocity/acceleration.
struct EclipticJet {
  ScalarJet x;
  ScalarJet y;
  ScalarJet z;
};

// Exact first and second derivatives through sums, products and the elementary functions the theories use.
inline ScalarJet jet_constant(double c) { return {c, 0.0, 0.0}; }
inline ScalarJet jet_add(const ScalarJet& a, const ScalarJet& b) { return {a.value + b.value, a.d1 + b.d1, a.d2 + b.d2}; }
inline ScalarJet jet_sub(const ScalarJet& a, const ScalarJet& b) { return {a.value - b.value, a.d1 - b.d1, a.d2 - b.d2}; }
inline ScalarJet jet_scale(const ScalarJet& a, double s) { return {a.value * s, a.d1 * s, a.d2 * s}; }
inline ScalarJet jet_mul(const ScalarJet& a, const ScalarJet& b) {
  return {a.value * b.value, a.d1 * b.value + a.value * b.d1, a.d2 * b.value + 2.0 * a.d1 * b.d1 + a.value * b.d2};
}
inline ScalarJet jet_reciprocal(const ScalarJet& b) {
  const double r = 1.0 / b.value;
  return {r, -b.d1 * r * r, (2.0 * b.d1 * b.d1 * r - b.d2) * r * r};
}
inline ScalarJet jet_div(const ScalarJet& a, const ScalarJet& b) { return jet_mul(a, jet_reciprocal(b)); }
inline ScalarJet jet_sqrt(const ScalarJet& u) {
  const double s = std::sqrt(u.value);
  return {s, u.d1 / (2.0 * s), u.d2 / (2.0 * s) - u.d1 * u.d1 / (4.0 * s * s * s)};
}
// sin(u) and cos(u) from their values s = sin(u.value) and c = cos(u.value), computed once by the caller.
inline ScalarJet jet_sin_of(const ScalarJet& u, double s, double c) { return {s, c * u.d1, c * u.d2 - s * u.d1 * u.d1}; }
inline ScalarJet jet_cos_of(const ScalarJet& u, double s, double c) { return {c, -s * u.d1, -s * u.d2 - c * u.d1 * u.d1}; }
inline ScalarJet jet_sin(const ScalarJet& u) { return jet_sin_of(u, std::sin(u.value), std::cos(u.value)); }
inline ScalarJet jet_cos(const ScalarJet& u) { return jet_cos_of(u, std::sin(u.value), std::cos(u.value)); }
inline ScalarJet jet_nan() {
  constexpr double n = std::numeric_limits<double>::quiet_NaN();
  return {n, n, n};
}

// c[0] + c[stride] x + ... + c[(count - 1) stride] x^(count - 1) by Horner's rule from the highest power down.
inline ScalarJet jet_polynomial(const double* c, std::size_t count, std::size_t stride, const ScalarJet& x) {
  ScalarJet p;
  for (std::size_t k = count; k-- > 0;) {
    const double ck = c[k * stride];
    p = {p.value * x.value + ck, p.d1 * x.value + p.value * x.d1,
         p.d2 * x.value + 2.0 * p.d1 * x.d1 + p.value * x.d2};
  }
  return p;
}

// sum of coefs[k] basis[k], k < count, left to right.
inline ScalarJet jet_series_sum(const double* coefs, std::size_t count, const ScalarJet* basis) {
  ScalarJet acc;
  for (std::size_t k = 0; k < count; ++k) acc = jet_add(acc, jet_scale(basis[k], coefs[k]));
  return acc;
}

}  // namespace velmor
