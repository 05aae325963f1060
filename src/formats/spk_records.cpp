/*
 * Evaluates one SPK record to a state in AU, AU/day and AU/day^2. Type 2 is a Chebyshev position
 * series and type 3 a position and velocity series, each with its derivatives. Type 20 integrates
 * a velocity series to position, and type 21 evaluates a modified difference array whose
 * integration weights are built from its step sizes. Each evaluator checks the record length and
 * counts against its fixed stack arrays before reading, works in km and seconds, and hands the
 * three vectors to store_km_state, which converts units and refuses any non-finite part.
 * spk_epoch_index and spk_time_rounding help callers choose the record and its time argument.
 */
#include "formats/spk_records.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velmor::internal {
namespace {

// km/s times seconds per day gives km/day, which divided by km per AU gives AU/day; the
// acceleration factor takes seconds per day twice.
constexpr double kKmPerSecondToAuPerDay = kSecondsPerDay / kAuKm;
constexpr double kKmPerSecond2ToAuPerDay2 = kSecondsPerDay * kSecondsPerDay / kAuKm;

// Converts and stores a state in km, km/s and km/s^2. A record with a non-finite coefficient (or one whose sums
// overflow) gives a non-finite part somewhere: refused, with out untouched.
bool store_km_state(const double p[3], const double v[3], const double a[3], StateVector* out) {
  const StateVector s{
      Vector3{p[0] / kAuKm, p[1] / kAuKm, p[2] / kAuKm},
      Vector3{v[0] * kKmPerSecondToAuPerDay, v[1] * kKmPerSecondToAuPerDay, v[2] * kKmPerSecondToAuPerDay},
      Vector3{a[0] * kKmPerSecond2ToAuPerDay2, a[1] * kKmPerSecond2ToAuPerDay2, a[2] * kKmPerSecond2ToAuPerDay2}};
  // One overflowed or NaN component refuses the whole state, so out is written only with finite
  // vectors.
  if (!vector_is_finite(s.position) || !vector_is_finite(s.velocity) || !vector_is_finite(s.acceleration)) return false;
  *out = s;
  return true;
}

// A double that stands for a small count, rounded as floor(x + 0.5); false outside [lo, hi] before any cast.
bool small_count(double x, std::int32_t lo, std::int32_t hi, std::int32_t* out) {
  if (!std::isfinite(x)) return false;
  const double r = std::floor(x + 0.5);
  // The range is checked on the double, so a huge or negative value never reaches the cast.
  // Example: 3.4 gives 3 and 3.5 gives 4.
  if (r < lo || r > hi) return false;
  *out = static_cast<std::int32_t>(r);
  return true;
}

}  // namespace

double spk_time_rounding(double magnitude) {
  // Example: at 1e9 seconds this is 4 * 2.22e-16 * 1e9, about 8.9e-7 seconds.
  return 4.0 * std::numeric_limits<double>::epsilon() * std::fabs(magnitude);
}

std::uint64_t spk_epoch_index(const double* epochs, std::uint64_t count, double x) {
  if (epochs == nullptr || count == 0) return 0;
  std::uint64_t lo = 0, hi = count;  // first index in [lo, hi) whose epoch exceeds x
  while (lo < hi) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    // Each halving keeps lo and hi within 0..count, so even unsorted epochs yield an index in
    // range.
    if (epochs[mid] > x) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  // Example: epochs {10, 20, 30} give 1 for x = 5, and 3 for x = 20 because lo stops at index 2.
  // They also give 3 for x = 40, where no epoch exceeds x and lo equals count.
  return lo < count ? lo + 1 : count;
}

