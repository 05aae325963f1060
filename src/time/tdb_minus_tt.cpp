/*
 * Computes TDB minus TT in seconds by three routines and inverts the offset. The full routine sums
 * table groups of sine terms, each group weighted by a power of time in Julian millennia. It adds
 * terms driven by UT, elong, u and v, and a small adjustment with its own sines and a quadratic
 * term. The short routine sums a few fixed terms in Julian centuries. tt_from_tdb iterates either
 * routine as a fixed point.
 */
#include "time/tdb_minus_tt.h"

#include <cmath>
#include <limits>

#include "time/angles.h"
#include "time/julian_epochs.h"
#include "time/tdb_minus_tt_tables.h"

namespace velmor {
namespace {

constexpr double kDaysPerJulianMillennium = 365250.0;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct ShortTerm {
  double amplitude;  // seconds
  double frequency;  // radians per Julian century
  double phase;      // radians
};

// Leading terms of the Fairhead & Bretagnon series, rounded, in Julian centuries (USNO Circular 179, eq. 2.6);
// the last one's amplitude is multiplied by T.
constexpr ShortTerm kShortTerms[] = {
    {0.001657, 628.3076, 6.2401}, {0.000022, 575.3385, 4.297},  {0.000014, 1256.6152, 6.1969},
    {0.000005, 606.9777, 4.0212}, {0.000005, 52.9691, 0.4444},  {0.000002, 21.3299, 5.5431},
};
constexpr ShortTerm kShortSecularTerm = {0.00001, 628.3076, 4.249};

// Sums table entries from kFairheadGroupStart[group] up to the next group's start, taking the last
// index first. Group 4 therefore reads kFairheadGroupStart[5].
double sum_group(int group, double t) {
  double w = 0.0;
  for (int j = kFairheadGroupStart[group + 1] - 1; j >= kFairheadGroupStart[group]; --j) {
    w += kFairheadTerms[j].amplitude * std::sin(kFairheadTerms[j].frequency * t + kFairheadTerms[j].phase);
  }
  return w;
}

// Mean longitude in radians from a value in degrees and a rate in arcseconds per Julian millennium.
double mean_longitude(double degrees_at_j2000, double arcsec_per_millennium, double w) {
  // fmod keeps the sign of its argument, so an instant before J2000 can yield an angle in (-360,
  // 0) degrees. Only sines and cosines use the result.
  return std::fmod(degrees_at_j2000 + arcsec_per_millennium * w, 360.0) * kDegreeToRadian;
}

}  // namespace

double tdb_minus_tt_fb(double t, double ut, double elong, double u, double v) {
  // A non-finite t is returned unchanged, so a NaN input stays NaN.
  if (!std::isfinite(t)) return t;
  if (!std::isfinite(ut) || !std::isfinite(elong) || !std::isfinite(u) || !std::isfinite(v)) return kNaN;

  // Topocentric terms (Moyer 1981, Murray 1983) on the fundamental arguments of Simon et al. (1994).
  const double tsol = std::fmod(ut, 1.0) * kTwoPi + elong;
  // Dividing t by 3600 lets mean_longitude multiply a rate in arcseconds per millennium by w and
  // get degrees directly.
  const double w = t / 3600.0;
  const double elsun = mean_longitude(280.46645683, 1296027711.03429, w);
  const double emsun = mean_longitude(357.52910918, 1295965810.481, w);
  const double d = mean_longitude(297.85019547, 16029616012.090, w);
  const double elj = mean_longitude(34.35151874, 109306899.89453, w);
  const double els = mean_longitude(50.07744430, 44046398.47038, w);
  const double wt = +0.00029e-10 * u * std::sin(tsol + elsun - els) + 0.00100e-10 * u * std::sin(tsol - 2.0 * emsun) +
                    0.00133e-10 * u * std::sin(tsol - d) + 0.00133e-10 * u * std::sin(tsol + elsun - elj) -
                    0.00229e-10 * u * std::sin(tsol + 2.0 * elsun + emsun) - 0.02200e-10 * v * std::cos(elsun + emsun) +
                    0.05312e-10 * u * std::sin(tsol - emsun) - 0.13677e-10 * u * std::sin(tsol + 2.0 * elsun) -
                    1.31840e-10 * v * std::cos(elsun) + 3.17679e-10 * u * std::sin(tsol);

  const double w0 = sum_group(0, t);
  const double w1 = sum_group(1, t);
  const double w2 = sum_group(2, t);
  const double w3 = sum_group(3, t);
  const double w4 = sum_group(4, t);
  // wf = w0 + w1 t + w2 t^2 + w3 t^3 + w4 t^4, in nested form.
  const double wf = t * (t * (t * (t * w4 + w3) + w2) + w1) + w0;

  // Adjustment to the JPL planetary masses (SOFA).
  const double wj = 0.00065e-6 * std::sin(6069.776754 * t + 4.021194) + 0.00033e-6 * std::sin(213.299095 * t + 5.543132) +
                    (-0.00196e-6 * std::sin(6208.294251 * t + 5.696701)) +
                    (-0.00173e-6 * std::sin(74.781599 * t + 2.435900)) + 0.03638e-6 * t * t;
  return wt + wf + wj;
}

double tdb_minus_tt_short(const SplitJulianDate& tt) {
  // T is in Julian centuries here, while tdb_minus_tt_fb takes Julian millennia.
  const double T = julian_centuries_since_j2000(tt);
  if (!std::isfinite(T)) return kNaN;
  double sum = 0.0;
  for (const auto& term : kShortTerms) sum += term.amplitude * std::sin(term.frequency * T + term.phase);
  sum += kShortSecularTerm.amplitude * T * std::sin(kShortSecularTerm.frequency * T + kShortSecularTerm.phase);
  return sum;
}

double tdb_minus_tt_full(const SplitJulianDate& tt) {
  const double days = sjd_diff_days(kJ2000, tt);
  if (!std::isfinite(days)) return kNaN;
  // Dividing days by 365250 gives millennia. Zero for ut, elong, u and v leaves every topocentric
  // term at zero, so only the geocentric parts remain.
  return tdb_minus_tt_fb(days / kDaysPerJulianMillennium, 0.0, 0.0, 0.0, 0.0);
}

bool tt_from_tdb(const SplitJulianDate& tdb, std::int32_t model, std::int32_t iterations, SplitJulianDate* out,
                 double tolerance) {
  if (out == nullptr || !sjd_is_valid(tdb) || iterations <= 0 || !std::isfinite(tolerance) || tolerance < 0.0) {
    return false;
  }
  // Solves TT = TDB - offset(TT), starting from TT equal to TDB. Each pass evaluates the offset at
  // the latest estimate and always subtracts it from the original tdb.
  SplitJulianDate x = tdb;
  SplitJulianDate next;
  for (std::int32_t i = 0; i < iterations; ++i) {
    // Any model other than 1 selects the short series.
    const double offset = model == 1 ? tdb_minus_tt_full(x) : tdb_minus_tt_short(x);
    const double offset_days = offset / kSecondsPerDay;
    if (!std::isfinite(offset) || !std::isfinite(offset_days)) return false;
    if (!sjd_try_add_days(tdb, &next, -offset_days)) return false;
    const double step = sjd_diff_days(x, next);
    if (!std::isfinite(step)) return false;
    // A tolerance of 0 never breaks early, so all iterations run. On a break, next (one step
    // beyond x) is the result.
    if (tolerance > 0.0 && std::fabs(step) <= tolerance) break;
    x = next;
  }
  *out = next;
  return true;
}

}  // namespace velmor
