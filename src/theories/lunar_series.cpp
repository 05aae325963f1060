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

namespace {

// The series of `count` coordinates (each 0 to 2) with one call of the kernel over all their power entries:
// out[i] = (W1 for the longitude) + sum over k of T^k S_k, S_k the sum of the entry's terms.
void series_sums(const int* coordinates, int count, const ScalarJet& t, ScalarJet* out) {
  LunarRun runs[3 * kLunarPowerEntryCount];
  int run_power[3 * kLunarPowerEntryCount], run_owner[3 * kLunarPowerEntryCount];
  std::size_t run_count = 0;
  for (int i = 0; i < count; ++i) {
    const int coordinate = coordinates[i];
    out[i] = coordinate == 0 ? lunar_mean_longitude(t) : ScalarJet{};
    const std::uint64_t entry = kLunarCoordinateEntries[coordinate];
    const std::uint32_t first_power = index_first(entry);
    const std::uint32_t powers = index_count(entry);
    for (std::uint32_t k = 0; k < powers && in_table(first_power, k + 1, kLunarPowerEntryCount); ++k) {
      const std::uint64_t word = kLunarPowerEntries[first_power + k];
      const std::uint32_t first = index_first(word);
      const std::uint32_t terms = index_count(word);
      if (terms > 0 && in_table(first, terms, kLunarSeriesTermCount)) {
        runs[run_count] = {first, terms};
        run_power[run_count] = static_cast<int>(k);
        run_owner[run_count] = i;
        ++run_count;
      }
    }
  }
  if (run_count == 0) return;
  LunarSineSums sums[3 * kLunarPowerEntryCount];
  series_kernel().lunar_sine_sums(lunar_term_columns(), runs, run_count, t.value, sums);
  ScalarJet tk[kLunarPowerEntryCount];
  tk[0] = jet_constant(1.0);
  for (int k = 1; k < kLunarPowerEntryCount; ++k) tk[k] = jet_mul(tk[k - 1], t);
  // The sine sums' derivatives follow from T's by the chain rule.
  for (std::size_t r = 0; r < run_count; ++r) {
    const LunarSineSums& s = sums[r];
    const ScalarJet block{s.sine, s.cosine_rate * t.d1, s.curvature * t.d1 * t.d1 + s.cosine_rate * t.d2};
    out[run_owner[r]] = jet_add(out[run_owner[r]], jet_mul(tk[run_power[r]], block));
  }
}

}  // namespace

void lunar_series_sum(int coordinate, const ScalarJet& t, ScalarJet* out) {
  if (coordinate < 0 || coordinate > 2) {
    *out = ScalarJet{};
    return;
  }
  series_sums(&coordinate, 1, t, out);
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

namespace {

// The Chebyshev polynomials T_0 .. T_order of x with their derivatives (T_0 = 1, T_1 = x,
// T_(k+1) = 2x T_k - T_(k-1)), order at most kMaxChebyshevOrder; the rest of cheb untouched.
void chebyshev_polynomials(const ScalarJet& x, int order, ScalarJet (&cheb)[kLunarMaxChebyshevCount]) {
  cheb[0] = jet_constant(1.0);
  cheb[1] = x;
  for (int k = 1; k < order; ++k) {
    cheb[k + 1] = jet_add(jet_scale(jet_mul(x, cheb[k]), 2.0), jet_scale(cheb[k - 1], -1.0));
  }
}

// The order a correction record's Chebyshev polynomials reach.
int chebyshev_order(const LunarCorrectionSeries& record) { return std::max<int>(record.chebyshev_order, 3); }

// A correction record's own part: its checks (false where its result is NaN), its Chebyshev polynomials (those of
// `all` up to its order, zeros above) and its Chebyshev sum.
bool correction_part(const LunarCorrectionSeries& record, const ScalarJet (&all)[kLunarMaxChebyshevCount],
                     ScalarJet (&cheb)[kLunarMaxChebyshevCount], ScalarJet* sum) {
  const int n = chebyshev_order(record);
  if (n > kMaxChebyshevOrder || record.coef_count > kLunarMaxChebyshevCount ||
      !in_table(record.term_first, record.term_count, kLunarCorrectionTermCount)) {
    return false;
  }
  for (int k = 0; k < kLunarMaxChebyshevCount; ++k) cheb[k] = k <= n ? all[k] : ScalarJet{};
  if (!chebyshev_sum(record.coef_first, record.coef_count, cheb, sum)) return false;
  const LunarCorrectionColumns& columns = lunar_correction_columns();
  for (std::uint32_t i = 0; i < record.term_count; ++i) {
    if (!columns.usable[record.term_first + i]) return false;
  }
  return true;
}

// The corrections of `count` records (at most kLunarCorrectionSeriesCount) with one call of the kernel over all
// their terms: out[i] as lunar_correction_series gives it for records[i].
void correction_sums(const LunarCorrectionSeries* records, std::size_t count, const ScalarJet& t, const ScalarJet& x,
                     ScalarJet* out) {
  int order = 1;
  for (std::size_t i = 0; i < count; ++i) order = std::max(order, chebyshev_order(records[i]));
  ScalarJet all[kLunarMaxChebyshevCount];
  chebyshev_polynomials(x, std::min(order, kMaxChebyshevOrder), all);
  ScalarJet cheb[kLunarCorrectionSeriesCount][kLunarMaxChebyshevCount];
  LunarCorrectionRun runs[kLunarCorrectionSeriesCount];
  std::size_t run_of[kLunarCorrectionSeriesCount];
  std::size_t run_count = 0;
  for (std::size_t i = 0; i < count; ++i) {
    run_of[i] = kLunarCorrectionSeriesCount;
    if (!correction_part(records[i], all, cheb[i], &out[i])) {
      out[i] = jet_nan();
    } else if (records[i].term_count > 0) {
      runs[run_count] = {records[i].term_first, records[i].term_count, cheb[i]};
      run_of[i] = run_count++;
    }
  }
  if (run_count == 0) return;
  ScalarJet periodic[kLunarCorrectionSeriesCount];
  series_kernel().lunar_correction_sums(lunar_correction_columns(), runs, run_count, t, periodic);
  for (std::size_t i = 0; i < count; ++i) {
    if (run_of[i] < run_count) out[i] = jet_add(out[i], periodic[run_of[i]]);
  }
}

}  // namespace

void lunar_correction_series(const LunarCorrectionSeries& record, const ScalarJet& t, const ScalarJet& x,
                             ScalarJet* out) {
  correction_sums(&record, 1, t, x, out);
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

  for (const LunarCorrectionSeries& record : kLunarCorrectionSeries) {
    if (record.coordinate >= 3) return false;
  }
  // The corrections need only t and x: formed first, the processor overlaps them with what follows.
  ScalarJet corrections[kLunarCorrectionSeriesCount];
  correction_sums(kLunarCorrectionSeries, kLunarCorrectionSeriesCount, t, x, corrections);
  constexpr int kCoordinates[3] = {0, 1, 2};
  ScalarJet coords[3];
  series_sums(kCoordinates, 3, t, coords);
  ecliptic_precession_to_j2000(t, &coords[0], &coords[1]);

  const ScalarJet r = coords[2];
  const double rate = r.d1 / r.value;
  coords[2] = ScalarJet{std::log(r.value / kDistanceUnit), rate, r.d2 / r.value - rate * rate};

  for (int i = 0; i < kLunarCorrectionSeriesCount; ++i) {
    const int c = kLunarCorrectionSeries[i].coordinate;
    coords[c] = jet_add(coords[c], corrections[i]);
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