bool eval_spk_chebyshev_record(std::int32_t data_type, const double* record, std::size_t length, double tau,
                               bool with_velocity, StateVector* out) {
  if (record == nullptr || out == nullptr || (data_type != 2 && data_type != 3) || length < 3) return false;
  const std::size_t components = data_type == 2 ? 3 : 6;
  // Example: type 2 with length 41 gives n = 13 and 2 + 3 * 13 = 41; a length that does not split
  // evenly into components is refused below.
  const std::size_t n = (length - 2) / components;
  // n at most 128 keeps the stack arrays below in bounds.
  if (n < 1 || 2 + components * n != length || n > kSpkMaxChebyshevCoefficients) return false;
  const double mid = record[0];
  const double radius = record[1];
  if (!std::isfinite(mid) || !std::isfinite(radius) || !(radius > 0.0)) return false;
  if (!std::isfinite(tau)) return false;

  double t[kSpkMaxChebyshevCoefficients], dt[kSpkMaxChebyshevCoefficients], ddt[kSpkMaxChebyshevCoefficients];
  t[0] = 1.0;
  dt[0] = 0.0;
  ddt[0] = 0.0;
  if (n > 1) {
    t[1] = tau;
    dt[1] = 1.0;
    ddt[1] = 0.0;
  }
  for (std::size_t k = 2; k < n; ++k) {
    // Recurrences for T_k(tau) and its first and second derivatives in tau, found by
    // differentiating T_k = 2 tau T_(k-1) - T_(k-2).
    t[k] = 2.0 * tau * t[k - 1] - t[k - 2];
    dt[k] = 2.0 * tau * dt[k - 1] + 2.0 * t[k - 1] - dt[k - 2];
    ddt[k] = 2.0 * tau * ddt[k - 1] + 4.0 * dt[k - 1] - ddt[k - 2];
  }
  double value[6], rate[6], second_rate[3];
  for (std::size_t c = 0; c < components; ++c) {
    const double* coef = record + 2 + c * n;
    double v = 0.0, r = 0.0, s = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
      v += coef[k] * t[k];
      r += coef[k] * dt[k];
      // Second derivatives are summed only for the first three components, the position series.
      if (c < 3) s += coef[k] * ddt[k];
    }
    value[c] = v;
    // Since tau = (t - MID) / RADIUS, a derivative in time is the tau-derivative over RADIUS, and
    // the second derivative is over RADIUS squared.
    rate[c] = r / radius;
    if (c < 3) second_rate[c] = s / (radius * radius);
  }
  const double zero[3] = {0.0, 0.0, 0.0};
  // Type 2: the position series' first and second derivatives give velocity and acceleration.
  if (data_type == 2) return store_km_state(value, with_velocity ? rate : zero, second_rate, out);
  // Type 3: components 3..5 are the velocity series, whose values give the velocity and whose
  // rates give the acceleration.
  return store_km_state(value, with_velocity ? value + 3 : zero, rate + 3, out);
}

bool eval_spk_type20_record(const double* record, std::size_t length, const SpkType20Parameters& parameters,
                            double tau, bool with_velocity, StateVector* out) {
  if (record == nullptr || out == nullptr || length < 6 || (length - 3) % 3 != 0) return false;
  const std::size_t n = (length - 3) / 3;
  // With RSIZE = 3n + 3, length 6 gives n = 1 and length 387 gives n = 128.
  if (n < 1 || n > kSpkMaxChebyshevCoefficients) return false;
  // h is half the record length in seconds, the factor that turns tau into seconds.
  const double h = parameters.interval / 2.0;
  if (!std::isfinite(h) || !(h > 0.0) || !(parameters.time_scale > 0.0) || !std::isfinite(parameters.distance_scale))
    return false;
  if (!std::isfinite(tau)) return false;

  // T0..Tn at tau and at 0, derivatives T'0..T'(n-1), integrals from 0 to tau of T0..T(n-1).
  double t[kSpkMaxChebyshevCoefficients + 1], t0[kSpkMaxChebyshevCoefficients + 1];
  double dt[kSpkMaxChebyshevCoefficients], integral[kSpkMaxChebyshevCoefficients];
  t[0] = 1.0;
  t[1] = tau;
  t0[0] = 1.0;
  t0[1] = 0.0;
  // T is filled up to index n because the integral of T_(n-1) needs T_n.
  for (std::size_t k = 2; k <= n; ++k) {
    t[k] = 2.0 * tau * t[k - 1] - t[k - 2];
    // T_k(0) = -T_(k-2)(0), giving 1, 0, -1, 0, 1, ...
    t0[k] = -t0[k - 2];
  }
  dt[0] = 0.0;
  if (n > 1) dt[1] = 1.0;
  for (std::size_t k = 2; k < n; ++k) dt[k] = 2.0 * tau * dt[k - 1] + 2.0 * t[k - 1] - dt[k - 2];
  integral[0] = tau;
  if (n > 1) integral[1] = tau * tau / 2.0;
  for (std::size_t k = 2; k < n; ++k) {
    const double up = 2.0 * static_cast<double>(k + 1);
    const double down = 2.0 * static_cast<double>(k - 1);
    // For k of 2 or more, the antiderivative of T_k is T_(k+1)/(2(k+1)) - T_(k-1)/(2(k-1)); its
    // value at 0 is subtracted so each integral runs from 0 to tau.
    integral[k] = t[k + 1] / up - t[k - 1] / down - (t0[k + 1] / up - t0[k - 1] / down);
  }

  const double scale = parameters.distance_scale / parameters.time_scale;
  double p[3], v[3], a[3];
  for (std::size_t c = 0; c < 3; ++c) {
    // Each axis takes n + 1 values: n coefficients, then the midpoint position.
    const double* coef = record + c * (n + 1);
    double sv = 0.0, sa = 0.0, sp = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
      sv += coef[k] * t[k];
      sa += coef[k] * dt[k];
      sp += coef[k] * integral[k];
    }
    v[c] = with_velocity ? scale * sv : 0.0;
    a[c] = scale * sa / h;
    // Velocity scaled by DSCALE / TSCALE is in km/s. The acceleration is its tau-derivative over
    // h. The position is the midpoint position plus the time integral of velocity, which is h
    // times the integral over tau.
    p[c] = scale * h * sp + parameters.distance_scale * coef[n];
  }
  return store_km_state(p, v, a, out);
}

