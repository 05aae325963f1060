/*
 * Builds precession matrices for four models, plus the IAU 2006 mean obliquity. Each model turns
 * the TT instant into a time count from its epoch and evaluates angle series in arcseconds. The
 * series are then scaled to radians and assembled into a rotation. The long-term model builds its
 * matrix from the ecliptic and equator pole vectors and applies the frame bias. IAU 2006 goes
 * through the Fukushima-Williams angles. The 1976 and tropical-millennia models share the zeta, z,
 * theta rotation. Every model checks the output matrix for null before writing, and writes the
 * obliquity only when asked.
 */
#include "time/precession.h"

#include <algorithm>
#include <cmath>

#include "time/angles.h"
#include "time/julian_epochs.h"
#include "time/frame_bias.h"
#include "time/precession_tables.h"
#include "time/vectors.h"

namespace velmor {
namespace {

// IAU 2006 mean obliquity polynomial (Hilton et al. 2006), arcseconds, T in Julian centuries since J2000.
double obliquity_iau2006_arcsec(double t) {
  // Horner evaluation, innermost coefficient first; at t = 0 it returns exactly the 84381.406 of
  // kObliquityJ2000.
  return 84381.406 + (-46.836769 + (-0.0001831 + (0.00200340 + (-0.000000576 + (-0.0000000434) * t) * t) * t) * t) * t;
}

// Zeta, z, theta rotation P = R3(-z) R2(theta) R3(-zeta), written out.
Matrix3 equatorial_precession_matrix(double zeta, double z, double theta) {
  const double sz = std::sin(zeta), cz = std::cos(zeta);
  const double szz = std::sin(z), czz = std::cos(z);
  const double st = std::sin(theta), ct = std::cos(theta);
  // Row-major rows of P; with zeta = z = theta = 0 every sine is 0 and every cosine 1, so this
  // reduces to the identity.
  return Matrix3{{cz * ct * czz - sz * szz, -sz * ct * czz - cz * szz, -st * czz,
                  cz * ct * szz + sz * czz, -sz * ct * szz + cz * czz, -st * szz,
                  cz * st, -sz * st, ct}};
}

// Sum of the periodic terms with w = 2 pi T, first row to last.
void long_term_periodic(const LongTermPrecessionTerm* terms, int count, double t, double* first, double* second) {
  // Each term's angle is 2 pi T / period, so a term with period 400 completes one cycle every 400
  // centuries.
  const double w = kTwoPi * t;
  double a = 0.0, b = 0.0;
  for (int i = 0; i < count; ++i) {
    const double angle = w / terms[i].period;
    const double s = std::sin(angle), c = std::cos(angle);
    a += c * terms[i].cos_first + s * terms[i].sin_first;
    b += c * terms[i].cos_second + s * terms[i].sin_second;
  }
  *first = a;
  *second = b;
}

// Adds the cubic polynomial term by term, constant first, in arcseconds.
double add_polynomial(double sum, const double (&coefficients)[4], double t) {
  // w carries t to the power of the coefficient's index, so for t = 2 the sum gains c0 + 2 c1 + 4
  // c2 + 8 c3.
  double w = 1.0;
  for (double c : coefficients) {
    sum += c * w;
    w *= t;
  }
  return sum;
}

}  // namespace

double mean_obliquity_iau2006(const SplitJulianDate& tt) {
  return obliquity_iau2006_arcsec(julian_centuries_since_j2000(tt)) * kArcsecondToRadian;
}

void fukushima_williams_angles_iau2006(double* gamma, double* phi, double* psi, double* epsilon, double jd1,
                                       double jd2) {
  // J2000 is subtracted from jd1 before jd2 is added, so a small jd2 is not lost against a large
  // jd1.
  const double t = ((jd1 - kJ2000JulianDate) + jd2) / kDaysPerJulianCentury;
  // IAU 2006 (Hilton et al. 2006, Table 1), arcseconds.
  *gamma = (-0.052928 + (10.556378 + (0.4932044 + (-0.00031238 + (-0.000002788 + (0.0000000260) * t) * t) * t) * t) * t) *
           kArcsecondToRadian;
  *phi = (84381.412819 + (-46.811016 + (0.0511268 + (0.00053289 + (-0.000000440 + (-0.0000000176) * t) * t) * t) * t) * t) *
         kArcsecondToRadian;
  *psi = (-0.041775 + (5038.481484 + (1.5584175 + (-0.00018522 + (-0.000026452 + (-0.0000000148) * t) * t) * t) * t) * t) *
         kArcsecondToRadian;
  *epsilon = obliquity_iau2006_arcsec(t) * kArcsecondToRadian;
}

Matrix3 fukushima_williams_matrix(double gamma, double phi, double psi, double epsilon) {
  return matrix_multiply(rotation_x(-epsilon),
                         matrix_multiply(rotation_z(-psi), matrix_multiply(rotation_x(phi), rotation_z(gamma))));
}

bool precession_long_term(const SplitJulianDate& tt, Matrix3* out, double* obliquity) {
  if (out == nullptr) return false;
  const double t = julian_centuries_since_j2000(tt);

  // Ecliptic pole (Vondrak et al. 2011, eq. 8 and Table 1), arcseconds.
  constexpr double kPaPolynomial[4] = {5851.607687, -0.1189000, -0.00028913, 0.000000101};
  constexpr double kQaPolynomial[4] = {-1600.886300, 1.1689818, -0.00000020, -0.000000437};
  double pa, qa;
  // The counts 8 and 14 must match the declared sizes of the two tables.
  long_term_periodic(kLongTermEclipticTerms, 8, t, &pa, &qa);
  pa = add_polynomial(pa, kPaPolynomial, t) * kArcsecondToRadian;
  qa = add_polynomial(qa, kQaPolynomial, t) * kArcsecondToRadian;
  // Third component of the unit pole vector; clamping at 0 keeps rounding from feeding a negative
  // value to sqrt. The next lines then rotate the pole from ecliptic to equatorial axes by the
  // J2000 obliquity.
  const double zeta = std::sqrt(std::max(1.0 - pa * pa - qa * qa, 0.0));
  const double se = std::sin(kObliquityJ2000), ce = std::cos(kObliquityJ2000);
  const Vector3 ecliptic_pole{pa, -qa * ce - zeta * se, -qa * se + zeta * ce};

  // Equator pole (Vondrak et al. 2011, eq. 9 and Table 2), arcseconds.
  constexpr double kXPolynomial[4] = {5453.282155, 0.4252841, -0.00037173, -0.000000152};
  constexpr double kYPolynomial[4] = {-73750.930350, -0.7675452, -0.00018725, 0.000000231};
  double x, y;
  long_term_periodic(kLongTermEquatorTerms, 14, t, &x, &y);
  x = add_polynomial(x, kXPolynomial, t) * kArcsecondToRadian;
  y = add_polynomial(y, kYPolynomial, t) * kArcsecondToRadian;
  const double w = std::sqrt(std::max(1.0 - x * x - y * y, 0.0));
  const Vector3 equator_pole{x, y, w};

  // The equinox lies on both the equator and the ecliptic, so it is perpendicular to both poles.
  // Normalising is needed because the two poles are not perpendicular.
  const Vector3 equinox = vector_unit(vector_cross(equator_pole, ecliptic_pole));
  const Vector3 middle = vector_cross(equator_pole, equinox);
  // The rows are the date's axes in J2000 coordinates, so P times a J2000 vector gives its
  // components in the frame of date.
  const Matrix3 precession{{equinox.x, equinox.y, equinox.z, middle.x, middle.y, middle.z,
                            equator_pole.x, equator_pole.y, equator_pole.z}};
  *out = matrix_multiply(precession, frame_bias_matrix());
  if (obliquity != nullptr) *obliquity = obliquity_iau2006_arcsec(t) * kArcsecondToRadian;
  return true;
}

bool precession_iau2006(const SplitJulianDate& tt, Matrix3* out, double* obliquity) {
  if (out == nullptr) return false;
  double gamma, phi, psi, epsilon;
  // J2000 goes in as jd1 and the day offset as jd2, so the subtraction inside cancels and t comes
  // from the offset alone.
  fukushima_williams_angles_iau2006(&gamma, &phi, &psi, &epsilon, kJ2000JulianDate, -sjd_diff_days_jd(tt, kJ2000JulianDate));
  *out = fukushima_williams_matrix(gamma, phi, psi, epsilon);
  if (obliquity != nullptr) *obliquity = epsilon;
  return true;
}

bool precession_iau1976(const SplitJulianDate& tt, Matrix3* out, double* obliquity) {
  // Unlike models 0 and 1, a date that fails sjd_is_valid returns false here.
  if (out == nullptr || !sjd_is_valid(tt)) return false;
  const double t = julian_centuries_since_j2000(tt);
  // Lieske et al. (1977) referred to J2000.0, arcseconds.
  const double zeta = (2306.2181 + (0.30188 + 0.017998 * t) * t) * t * kArcsecondToRadian;
  const double z = (2306.2181 + (1.09468 + 0.018203 * t) * t) * t * kArcsecondToRadian;
  const double theta = (2004.3109 + (-0.42665 - 0.041833 * t) * t) * t * kArcsecondToRadian;
  *out = equatorial_precession_matrix(zeta, z, theta);
  // IAU 1980 mean obliquity (Lieske et al. 1977).
  if (obliquity != nullptr) *obliquity = (84381.448 + (-46.8150 + (-0.00059 + 0.001813 * t) * t) * t) * kArcsecondToRadian;
  return true;
}

bool precession_tropical_millennia(const SplitJulianDate& tt, Matrix3* out, double* obliquity) {
  if (out == nullptr || !sjd_is_valid(tt)) return false;
  // Both variables count from JD 2396758.0; b is shifted to tropical millennia since JD 2451545.0.
  constexpr double kEpochJd = 2396758.0;
  const double days = -sjd_diff_days_jd(tt, kEpochJd);
  // The offset is the 54787 days from JD 2396758.0 to JD 2451545.0, in tropical millennia, so b is
  // 0 at J2000.
  const double b = days / 365242.198782 - 0.15000183489942354;
  const double zeta = (23056.514608910133 + (30.201649506412057 + 17.996 * b) * b) * b * kArcsecondToRadian;
  const double z = (23056.514608910133 + (109.41994928989392 + 18.324 * b) * b) * b * kArcsecondToRadian;
  const double theta = (20038.322530793164 + (-42.70175066973829 - 41.802 * b) * b) * b * kArcsecondToRadian;
  *out = equatorial_precession_matrix(zeta, z, theta);
  if (obliquity != nullptr) {
    // The obliquity counts Julian centuries from JD 2396758.0, not from J2000 as the angles do.
    const double c = days / kDaysPerJulianCentury;
    *obliquity = (84451.68 + (-46.837 + (-0.0085 + 0.0017 * c) * c) * c) * kArcsecondToRadian;
  }
  return true;
}

}  // namespace velmor
