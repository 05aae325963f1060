#include "theories/series_kernels.h"

#include "theories/planet_series.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace velmor {
namespace {

using internal::LunarSineSums;
using internal::SeriesKernel;

std::vector<const SeriesKernel*> kernels() {
  const SeriesKernel* all[8] = {};
  const std::size_t n = internal::runnable_series_kernels(all, 8);
  return {all, all + n};
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Against the C library's sin and cos (correctly rounded or within an ulp on glibc): quadrant edges, both signs,
// arguments of the size the theories reach far from J2000 (the lunar series' reach 2.8e6 rad at the window's early
// end, 1.8e6 quadrants, and the reduction stays exact to 2^22 quadrants, 6.59e6 rad), and a multiple of pi/2 where
// the reduction cancels. 2 ulps of the result's size is the kernel's documented accuracy plus the oracle's; 1e-20 absolute allows
// for the two-part pi/2 of the reduction where the result itself is near zero.
TEST(SeriesKernels, SineAndCosineMatchTheLibrary) {
  const double args[] = {0.0,       1e-300, 0.5,     -0.5,       0.7853981633974483, 0.7853981633974484,
                         2.35619449, -2.4,  3.14159, -3.14159265, 4.71238898038469,  100.0,
                         -1234.5678, 8399.68473007193 * 30.0, -4.9e5, 4.9e5 + 0.25, 1570.7963267948965,
                         1.7e6 + 0.37, -2.2e6 - 0.61, 2.8e6 + 0.3, -2.814e6 - 0.45, 4.1e6 + 0.83, 6.58e6 + 0.2};
  for (double a : args) {
    SCOPED_TRACE(testing::Message() << "arg " << a);
    double s, c;
    internal::sin_cos_of<double, std::uint64_t>(a, &s, &c);
    const double ws = std::sin(a), wc = std::cos(a);
    EXPECT_NEAR(s, ws, 2.0 * 0x1p-52 * std::fabs(ws) + 1e-20);
    EXPECT_NEAR(c, wc, 2.0 * 0x1p-52 * std::fabs(wc) + 1e-20);
  }
}

// The scalar form switches to the library past 2^20 quadrants, where the two-part reduction stops being exact:
// within 2 ulps of the library on both sides of the switch and far beyond it (1e12 rad, 1e300).
TEST(SeriesKernels, ScalarSineAndCosineMatchTheLibraryOnBothRoads) {
  const double limit = 0x1p20 * internal::kSinCosHalfPiHi;
  const double args[] = {0.3, -2.0, 1.56e5, -2.5e5, std::nextafter(limit, 0.0), limit, -limit, 1e7, 1e12, 1e300};
  for (double a : args) {
    SCOPED_TRACE(testing::Message() << "arg " << a);
    double s = 7.0, c = 7.0;
    internal::sin_cos_scalar(a, &s, &c);
    EXPECT_NEAR(s, std::sin(a), 2.0 * 0x1p-52 * std::fabs(std::sin(a)) + 1e-20);
    EXPECT_NEAR(c, std::cos(a), 2.0 * 0x1p-52 * std::fabs(std::cos(a)) + 1e-20);
  }
}

struct ScalarFusedMultiplyAdd {
  static double apply(double a, double b, double c) { return std::fma(a, b, c); }
};

// The shorter polynomials against long double sinl and cosl (64-bit mantissa: exact to 1e-19, far below the
// bounds), on a dense grid of [-pi/2, pi/2] with both ends, with separate and fused multiply-adds: within the
// stated kShortSineError and kShortCosineError. And through the reduction by half turns, arguments with even and
// odd multiples of pi (the sign flipped for odd ones) within the bounds plus the reduction's rounding (an ulp of the
// argument), up to the lunar series' 2.8e6 rad.
TEST(SeriesKernels, ShortSineAndCosineStayWithinTheirStatedBounds) {
  const long double half = 1.57079632679489661923132169163975144L;
  constexpr int kSteps = 100000;
  double worst_sine = 0, worst_cosine = 0;
  for (int i = -kSteps; i <= kSteps; ++i) {
    const double r = static_cast<double>(half * i / kSteps);
    double s, c, fs, fc;
    internal::sin_cos_polynomials<double, internal::SeparateMultiplyAdd>(r, internal::kShortSinePolynomial,
                                                                         internal::kShortCosinePolynomial, &s, &c);
    internal::sin_cos_polynomials<double, ScalarFusedMultiplyAdd>(r, internal::kShortSinePolynomial,
                                                                  internal::kShortCosinePolynomial, &fs, &fc);
    const long double ws = sinl(r), wc = cosl(r);
    worst_sine = std::max({worst_sine, static_cast<double>(fabsl(s - ws)), static_cast<double>(fabsl(fs - ws))});
    worst_cosine = std::max({worst_cosine, static_cast<double>(fabsl(c - wc)), static_cast<double>(fabsl(fc - wc))});
  }
  EXPECT_LE(worst_sine, internal::kShortSineError);
  EXPECT_LE(worst_cosine, internal::kShortCosineError);
  // Not far inside them either: a bound four times too large would hide wrong coefficients.
  EXPECT_GT(worst_sine, internal::kShortSineError / 4);
  EXPECT_GT(worst_cosine, internal::kShortCosineError / 4);
  const double args[] = {0.3,        1.2,          2.0,       2.9,          -2.5,       -1.0,     4.0,
                         5.5,        1e3 + 0.7,    -2.5e5 - 0.4, 4.9e5,     1.7e6 + 0.37, -2.2e6 - 0.61,
                         2.8e6 + 0.3, -2.814e6 - 0.45, 1.5707963267948966, 4.71238898038469};
  for (double a : args) {
    SCOPED_TRACE(testing::Message() << "arg " << a);
    double s, c, fs, fc;
    std::uint64_t sign, fsign;
    internal::short_sin_cos_of<double, std::uint64_t, internal::SeparateMultiplyAdd>(a, &s, &c, &sign);
    internal::short_sin_cos_of<double, std::uint64_t, ScalarFusedMultiplyAdd>(a, &fs, &fc, &fsign);
    const auto flipped = [](double v, std::uint64_t bits) {
      return std::bit_cast<double>(std::bit_cast<std::uint64_t>(v) ^ bits);
    };
    const double reduction = 2.0 * 0x1p-52 * std::fabs(a);
    EXPECT_NEAR(flipped(s, sign), static_cast<double>(sinl(a)), internal::kShortSineError + reduction);
    EXPECT_NEAR(flipped(c, sign), static_cast<double>(cosl(a)), internal::kShortCosineError + reduction);
    EXPECT_NEAR(flipped(fs, fsign), static_cast<double>(sinl(a)), internal::kShortSineError + reduction);
    EXPECT_NEAR(flipped(fc, fsign), static_cast<double>(cosl(a)), internal::kShortCosineError + reduction);
  }
}

// Whether the kernels sum term i of the run [first, first + count) with the cheaper sine: the run's block of eight
// that holds it is covered by short_run.
bool summed_short(const std::uint8_t* short_run, std::uint32_t first, std::uint32_t count, std::uint32_t i) {
  const std::uint32_t block = first + (i - first) / 8 * 8;
  return short_run[block] >= std::min<std::uint32_t>(8, first + count - block);
}

// Every term that the theory's runs sum with the cheaper sine moves the Moon by at most 1e-12 km anywhere in the
// window: a series term's amplitude times |T|^k at the window's far end (JD 625306.84, T = -50) times the Moon's
// largest distance (406,700 km) for the angles, times the sine's bound; a correction term's coefficient magnitudes
// (the Chebyshev polynomials stay within [-1, 1]) times |T|^S times that distance (its angles, and its log distance
// as a distance) times the bound.
TEST(SeriesKernels, ShortPolynomialsOnlyWhereTheyMoveTheMoonBelowTheBudget) {
  const internal::LunarTermColumns& cols = internal::lunar_term_columns();
  const double far_t = (2451545.0 - 625306.84) / 36525.0;
  int short_terms = 0;
  for (int coordinate = 0; coordinate < 3; ++coordinate) {
    const std::uint64_t entry = internal::kLunarCoordinateEntries[coordinate];
    for (std::uint32_t p = 0; p < (entry >> 32); ++p) {
      const std::uint64_t word = internal::kLunarPowerEntries[(entry & 0xffffffffu) + p];
      const std::uint32_t first = word & 0xffffffffu, count = static_cast<std::uint32_t>(word >> 32);
      const double scale = std::pow(far_t, p) * (coordinate < 2 ? 406700.0 : 1.0);
      for (std::uint32_t i = first; i < first + count; ++i) {
        if (!summed_short(cols.short_run, first, count, i)) continue;
        SCOPED_TRACE(testing::Message() << "coordinate " << coordinate << " power " << p << " term " << i);
        EXPECT_LE(std::fabs(internal::kLunarSeriesTerms[i].amplitude) * scale * internal::kShortSineError, 1e-12);
        ++short_terms;
      }
    }
  }
  EXPECT_GT(short_terms, 0);
  const internal::LunarCorrectionColumns& corrections = internal::lunar_correction_columns();
  int short_corrections = 0;
  for (const internal::LunarCorrectionSeries& record : internal::kLunarCorrectionSeries) {
    for (std::uint32_t i = record.term_first; i < record.term_first + record.term_count; ++i) {
      if (!summed_short(corrections.short_run, record.term_first, record.term_count, i)) continue;
      SCOPED_TRACE(testing::Message() << "correction term " << i);
      const internal::LunarCorrectionTerm& k = internal::kLunarCorrectionTerms[i];
      double size = 0.0;
      for (int j = 0; j < k.cos_count; ++j) size += std::fabs(internal::kLunarChebyshevCoefficients[k.cos_first + j]);
      for (int j = 0; j < k.sin_count; ++j) size += std::fabs(internal::kLunarChebyshevCoefficients[k.sin_first + j]);
      EXPECT_LE(size * std::pow(std::fabs(far_t), k.power) * 406700.0 * internal::kShortSineError, 1e-12);
      ++short_corrections;
    }
  }
  EXPECT_GT(short_corrections, 0);
}

// The first kernel of this processor with the same multiply-add as k (itself when it is the first).
const SeriesKernel* first_alike(const std::vector<const SeriesKernel*>& all, const SeriesKernel* k) {
  for (const SeriesKernel* a : all) {
    if (a->fused_multiply_add == k->fused_multiply_add) return a;
  }
  return k;
}

// Runs of the series that start anywhere and end in a partial block (the lanes past the run must add nothing), and
// the power groups the theory sums. Every kernel must match a direct sum in long double (relative 1e-14 of the sum of
// magnitudes: the sine kernel's ulp per term, and an ulp of an argument of up to 5e5 rad far from J2000; plus, for
// the terms of blocks summed with the shorter polynomials, their stated errors times the amplitude), and give the
// bits of the other kernels with the same multiply-add.
TEST(SeriesKernels, LunarSineSumsAgreeAcrossKernelsAndWithADirectSum) {
  struct Run {
    std::uint32_t first, count;
  };
  const Run runs[] = {{0, 407}, {407, 113}, {571, 215}, {848, 250}, {1151, 24}, {3, 1},
                      {5, 7},   {9, 8},     {1, 9},     {1160, 15}, {1174, 1}, {200, 0}};
  const double ts[] = {0.0, -29.99, 29.99, 0.37, -7.5, -49.99, 9.99};
  const internal::LunarTermColumns& cols = internal::lunar_term_columns();
  const std::vector<const SeriesKernel*> all = kernels();
  ASSERT_FALSE(all.empty());
  for (const Run& r : runs) {
    for (double t : ts) {
      SCOPED_TRACE(testing::Message() << "terms " << r.first << "+" << r.count << " at T " << t);
      long double s = 0, cr = 0, cu = 0, mag = 0, mag_rate = 0, mag_curv = 0;
      double short_sine = 0, short_rate = 0, short_curv = 0;
      for (std::uint32_t i = r.first; i < r.first + r.count; ++i) {
        const internal::LunarSeriesTerm& k = internal::kLunarSeriesTerms[i];
        const long double tl = t;
        const long double theta = k.phase + tl * (k.nu1 + tl * (k.nu2 + tl * (k.nu3 + tl * k.nu4)));
        const long double rate = k.nu1 + tl * (2 * k.nu2 + tl * (3 * k.nu3 + tl * 4 * k.nu4));
        const long double accel = 2 * k.nu2 + tl * (6 * k.nu3 + tl * 12 * k.nu4);
        const long double sn = sinl(theta), cs = cosl(theta);
        s += k.amplitude * sn;
        cr += k.amplitude * cs * rate;
        cu += k.amplitude * (cs * accel - sn * rate * rate);
        mag += fabsl(k.amplitude);
        mag_rate += fabsl(k.amplitude * rate);
        mag_curv += fabsl(k.amplitude) * (fabsl(accel) + rate * rate);
        if (summed_short(cols.short_run, r.first, r.count, i)) {
          const double a = std::fabs(k.amplitude);
          short_sine += a * internal::kShortSineError;
          // The sine's bound is the larger: it holds for either.
          short_rate += a * internal::kShortSineError * static_cast<double>(fabsl(rate));
          short_curv += a * internal::kShortSineError * static_cast<double>(fabsl(accel) + rate * rate);
        }
      }
      const double arg_ulps = 1e-14 + 6e5 * 0x1p-52 * std::fabs(t) / 30.0;
      for (const SeriesKernel* k : all) {
        SCOPED_TRACE(k->name);
        LunarSineSums got, alike;
        const internal::LunarRun run{r.first, r.count};
        k->lunar_sine_sums(cols, &run, 1, t, &got);
        EXPECT_NEAR(got.sine, static_cast<double>(s), static_cast<double>(mag) * arg_ulps + short_sine);
        EXPECT_NEAR(got.cosine_rate, static_cast<double>(cr), static_cast<double>(mag_rate) * arg_ulps + short_rate);
        EXPECT_NEAR(got.curvature, static_cast<double>(cu), static_cast<double>(mag_curv) * arg_ulps + short_curv);
        first_alike(all, k)->lunar_sine_sums(cols, &run, 1, t, &alike);
        EXPECT_TRUE(same_bits(got.sine, alike.sine) && same_bits(got.cosine_rate, alike.cosine_rate) &&
                    same_bits(got.curvature, alike.curvature));
      }
    }
  }
}

// The correction terms as each record sums them and in runs ending inside a block: every kernel matches the formula
// T^S (A cos theta + B sin theta) evaluated term by term with the library's sine (plus, for the terms of blocks
// summed with the cheaper sine, its stated error times the term's size), and gives the bits of the other kernels
// with the same multiply-add.
TEST(SeriesKernels, LunarCorrectionSumsAgreeAcrossKernelsAndWithTheFormula) {
  const internal::LunarCorrectionColumns& cols = internal::lunar_correction_columns();
  for (int i = 0; i < internal::kLunarCorrectionTermCount; ++i) ASSERT_TRUE(cols.usable[i]);
  struct Run {
    std::uint32_t first, count;
  };
  const Run runs[] = {{0, 10}, {10, 20}, {30, 15}, {3, 1}, {7, 9}, {44, 1}};
  const ScalarJet x{0.63, 1.0 / 1095744.0, 0.0};
  ScalarJet cheb[10] = {{1.0, 0.0, 0.0}, x};
  for (int k = 1; k < 9; ++k) {
    cheb[k + 1] = jet_sub(jet_scale(jet_mul(x, cheb[k]), 2.0), cheb[k - 1]);
  }
  const std::vector<const SeriesKernel*> all = kernels();
  for (const Run& r : runs) {
    for (double tv : {0.0, -25.0, 12.5}) {
      SCOPED_TRACE(testing::Message() << "terms " << r.first << "+" << r.count << " at T " << tv);
      const ScalarJet t{tv, 1.0 / 36525.0, 0.0};
      // The formula, and bounds of its rounding: the sizes of the same sums with every part replaced by its
      // magnitude, times an ulp of the largest argument (the terms' arguments reach 2e5 rad at |T| = 25).
      ScalarJet want{}, size{}, short_size{};
      double largest_argument = 1.0;
      for (std::uint32_t i = r.first; i < r.first + r.count; ++i) {
        const internal::LunarCorrectionTerm& k = internal::kLunarCorrectionTerms[i];
        const double coefs[5] = {k.phase, k.nu1, k.nu2, k.nu3, k.nu4};
        const ScalarJet theta = jet_polynomial(coefs, 5, 1, t);
        const ScalarJet a = jet_series_sum(internal::kLunarChebyshevCoefficients + k.cos_first, k.cos_count, cheb);
        const ScalarJet b = jet_series_sum(internal::kLunarChebyshevCoefficients + k.sin_first, k.sin_count, cheb);
        ScalarJet tp = jet_constant(1.0);
        for (int p = 0; p < k.power; ++p) tp = jet_mul(tp, t);
        want = jet_add(want, jet_mul(tp, jet_add(jet_mul(a, jet_cos(theta)), jet_mul(b, jet_sin(theta)))));
        const auto abs_jet = [](const ScalarJet& j) {
          return ScalarJet{std::fabs(j.value), std::fabs(j.d1), std::fabs(j.d2)};
        };
        const ScalarJet ab = jet_add(abs_jet(a), abs_jet(b));
        const ScalarJet unit{1.0, std::fabs(theta.d1), std::fabs(theta.d2) + theta.d1 * theta.d1};
        const ScalarJet term_size = jet_mul(abs_jet(tp), jet_mul(ab, unit));
        size = jet_add(size, term_size);
        if (summed_short(cols.short_run, r.first, r.count, i)) short_size = jet_add(short_size, term_size);
        largest_argument = std::fmax(largest_argument, std::fabs(theta.value));
      }
      const double rounding = 4.0 * 0x1p-52 * largest_argument;
      for (const SeriesKernel* k : all) {
        SCOPED_TRACE(k->name);
        ScalarJet got, alike;
        const internal::LunarCorrectionRun run{r.first, r.count, cheb};
        k->lunar_correction_sums(cols, &run, 1, t, &got);
        const double e = internal::kShortSineError;
        EXPECT_NEAR(got.value, want.value, size.value * rounding + short_size.value * e);
        EXPECT_NEAR(got.d1, want.d1, size.d1 * rounding + short_size.d1 * e);
        EXPECT_NEAR(got.d2, want.d2, size.d2 * rounding + short_size.d2 * e);
        first_alike(all, k)->lunar_correction_sums(cols, &run, 1, t, &alike);
        EXPECT_TRUE(same_bits(got.value, alike.value) && same_bits(got.d1, alike.d1) && same_bits(got.d2, alike.d2));
      }
    }
  }
}

// The tables' corrections reach five coefficients and T^2, so the kernels take a body bounded by those; columns with
// more (up to nine coefficients, T^8) take the general body, which the tables never reach. Two such columns made
// from the tables' own must give the tables' bits: every coefficient moved four rows up, with T_0 .. T_3 as rows 4
// to 7 of the Chebyshev polynomials (the products and their order stay the same; the rows below add zeros); and
// every power of T raised by one, at T = 8 (a power of two, so T^(S+1) = 8 T^S exactly), for 8 times the values.
TEST(SeriesKernels, LunarCorrectionSumsTakeHigherCountsAndPowers) {
  constexpr int kShift = 4;
  const internal::LunarCorrectionColumns& cols = internal::lunar_correction_columns();
  ASSERT_LE(cols.max_coef_count, internal::kLunarMaxChebyshevCount - kShift);
  ASSERT_LE(cols.max_power, 2);
  auto moved = std::make_unique<internal::LunarCorrectionColumns>(cols);
  for (int j = internal::kLunarMaxChebyshevCount; j-- > 0;) {
    for (int i = 0; i < internal::kLunarCorrectionTermCount + internal::kLunarColumnPadding; ++i) {
      moved->cos_coef[j][i] = j >= kShift ? cols.cos_coef[j - kShift][i] : 0.0;
      moved->sin_coef[j][i] = j >= kShift ? cols.sin_coef[j - kShift][i] : 0.0;
    }
  }
  moved->max_coef_count = cols.max_coef_count + kShift;
  auto raised = std::make_unique<internal::LunarCorrectionColumns>(cols);
  for (int i = 0; i < internal::kLunarCorrectionTermCount; ++i) raised->power[i] += 1.0;
  raised->max_power = cols.max_power + 1;
  const ScalarJet x{-0.27, 1.0 / 1095744.0, 0.0};
  ScalarJet cheb[internal::kLunarMaxChebyshevCount] = {{1.0, 0.0, 0.0}, x};
  for (int k = 1; k + 1 < internal::kLunarMaxChebyshevCount; ++k) {
    cheb[k + 1] = jet_sub(jet_scale(jet_mul(x, cheb[k]), 2.0), cheb[k - 1]);
  }
  ScalarJet moved_cheb[internal::kLunarMaxChebyshevCount] = {{}, {0.5, 0.25, 0.125}, x, {-0.75, 1.0, 2.0}};
  for (int j = kShift; j < internal::kLunarMaxChebyshevCount; ++j) moved_cheb[j] = cheb[j - kShift];
  struct Span {
    std::uint32_t first, count;
  };
  const Span spans[] = {{0, 10}, {10, 20}, {30, 15}, {7, 9}};
  constexpr std::size_t kRuns = std::size(spans);
  internal::LunarCorrectionRun runs[kRuns], moved_runs[kRuns];
  for (std::size_t i = 0; i < kRuns; ++i) {
    runs[i] = {spans[i].first, spans[i].count, cheb};
    moved_runs[i] = {spans[i].first, spans[i].count, moved_cheb};
  }
  for (const SeriesKernel* k : kernels()) {
    for (double tv : {-41.5, 8.0}) {
      SCOPED_TRACE(testing::Message() << k->name << " at T " << tv);
      const ScalarJet t{tv, 1.0 / 36525.0, 0.0};
      ScalarJet own[kRuns], got[kRuns], up[kRuns];
      k->lunar_correction_sums(cols, runs, kRuns, t, own);
      k->lunar_correction_sums(*moved, moved_runs, kRuns, t, got);
      k->lunar_correction_sums(*raised, runs, kRuns, t, up);
      for (std::size_t i = 0; i < kRuns; ++i) {
        EXPECT_TRUE(same_bits(got[i].value, own[i].value) && same_bits(got[i].d1, own[i].d1) &&
                    same_bits(got[i].d2, own[i].d2))
            << "run " << i;
        if (tv == 8.0) {
          EXPECT_TRUE(same_bits(up[i].value, 8.0 * own[i].value)) << "run " << i;
        }
      }
    }
  }
}

// Several runs in one call (the theory's own, partial blocks, one empty): each run's sums have the bits of a call
// for it alone, in every kernel; for the corrections also with each run's own Chebyshev polynomials (one set with
// the polynomials above T_3 cleared, as a record of order 3 has them).
TEST(SeriesKernels, RunsSummedTogetherGiveTheBitsOfRunsAlone) {
  const std::vector<const SeriesKernel*> all = kernels();
  const internal::LunarRun runs[] = {{0, 407}, {407, 113}, {520, 49}, {569, 2}, {571, 215}, {5, 0},
                                     {786, 48}, {834, 14}, {848, 250}, {1098, 53}, {1151, 24}, {3, 9}};
  constexpr std::size_t kRuns = std::size(runs);
  const ScalarJet x{-0.41, 1.0 / 1095744.0, 0.0};
  ScalarJet cheb[10] = {{1.0, 0.0, 0.0}, x};
  for (int k = 1; k < 9; ++k) cheb[k + 1] = jet_sub(jet_scale(jet_mul(x, cheb[k]), 2.0), cheb[k - 1]);
  ScalarJet order3[10] = {cheb[0], cheb[1], cheb[2], cheb[3]};
  const internal::LunarCorrectionRun corrections[] = {{0, 10, order3}, {10, 20, cheb}, {30, 15, cheb}, {7, 9, cheb}};
  constexpr std::size_t kCorrections = std::size(corrections);
  for (const SeriesKernel* k : all) {
    for (double tv : {-47.3, 0.0, 3.7}) {
      SCOPED_TRACE(testing::Message() << k->name << " at T " << tv);
      LunarSineSums together[kRuns];
      k->lunar_sine_sums(internal::lunar_term_columns(), runs, kRuns, tv, together);
      for (std::size_t i = 0; i < kRuns; ++i) {
        LunarSineSums alone;
        k->lunar_sine_sums(internal::lunar_term_columns(), &runs[i], 1, tv, &alone);
        EXPECT_TRUE(same_bits(together[i].sine, alone.sine) && same_bits(together[i].cosine_rate, alone.cosine_rate) &&
                    same_bits(together[i].curvature, alone.curvature))
            << "run " << i;
      }
      const ScalarJet t{tv, 1.0 / 36525.0, 0.0};
      ScalarJet sums[kCorrections];
      k->lunar_correction_sums(internal::lunar_correction_columns(), corrections, kCorrections, t, sums);
      for (std::size_t i = 0; i < kCorrections; ++i) {
        ScalarJet alone;
        k->lunar_correction_sums(internal::lunar_correction_columns(), &corrections[i], 1, t, &alone);
        EXPECT_TRUE(same_bits(sums[i].value, alone.value) && same_bits(sums[i].d1, alone.d1) &&
                    same_bits(sums[i].d2, alone.d2))
            << "correction run " << i;
      }
    }
  }
}

TEST(SeriesKernels, PlanetPowerSumsAgreeAcrossKernelsAndWithTheFormula) {
  constexpr std::size_t kTerms = 23, kPowers = 5;
  std::vector<double> amplitudes;
  std::vector<internal::PlanetTermWeights> terms(kTerms);
  std::vector<std::size_t> offsets;
  double v = 0.37;
  const auto next = [&v] {
    v = v * 3.7 - static_cast<int>(v * 3.7);  // deterministic values in [0, 1)
    return v - 0.5;
  };
  for (std::size_t i = 0; i < kTerms; ++i) {
    terms[i].pairs = 1 + i % kPowers;
    offsets.push_back(amplitudes.size());
    for (std::size_t j = 0; j < 6 * terms[i].pairs; ++j) amplitudes.push_back(next() * (j % 3 == 0 ? 500.0 : 0.01));
    for (double& w : terms[i].w) w = next();
  }
  for (std::size_t i = 0; i < kTerms; ++i) terms[i].amplitudes = amplitudes.data() + offsets[i];

  internal::PlanetPowerSum want[kPowers][3] = {};
  for (std::size_t k = 0; k < kPowers; ++k) {
    for (auto& sum : want[k]) sum.lanes[0] = sum.lanes[2] = sum.lanes[4] = next();
  }
  internal::PlanetPowerSum start[kPowers][3];
  std::memcpy(start, want, sizeof want);
  for (const internal::PlanetTermWeights& t : terms) {
    for (std::size_t k = 0; k < t.pairs; ++k) {
      for (std::size_t c = 0; c < 3; ++c) {
        const double a = t.amplitudes[2 * (t.pairs * c + k)], b = t.amplitudes[2 * (t.pairs * c + k) + 1];
        for (int i = 0; i < 3; ++i) want[k][c].lanes[2 * i] += a * t.w[2 * i] + b * t.w[2 * i + 1];
      }
    }
  }
  for (const SeriesKernel* kernel : kernels()) {
    SCOPED_TRACE(kernel->name);
    internal::PlanetPowerSum got[kPowers][3];
    std::memcpy(got, start, sizeof got);
    kernel->planet_power_sums(terms.data(), 10, got);  // in two batches, as the evaluator queues them
    kernel->planet_power_sums(terms.data() + 10, kTerms - 10, got);
    for (std::size_t k = 0; k < kPowers; ++k) {
      for (std::size_t c = 0; c < 3; ++c) {
        for (int i = 0; i < 3; ++i) {
          EXPECT_TRUE(same_bits(got[k][c].lanes[2 * i], want[k][c].lanes[2 * i])) << k << " " << c << " " << i;
        }
      }
    }
  }
}

TEST(SeriesKernels, TheChosenKernelIsTheWidestRunnable) {
  const std::vector<const SeriesKernel*> all = kernels();
  ASSERT_FALSE(all.empty());
  EXPECT_STREQ(all.front()->name, "baseline");
  EXPECT_EQ(&internal::series_kernel(), all.back());
  const SeriesKernel* none[1] = {};
  EXPECT_EQ(internal::runnable_series_kernels(none, 0), 0u);
}

// The reduction that the decoded planetary sums start from: hi + lo is theta modulo 2 pi to about an ulp of pi
// (checked through the long double sine and cosine, which reduce theta exactly: 4e-16 is an ulp of pi, an ulp of
// the oracle's long double argument and its own rounding), hi a multiple of 2^-44 within pi + 2^-44; theta outside
// the reducible range or not finite is refused. Within a rounding of theta / 2 pi of an odd multiple of pi the
// quotient may round to the far integer: hi then passes pi by up to 2 pi times 1.2e-9 (33521318.259776238 gives
// pi + 4.9e-9), still a multiple of 2^-44 with hi + lo the same angle.
TEST(SeriesKernels, PlanetArgumentSplitIsExactToAnUlpOfPi) {
  constexpr double kPi = 3.141592653589793;
  struct Case {
    double theta, hi_bound;
  };
  const Case cases[] = {{0.0, kPi + 0x1p-44},
                        {-0.0, kPi + 0x1p-44},
                        {1e-300, kPi + 0x1p-44},
                        {kPi, kPi + 0x1p-44},
                        {-kPi, kPi + 0x1p-44},
                        {6.283185307179586, kPi + 0x1p-44},
                        {9.42477796076938, kPi + 0x1p-44},
                        {-78267.09471085678, kPi + 0x1p-44},
                        {156530.37571, kPi + 0x1p-44},
                        {18851.4250297, kPi + 0x1p-44},
                        {1e6 + 0.3, kPi + 0x1p-44},
                        {-0x1p25, kPi + 0x1p-44},
                        {0x1p25, kPi + 0x1p-44},
                        {33521318.259776238, kPi + 1e-8},
                        {-33521318.259776238, kPi + 1e-8}};
  for (const Case& k : cases) {
    const double theta = k.theta;
    SCOPED_TRACE(testing::Message() << "theta " << theta);
    double hi = 0.0, lo = 0.0;
    ASSERT_TRUE(internal::split_planet_argument(theta, &hi, &lo));
    EXPECT_LE(std::fabs(hi), k.hi_bound);
    EXPECT_EQ(std::ldexp(hi, 44), std::trunc(std::ldexp(hi, 44)));
    EXPECT_LT(std::fabs(lo), 0x1p-32);
    const long double sum = static_cast<long double>(hi) + static_cast<long double>(lo);
    EXPECT_NEAR(static_cast<double>(sinl(sum)), static_cast<double>(sinl(theta)), 4e-16);
    EXPECT_NEAR(static_cast<double>(cosl(sum)), static_cast<double>(cosl(theta)), 4e-16);
  }
  for (double theta : {0x1p25 * (1 + 0x1p-52), -0x1p26, 1e300, double{INFINITY}, -double{INFINITY}, double{NAN}}) {
    double hi = 7.0, lo = 7.0;
    EXPECT_FALSE(internal::split_planet_argument(theta, &hi, &lo)) << theta;
    EXPECT_EQ(hi, 7.0);
    EXPECT_EQ(lo, 7.0);
  }
}

// The built-in records decoded, summed with made-up arguments (split as the evaluator splits them, rates of the
// size of mean motions): every kernel matches the columns' formula (each term's exp(i Phi) with Phi the sum of its
// signed multiples of the arguments, weights of a cos(Phi) - b sin(Phi) and its derivatives) evaluated here in long
// double, and gives the bits of the other kernels with the same multiply-add. The tolerance, 4e-16 of the sum of the
// magnitudes a + b times the weights' size, is a few ulps of a term: the kernels' sine is good to about an ulp and
// their phase to an ulp of its 190 rad at most, of which the reduction leaves an ulp of pi/4. The derivatives' rows
// carry the phase rate (a sum of up to three rounded products) and one product more, so they take 6e-16 (a sum
// dominated by one term reaches 4.2e-16 there with the fitted amplitudes). A term on a wrong lane, a wrong multiple
// or a lost factor shows far above both.
TEST(SeriesKernels, DecodedPlanetSumsAgreeAcrossKernelsAndWithTheFormula) {
  const internal::PlanetSeriesTables& tables = internal::planet_series_tables();
  internal::PlanetArgumentTable args;
  double v = 0.61;
  for (std::size_t e = 0; e < internal::kPlanetArgumentEntries; ++e) {
    if (e == internal::kPlanetZeroEntry) continue;
    v = v * 3.7 - static_cast<int>(v * 3.7);
    ASSERT_TRUE(internal::split_planet_argument(2e4 * (v - 0.5), &args.hi[e], &args.lo[e]));
    args.d1[e] = 0.07 * (v - 0.3);
    args.d2[e] = 1e-9 * v;
  }
  const std::vector<const SeriesKernel*> all = kernels();
  for (std::size_t r = 0; r < tables.record_count; ++r) {
    SCOPED_TRACE(testing::Message() << "record " << tables.records[r].id);
    internal::PlanetTermColumns k;
    ASSERT_TRUE(internal::decode_planet_terms(tables, tables.records[r], &k));
    ASSERT_GT(k.power_count, 0u);
    std::vector<long double> w[6];
    std::vector<long double> weight_size[3];
    for (std::size_t i = 0; i < 8 * static_cast<std::size_t>(k.blocks); ++i) {
      long double phase = 0, e1 = 0, e2 = 0;
      for (int f = 0; f < 3; ++f) {
        const std::uint64_t j = k.argument[f][i];
        ASSERT_LT(j, internal::kPlanetArgumentEntries);
        const long double m = k.multiple[f][i];
        phase += m * (static_cast<long double>(args.hi[j]) + args.lo[j]);
        e1 += m * args.d1[j];
        e2 += m * args.d2[j];
      }
      const long double ec = cosl(phase), es = sinl(phase);
      const long double row[6] = {ec, -es, -es * e1, -ec * e1, -es * e2 - ec * e1 * e1, -(ec * e2 - es * e1 * e1)};
      for (int m = 0; m < 6; ++m) w[m].push_back(row[m]);
      weight_size[0].push_back(1);
      weight_size[1].push_back(fabsl(e1));
      weight_size[2].push_back(fabsl(e2) + e1 * e1);
    }
    for (const SeriesKernel* kernel : all) {
      SCOPED_TRACE(kernel->name);
      internal::PlanetDecodedSums got[internal::kPlanetDecodedMaxPowers], alike[internal::kPlanetDecodedMaxPowers];
      kernel->planet_term_sums(k, args, got);
      first_alike(all, kernel)->planet_term_sums(k, args, alike);
      for (std::size_t p = 0; p < k.power_count; ++p) {
        const std::size_t rows = 8 * static_cast<std::size_t>(k.power_blocks[p]);
        for (std::size_t c = 0; c < 3; ++c) {
          const double* a = k.amplitudes.data() + k.amplitude_offset[p] + 2 * c * rows;
          const double* b = a + rows;
          long double want[3] = {}, size[3] = {};
          for (std::size_t i = 0; i < rows; ++i) {
            for (int d = 0; d < 3; ++d) {
              want[d] += a[i] * w[2 * d][i] + b[i] * w[2 * d + 1][i];
              size[d] += (std::fabs(a[i]) + std::fabs(b[i])) * weight_size[d][i];
            }
          }
          for (int d = 0; d < 3; ++d) {
            EXPECT_TRUE(same_bits(got[p][c][d], alike[p][c][d])) << p << " " << c << " " << d;
            EXPECT_NEAR(got[p][c][d], static_cast<double>(want[d]),
                        (d == 0 ? 4e-16 : 6e-16) * static_cast<double>(size[d]))
                << p << " " << c << " " << d;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace velmor