bool eval_spk_type21_record(const double* record, std::size_t length, std::int32_t max_dimension, double offset,
                            StateVector* out) {
  if (record == nullptr || out == nullptr || max_dimension < 1 || max_dimension > kSpkType21MaxDimension)
    return false;
  const std::size_t m = static_cast<std::size_t>(max_dimension);
  // Example: with MAXDIM = 25 the record needs 111 values.
  if (length < 4 * m + 11 || !std::isfinite(offset)) return false;
  // Step sizes occupy values 1..MAXDIM; the reference position and velocity of axis i sit at m + 1
  // + 2i and m + 2 + 2i.
  const double* g = record + 1;
  const double* dt = record + m + 7;  // the difference table, one block of MAXDIM per axis
  std::int32_t kqmax1 = 0;
  // KQMAX1 at most MAXDIM + 2 keeps w and fc in bounds, and each KQ at most MAXDIM keeps its sum
  // inside that axis's difference block.
  if (!small_count(record[4 * m + 7], 2, max_dimension + 2, &kqmax1)) return false;
  std::int32_t kq[3];
  for (int i = 0; i < 3; ++i) {
    if (!small_count(record[4 * m + 8 + i], 1, std::min(max_dimension, kqmax1 - 1), &kq[i])) return false;
  }

  // Integration weights from the step sizes (NAIF's SPKE21, with 1-based arrays shifted to 0-based here).
  const std::int32_t mq2 = kqmax1 - 2;
  double fc[kSpkType21MaxDimension + 1];
  double wc[kSpkType21MaxDimension];
  double w[kSpkType21MaxDimension + 3];
  double tp = offset;
  for (std::int32_t j = 1; j <= mq2; ++j) {
    // A zero step size would divide by zero, so it is refused.
    if (g[j - 1] == 0.0) return false;
    fc[j] = tp / g[j - 1];
    wc[j - 1] = offset / g[j - 1];
    tp = offset + g[j - 1];
  }
  // Weights start as 1/j for j from 1 to KQMAX1.
  for (std::int32_t j = 1; j <= kqmax1; ++j) w[j - 1] = 1.0 / static_cast<double>(j);

  std::int32_t ks = kqmax1 - 1;
  std::int32_t ks1 = ks - 1;
  std::int32_t jx = 0;
  // Each pass folds one more step size into the weights, until ks falls below 2; the weights then
  // starting at w[ks] serve the position sum.
  while (ks >= 2) {
    ++jx;
    for (std::int32_t j = 1; j <= jx; ++j) w[j + ks - 1] = fc[j] * w[j + ks1 - 1] - wc[j - 1] * w[j + ks - 1];
    ks = ks1;
    --ks1;
  }
  double p[3], v[3];
  for (int i = 0; i < 3; ++i) {
    double sum = 0.0;
    for (std::int32_t j = kq[i]; j >= 1; --j) sum += dt[i * m + (j - 1)] * w[j + ks - 1];
    // Position is the reference position plus offset times the sum of the reference velocity and
    // offset times the weighted differences.
    p[i] = record[m + 1 + 2 * i] + offset * (record[m + 2 + 2 * i] + offset * sum);
  }
  // One more pass gives the velocity weights, since velocity takes one integration fewer than
  // position.
  for (std::int32_t j = 1; j <= jx; ++j) w[j + ks - 1] = fc[j] * w[j + ks1 - 1] - wc[j - 1] * w[j + ks - 1];
  --ks;
  for (int i = 0; i < 3; ++i) {
    double sum = 0.0;
    for (std::int32_t j = kq[i]; j >= 1; --j) sum += dt[i * m + (j - 1)] * w[j + ks - 1];
    v[i] = record[m + 2 + 2 * i] + offset * sum;
  }
  const double zero[3] = {0.0, 0.0, 0.0};
  // Type 21 yields no acceleration, so zero is stored.
  return store_km_state(p, v, zero, out);
}

}  // namespace velmor::internal
