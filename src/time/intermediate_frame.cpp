/*
 * Computes the IAU 2006/2000A pole coordinates X and Y and the CIO locator s, and builds the
 * celestial-to-intermediate matrix from them. cip_xys_iau2006 reads X and Y from the third row of
 * the Fukushima-Williams matrix, with nutation folded into its angles, and passes them to
 * cio_locator_s. That function sums the s + XY/2 series and removes XY/2.
 * cio_matrix_with_pole_offsets runs the same chain and then rebuilds the matrix from the offset X
 * and Y.
 */
#include "time/intermediate_frame.h"

#include <cmath>

#include "time/angles.h"
#include "time/julian_epochs.h"
#include "time/intermediate_frame_tables.h"
#include "time/nutation.h"
#include "time/precession.h"

namespace velmor {
namespace {

// Sums one order of the series from its last term to its first. Each term adds its sine and cosine
// parts at the argument given by its eight integer multipliers. Because `start` is that order's
// polynomial coefficient, the result is the whole coefficient of t^n, in arcseconds.
double sum_series(const CioLocatorTerm* terms, int count, const double (&arguments)[8], double start) {
  double w = start;
  for (int i = count - 1; i >= 0; --i) {
    double a = 0.0;
    for (int j = 0; j < 8; ++j) a += static_cast<double>(terms[i].multipliers[j]) * arguments[j];
    w += terms[i].sin_coefficient * std::sin(a) + terms[i].cos_coefficient * std::cos(a);
  }
  return w;
}

}  // namespace

double cio_locator_s(double jd1, double jd2, double x, double y) {
  // cip_xys_iau2006 passes jd1 = J2000, so the first difference is exactly zero and t comes from
  // jd2 alone.
  const double t = ((jd1 - kJ2000JulianDate) + jd2) / kDaysPerJulianCentury;
  // Fundamental arguments, IERS Conventions 2003: Delaunay arguments in arcseconds, planetary ones in radians.
  const double omega =
      arcseconds_in_turn_to_radians(450160.398036 + t * (-6962890.5431 + t * (7.4722 + t * (0.007702 + t * (-0.00005939)))));
  // The order must match CioLocatorTerm's multipliers. The general precession, last, is not
  // reduced by fmod. At t = 0, Omega is 450160.398036 arcseconds, about 125.04 degrees.
  const double arguments[8] = {
      arcseconds_in_turn_to_radians(485868.249036 + t * (1717915923.2178 + t * (31.8792 + t * (0.051635 + t * (-0.00024470))))),
      arcseconds_in_turn_to_radians(1287104.793048 + t * (129596581.0481 + t * (-0.5532 + t * (0.000136 + t * (-0.00001149))))),
      arcseconds_in_turn_to_radians(335779.526232 + t * (1739527262.8478 + t * (-12.7512 + t * (-0.001037 + t * (0.00000417))))),
      arcseconds_in_turn_to_radians(1072260.703692 + t * (1602961601.2090 + t * (-6.3706 + t * (0.006593 + t * (-0.00003169))))),
      omega,
      std::fmod(3.176146697 + 1021.3285546211 * t, kTwoPi),
      std::fmod(1.753470314 + 628.3075849991 * t, kTwoPi),
      (0.02438175 + 0.00000538691 * t) * t,
  };
  // Polynomial part of s + XY/2 (IERS Conventions 2003), arcseconds.
  const double w0 = sum_series(kCioLocatorTerms0, 33, arguments, 94.00e-6);
  const double w1 = sum_series(kCioLocatorTerms1, 3, arguments, 3808.65e-6);
  const double w2 = sum_series(kCioLocatorTerms2, 25, arguments, -122.68e-6);
  const double w3 = sum_series(kCioLocatorTerms3, 4, arguments, -72574.11e-6);
  // The single t^4 term, on Omega alone.
  const double w4 = 27.98e-6 + (-0.26e-6) * std::sin(omega) + (-0.01e-6) * std::cos(omega);
  // The t^5 order has no periodic terms.
  constexpr double w5 = 15.62e-6;
  // Horner form of w0 + w1 t + ... + w5 t^5. At t = 0 only w0 remains, so s is 94 microarcseconds
  // in radians minus XY/2.
  return (w0 + (w1 + (w2 + (w3 + (w4 + w5 * t) * t) * t) * t) * t) * kArcsecondToRadian - x * y / 2.0;
}

void cip_xys_iau2006(const SplitJulianDate& tt, double* x, double* y, double* s) {
  // The same jd2, paired with J2000, feeds the precession angles and the s series, so both parts
  // see one date.
  const double jd2 = -sjd_diff_days_jd(tt, kJ2000JulianDate);
  double gamma, phi, psi, epsilon;
  fukushima_williams_angles_iau2006(&gamma, &phi, &psi, &epsilon, kJ2000JulianDate, jd2);
  double dpsi, deps;
  nutation_angles_iau2006a(tt, &dpsi, &deps);
  // Adding dpsi and deps to psi and epsilon folds nutation into the precession matrix. X and Y are
  // elements 6 and 7, the third row in row-major order.
  const Matrix3 m = fukushima_williams_matrix(gamma, phi, psi + dpsi, epsilon + deps);
  *x = m.m[6];
  *y = m.m[7];
  *s = cio_locator_s(kJ2000JulianDate, jd2, *x, *y);
}

Matrix3 cip_matrix_from_xys(double x, double y, double s) {
  const double r2 = x * x + y * y;
  // At X = Y = 0, E is set to 0 directly.
  const double e = r2 > 0.0 ? std::atan2(y, x) : 0.0;
  // Since r2 = sin^2 d, this gives the d whose sine is sqrt(r2). For example, r2 = 0.25 gives
  // atan(sqrt(1/3)), which is 30 degrees.
  const double d = std::atan(std::sqrt(r2 / (1.0 - r2)));
  return matrix_multiply(rotation_z(-(e + s)), matrix_multiply(rotation_y(d), rotation_z(e)));
}

bool cio_matrix_with_pole_offsets(const SplitJulianDate& tt, Matrix3* out, double dx, double dy) {
  if (out == nullptr) return false;
  double x, y, s;
  cip_xys_iau2006(tt, &x, &y, &s);
  const double xo = x + dx;
  const double yo = y + dy;
  *out = cip_matrix_from_xys(xo, yo, s + (x * y - xo * yo) / 2.0);
  return true;
}

}  // namespace velmor
