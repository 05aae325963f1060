#include "time/nutation.h"

#include <cmath>

#include "time/angles.h"
#include "time/julian_epochs.h"
#include "time/nutation_tables.h"
#include "time/precession.h"

namespace velmor {
namespace {

// 0.1 microarcsecond in radians: the unit of the series coefficients.
constexpr double kSeriesUnitToRadian = 4.848136811095359e-13;

// Fundamental arguments of the luni-solar series, radians: l, l', F, D, Omega.
struct Delaunay {
  double l, l_prime, f, d, omega;
};

// Sums a luni-solar series from its last term to its first, in series units. `reduce` applies fmod(., 2 pi) to each
// argument as the IAU 2000A model does.
void sum_luni_solar(const LuniSolarNutationTerm* terms, int count, const Delaunay& a, double t, bool reduce,
                    double* dpsi, double* deps) {
  double dp = 0.0, de = 0.0;
  for (int i = count - 1; i >= 0; --i) {
    const LuniSolarNutationTerm& term = terms[i];
    double arg = static_cast<double>(term.l) * a.l + static_cast<double>(term.l_prime) * a.l_prime +
                 static_cast<double>(term.f) * a.f + static_cast<double>(term.d) * a.d +
                 static_cast<double>(term.omega) * a.omega;
    if (reduce) arg = std::fmod(arg, kTwoPi);
    const double s = std::sin(arg), c = std::cos(arg);
    dp += (term.dpsi_sin + term.dpsi_sin_rate * t) * s + term.dpsi_cos * c;
    de += (term.deps_cos + term.deps_cos_rate * t) * c + term.deps_sin * s;
  }
  *dpsi = dp;
  *deps = de;
}

// The IAU 2006 scaling of the IAU 2000A angles for the change in J2 rate (Wallace and Capitaine 2006).
void apply_iau2006_adjustment(double t, double* dpsi, double* deps) {
  const double f = -2.7774e-6 * t;
  *dpsi = *dpsi + *dpsi * (0.4697e-6 + f);
  *deps = *deps + *deps * f;
}

void fill(const SplitJulianDate& tt, double dpsi, double deps, NutationAngles* out) {
  out->dpsi = dpsi;
  out->deps = deps;
  out->mean_obliquity = mean_obliquity_iau2006(tt);
  out->true_obliquity = out->mean_obliquity + deps;
}

}  // namespace

bool nutation_iau2000b(const SplitJulianDate& tt, NutationAngles* out) {
  if (out == nullptr) return false;
  const double t = julian_centuries_since_j2000(tt);
  // Simon et al. (1994) linear arguments, as used by McCarthy and Luzum (2003), arcseconds.
  const Delaunay a{arcseconds_in_turn_to_radians(485868.249036 + 1717915923.2178 * t),
                   arcseconds_in_turn_to_radians(1287104.79305 + 129596581.0481 * t),
                   arcseconds_in_turn_to_radians(335779.526232 + 1739527262.8478 * t),
                   arcseconds_in_turn_to_radians(1072260.70369 + 1602961601.2090 * t),
                   arcseconds_in_turn_to_radians(450160.398036 - 6962890.5431 * t)};
  double dp, de;
  sum_luni_solar(kNutation2000BLuniSolar, 77, a, t, false, &dp, &de);
  // Fixed offsets standing for the planetary terms (McCarthy and Luzum 2003), arcseconds.
  constexpr double kDpsiPlanetary = -0.135e-3;
  constexpr double kDepsPlanetary = 0.388e-3;
  fill(tt, (dp * 1e-7 + kDpsiPlanetary) * kArcsecondToRadian, (de * 1e-7 + kDepsPlanetary) * kArcsecondToRadian,
       out);
  return true;
}

void nutation_angles_iau2000a(double* dpsi, double* deps, double jd1, double jd2) {
  const double t = ((jd1 - kJ2000JulianDate) + jd2) / kDaysPerJulianCentury;

  // Luni-solar arguments: IERS Conventions 2003 for l, F, Omega; MHB2000 for l' and D. Arcseconds.
  const Delaunay a{
      arcseconds_in_turn_to_radians(485868.249036 + t * (1717915923.2178 + t * (31.8792 + t * (0.051635 + t * (-0.00024470))))),
      arcseconds_in_turn_to_radians(1287104.79305 + t * (129596581.0481 + t * (-0.5532 + t * (0.000136 + t * (-0.00001149))))),
      arcseconds_in_turn_to_radians(335779.526232 + t * (1739527262.8478 + t * (-12.7512 + t * (-0.001037 + t * (0.00000417))))),
      arcseconds_in_turn_to_radians(1072260.70369 + t * (1602961601.2090 + t * (-6.3706 + t * (0.006593 + t * (-0.00003169))))),
      arcseconds_in_turn_to_radians(450160.398036 + t * (-6962890.5431 + t * (7.4722 + t * (0.007702 + t * (-0.00005939)))))};
  double ls_dpsi, ls_deps;
  sum_luni_solar(kNutation2000ALuniSolar, 678, a, t, true, &ls_dpsi, &ls_deps);

  // Planetary arguments (MHB2000 for the lunar ones and Neptune, IERS Conventions 2003 otherwise), radians.
  const double arguments[13] = {
      std::fmod(2.35555598 + 8328.6914269554 * t, kTwoPi),
      std::fmod(1.627905234 + 8433.466158131 * t, kTwoPi),
      std::fmod(5.198466741 + 7771.3771468121 * t, kTwoPi),
      std::fmod(2.18243920 - 33.757045 * t, kTwoPi),
      std::fmod(4.402608842 + 2608.7903141574 * t, kTwoPi),
      std::fmod(3.176146697 + 1021.3285546211 * t, kTwoPi),
      std::fmod(1.753470314 + 628.3075849991 * t, kTwoPi),
      std::fmod(6.203480913 + 334.06124267 * t, kTwoPi),
      std::fmod(0.599546497 + 52.9690962641 * t, kTwoPi),
      std::fmod(0.874016757 + 21.329910496 * t, kTwoPi),
      std::fmod(5.481293872 + 7.4781598567 * t, kTwoPi),
      std::fmod(5.321159 + 3.8127774 * t, kTwoPi),
      (0.02438175 + 0.00000538691 * t) * t,
  };
  double dp = 0.0, de = 0.0;
  for (int i = 687 - 1; i >= 0; --i) {
    const PlanetaryNutationTerm& term = kNutation2000APlanetary[i];
    double arg = 0.0;
    for (int k = 0; k < 13; ++k) arg += static_cast<double>(term.multipliers[k]) * arguments[k];
    arg = std::fmod(arg, kTwoPi);
    const double s = std::sin(arg), c = std::cos(arg);
    dp += static_cast<double>(term.dpsi_sin) * s + static_cast<double>(term.dpsi_cos) * c;
    de += static_cast<double>(term.deps_sin) * s + static_cast<double>(term.deps_cos) * c;
  }

  *dpsi = dp * kSeriesUnitToRadian + ls_dpsi * kSeriesUnitToRadian;
  *deps = de * kSeriesUnitToRadian + ls_deps * kSeriesUnitToRadian;
}

void nutation_angles_iau2006a(const SplitJulianDate& tt, double* dpsi, double* deps) {
  const double jd2 = -sjd_diff_days_jd(tt, kJ2000JulianDate);
  nutation_angles_iau2000a(dpsi, deps, kJ2000JulianDate, jd2);
  apply_iau2006_adjustment(jd2 / kDaysPerJulianCentury, dpsi, deps);
}

bool nutation_iau2006a(const SplitJulianDate& tt, NutationAngles* out) {
  if (out == nullptr) return false;
  double dpsi, deps;
  nutation_angles_iau2006a(tt, &dpsi, &deps);
  fill(tt, dpsi, deps, out);
  return true;
}

Matrix3 nutation_matrix(const NutationAngles& angles) {
  return matrix_multiply(rotation_x(-angles.true_obliquity),
                         matrix_multiply(rotation_z(-angles.dpsi), rotation_x(angles.mean_obliquity)));
}

}  // namespace velmor
