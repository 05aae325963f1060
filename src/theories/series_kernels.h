#pragma once
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "theories/lunar_series.h"
#include "theories/short_sincos_tables.h"

namespace velmor::internal {

#if defined(__GNUC__) || defined(__clang__)
#define VELMOR_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define VELMOR_ALWAYS_INLINE inline
#endif

// a * b + c rounded twice, as written; the kernels for processors with fused multiply-add use one rounding instead.
struct SeparateMultiplyAdd {
  template <class Real>
  static VELMOR_ALWAYS_INLINE Real apply(const Real& a, const Real& b, const Real& c) {
    return a * b + c;
  }
};

// v as a Real (double or a vector of doubles, every element v).
template <class Real>
VELMOR_ALWAYS_INLINE Real splat(double v) {
  return Real{} + v;
}

// The reduction of sin_cos_of: pi/2 in two parts, the first with 31 significant bits so that q * kHalfPiHi is exact
// for the quadrant counts |q| < 2^22 (the lunar series' arguments reach 2.8e6 rad, 1.8e6 quadrants, at the window's
// early end); and 1.5 * 2^52: adding and removing it rounds to the nearest integer (for |x| below 2^51), and the
// sum's low mantissa bits are that integer in two's complement, so the quadrant needs no float-to-integer conversion.
inline constexpr double kSinCosHalfPiHi = 1.5707963267341256;
inline constexpr double kSinCosHalfPiLo = 6.077100506506192e-11;
inline constexpr double kSinCosTwoOverPi = 0.6366197723675814;
inline constexpr double kSinCosRoundingShift = 6755399441055744.0;

// The polynomials of sin_cos_of_reduced: sin r = r + r^3 P(r^2) and cos r = 1 - r^2 / 2 + r^4 Q(r^2) on
// [-pi/4, pi/4], P and Q the fdlibm kernel polynomials (__kernel_sin, __kernel_cos; error about 2^-58).
inline constexpr double kSinCosSine[6] = {-1.66666666666666324348e-01, 8.33333333332248946124e-03,
                                          -1.98412698298579493134e-04, 2.75573137070700676789e-06,
                                          -2.50507602534068634195e-08, 1.58969099521155010221e-10};
inline constexpr double kSinCosCosine[6] = {4.16666666666666019037e-02,  -1.38888888888741095749e-03,
                                            2.48015872894767294178e-05,  -2.75573143513906633035e-07,
                                            2.08757232129817482790e-09,  -1.13596475577881948265e-11};

// sin r = r + r^3 P(z) and cos r = 1 - z / 2 + z^2 Q(z), z = r^2, with P and Q the polynomials of six coefficients
// in z (Horner's rule, from the highest coefficient down).
template <class Real, class MulAdd>
VELMOR_ALWAYS_INLINE void sin_cos_polynomials(const Real& r, const double (&p)[6], const double (&q)[6], Real* s,
                                              Real* c) {
  const Real z = r * r;
  Real ps = MulAdd::apply(z, splat<Real>(p[5]), splat<Real>(p[4]));
  Real pc = MulAdd::apply(z, splat<Real>(q[5]), splat<Real>(q[4]));
  for (int i = 3; i >= 0; --i) {
    ps = MulAdd::apply(z, ps, splat<Real>(p[i]));
    pc = MulAdd::apply(z, pc, splat<Real>(q[i]));
  }
  *s = MulAdd::apply(r * z, ps, r);
  *c = MulAdd::apply(z * z, pc, MulAdd::apply(z, splat<Real>(-0.5), splat<Real>(1.0)));
}

// sin and cos of r in [-pi/4, pi/4] turned to those of r + q pi/2, q from `shifted` (q plus kSinCosRoundingShift).
template <class Real, class Bits, class MulAdd>
VELMOR_ALWAYS_INLINE void sin_cos_of_reduced(const Real& shifted, const Real& r, Real* s, Real* c) {
  constexpr std::uint64_t kSignBit = std::uint64_t{1} << 63;
  Real sr, cr;
  sin_cos_polynomials<Real, MulAdd>(r, kSinCosSine, kSinCosCosine, &sr, &cr);
  // Quadrant q mod 4: odd quadrants swap sine and cosine; the sine takes the sign of bit 1 of q (negative in
  // quadrants 2 and 3), the cosine that of bit 1 of q + 1 (negative in 1 and 2). Shifted left by 62, bit 1 is the
  // sign bit, and adding 2^62 adds 1 to q there.
  const Bits quadrant = __builtin_bit_cast(Bits, shifted);
  const Bits odd = 0 - (quadrant & 1);
  const Bits sine_sign = quadrant << 62;
  const Bits cosine_sign = sine_sign + (std::uint64_t{1} << 62);
  const Bits sb = __builtin_bit_cast(Bits, sr);
  const Bits cb = __builtin_bit_cast(Bits, cr);
  // The swap as sb ^ x and cb ^ x, x their difference where the quadrant is odd: no comparison (which SSE2 lacks
  // for 64-bit lanes).
  const Bits swap = (sb ^ cb) & odd;
  *s = __builtin_bit_cast(Real, (sb ^ swap) ^ (sine_sign & kSignBit));
  *c = __builtin_bit_cast(Real, (cb ^ swap) ^ (cosine_sign & kSignBit));
}

// sin and cos of one argument (|arg| below 2^51 / (2 / pi)): reduced to [-pi/4, pi/4] by quadrant and evaluated with
// fdlibm's polynomials (error about 1 ulp for the theories' arguments, below 2.9e6 rad). The
// library's sin and cos would take their slow path for the large arguments far from J2000 and cost twice as much
// near it. Real is double or a vector of doubles, Bits the unsigned 64-bit integer type of the same shape, MulAdd the
// multiply-add (SeparateMultiplyAdd gives the expressions' bits as written). Branch-free, so a vector of arguments
// costs what one does, and every element gets the bits the scalar form gives.
template <class Real, class Bits, class MulAdd = SeparateMultiplyAdd>
VELMOR_ALWAYS_INLINE void sin_cos_of(const Real& arg, Real* s, Real* c) {
  const Real shifted = MulAdd::apply(arg, splat<Real>(kSinCosTwoOverPi), splat<Real>(kSinCosRoundingShift));
  // -q, exact: both are integers below 2^53.
  const Real minus_q = kSinCosRoundingShift - shifted;
  const Real r = MulAdd::apply(minus_q, splat<Real>(kSinCosHalfPiLo),
                               MulAdd::apply(minus_q, splat<Real>(kSinCosHalfPiHi), arg));
  sin_cos_of_reduced<Real, Bits, MulAdd>(shifted, r, s, c);
}

// A cheaper sine and cosine, for terms that a series scales down: the argument reduced by multiples of pi (the
// first part of pi has 31 significant bits, so q * kHalfTurnHi is exact for |q| < 2^22, 1.3e7 rad), which leaves a
// sign to fix instead of a quadrant, and evaluated with the minimax polynomials of short_sincos_tables.h on
// [-pi/2, pi/2]: as evaluated in double, |error| below kShortSineError for the sine and kShortCosineError for the
// cosine, rounding included (beyond the reduction's rounding, an ulp of the argument).
inline constexpr double kHalfTurnHi = 2.0 * kSinCosHalfPiHi;
inline constexpr double kHalfTurnLo = 2.0 * kSinCosHalfPiLo;
inline constexpr double kInversePi = 0.3183098861837907;
inline constexpr double kShortSineError = 5.1e-14;
inline constexpr double kShortCosineError = 3.2e-15;

// s = sin r and c = cos r for r = arg - q pi, q the nearest integer to arg / pi, and `sign` the sign bit where q is
// odd: sin(arg) and cos(arg) are s and c with `sign` flipped, for |arg| below 2^22 pi.
template <class Real, class Bits, class MulAdd>
VELMOR_ALWAYS_INLINE void short_sin_cos_of(const Real& arg, Real* s, Real* c, Bits* sign) {
  const Real shifted = MulAdd::apply(arg, splat<Real>(kInversePi), splat<Real>(kSinCosRoundingShift));
  const Real minus_q = kSinCosRoundingShift - shifted;
  const Real r =
      MulAdd::apply(minus_q, splat<Real>(kHalfTurnLo), MulAdd::apply(minus_q, splat<Real>(kHalfTurnHi), arg));
  sin_cos_polynomials<Real, MulAdd>(r, kShortSinePolynomial, kShortCosinePolynomial, s, c);
  // q's lowest bit is the lowest bit of shifted's mantissa.
  *sign = __builtin_bit_cast(Bits, shifted) << 63;
}

// sin and cos of one double: sin_cos_of where its reduction is exact (|arg| below 2^20 quadrants; the theories'
// angles stay below 5e5 rad) and the library's beyond it. About an ulp, and several times faster than the library's
// for the large angles far from J2000.
inline void sin_cos_scalar(double arg, double* s, double* c) {
  if (std::fabs(arg) < 0x1p20 * kSinCosHalfPiHi) {
    sin_cos_of<double, std::uint64_t>(arg, s, c);
  } else {
    *s = std::sin(arg);
    *c = std::cos(arg);
  }
}

// sin and cos of hi + lo, for hi a multiple of 2^-44 below 2^8 in magnitude and |lo| below 2^-20: hi less its
// multiple of kSinCosHalfPiHi is exact, so the reduced argument is within about an ulp of hi + lo's.
template <class Real, class Bits, class MulAdd = SeparateMultiplyAdd>
VELMOR_ALWAYS_INLINE void sin_cos_of_sum(const Real& hi, const Real& lo, Real* s, Real* c) {
  const Real shifted = MulAdd::apply(hi, splat<Real>(kSinCosTwoOverPi), splat<Real>(kSinCosRoundingShift));
  const Real minus_q = kSinCosRoundingShift - shifted;
  const Real r = MulAdd::apply(minus_q, splat<Real>(kSinCosHalfPiLo),
                               MulAdd::apply(minus_q, splat<Real>(kSinCosHalfPiHi), hi) + lo);
  sin_cos_of_reduced<Real, Bits, MulAdd>(shifted, r, s, c);
}

// Entries past the last term in every column of LunarTermColumns (zeros), so that a block of eight lanes may be
// read whole from any term.
inline constexpr int kLunarColumnPadding = 8;

// The arguments phase + nu1 T + nu2 T^2 + nu3 T^3 + nu4 T^4 of N terms as columns, with the coefficients of their
// first and second derivatives in T: theta' = nu1 + 2 nu2 T + 3 nu3 T^2 + 4 nu4 T^3 and
// theta'' = 2 nu2 + 6 nu3 T + 12 nu4 T^2 (per century).
template <int N>
struct ArgumentColumns {
  double phase[N];
  double nu1[N];
  double nu2[N];
  double nu3[N];
  double nu4[N];
  double nu2_times2[N];
  double nu3_times3[N];
  double nu4_times4[N];
  double nu3_times6[N];
  double nu4_times12[N];
};

// What a lunar term's sine may be off by, as the Moon's position: a term whose largest contribution, its amplitude
// times |T|^k (k its power of T, |T| at most kLunarMaxCenturies over the window) and times kLunarMaxDistanceKm for
// the angles, is at most kLunarTermErrorKm / kShortSineError gets the shorter sine and cosine (short_sin_cos_of).
// 1e-12 km a term keeps even the sum over every term near an ulp of the distance (5.8e-11 km). The derivatives'
// errors scale with it (the cosine's bound is below the sine's).
inline constexpr double kLunarTermErrorKm = 1e-12;
inline constexpr double kLunarMaxCenturies = 50.0;
inline constexpr double kLunarMaxDistanceKm = 4.1e5;

// The lunar series terms as columns. short_run[i] is how many terms in a row from i, up to eight, take the cheaper
// sine (short_sin_cos_of): a block of n terms from i takes it where short_run[i] >= n.
struct LunarTermColumns {
  double amplitude[kLunarSeriesTermCount + kLunarColumnPadding];
  ArgumentColumns<kLunarSeriesTermCount + kLunarColumnPadding> argument;
  std::uint8_t short_run[kLunarSeriesTermCount + kLunarColumnPadding];
};

// kLunarSeriesTerms as columns, formed on first use (thread-safe; static storage, cannot fail).
const LunarTermColumns& lunar_term_columns();

// The terms [first, first + count) of a table.
struct LunarRun {
  std::uint32_t first;
  std::uint32_t count;
};

// The correction terms [first, first + count) with the Chebyshev polynomials of their record.
struct LunarCorrectionRun {
  std::uint32_t first;
  std::uint32_t count;
  const ScalarJet* cheb;
};

// Over a run of terms, with theta the argument at T: sine = sum of A sin(theta), cosine_rate = sum of
// A cos(theta) theta', curvature = sum of A (cos(theta) theta'' - sin(theta) theta'^2), derivatives per century.
struct LunarSineSums {
  double sine = 0.0;
  double cosine_rate = 0.0;
  double curvature = 0.0;
};

// The correction terms (kLunarCorrectionTerms) as columns: their arguments, the power of T, and the cosine and sine
// Chebyshev coefficients with zeros past each term's count. A term whose counts exceed kLunarMaxChebyshevCount, whose
// power of T exceeds kLunarMaxCorrectionPower (the tables' are 0 to 2) or whose coefficients lie outside the shared
// table is marked not usable. short_run as for the series terms, from each term's largest contribution.
inline constexpr int kLunarMaxChebyshevCount = 9;
inline constexpr int kLunarMaxCorrectionPower = 8;
struct LunarCorrectionColumns {
  ArgumentColumns<kLunarCorrectionTermCount + kLunarColumnPadding> argument;
  double power[kLunarCorrectionTermCount + kLunarColumnPadding];
  double cos_coef[kLunarMaxChebyshevCount][kLunarCorrectionTermCount + kLunarColumnPadding];
  double sin_coef[kLunarMaxChebyshevCount][kLunarCorrectionTermCount + kLunarColumnPadding];
  bool usable[kLunarCorrectionTermCount];
  std::uint8_t short_run[kLunarCorrectionTermCount];
  int max_power;        // largest power of T among the terms
  int max_coef_count;   // largest cosine or sine count among the usable terms
};

// kLunarCorrectionTerms as columns, formed on first use (thread-safe; static storage, cannot fail).
const LunarCorrectionColumns& lunar_correction_columns();

// One periodic term of a planetary series ready for summing: its 3 `pairs` amplitude pairs (a, b) (coordinate c,
// power k at pair pairs c + k) and the weights that turn a pair into a cos(Phi) - b sin(Phi) and its first and
// second time derivatives at fixed x, each as a w[2i] + b w[2i + 1].
struct PlanetTermWeights {
  const double* amplitudes;
  std::size_t pairs;
  double w[6];
};

// The running sums of one power of x and one coordinate: the value, the first and the second derivative in lanes 0,
// 2 and 4 (the lanes between may hold copies; 6 and 7 stay zero).
struct alignas(64) PlanetPowerSum {
  double lanes[8];
};

// Largest term count and power count (amplitude degree + 1) of a record's decoded terms.
inline constexpr std::size_t kPlanetDecodedMaxTerms = 512;
inline constexpr std::size_t kPlanetDecodedMaxPowers = 32;

// Entries of a PlanetArgumentTable: the record's arguments 0 .. 8, its auxiliary argument at kPlanetAuxEntry, and
// zeros in the rest (the entry that absent factors name).
inline constexpr std::size_t kPlanetArgumentEntries = 16;
inline constexpr std::size_t kPlanetAuxEntry = 9;
inline constexpr std::size_t kPlanetZeroEntry = 15;

// The arguments of one evaluation of a record: each angle theta reduced modulo 2 pi and split as hi + lo, hi a
// multiple of 2^-44 of magnitude at most pi + 2^-44 (up to pi + 1e-8 for a theta within a rounding of theta / 2 pi,
// at most 1.2e-9 revolutions, of an odd multiple of pi) and |lo| below 2^-32, so that a multiple of at most 20 of hi
// and a sum of three such multiples are exact; and theta's first and second time derivatives.
struct alignas(64) PlanetArgumentTable {
  double hi[kPlanetArgumentEntries] = {};
  double lo[kPlanetArgumentEntries] = {};
  double d1[kPlanetArgumentEntries] = {};
  double d2[kPlanetArgumentEntries] = {};
};

// Largest |theta| (rad) that split_planet_argument takes: its reduction is exact below it.
inline constexpr double kPlanetMaxReducibleArgument = 0x1p25;

// theta modulo 2 pi as hi + lo, as a PlanetArgumentTable holds it; false (outputs untouched) for a theta that is
// not finite or beyond kPlanetMaxReducibleArgument.
bool split_planet_argument(double theta, double* hi, double* lo);

// A record's periodic terms decoded for summing eight at a time. Term i's phase is the sum over its factors f of
// multiple[f][i] times the argument table's entry argument[f][i] (a signed multiple, -1 .. -20 where the factor is
// conjugated; an auxiliary term has the one factor of its signed auxiliary multiple), for f below block_factors[j]
// (1 to 3) in block j; absent factors are multiple 0 of the zero entry. The terms are ordered by falling amplitude
// degree, so the terms with power k are the first ones, in power_blocks[k] blocks of eight; from
// amplitude_offset[k] the amplitude table holds power k's columns a and b of coordinate 0, then those of
// coordinates 1 and 2, each 8 power_blocks[k] long, zero past the terms that have power k.
struct PlanetTermColumns {
  std::uint32_t blocks = 0;
  std::uint32_t power_count = 0;
  std::uint32_t power_blocks[kPlanetDecodedMaxPowers] = {};
  std::size_t amplitude_offset[kPlanetDecodedMaxPowers] = {};
  std::vector<std::uint8_t> block_factors;
  std::vector<std::uint64_t> argument[3];
  std::vector<double> multiple[3];
  std::vector<double> amplitudes;
};

// Per power k and coordinate c of decoded terms: sums[k][c] = {value, first, second derivative} of the sum over
// terms of a cos(Phi) - b sin(Phi) (derivatives at fixed x).
typedef double PlanetDecodedSums[3][3];

// Interchangeable implementations of the series' inner loops. The work is laid out in eight lanes whatever the
// vector width, each lane summing its own terms, and the lanes are added in one fixed order, so kernels with the
// same multiply-add give the same bits.
struct SeriesKernel {
  const char* name;
  // The lunar sums and the decoded planetary sums use fused multiply-adds: the kernels with it agree with each other
  // bit for bit and with the others to rounding. planet_power_sums never does (its bits are the same in every
  // kernel).
  bool fused_multiply_add;
  // out[i] = the sums over the terms of runs[i] (ranges inside the table), i < run_count, at T (centuries). One call
  // for several runs lets the processor overlap them; each run's sums are those of a call for it alone.
  void (*lunar_sine_sums)(const LunarTermColumns& columns, const LunarRun* runs, std::size_t run_count, double t,
                          LunarSineSums* out);
  // out[i] = the sum of T^S (A(x) cos(theta) + B(x) sin(theta)) over the usable correction terms of runs[i] (ranges
  // inside the table), with its derivatives, t and x as jets and runs[i].cheb the Chebyshev polynomials T_0 .. T_8
  // of x (T_0, which is 1, is not read). The terms of a block whose short_run covers it take the cheaper sine. Each
  // run's sum is that of a call for it alone.
  void (*lunar_correction_sums)(const LunarCorrectionColumns& columns, const LunarCorrectionRun* runs,
                                std::size_t run_count, const ScalarJet& t, ScalarJet* out);
  // Adds a w[2i] + b w[2i + 1] of every pair to lane 2i of sums[k][c] (power k, coordinate c), term by term in
  // order; every term's pairs must not exceed the rows of `sums`.
  void (*planet_power_sums)(const PlanetTermWeights* terms, std::size_t count, PlanetPowerSum (*sums)[3]);
  // The sums of decoded terms (power_count rows of `sums`) with the arguments `a`: each term's exp(i Phi) from the
  // sine and cosine of its phase, formed from the exact sum of the hi parts and the sum of the lo parts (about an
  // ulp of exp(i Phi) per term, closer to the exact harmonics than products of harmonics formed by angle addition).
  void (*planet_term_sums)(const PlanetTermColumns& terms, const PlanetArgumentTable& a, PlanetDecodedSums* sums);
};

// The widest kernel this processor runs, chosen on first use.
const SeriesKernel& series_kernel();

// Every kernel of this build that this processor runs, baseline first; writes at most `capacity` and returns the
// number written.
std::size_t runnable_series_kernels(const SeriesKernel** out, std::size_t capacity);

}  // namespace velmor::internal
