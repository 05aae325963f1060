/*
 * Evaluates satellites from fitted series, carrying exact first and second derivatives as
 * ScalarJets. A fitted satellite adds a global Chebyshev series over its whole window to
 * per-segment Chebyshev series, each with harmonics of a mean-longitude polynomial. Neighbouring
 * segments are blended with a cubic Hermite weight near each boundary. A small moon uses one
 * Chebyshev series plus terms in combinations of two angle polynomials. Both give three
 * components: a radius, an angle offset added to the longitude, and a third axis, which
 * rotate_orbital turns into the J2000 ecliptic.
 */
#include "theories/fitted_satellites.h"

#include <cmath>

namespace velmor {
namespace {

constexpr double kDaysPerCentury = 36525.0;

// Days from Julian date jd to t, formed against J2000 so that the split date's precision is kept.
double days_since(const SplitJulianDate& t, double jd) { return sjd_diff_days(kJ2000, t) - (jd - 2451545.0); }

// Chebyshev variable of t over [a, b].
ScalarJet chebyshev_variable(const SplitJulianDate& t, double a, double b) {
  // Maps [a, b] onto [-1, 1]: a = 0, b = 10 and t = 7.5 give x = 0.5 with slope 1/5 per day.
  const double half = (b - a) / 2.0;
  return {days_since(t, (a + b) / 2.0) / half, 1.0 / half, 0.0};
}

// Polynomial in Julian centuries T since J2000, with T' = 1/36525 per day.
ScalarJet century_polynomial(const double* c, std::uint64_t count, const SplitJulianDate& t) {
  const ScalarJet tj{sjd_diff_days(kJ2000, t) / kDaysPerCentury, 1.0 / kDaysPerCentury, 0.0};
  return jet_polynomial(c, count, 1, tj);
}

bool window_contains(double start, double end, const SplitJulianDate& t) {
  SplitJulianDate s, e;
  // A date that does not convert, or an invalid t, counts as outside; both ends are inclusive.
  if (!sjd_from_jd(start, &s) || !sjd_from_jd(end, &e) || !sjd_is_valid(t)) return false;
  return !sjd_less(t, s) && !sjd_greater(t, e);
}

// (rho cos theta, rho sin theta, w) rotated by m into the J2000 ecliptic.
void rotate_orbital(const double* m, const ScalarJet& rho, const ScalarJet& theta, const ScalarJet& w,
                    EclipticJet* out) {
  const ScalarJet u = jet_mul(rho, jet_cos(theta));
  const ScalarJet v = jet_mul(rho, jet_sin(theta));
  // m[0..2], m[3..5] and m[6..8] are where the u, v and w axes land in the ecliptic.
  out->x = jet_add(jet_add(jet_scale(u, m[0]), jet_scale(v, m[3])), jet_scale(w, m[6]));
  out->y = jet_add(jet_add(jet_scale(u, m[1]), jet_scale(v, m[4])), jet_scale(w, m[7]));
  out->z = jet_add(jet_add(jet_scale(u, m[2]), jet_scale(v, m[5])), jet_scale(w, m[8]));
}

// cos(j lambda), sin(j lambda) for j = 1..count by angle addition from one sine and cosine.
void longitude_harmonics(const ScalarJet& lambda, std::uint64_t count, ScalarJet* cj, ScalarJet* sj) {
  if (count == 0) return;
  const ScalarJet c1 = jet_cos(lambda), s1 = jet_sin(lambda);
  cj[0] = c1;
  sj[0] = s1;
  for (std::uint64_t j = 1; j < count; ++j) {
    // cos((j+1) lambda) and sin((j+1) lambda) by angle addition with the first harmonic.
    cj[j] = jet_sub(jet_mul(cj[j - 1], c1), jet_mul(sj[j - 1], s1));
    sj[j] = jet_add(jet_mul(sj[j - 1], c1), jet_mul(cj[j - 1], s1));
  }
}

// The segment rows hold few harmonics; this bounds the work arrays of both series.
constexpr std::uint64_t kMaxHarmonics = 64;

}  // namespace

// Writes n + 1 entries T_0..T_n through T_{k+1} = 2x T_k - T_{k-1}, so out must hold n + 1 jets.
// Example x = 0.5: 1, 0.5, -0.5.
void chebyshev_basis(const ScalarJet& x, std::uint64_t n, ScalarJet* out) {
  out[0] = jet_constant(1.0);
  if (n == 0) return;
  out[1] = x;
  for (std::uint64_t k = 1; k < n; ++k) out[k + 1] = jet_sub(jet_scale(jet_mul(x, out[k]), 2.0), out[k - 1]);
}

ScalarJet hermite_blend_weight(const FittedSatelliteRecord& r, const SplitJulianDate& t, double blend_start) {
  const double width = r.blend_width;
  const double a = days_since(t, blend_start) / width;
  // Smoothstep 3a^2 - 2a^3 rises from 0 at blend_start to 1 one width later, differentiated
  // through a' = 1/width; a = 0.5 gives weight 0.5.
  return {a * a * (3.0 - 2.0 * a), 6.0 * a * (1.0 - a) / width, (6.0 - 12.0 * a) / (width * width)};
}

ScalarJet fitted_global_series(const FittedSatelliteRecord& r, int c, const ScalarJet& x_global,
                               const ScalarJet& lambda) {
  // Sizes past the array bounds yield jet_nan() instead of a result, since the function has no
  // failure flag.
  if (r.global_degree > kMaxSatelliteChebyshevDegree || r.global_harmonics > kMaxHarmonics) return jet_nan();
  ScalarJet basis[kMaxSatelliteChebyshevDegree + 1];
  chebyshev_basis(x_global, r.global_degree, basis);
  // Each coordinate row holds global_degree + 1 Chebyshev coefficients, then one cosine/sine pair
  // per harmonic.
  const double* row = r.global_coefs + static_cast<std::uint64_t>(c) * r.global_row;
  ScalarJet sum = jet_series_sum(row, r.global_degree + 1, basis);
  ScalarJet cj[kMaxHarmonics], sj[kMaxHarmonics];
  longitude_harmonics(lambda, r.global_harmonics, cj, sj);
  const double* pairs = row + r.global_degree + 1;
  for (std::uint64_t j = 0; j < r.global_harmonics; ++j) {
    sum = jet_add(sum, jet_add(jet_scale(cj[j], pairs[2 * j]), jet_scale(sj[j], pairs[2 * j + 1])));
  }
  return sum;
}

ScalarJet fitted_segment_series(const FittedSatelliteRecord& r, std::uint64_t k, int c, const SplitJulianDate& t,
                                const ScalarJet& lambda) {
  if (r.segment_degree > kMaxSatelliteChebyshevDegree || r.amplitude_degree > kMaxSatelliteChebyshevDegree ||
      r.segment_harmonics > kMaxHarmonics) {
    return jet_nan();
  }
  const double s = r.start + static_cast<double>(k) * r.segment_length;
  // The last segment ends at r.end rather than one full segment_length after its start.
  const double e = (k + 1 == r.segment_count) ? r.end : s + r.segment_length;
  const ScalarJet x = chebyshev_variable(t, s, e);
  ScalarJet basis[kMaxSatelliteChebyshevDegree + 1];
  // One basis up to the larger degree serves both the position series and the amplitude series.
  const std::uint64_t degree =
      r.segment_degree > r.amplitude_degree ? r.segment_degree : r.amplitude_degree;
  chebyshev_basis(x, degree, basis);
  // Rows go segment by segment, three coordinates each: coordinate c of segment k is row c + 3k.
  const double* row = r.segment_coefs + (static_cast<std::uint64_t>(c) + 3 * k) * r.segment_row;
  ScalarJet sum = jet_series_sum(row, r.segment_degree + 1, basis);
  ScalarJet cj[kMaxHarmonics], sj[kMaxHarmonics];
  longitude_harmonics(lambda, r.segment_harmonics, cj, sj);
  const std::uint64_t amp = r.amplitude_degree + 1;
  const double* next = row + r.segment_degree + 1;
  // Each harmonic has amp cosine-amplitude coefficients and then amp sine-amplitude coefficients,
  // hence the step of 2 * amp.
  for (std::uint64_t j = 0; j < r.segment_harmonics; ++j, next += 2 * amp) {
    const ScalarJet a = jet_series_sum(next, amp, basis);
    const ScalarJet b = jet_series_sum(next + amp, amp, basis);
    sum = jet_add(sum, jet_add(jet_mul(a, cj[j]), jet_mul(b, sj[j])));
  }
  return sum;
}

ScalarJet fitted_blended_series(const FittedSatelliteRecord& r, int c, const SplitJulianDate& t,
                                const ScalarJet& lambda) {
  const double d = days_since(t, r.start);
  const double q = std::floor(d / r.segment_length);
  // Taken as unsigned and lowered to the last segment; a negative or non-finite quotient is out of the window.
  std::uint64_t k = (q >= 0.0 && q < 18446744073709551616.0) ? static_cast<std::uint64_t>(q) : 0;
  if (r.segment_count == 0) return jet_nan();
  // The clamp puts a t at r.end, where q can reach segment_count, into the last segment.
  if (k > r.segment_count - 1) k = r.segment_count - 1;
  const ScalarJet sk = fitted_segment_series(r, k, c, t, lambda);
  // A zero, negative or NaN blend width turns blending off.
  if (!(r.blend_width > 0.0)) return sk;
  const double h = r.blend_width / 2.0;
  const double b = d - static_cast<double>(k) * r.segment_length;
  // Within h of segment k's start, blends with segment k - 1. Example: length 10, width 2, d =
  // 20.5 give k = 2 and b = 0.5 < 1; the blend starts 19 days in, so a = 0.75 and the weight on
  // segment k is 0.84375.
  if (k > 0 && b < h) {
    const double boundary = r.start + static_cast<double>(k) * r.segment_length;
    const ScalarJet w = hermite_blend_weight(r, t, boundary - h);
    const ScalarJet prev = fitted_segment_series(r, k - 1, c, t, lambda);
    return jet_add(jet_mul(w, sk), jet_mul(jet_sub(jet_constant(1.0), w), prev));
  }
  // The mirror case, within h of segment k's end, blends toward k + 1 and puts the weight on the
  // next segment.
  if (k + 1 < r.segment_count && b > r.segment_length - h) {
    const double boundary = r.start + static_cast<double>(k + 1) * r.segment_length;
    const ScalarJet w = hermite_blend_weight(r, t, boundary - h);
    const ScalarJet next = fitted_segment_series(r, k + 1, c, t, lambda);
    return jet_add(jet_mul(w, next), jet_mul(jet_sub(jet_constant(1.0), w), sk));
  }
  return sk;
}

bool fitted_satellite_state(const FittedSatelliteRecord& r, const SplitJulianDate& t, EclipticJet* out) {
  if (out == nullptr || !window_contains(r.start, r.end, t)) return false;
  const ScalarJet xg = chebyshev_variable(t, r.start, r.end);
  const ScalarJet lambda = century_polynomial(r.longitude_poly, r.longitude_count, t);
  ScalarJet value[3];
  for (int c = 0; c < 3; ++c) {
    // Each component is the blended segment series plus the global series.
    value[c] = jet_add(fitted_blended_series(r, c, t, lambda), fitted_global_series(r, c, xg, lambda));
  }
  // The second component is an offset added to the mean longitude to give the angle theta.
  rotate_orbital(r.rotation, value[0], jet_add(lambda, value[1]), value[2], out);
  return true;
}

ScalarJet small_moon_component(const SmallMoonRecord& r, int c, const ScalarJet& x, const ScalarJet& lambda,
                               const ScalarJet& phi) {
  // The row must be exactly degree + 1 Chebyshev coefficients plus one pair per term, or the
  // result is jet_nan().
  if (r.chebyshev_degree > kMaxSatelliteChebyshevDegree || r.term_count > (r.row_length / 2) ||
      r.row_length != r.chebyshev_degree + 1 + 2 * r.term_count) {
    return jet_nan();
  }
  ScalarJet basis[kMaxSatelliteChebyshevDegree + 1];
  chebyshev_basis(x, r.chebyshev_degree, basis);
  const double* row = r.coefs + static_cast<std::uint64_t>(c) * r.row_length;
  ScalarJet sum = jet_series_sum(row, r.chebyshev_degree + 1, basis);
  const double* pairs = row + r.chebyshev_degree + 1;
  for (std::uint64_t j = 0; j < r.term_count; ++j) {
    // Term j's angle is multipliers[2j] lambda + multipliers[2j+1] phi.
    const ScalarJet arg = jet_add(jet_scale(lambda, r.multipliers[2 * j]), jet_scale(phi, r.multipliers[2 * j + 1]));
    sum = jet_add(sum, jet_add(jet_scale(jet_cos(arg), pairs[2 * j]), jet_scale(jet_sin(arg), pairs[2 * j + 1])));
  }
  return sum;
}

bool small_moon_state(const SmallMoonRecord& r, const SplitJulianDate& t, EclipticJet* out) {
  // Both angle polynomials must have coefficients.
  if (out == nullptr || !window_contains(r.start, r.end, t) || r.longitude_count == 0 || r.angle_count == 0) {
    return false;
  }
  const ScalarJet x = chebyshev_variable(t, r.start, r.end);
  const ScalarJet lambda = century_polynomial(r.longitude_poly, r.longitude_count, t);
  const ScalarJet phi = century_polynomial(r.angle_poly, r.angle_count, t);
  ScalarJet value[3];
  for (int c = 0; c < 3; ++c) value[c] = small_moon_component(r, c, x, lambda, phi);
  rotate_orbital(r.rotation, value[0], jet_add(lambda, value[1]), value[2], out);
  return true;
}

}  // namespace velmor
