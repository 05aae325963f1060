#include "theories/lunar_series.h"

#include <algorithm>
#include <cmath>

namespace velmor {
namespace internal {
namespace {

constexpr double kDaysPerCentury = 36525.0;
// Centre and half-width (days) of the theory's window; x = (t - centre) / half-width runs over [-1, 1].
constexpr double kWindowCenter = 1721050.84;
constexpr double kWindowHalfWidth = 1095744.0;
// Unit of the log-distance correction, km.
constexpr double kDistanceUnit = 384400.0;
// Largest Chebyshev order and coefficient count that a correction may use.
constexpr int kMaxChebyshevOrder = 8;
constexpr int kMaxChebyshevCount = 9;
// pi/2 in two parts, the first with 33 significant bits so that q * kHalfPiHi is exact for the quadrant counts
// |q| < 2^20 that the window's arguments (below 5e5 rad) need.
constexpr double kHalfPiHi = 1.5707963267341256;
constexpr double kHalfPiLo = 6.077100506506192e-11;
constexpr double kTwoOverPi = 0.6366197723675814;
constexpr double kRoundingShift = 6755399441055744.0;

ScalarJet power_of(const ScalarJet& t, int k) {
  ScalarJet p = jet_constant(1.0);
  for (int i = 0; i < k; ++i) p = jet_mul(p, t);
  return p;
}

// atan2(y, x) with derivatives by the quotient rule; derivatives are 0 where x^2 + y^2 is not positive.
ScalarJet atan2_of(const ScalarJet& y, const ScalarJet& x) {
  ScalarJet out{std::atan2(y.value, x.value), 0.0, 0.0};
  const double den = x.value * x.value + y.value * y.value;
  if (!(den > 0.0)) return out;
  const double num = x.value * y.d1 - y.value * x.d1;
  const double num_d1 = x.value * y.d2 - y.value * x.d2;
  const double den_d1 = 2.0 * (x.value * x.d1 + y.value * y.d1);
  out.d1 = num / den;
  out.d2 = (num_d1 * den - num * den_d1) / (den * den);
  return out;
}

// sqrt(a) with derivatives; derivatives are 0 where the root is not positive.
ScalarJet sqrt_of(const ScalarJet& a) {
  const double r = std::sqrt(a.value);
  ScalarJet out{r, 0.0, 0.0};
  if (!(r > 0.0)) return out;
  out.d1 = a.d1 / (2.0 * r);
  out.d2 = (a.d2 - 2.0 * out.d1 * out.d1) / (2.0 * r);
  return out;
}

// sin and cos of one argument: reduced to [-pi/4, pi/4] by quadrant and evaluated with the fdlibm kernel
// polynomials (error about 1 ulp). The library's sin and cos would take their slow path for the large arguments
// far from J2000 and cost twice as much near it.
inline void sin_cos(double arg, double* s, double* c) {
  static constexpr double kS[6] = {-1.66666666666666324348e-01, 8.33333333332248946124e-03,
                                   -1.98412698298579493134e-04, 2.75573137070700676789e-06,
                                   -2.50507602534068634195e-08, 1.58969099521155010221e-10};
  static constexpr double kC[6] = {4.16666666666666019037e-02,  -1.38888888888741095749e-03,
                                   2.48015872894767294178e-05,  -2.75573143513906633035e-07,
                                   2.08757232129817482790e-09,  -1.13596475577881948265e-11};
  // Round to the nearest integer by adding and removing 1.5 * 2^52 (exact for |arg| below 2^51): unlike
  // std::nearbyint this needs no library call on baseline x86-64.
  const double q = (arg * kTwoOverPi + kRoundingShift) - kRoundingShift;
  const double r = (arg - q * kHalfPiHi) - q * kHalfPiLo;
  const double z = r * r;
  const double sr = r + r * z * (kS[0] + z * (kS[1] + z * (kS[2] + z * (kS[3] + z * (kS[4] + z * kS[5])))));
  const double cr = 1.0 - 0.5 * z + z * z * (kC[0] + z * (kC[1] + z * (kC[2] + z * (kC[3] + z * (kC[4] + z * kC[5])))));
  // Quadrant selection by table lookup: the quadrants of successive terms are unpredictable, and conditional
  // selects compiled to branches cost more than the whole kernel (q mod 4 in two's complement, also for q < 0).
  const long long quadrant = static_cast<long long>(q);
  const double sines[2] = {sr, cr};
  const double cosines[2] = {cr, -sr};
  const double signs[2] = {1.0, -1.0};
  const double sign = signs[(quadrant >> 1) & 1];
  *s = sign * sines[quadrant & 1];
  *c = sign * cosines[quadrant & 1];
}

// sum of amplitude * sin(phase + nu1 T + ... + nu4 T^4) over a run of terms; the argument's derivatives follow from
// T's by the chain rule.
ScalarJet series_block(const LunarSeriesTerm* terms, std::uint32_t count, const ScalarJet& t) {
  const double tv = t.value;
  ScalarJet sum{};
  for (std::uint32_t i = 0; i < count; ++i) {
    const LunarSeriesTerm& s = terms[i];
    const double arg = s.phase + tv * (s.nu1 + tv * (s.nu2 + tv * (s.nu3 + tv * s.nu4)));
    const double f1 = s.nu1 + tv * (2.0 * s.nu2 + tv * (3.0 * s.nu3 + tv * 4.0 * s.nu4));
    const double f2 = 2.0 * s.nu2 + tv * (6.0 * s.nu3 + tv * 12.0 * s.nu4);
    const double a1 = f1 * t.d1;
    const double a2 = f2 * t.d1 * t.d1 + f1 * t.d2;
    double sn, cs;
    sin_cos(arg, &sn, &cs);
    sum.value += s.amplitude * sn;
    sum.d1 += s.amplitude * cs * a1;
    sum.d2 += s.amplitude * (cs * a2 - sn * a1 * a1);
  }
  return sum;
}

// First index (low 32 bits) and count (high 32 bits) of an index word.
std::uint32_t index_first(std::uint64_t word) { return static_cast<std::uint32_t>(word & 0xffffffffu); }
std::uint32_t index_count(std::uint64_t word) { return static_cast<std::uint32_t>(word >> 32); }

bool in_table(std::uint32_t first, std::uint32_t count, std::uint32_t size) {
  return first <= size && count <= size - first;
}

// Chebyshev series sum of coef[first + k] T_k(x), k < count; false when it would read outside the table.
bool chebyshev_sum(std::uint32_t first, int count, const ScalarJet* cheb, ScalarJet* out) {
  if (!in_table(first, static_cast<std::uint32_t>(count), kLunarChebyshevCoefficientCount)) return false;
  *out = jet_series_sum(kLunarChebyshevCoefficients + first, static_cast<std::size_t>(count), cheb);
  return true;
}

}  // namespace

// ELP/MPP02 mean longitude of the Moon, DE405/DE406 parameter set (Chapront & Francou 2003, Tables 3 and 6), rad.
ScalarJet lunar_mean_longitude(const ScalarJet& t) {
  static constexpr double kW1[5] = {3.8103440908308803, 8399.68473007193, -3.318952042550094e-5,
                                    3.1102494491060616e-8, -2.0328237648922845e-10};
  return jet_polynomial(kW1, 5, 1, t);
}

void lunar_series_sum(int coordinate, const ScalarJet& t, ScalarJet* out) {
  ScalarJet total{};
  if (coordinate < 0 || coordinate > 2) {
    *out = total;
    return;
  }
  if (coordinate == 0) total = lunar_mean_longitude(t);
  const std::uint64_t entry = kLunarCoordinateEntries[coordinate];
  const std::uint32_t first_power = index_first(entry);
  const std::uint32_t powers = index_count(entry);
  ScalarJet tk = jet_constant(1.0);
  for (std::uint32_t k = 0; k < powers && in_table(first_power, k + 1, kLunarPowerEntryCount); ++k) {
    const std::uint64_t word = kLunarPowerEntries[first_power + k];
    const std::uint32_t first = index_first(word);
    const std::uint32_t count = index_count(word);
    if (count > 0 && in_table(first, count, kLunarSeriesTermCount)) {
      total = jet_add(total, jet_mul(tk, series_block(kLunarSeriesTerms + first, count, t)));
    }
    tk = jet_mul(tk, t);
  }
  *out = total;
}

// Laskar's P and Q for the J2000 ecliptic, as published with ELP/MPP02 (Chapront & Francou 2003).
void ecliptic_precession_to_j2000(const ScalarJet& t, ScalarJet* longitude, ScalarJet* latitude) {
  static constexpr double kP[6] = {0.0, 1.0180391e-5, 4.7020439e-7, -5.417367e-10, -2.507948e-12, 4.63486e-15};
  static constexpr double kQ[6] = {0.0, -1.13469002e-4, 1.2372674e-7, 1.265417e-9, -1.371808e-12, -3.20334e-15};
  const ScalarJet p = jet_polynomial(kP, 6, 1, t);
  const ScalarJet q = jet_polynomial(kQ, 6, 1, t);
  const ScalarJet pp = jet_mul(p, p);
  const ScalarJet qq = jet_mul(q, q);
  const ScalarJet s = sqrt_of(jet_add(jet_constant(1.0), jet_scale(jet_add(pp, qq), -1.0)));

  const double sv = std::sin(longitude->value), cv = std::cos(longitude->value);
  const double su = std::sin(latitude->value), cu = std::cos(latitude->value);
  const ScalarJet sin_v = jet_sin_of(*longitude, sv, cv), cos_v = jet_cos_of(*longitude, sv, cv);
  const ScalarJet sin_u = jet_sin_of(*latitude, su, cu), cos_u = jet_cos_of(*latitude, su, cu);
  const ScalarJet ux = jet_mul(cos_u, cos_v), uy = jet_mul(cos_u, sin_v), uz = sin_u;

  const ScalarJet pq2 = jet_scale(jet_mul(p, q), 2.0);
  const ScalarJet ps2 = jet_scale(jet_mul(p, s), 2.0);
  const ScalarJet qs2 = jet_scale(jet_mul(q, s), 2.0);
  const ScalarJet one_2pp = jet_add(jet_constant(1.0), jet_scale(pp, -2.0));
  const ScalarJet one_2qq = jet_add(jet_constant(1.0), jet_scale(qq, -2.0));
  const ScalarJet one_2pp_2qq = jet_add(one_2pp, jet_scale(qq, -2.0));
  const ScalarJet x = jet_add(jet_add(jet_mul(one_2pp, ux), jet_mul(pq2, uy)), jet_mul(ps2, uz));
  const ScalarJet y = jet_add(jet_add(jet_mul(pq2, ux), jet_mul(one_2qq, uy)), jet_scale(jet_mul(qs2, uz), -1.0));
  const ScalarJet z = jet_add(jet_add(jet_scale(jet_mul(ps2, ux), -1.0), jet_mul(qs2, uy)), jet_mul(one_2pp_2qq, uz));

  *longitude = atan2_of(y, x);
  // The latitude's derivatives need those of sqrt(X^2 + Y^2), which exist only off the poles.
  const ScalarJet h = sqrt_of(jet_add(jet_mul(x, x), jet_mul(y, y)));
  ScalarJet lat = atan2_of(z, h);
  if (!(h.value > 0.0)) lat.d1 = lat.d2 = 0.0;
  *latitude = lat;
}

void lunar_correction_series(const LunarCorrectionSeries& record, const ScalarJet& t, const ScalarJet& x,
                             ScalarJet* out) {
  const int n = std::max<int>(record.chebyshev_order, 3);
  if (n > kMaxChebyshevOrder || record.coef_count > kMaxChebyshevCount ||
      !in_table(record.term_first, record.term_count, kLunarCorrectionTermCount)) {
    *out = jet_nan();
    return;
  }
  ScalarJet cheb[kMaxChebyshevCount + 1] = {};
  cheb[0] = jet_constant(1.0);
  cheb[1] = x;
  for (int k = 1; k < n; ++k) cheb[k + 1] = jet_add(jet_scale(jet_mul(x, cheb[k]), 2.0), jet_scale(cheb[k - 1], -1.0));

  ScalarJet sum{};
  if (!chebyshev_sum(record.coef_first, record.coef_count, cheb, &sum)) {
    *out = jet_nan();
    return;
  }
  for (std::uint32_t i = 0; i < record.term_count; ++i) {
    const LunarCorrectionTerm& term = kLunarCorrectionTerms[record.term_first + i];
    ScalarJet a{}, b{};
    if (term.cos_count > kMaxChebyshevCount || term.sin_count > kMaxChebyshevCount ||
        !chebyshev_sum(term.cos_first, term.cos_count, cheb, &a) ||
        !chebyshev_sum(term.sin_first, term.sin_count, cheb, &b)) {
      *out = jet_nan();
      return;
    }
    const double coefs[5] = {term.phase, term.nu1, term.nu2, term.nu3, term.nu4};
    const ScalarJet theta = jet_polynomial(coefs, 5, 1, t);
    double st, ct;
    sin_cos(theta.value, &st, &ct);
    const ScalarJet periodic = jet_add(jet_mul(a, jet_cos_of(theta, st, ct)), jet_mul(b, jet_sin_of(theta, st, ct)));
    sum = jet_add(sum, jet_mul(power_of(t, term.power), periodic));
  }
  *out = sum;
}

}  // namespace internal

bool moon_geocentric_state(const SplitJulianDate& tdb, EclipticJet* out) {
  using namespace internal;
  SplitJulianDate start, end, center;
  if (out == nullptr || !sjd_from_jd(kWindowCenter - kWindowHalfWidth, &start) ||
      !sjd_from_jd(kWindowCenter + kWindowHalfWidth, &end) || !sjd_from_jd(kWindowCenter, &center)) {
    return false;
  }
  if (!sjd_greater_equal(tdb, start) || !sjd_less_equal(tdb, end)) return false;

  const ScalarJet t{sjd_diff_days(kJ2000, tdb) / kDaysPerCentury, 1.0 / kDaysPerCentury, 0.0};
  const ScalarJet x{sjd_diff_days(center, tdb) / kWindowHalfWidth, 1.0 / kWindowHalfWidth, 0.0};

  ScalarJet coords[3];
  for (int c = 0; c < 3; ++c) lunar_series_sum(c, t, &coords[c]);
  ecliptic_precession_to_j2000(t, &coords[0], &coords[1]);

  const ScalarJet r = coords[2];
  const double rate = r.d1 / r.value;
  coords[2] = ScalarJet{std::log(r.value / kDistanceUnit), rate, r.d2 / r.value - rate * rate};

  for (const LunarCorrectionSeries& record : kLunarCorrectionSeries) {
    if (record.coordinate >= 3) return false;
    ScalarJet k;
    lunar_correction_series(record, t, x, &k);
    coords[record.coordinate] = jet_add(coords[record.coordinate], k);
  }

  const ScalarJet& rho = coords[2];
  const double d = kDistanceUnit * std::exp(rho.value);
  const ScalarJet dist{d, d * rho.d1, d * (rho.d2 + rho.d1 * rho.d1)};
  const double sv = std::sin(coords[0].value), cv = std::cos(coords[0].value);
  const double su = std::sin(coords[1].value), cu = std::cos(coords[1].value);
  const ScalarJet cos_u = jet_cos_of(coords[1], su, cu);
  const ScalarJet d_cos_u = jet_mul(dist, cos_u);
  out->x = jet_mul(d_cos_u, jet_cos_of(coords[0], sv, cv));
  out->y = jet_mul(d_cos_u, jet_sin_of(coords[0], sv, cv));
  out->z = jet_mul(dist, jet_sin_of(coords[1], su, cu));
  return true;
}

}  // namespace velmor
