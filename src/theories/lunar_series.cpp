#include "theories/lunar_series.h"

#include <algorithm>
#include <cmath>

#include "theories/series_kernels.h"

namespace velmor {
namespace internal {
namespace {

constexpr double kDaysPerCentury = 36525.0;
// Centre and half-width (days) of the theory's window; x = (t - centre) / half-width runs over [-1, 1].
constexpr double kWindowCenter = 1721050.84;
constexpr double kWindowHalfWidth = 1095744.0;
// Unit of the log-distance correction, km.
constexpr double kDistanceUnit = 384400.0;
// Largest Chebyshev order that a correction may use (the largest coefficient count is kLunarMaxChebyshevCount).
constexpr int kMaxChebyshevOrder = 8;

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

// sum of amplitude * sin(phase + nu1 T + ... + nu4 T^4) over terms [first, first + count); the argument's
// derivatives follow from T's by the chain rule.
ScalarJet series_block(std::uint32_t first, std::uint32_t count, const ScalarJet& t) {
  LunarSineSums s;
  series_kernel().lunar_sine_sums(lunar_term_columns(), first, count, t.value, &s);
  return {s.sine, s.cosine_rate * t.d1, s.curvature * t.d1 * t.d1 + s.cosine_rate * t.d2};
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
      total = jet_add(total, jet_mul(tk, series_block(first, count, t)));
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

  double sv, cv, su, cu;
  sin_cos_scalar(longitude->value, &sv, &cv);
  sin_cos_scalar(latitude->value, &su, &cu);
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
  if (n > kMaxChebyshevOrder || record.coef_count > kLunarMaxChebyshevCount ||
      !in_table(record.term_first, record.term_count, kLunarCorrectionTermCount)) {
    *out = jet_nan();
    return;
  }
  ScalarJet cheb[kLunarMaxChebyshevCount + 1] = {};
  cheb[0] = jet_constant(1.0);
  cheb[1] = x;
  for (int k = 1; k < n; ++k) cheb[k + 1] = jet_add(jet_scale(jet_mul(x, cheb[k]), 2.0), jet_scale(cheb[k - 1], -1.0));

  ScalarJet sum{};
  if (!chebyshev_sum(record.coef_first, record.coef_count, cheb, &sum)) {
    *out = jet_nan();
    return;
  }
  const LunarCorrectionColumns& columns = lunar_correction_columns();
  for (std::uint32_t i = 0; i < record.term_count; ++i) {
    if (!columns.usable[record.term_first + i]) {
      *out = jet_nan();
      return;
    }
  }
  ScalarJet periodic{};
  if (record.term_count > 0) {
    series_kernel().lunar_correction_sum(columns, record.term_first, record.term_count, t, cheb, &periodic);
  }
  *out = jet_add(sum, periodic);
}

}  // namespace internal

namespace {

// The window's ends and centre as split dates, converted once (constants; thread-safe on first use).
struct LunarWindow {
  bool converted;
  SplitJulianDate start, end, center;
};

const LunarWindow& lunar_window() {
  static const LunarWindow window = [] {
    using namespace internal;
    LunarWindow w{};
    w.converted = sjd_from_jd(kWindowCenter - kWindowHalfWidth, &w.start) &&
                  sjd_from_jd(kWindowCenter + kWindowHalfWidth, &w.end) && sjd_from_jd(kWindowCenter, &w.center);
    return w;
  }();
  return window;
}

}  // namespace

bool moon_geocentric_state(const SplitJulianDate& tdb, EclipticJet* out) {
  using namespace internal;
  const LunarWindow& window = lunar_window();
  if (out == nullptr || !window.converted) return false;
  const SplitJulianDate& center = window.center;
  if (!sjd_greater_equal(tdb, window.start) || !sjd_less_equal(tdb, window.end)) return false;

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
  double sv, cv, su, cu;
  sin_cos_scalar(coords[0].value, &sv, &cv);
  sin_cos_scalar(coords[1].value, &su, &cu);
  const ScalarJet cos_u = jet_cos_of(coords[1], su, cu);
  const ScalarJet d_cos_u = jet_mul(dist, cos_u);
  out->x = jet_mul(d_cos_u, jet_cos_of(coords[0], sv, cv));
  out->y = jet_mul(d_cos_u, jet_sin_of(coords[0], sv, cv));
  out->z = jet_mul(dist, jet_sin_of(coords[1], su, cu));
  return true;
}

}  // namespace velmor
