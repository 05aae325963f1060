#if defined(__GNUC__)
// The vector helpers here and in the header return vectors by value; they are all inlined into the kernel that uses
// them, and no vector crosses a call between functions built for different targets by value (which GCC's and
// Clang's ABI note is about).
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

#include "theories/series_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__x86_64__)
// GCC 12's AVX-512 headers start some intrinsics from a deliberately undefined vector, which -O3 reports as
// maybe-uninitialized (a warning Clang does not have).
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#pragma GCC diagnostic pop
#endif

namespace velmor::internal {
namespace {

// The layout of the work: terms in blocks of eight lanes, each lane summing its own terms, the lanes added in one
// fixed order at the end.
constexpr int kLanes = 8;

// W doubles and their bit patterns, W the register width of the kernel's target (two for SSE2, four for AVX2,
// eight for AVX-512): a block of eight lanes is 8 / W registers, worked one after the other. Vectors of the
// target's own width keep GCC in registers (wider ones it splits through memory). Every lane gets the same
// element-wise IEEE operations whatever W is, so the kernels built from one body with the same multiply-add give the
// same bits.
template <int W>
struct VectorOf;
template <>
struct VectorOf<2> {
  typedef double Real __attribute__((vector_size(16)));
  typedef unsigned long long Bits __attribute__((vector_size(16)));
};
template <>
struct VectorOf<4> {
  typedef double Real __attribute__((vector_size(32)));
  typedef unsigned long long Bits __attribute__((vector_size(32)));
};
template <>
struct VectorOf<8> {
  typedef double Real __attribute__((vector_size(64)));
  typedef unsigned long long Bits __attribute__((vector_size(64)));
};

template <int W>
struct Width {
  typedef typename VectorOf<W>::Real Real;
  typedef typename VectorOf<W>::Bits Bits;
  static constexpr int kParts = kLanes / W;
  // The lane numbers of part h.
  static VELMOR_ALWAYS_INLINE Bits lane_numbers(int h) {
    Bits v;
    for (int l = 0; l < W; ++l) v[l] = static_cast<unsigned long long>(h * W + l);
    return v;
  }
};

template <class Real>
VELMOR_ALWAYS_INLINE void load_lanes(const double* p, Real* v) {
  std::memcpy(v, p, sizeof *v);
}

// The eight lanes of `parts` (kLanes / W registers) added as ((0 + 1) + (2 + 3)) + ((4 + 5) + (6 + 7)), by
// shuffles within the registers (every other lane, then every other pair, is a copy).
template <int W>
VELMOR_ALWAYS_INLINE double sum_lanes(const typename Width<W>::Real* parts) {
  typedef typename Width<W>::Real Real;
  if constexpr (W == 8) {
    const Real v = parts[0];
    const Real pairs = v + __builtin_shufflevector(v, v, 1, 0, 3, 2, 5, 4, 7, 6);
    const Real quads = pairs + __builtin_shufflevector(pairs, pairs, 2, 3, 0, 1, 6, 7, 4, 5);
    return quads[0] + quads[4];
  } else if constexpr (W == 4) {
    double quads[2];
    for (int h = 0; h < 2; ++h) {
      const Real pairs = parts[h] + __builtin_shufflevector(parts[h], parts[h], 1, 0, 3, 2);
      quads[h] = (pairs + __builtin_shufflevector(pairs, pairs, 2, 3, 0, 1))[0];
    }
    return quads[0] + quads[1];
  } else {
    static_assert(W == 2);
    double pairs[4];
    for (int h = 0; h < 4; ++h) pairs[h] = parts[h][0] + parts[h][1];
    return (pairs[0] + pairs[1]) + (pairs[2] + pairs[3]);
  }
}

// The coefficients of W consecutive terms.
template <class Real>
struct LaneCoefs {
  Real amplitude, phase, nu1, nu2, nu3, nu4, nu2_times2, nu3_times3, nu4_times4, nu3_times6, nu4_times12;
};

// phase + nu1 t + ... + nu4 t^4 and its first and second derivatives in t, by Horner's rule. The argument itself is
// never fused: it reaches 2.8e6 rad, where its last bit is worth 4.7e-10 rad of the term, and so keeps the bits of the
// expression as written in every kernel.
template <class M, class Real>
VELMOR_ALWAYS_INLINE void lunar_argument(const LaneCoefs<Real>& k, double t, Real* theta, Real* rate, Real* accel) {
  using S = SeparateMultiplyAdd;
  const Real tv = splat<Real>(t);
  *theta = S::apply(tv, S::apply(tv, S::apply(tv, S::apply(tv, k.nu4, k.nu3), k.nu2), k.nu1), k.phase);
  *rate = M::apply(tv, M::apply(tv, M::apply(tv, k.nu4_times4, k.nu3_times3), k.nu2_times2), k.nu1);
  *accel = M::apply(tv, M::apply(tv, k.nu4_times12, k.nu3_times6), k.nu2_times2);
}

// The running sums of a run's terms, lane by lane: A sin(theta), A cos(theta) theta', A cos(theta) theta'' and
// A sin(theta) theta'^2 (the last two make the curvature).
template <class Real>
struct LunarLaneSums {
  Real sine, cosine_rate, cosine_accel, sine_rate2;
};

// W terms into the running sums of their lanes, their sines and cosines by short_sin_cos_of where `short_sine`,
// by sin_cos_of otherwise.
template <int W, class M, bool short_sine>
VELMOR_ALWAYS_INLINE void add_lunar_terms(const LaneCoefs<typename Width<W>::Real>& k, double t,
                                          LunarLaneSums<typename Width<W>::Real>* sums) {
  typedef typename Width<W>::Real Real;
  typedef typename Width<W>::Bits Bits;
  Real theta, rate, accel;
  lunar_argument<M>(k, t, &theta, &rate, &accel);
  Real s, c, amplitude = k.amplitude;
  if constexpr (short_sine) {
    Bits sign;
    short_sin_cos_of<Real, Bits, M>(theta, &s, &c, &sign);
    // The sign of both goes to the amplitude that multiplies both.
    amplitude = __builtin_bit_cast(Real, __builtin_bit_cast(Bits, amplitude) ^ sign);
  } else {
    sin_cos_of<Real, Bits, M>(theta, &s, &c);
  }
  const Real as = amplitude * s;
  const Real ac = amplitude * c;
  sums->sine += as;
  sums->cosine_rate = M::apply(ac, rate, sums->cosine_rate);
  sums->cosine_accel = M::apply(ac, accel, sums->cosine_accel);
  sums->sine_rate2 = M::apply(as * rate, rate, sums->sine_rate2);
}

#ifdef __x86_64__
// One rounding per multiply-add, for the kernels built for processors that have the instruction. The instruction sits
// in a function built for its target that takes and gives its vectors through references: the generic helpers that
// call it are built for the baseline, and a vector wider than 16 bytes passed by value between functions of
// different targets would change how it is passed (Clang refuses such a call). Not forced inline, which would put it
// into the baseline helpers; the kernels that use it are flattened.
inline __attribute__((target("avx2,fma"))) void fused_multiply_add(const Width<4>::Real& a, const Width<4>::Real& b,
                                                                   const Width<4>::Real& c, Width<4>::Real* out) {
  *out = __builtin_bit_cast(Width<4>::Real, _mm256_fmadd_pd(__builtin_bit_cast(__m256d, a),
                                                            __builtin_bit_cast(__m256d, b),
                                                            __builtin_bit_cast(__m256d, c)));
}

inline __attribute__((target("avx512f"))) void fused_multiply_add(const Width<8>::Real& a, const Width<8>::Real& b,
                                                                  const Width<8>::Real& c, Width<8>::Real* out) {
  *out = __builtin_bit_cast(Width<8>::Real, _mm512_fmadd_pd(__builtin_bit_cast(__m512d, a),
                                                            __builtin_bit_cast(__m512d, b),
                                                            __builtin_bit_cast(__m512d, c)));
}

template <int W>
struct FusedMultiplyAdd {
  typedef typename Width<W>::Real Real;
  static VELMOR_ALWAYS_INLINE Real apply(const Real& a, const Real& b, const Real& c) {
    Real r;
    fused_multiply_add(a, b, c, &r);
    return r;
  }
};
typedef FusedMultiplyAdd<4> FusedMultiplyAdd256;
typedef FusedMultiplyAdd<8> FusedMultiplyAdd512;
#endif

template <class Real, int N>
VELMOR_ALWAYS_INLINE void load_arguments(const ArgumentColumns<N>& k, std::uint32_t i, LaneCoefs<Real>* c) {
  load_lanes(k.phase + i, &c->phase);
  load_lanes(k.nu1 + i, &c->nu1);
  load_lanes(k.nu2 + i, &c->nu2);
  load_lanes(k.nu3 + i, &c->nu3);
  load_lanes(k.nu4 + i, &c->nu4);
  load_lanes(k.nu2_times2 + i, &c->nu2_times2);
  load_lanes(k.nu3_times3 + i, &c->nu3_times3);
  load_lanes(k.nu4_times4 + i, &c->nu4_times4);
  load_lanes(k.nu3_times6 + i, &c->nu3_times6);
  load_lanes(k.nu4_times12 + i, &c->nu4_times12);
}

template <class Real>
VELMOR_ALWAYS_INLINE void load_block(const LunarTermColumns& k, std::uint32_t i, LaneCoefs<Real>* c) {
  load_lanes(k.amplitude + i, &c->amplitude);
  load_arguments(k.argument, i, c);
}

template <int N>
void set_argument(ArgumentColumns<N>* k, int i, double phase, double nu1, double nu2, double nu3, double nu4) {
  k->phase[i] = phase;
  k->nu1[i] = nu1;
  k->nu2[i] = nu2;
  k->nu3[i] = nu3;
  k->nu4[i] = nu4;
  k->nu2_times2[i] = 2.0 * nu2;
  k->nu3_times3[i] = 3.0 * nu3;
  k->nu4_times4[i] = 4.0 * nu4;
  k->nu3_times6[i] = 6.0 * nu3;
  k->nu4_times12[i] = 12.0 * nu4;
}

// v with the lanes whose numbers are not below `count` cleared (exact zeros).
template <int W>
VELMOR_ALWAYS_INLINE typename Width<W>::Real keep_lanes_below(const typename Width<W>::Real& v, int h,
                                                              std::uint32_t count) {
  typedef typename Width<W>::Bits Bits;
  const Bits keep = __builtin_bit_cast(Bits, Width<W>::lane_numbers(h) < static_cast<unsigned long long>(count));
  return __builtin_bit_cast(typename Width<W>::Real, __builtin_bit_cast(Bits, v) & keep);
}

// The block of eight terms from `at` into the running sums, the lanes from `lanes` on with a zero amplitude.
template <int W, class M, bool short_sine>
VELMOR_ALWAYS_INLINE void add_lunar_block_with(const LunarTermColumns& k, std::uint32_t at, std::uint32_t lanes,
                                               double t, LunarLaneSums<typename Width<W>::Real>* sums) {
  for (int h = 0; h < Width<W>::kParts; ++h) {
    LaneCoefs<typename Width<W>::Real> c;
    load_block(k, at + static_cast<std::uint32_t>(h * W), &c);
    if (lanes < kLanes) c.amplitude = keep_lanes_below<W>(c.amplitude, h, lanes);
    add_lunar_terms<W, M, short_sine>(c, t, &sums[h]);
  }
}

// The block of eight terms from `at`, with the shorter sine and cosine where its terms allow them.
template <int W, class M>
VELMOR_ALWAYS_INLINE void add_lunar_block(const LunarTermColumns& k, std::uint32_t at, std::uint32_t lanes, double t,
                                          LunarLaneSums<typename Width<W>::Real>* sums) {
  if (k.short_run[at] >= lanes) {
    add_lunar_block_with<W, M, true>(k, at, lanes, t, sums);
  } else {
    add_lunar_block_with<W, M, false>(k, at, lanes, t, sums);
  }
}

template <int W, class M>
VELMOR_ALWAYS_INLINE void lunar_sine_run(const LunarTermColumns& k, std::uint32_t first, std::uint32_t count,
                                         double t, LunarSineSums* out) {
  typedef typename Width<W>::Real Real;
  constexpr int kParts = Width<W>::kParts;
  LunarLaneSums<Real> sums[kParts] = {};
  std::uint32_t i = first;
  const std::uint32_t end = first + count;
  for (; end - i >= kLanes; i += kLanes) add_lunar_block<W, M>(k, i, kLanes, t, sums);
  // The last terms go to the lanes they would have had in a full block: the block is read whole (the columns are
  // padded) and the lanes past the run get a zero amplitude, so they add exact zeros.
  if (i < end) add_lunar_block<W, M>(k, i, end - i, t, sums);
  Real sine[kParts], cosine_rate[kParts], curvature[kParts];
  for (int h = 0; h < kParts; ++h) {
    sine[h] = sums[h].sine;
    cosine_rate[h] = sums[h].cosine_rate;
    curvature[h] = sums[h].cosine_accel - sums[h].sine_rate2;
  }
  out->sine = sum_lanes<W>(sine);
  out->cosine_rate = sum_lanes<W>(cosine_rate);
  out->curvature = sum_lanes<W>(curvature);
}

template <int W, class M>
VELMOR_ALWAYS_INLINE void lunar_sine_sums_body(const LunarTermColumns& k, const LunarRun* runs, std::size_t run_count,
                                               double t, LunarSineSums* out) {
  for (std::size_t r = 0; r < run_count; ++r) lunar_sine_run<W, M>(k, runs[r].first, runs[r].count, t, &out[r]);
}

// A value with its first and second time derivatives, of doubles or of lanes; the products follow jet_mul.
template <class Real>
struct JetOf {
  Real v, d1, d2;
};

template <class Real>
VELMOR_ALWAYS_INLINE JetOf<Real> jet_product(const JetOf<Real>& a, const JetOf<Real>& b) {
  return {a.v * b.v, a.d1 * b.v + a.v * b.d1, a.d2 * b.v + 2.0 * a.d1 * b.d1 + a.v * b.d2};
}

template <class Real, class Bits>
VELMOR_ALWAYS_INLINE Real select(const Bits& mask, const Real& yes, const Real& no) {
  return __builtin_bit_cast(Real, (__builtin_bit_cast(Bits, yes) & mask) | (__builtin_bit_cast(Bits, no) & ~mask));
}

// Coefs and Powers bound the columns' max_coef_count and max_power (compile-time, so that the loops over them unroll).
template <int W, class M, int Coefs, int Powers>
VELMOR_ALWAYS_INLINE void lunar_correction_sum_body(const LunarCorrectionColumns& k, const LunarCorrectionRun* runs,
                                                    std::size_t run_count, const ScalarJet& t, ScalarJet* out) {
  typedef typename Width<W>::Real Real;
  typedef typename Width<W>::Bits Bits;
  constexpr int kParts = Width<W>::kParts;
  // The powers of T with twice their first derivative (the lanes take them by broadcast, as the Chebyshev
  // polynomials; nothing is gathered into vectors beforehand).
  JetOf<double> powers[Powers + 1];
  double twice_rate[Powers + 1];
  powers[0] = {1.0, 0.0, 0.0};
  for (int j = 0; j <= Powers; ++j) {
    if (j > 0) powers[j] = jet_product(powers[j - 1], JetOf<double>{t.value, t.d1, t.d2});
    twice_rate[j] = 2.0 * powers[j].d1;
  }
  for (std::size_t run = 0; run < run_count; ++run) {
  const std::uint32_t first = runs[run].first;
  const std::uint32_t end = first + runs[run].count;
  const ScalarJet* const cheb = runs[run].cheb;
  JetOf<Real> sum[kParts] = {};
  for (std::uint32_t i = first; i < end; i += kLanes) {
    const bool short_sine = k.short_run[i] >= std::min<std::uint32_t>(kLanes, end - i);
    for (int h = 0; h < kParts; ++h) {
      const std::uint32_t at = i + static_cast<std::uint32_t>(h * W);
      LaneCoefs<Real> c;
      load_arguments(k.argument, at, &c);
      Real theta, rate, accel;
      lunar_argument<M>(c, t.value, &theta, &rate, &accel);
      const Real theta_d1 = rate * t.d1;
      const Real theta_d2 = M::apply(accel * t.d1, splat<Real>(t.d1), rate * t.d2);
      Real s, co;
      if (short_sine) {
        Bits sign;
        short_sin_cos_of<Real, Bits, M>(theta, &s, &co, &sign);
        s = __builtin_bit_cast(Real, __builtin_bit_cast(Bits, s) ^ sign);
        co = __builtin_bit_cast(Real, __builtin_bit_cast(Bits, co) ^ sign);
      } else {
        sin_cos_of<Real, Bits, M>(theta, &s, &co);
      }
      // A and B with their derivatives: T_0 = 1 gives the constant coefficient.
      JetOf<Real> a = {}, b = {};
      load_lanes(k.cos_coef[0] + at, &a.v);
      load_lanes(k.sin_coef[0] + at, &b.v);
      for (int j = 1; j < Coefs; ++j) {
        Real ca, sa;
        load_lanes(k.cos_coef[j] + at, &ca);
        load_lanes(k.sin_coef[j] + at, &sa);
        const Real bv = splat<Real>(cheb[j].value), b1 = splat<Real>(cheb[j].d1), b2 = splat<Real>(cheb[j].d2);
        a = {M::apply(bv, ca, a.v), M::apply(b1, ca, a.d1), M::apply(b2, ca, a.d2)};
        b = {M::apply(bv, sa, b.v), M::apply(b1, sa, b.d1), M::apply(b2, sa, b.d2)};
      }
      // P = A cos + B sin = U; P' = U1 + theta' V; P'' = U2 + 2 theta' V1 + theta'' V - theta'^2 U, with
      // V = B cos - A sin and the 1 and 2 the derivatives of A and B in U and V.
      const Real u = M::apply(a.v, co, b.v * s), v = M::apply(b.v, co, -(a.v * s));
      const Real u1 = M::apply(a.d1, co, b.d1 * s), v1 = M::apply(b.d1, co, -(a.d1 * s));
      const Real u2 = M::apply(a.d2, co, b.d2 * s);
      const JetOf<Real> periodic = {
          u, M::apply(theta_d1, v, u1),
          M::apply(-(theta_d1 * theta_d1), u, M::apply(theta_d2, v, M::apply(theta_d1 + theta_d1, v1, u2)))};
      // T^S lane by lane: the next power while the lane's power is not reached.
      Real power;
      load_lanes(k.power + at, &power);
      JetOf<Real> tp = {splat<Real>(powers[0].v), splat<Real>(powers[0].d1), splat<Real>(powers[0].d2)};
      Real tp2 = splat<Real>(twice_rate[0]);
      for (int j = 0; j < Powers; ++j) {
        const Bits more = __builtin_bit_cast(Bits, splat<Real>(static_cast<double>(j)) < power);
        tp = {select(more, splat<Real>(powers[j + 1].v), tp.v), select(more, splat<Real>(powers[j + 1].d1), tp.d1),
              select(more, splat<Real>(powers[j + 1].d2), tp.d2)};
        tp2 = select(more, splat<Real>(twice_rate[j + 1]), tp2);
      }
      const JetOf<Real> term = {tp.v * periodic.v, M::apply(tp.d1, periodic.v, tp.v * periodic.d1),
                                M::apply(tp.d2, periodic.v, M::apply(tp2, periodic.d1, tp.v * periodic.d2))};
      // Lanes past the run add exact zeros.
      sum[h].v += keep_lanes_below<W>(term.v, h, end - i);
      sum[h].d1 += keep_lanes_below<W>(term.d1, h, end - i);
      sum[h].d2 += keep_lanes_below<W>(term.d2, h, end - i);
    }
  }
  Real v[kParts], d1[kParts], d2[kParts];
  for (int h = 0; h < kParts; ++h) {
    v[h] = sum[h].v;
    d1[h] = sum[h].d1;
    d2[h] = sum[h].d2;
  }
  out[run] = {sum_lanes<W>(v), sum_lanes<W>(d1), sum_lanes<W>(d2)};
  }
}

// The body for the columns' counts: the tables' own (five coefficients, powers up to 2) or any the columns allow.
template <int W, class M>
VELMOR_ALWAYS_INLINE void lunar_correction_sums_body(const LunarCorrectionColumns& k, const LunarCorrectionRun* runs,
                                                     std::size_t run_count, const ScalarJet& t, ScalarJet* out) {
  if (k.max_coef_count <= 5 && k.max_power <= 2) {
    lunar_correction_sum_body<W, M, 5, 2>(k, runs, run_count, t, out);
  } else {
    lunar_correction_sum_body<W, M, kLunarMaxChebyshevCount, kLunarMaxCorrectionPower>(k, runs, run_count, t, out);
  }
}

// Every kernel forms, per pair and sum, a w[2i] + b w[2i + 1] (two products and one sum) and adds it to lane 2i of
// the running sum, so each gives the bits of the plain expression; the wider ones only take more at once.
void planet_power_sums_baseline(const PlanetTermWeights* terms, std::size_t count, PlanetPowerSum (*sums)[3]) {
  for (std::size_t i = 0; i < count; ++i) {
    const PlanetTermWeights& term = terms[i];
    const double* const w = term.w;
    const double* const amp = term.amplitudes;
    const std::size_t pairs = term.pairs;
    for (std::size_t k = 0; k < pairs; ++k) {
      PlanetPowerSum* row = sums[k];
      for (std::size_t c = 0; c < 3; ++c) {
        const double a = amp[2 * (pairs * c + k)], b = amp[2 * (pairs * c + k) + 1];
        double* acc = row[c].lanes;
        acc[0] += a * w[0] + b * w[1];
        acc[2] += a * w[2] + b * w[3];
        acc[4] += a * w[4] + b * w[5];
      }
    }
  }
}

// W entries of a 16-entry argument table, chosen by the index column `index`.
template <int W>
struct ScalarLookup {
  typedef typename Width<W>::Real Real;
  typedef const double* Table;
  static VELMOR_ALWAYS_INLINE Table table(const double* entries) { return entries; }
  static VELMOR_ALWAYS_INLINE Real apply(Table t, const std::uint64_t* index) {
    Real v;
    for (int l = 0; l < W; ++l) v[l] = t[index[l]];
    return v;
  }
};

#ifdef __x86_64__
// The table in two registers, looked up by a two-register permutation (the result through a reference, as
// fused_multiply_add's; the table, 128 bytes, is passed in memory on every target).
struct Lookup512 {
  typedef Width<8>::Real Real;
  struct Table {
    __m512d low, high;
  };
  static inline __attribute__((target("avx512f"))) Table table(const double* entries) {
    return {_mm512_loadu_pd(entries), _mm512_loadu_pd(entries + 8)};
  }
  static inline __attribute__((target("avx512f"))) void look_up(const Table& t, const std::uint64_t* index,
                                                                Real* out) {
    const __m512i i = _mm512_loadu_si512(index);
    *out = __builtin_bit_cast(Real, _mm512_permutex2var_pd(t.low, i, t.high));
  }
  static VELMOR_ALWAYS_INLINE Real apply(const Table& t, const std::uint64_t* index) {
    Real v;
    look_up(t, index, &v);
    return v;
  }
};
#endif

// Decoded terms eight at a time: first every block's phase (the exact sum of its factors' multiples of the hi
// parts, the lo parts and the rates summed beside it), its sine and cosine and the weights of a and b, then each
// power's sums over the blocks that hold it, lane l summing the terms 8 j + l, a and b in separate lane sums so
// that the chains are half as long, and the lanes added in a fixed order. The widest registers take the three
// coordinates of a block together (the weights loaded once); narrower ones one at a time (fewer live sums).
template <int W, class Lookup, class M>
VELMOR_ALWAYS_INLINE void planet_term_sums_body(const PlanetTermColumns& k, const PlanetArgumentTable& a,
                                                PlanetDecodedSums* sums) {
  typedef typename Width<W>::Real Real;
  constexpr int kParts = Width<W>::kParts;
  const typename Lookup::Table hi = Lookup::table(a.hi), lo = Lookup::table(a.lo), d1 = Lookup::table(a.d1),
                               d2 = Lookup::table(a.d2);
  Real w[kPlanetDecodedMaxTerms / kLanes][6][kParts];
  for (std::uint32_t j = 0; j < k.blocks; ++j) {
    for (int h = 0; h < kParts; ++h) {
      const std::size_t i = static_cast<std::size_t>(kLanes) * j + static_cast<std::size_t>(h * W);
      Real ph = {}, pl = {}, p1 = {}, p2 = {};
      for (int f = 0; f < k.block_factors[j]; ++f) {
        const std::uint64_t* const index = k.argument[f].data() + i;
        Real m;
        load_lanes(k.multiple[f].data() + i, &m);
        ph = M::apply(m, Lookup::apply(hi, index), ph);
        pl = M::apply(m, Lookup::apply(lo, index), pl);
        p1 = M::apply(m, Lookup::apply(d1, index), p1);
        p2 = M::apply(m, Lookup::apply(d2, index), p2);
      }
      Real s, c;
      sin_cos_of_sum<Real, typename Width<W>::Bits, M>(ph, pl, &s, &c);
      // a cos(Phi) - b sin(Phi) and its derivatives: a w0 + b w1, a w2 + b w3, a w4 + b w5.
      const Real p1p1 = p1 * p1;
      w[j][0][h] = c;
      w[j][1][h] = -s;
      w[j][2][h] = -s * p1;
      w[j][3][h] = -c * p1;
      w[j][4][h] = M::apply(-s, p2, -c * p1p1);
      w[j][5][h] = M::apply(-c, p2, s * p1p1);
    }
  }
  constexpr std::size_t kTogether = W == kLanes ? 3 : 1;
  double* const flat = &sums[0][0][0];
  for (std::uint32_t p = 0; p < k.power_count; ++p) {
    const std::size_t n = k.power_blocks[p];
    const double* const amp = k.amplitudes.data() + k.amplitude_offset[p];
    for (std::size_t c0 = 0; c0 < 3; c0 += kTogether) {
      Real lanes[kTogether][3][kParts];
      for (int h = 0; h < kParts; ++h) {
        Real by_a[kTogether][3] = {}, by_b[kTogether][3] = {};
        for (std::size_t j = 0; j < n; ++j) {
          const Real(*const wj)[kParts] = w[j];
          for (std::size_t c = 0; c < kTogether; ++c) {
            const double* const a_col = amp + 2 * (c0 + c) * kLanes * n;
            Real av, bv;
            load_lanes(a_col + kLanes * j + h * W, &av);
            load_lanes(a_col + kLanes * n + kLanes * j + h * W, &bv);
            for (int d = 0; d < 3; ++d) {
              by_a[c][d] = M::apply(av, wj[2 * d][h], by_a[c][d]);
              by_b[c][d] = M::apply(bv, wj[2 * d + 1][h], by_b[c][d]);
            }
          }
        }
        for (std::size_t c = 0; c < kTogether; ++c) {
          for (int d = 0; d < 3; ++d) lanes[c][d][h] = by_a[c][d] + by_b[c][d];
        }
      }
      for (std::size_t c = 0; c < kTogether; ++c) {
        for (int d = 0; d < 3; ++d) flat[9 * p + 3 * (c0 + c) + d] = sum_lanes<W>(lanes[c][d]);
      }
    }
  }
}

template <int W>
struct BaselineKernels {
  static void planet_term_sums(const PlanetTermColumns& k, const PlanetArgumentTable& a, PlanetDecodedSums* sums) {
    planet_term_sums_body<W, ScalarLookup<W>, SeparateMultiplyAdd>(k, a, sums);
  }
  static void lunar_sine_sums(const LunarTermColumns& k, const LunarRun* runs, std::size_t run_count, double t,
                              LunarSineSums* out) {
    lunar_sine_sums_body<W, SeparateMultiplyAdd>(k, runs, run_count, t, out);
  }
  static void lunar_correction_sums(const LunarCorrectionColumns& k, const LunarCorrectionRun* runs,
                                    std::size_t run_count, const ScalarJet& t, ScalarJet* out) {
    lunar_correction_sums_body<W, SeparateMultiplyAdd>(k, runs, run_count, t, out);
  }
};

// SSE2's two lanes (every x86-64 has them), but the lunar sines in eight: GCC interleaves the four registers of each
// step, which measured 40% faster there than two-lane steps one after the other.
constexpr SeriesKernel kBaseline = {"baseline",
                                    false,
                                    BaselineKernels<8>::lunar_sine_sums,
                                    BaselineKernels<2>::lunar_correction_sums,
                                    planet_power_sums_baseline,
                                    BaselineKernels<2>::planet_term_sums};

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VELMOR_X86_KERNELS 1
// The wider kernels: the same bodies compiled for AVX2 with FMA and for AVX-512, with explicit fused multiply-adds
// (nothing is contracted implicitly: the project builds with -ffp-contract=off).
__attribute__((target("avx2,fma"), flatten)) void lunar_sine_sums_avx2(const LunarTermColumns& k,
                                                                       const LunarRun* runs, std::size_t run_count,
                                                                       double t, LunarSineSums* out) {
  lunar_sine_sums_body<4, FusedMultiplyAdd256>(k, runs, run_count, t, out);
}

__attribute__((target("avx512f,avx512dq"), flatten)) void lunar_sine_sums_avx512(const LunarTermColumns& k,
                                                                                 const LunarRun* runs,
                                                                                 std::size_t run_count, double t,
                                                                                 LunarSineSums* out) {
  lunar_sine_sums_body<8, FusedMultiplyAdd512>(k, runs, run_count, t, out);
}

__attribute__((target("avx2,fma"), flatten)) void lunar_correction_sums_avx2(const LunarCorrectionColumns& k,
                                                                             const LunarCorrectionRun* runs,
                                                                             std::size_t run_count,
                                                                             const ScalarJet& t, ScalarJet* out) {
  lunar_correction_sums_body<4, FusedMultiplyAdd256>(k, runs, run_count, t, out);
}

__attribute__((target("avx512f,avx512dq"), flatten)) void lunar_correction_sums_avx512(
    const LunarCorrectionColumns& k, const LunarCorrectionRun* runs, std::size_t run_count, const ScalarJet& t,
    ScalarJet* out) {
  lunar_correction_sums_body<8, FusedMultiplyAdd512>(k, runs, run_count, t, out);
}

// (a, b) repeated times the weights, plus the same with each pair's halves swapped: a w[2i] + b w[2i + 1] in both
// lanes of pair i.
__attribute__((target("avx2"))) void planet_power_sums_avx2(const PlanetTermWeights* terms, std::size_t count,
                                                            PlanetPowerSum (*sums)[3]) {
  for (std::size_t i = 0; i < count; ++i) {
    const PlanetTermWeights& term = terms[i];
    const __m256d w_lo = _mm256_loadu_pd(term.w);
    const __m256d w_hi = _mm256_setr_pd(term.w[4], term.w[5], 0.0, 0.0);
    const double* const amp = term.amplitudes;
    const std::size_t pairs = term.pairs;
    for (std::size_t k = 0; k < pairs; ++k) {
      PlanetPowerSum* row = sums[k];
      for (std::size_t c = 0; c < 3; ++c) {
        const __m256d ab = _mm256_broadcast_pd(reinterpret_cast<const __m128d*>(amp + 2 * (pairs * c + k)));
        const __m256d lo = _mm256_mul_pd(ab, w_lo), hi = _mm256_mul_pd(ab, w_hi);
        double* acc = row[c].lanes;
        _mm256_store_pd(acc, _mm256_add_pd(_mm256_load_pd(acc), _mm256_add_pd(lo, _mm256_permute_pd(lo, 0x5))));
        _mm256_store_pd(acc + 4,
                        _mm256_add_pd(_mm256_load_pd(acc + 4), _mm256_add_pd(hi, _mm256_permute_pd(hi, 0x5))));
      }
    }
  }
}

__attribute__((target("avx512f,avx512dq"))) void planet_power_sums_avx512(const PlanetTermWeights* terms,
                                                                          std::size_t count,
                                                                          PlanetPowerSum (*sums)[3]) {
  // Power 0, which every term has, is summed in registers: through memory each term would wait for the last.
  __m512d first[3];
  for (std::size_t c = 0; c < 3; ++c) first[c] = _mm512_load_pd(sums[0][c].lanes);
  for (std::size_t i = 0; i < count; ++i) {
    const PlanetTermWeights& term = terms[i];
    const __m512d w = _mm512_maskz_loadu_pd(0x3f, term.w);
    const double* const amp = term.amplitudes;
    const std::size_t pairs = term.pairs;
    for (std::size_t c = 0; c < 3; ++c) {
      const __m512d p = _mm512_mul_pd(_mm512_broadcast_f64x2(_mm_loadu_pd(amp + 2 * pairs * c)), w);
      first[c] = _mm512_add_pd(first[c], _mm512_add_pd(p, _mm512_permute_pd(p, 0x55)));
    }
    for (std::size_t k = 1; k < pairs; ++k) {
      PlanetPowerSum* row = sums[k];
      for (std::size_t c = 0; c < 3; ++c) {
        const __m512d p = _mm512_mul_pd(_mm512_broadcast_f64x2(_mm_loadu_pd(amp + 2 * (pairs * c + k))), w);
        double* acc = row[c].lanes;
        _mm512_store_pd(acc, _mm512_add_pd(_mm512_load_pd(acc), _mm512_add_pd(p, _mm512_permute_pd(p, 0x55))));
      }
    }
  }
  for (std::size_t c = 0; c < 3; ++c) _mm512_store_pd(sums[0][c].lanes, first[c]);
}

__attribute__((target("avx2,fma"), flatten)) void planet_term_sums_avx2(const PlanetTermColumns& k,
                                                                      const PlanetArgumentTable& a,
                                                                      PlanetDecodedSums* sums) {
  planet_term_sums_body<4, ScalarLookup<4>, FusedMultiplyAdd256>(k, a, sums);
}

__attribute__((target("avx512f,avx512dq"), flatten)) void planet_term_sums_avx512(const PlanetTermColumns& k,
                                                                                const PlanetArgumentTable& a,
                                                                                PlanetDecodedSums* sums) {
  planet_term_sums_body<8, Lookup512, FusedMultiplyAdd512>(k, a, sums);
}

constexpr SeriesKernel kAvx2 = {"avx2", true, lunar_sine_sums_avx2, lunar_correction_sums_avx2, planet_power_sums_avx2,
                                planet_term_sums_avx2};
constexpr SeriesKernel kAvx512 = {"avx512", true, lunar_sine_sums_avx512, lunar_correction_sums_avx512,
                                  planet_power_sums_avx512, planet_term_sums_avx512};

bool runs_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}
bool runs_avx512() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq");
}
#endif

// short_run[i]: how many of the terms i .. i + 7 in a row, from i, take the shorter sine, given which do.
template <std::size_t N>
void mark_short_runs(const bool* short_term, int count, std::uint8_t (&short_run)[N]) {
  for (int i = count; i-- > 0;) {
    const int next = i + 1 < count ? short_run[i + 1] : 0;
    short_run[i] = short_term[i] ? static_cast<std::uint8_t>(std::min(next + 1, kLanes)) : 0;
  }
}

// The lunar series' short_run from each term's largest contribution, its coordinate's and power's scale found
// through the index words (a term that no word names keeps the long polynomials).
void mark_short_series_terms(LunarTermColumns* c) {
  constexpr double kShortLimit = kLunarTermErrorKm / kShortSineError;
  bool short_term[kLunarSeriesTermCount] = {};
  for (int coordinate = 0; coordinate < 3; ++coordinate) {
    const std::uint64_t entry = kLunarCoordinateEntries[coordinate];
    const std::uint32_t first_power = static_cast<std::uint32_t>(entry & 0xffffffffu);
    const std::uint32_t powers = static_cast<std::uint32_t>(entry >> 32);
    if (first_power > kLunarPowerEntryCount || powers > kLunarPowerEntryCount - first_power) continue;
    double scale = coordinate < 2 ? kLunarMaxDistanceKm : 1.0;
    for (std::uint32_t p = 0; p < powers; ++p, scale *= kLunarMaxCenturies) {
      const std::uint64_t word = kLunarPowerEntries[first_power + p];
      const std::uint32_t first = static_cast<std::uint32_t>(word & 0xffffffffu);
      const std::uint32_t count = static_cast<std::uint32_t>(word >> 32);
      if (first > kLunarSeriesTermCount || count > kLunarSeriesTermCount - first) continue;
      for (std::uint32_t i = first; i < first + count; ++i) {
        short_term[i] = std::fabs(kLunarSeriesTerms[i].amplitude) * scale <= kShortLimit;
      }
    }
  }
  mark_short_runs(short_term, kLunarSeriesTermCount, c->short_run);
}

}  // namespace

bool split_planet_argument(double theta, double* hi, double* lo) {
  if (!(std::fabs(theta) <= kPlanetMaxReducibleArgument)) return false;
  // 2 pi in three parts, the first two with 27 significant bits so that n times either is exact for the |n| < 2^26
  // that the bound allows; with the third they carry 2 pi to 1e-34.
  constexpr double kTwoPi1 = 6.283185303211212;
  constexpr double kTwoPi2 = 3.968374295837407e-09;
  constexpr double kTwoPi3 = 2.2884754904439327e-17;
  constexpr double kInverseTwoPi = 0.15915494309189535;
  // Rounds to a multiple of 2^-44 below 2^7 in magnitude (1.5 * 2^8, whose last bit is worth 2^-44).
  constexpr double kRoundTo2Minus44 = 384.0;
  const double n = (theta * kInverseTwoPi + kSinCosRoundingShift) - kSinCosRoundingShift;
  // theta - n kTwoPi1 is exact (the two are within a factor of 2 or n is 0); the next part by an exact two-sum.
  const double t = theta - n * kTwoPi1;
  const double y = n * kTwoPi2;
  const double u = t - y;
  const double back = u - t;
  const double error = (t - (u - back)) - (y + back);
  const double h = (u + kRoundTo2Minus44) - kRoundTo2Minus44;
  *hi = h;
  *lo = (u - h) + (error - n * kTwoPi3);
  return true;
}

const LunarTermColumns& lunar_term_columns() {
  static const LunarTermColumns* const columns = [] {
    static LunarTermColumns c;
    for (int i = 0; i < kLunarSeriesTermCount; ++i) {
      const LunarSeriesTerm& s = kLunarSeriesTerms[i];
      c.amplitude[i] = s.amplitude;
      set_argument(&c.argument, i, s.phase, s.nu1, s.nu2, s.nu3, s.nu4);
    }
    mark_short_series_terms(&c);
    return &c;
  }();
  return *columns;
}

const LunarCorrectionColumns& lunar_correction_columns() {
  static const LunarCorrectionColumns* const columns = [] {
    static LunarCorrectionColumns c;
    // A term's largest contribution: its coefficients' magnitudes (|T_k(x)| <= 1) times |T|^S at the window's ends,
    // times kLunarMaxDistanceKm (the angles, and the log distance as a distance).
    bool short_term[kLunarCorrectionTermCount] = {};
    for (int i = 0; i < kLunarCorrectionTermCount; ++i) {
      const LunarCorrectionTerm& s = kLunarCorrectionTerms[i];
      const bool counts_fit = s.cos_count <= kLunarMaxChebyshevCount && s.sin_count <= kLunarMaxChebyshevCount &&
                              s.power <= kLunarMaxCorrectionPower;
      const bool inside = s.cos_first <= kLunarChebyshevCoefficientCount &&
                          s.cos_count <= kLunarChebyshevCoefficientCount - s.cos_first &&
                          s.sin_first <= kLunarChebyshevCoefficientCount &&
                          s.sin_count <= kLunarChebyshevCoefficientCount - s.sin_first;
      c.usable[i] = counts_fit && inside;
      if (!c.usable[i]) continue;
      set_argument(&c.argument, i, s.phase, s.nu1, s.nu2, s.nu3, s.nu4);
      c.power[i] = s.power;
      if (s.power > c.max_power) c.max_power = s.power;
      for (int j = 0; j < s.cos_count; ++j) c.cos_coef[j][i] = kLunarChebyshevCoefficients[s.cos_first + j];
      for (int j = 0; j < s.sin_count; ++j) c.sin_coef[j][i] = kLunarChebyshevCoefficients[s.sin_first + j];
      c.max_coef_count = std::max({c.max_coef_count, static_cast<int>(s.cos_count), static_cast<int>(s.sin_count)});
      double size = 0.0;
      for (int j = 0; j < kLunarMaxChebyshevCount; ++j) size += std::fabs(c.cos_coef[j][i]) + std::fabs(c.sin_coef[j][i]);
      short_term[i] = size * std::pow(kLunarMaxCenturies, s.power) * kLunarMaxDistanceKm <=
                      kLunarTermErrorKm / kShortSineError;
    }
    mark_short_runs(short_term, kLunarCorrectionTermCount, c.short_run);
    return &c;
  }();
  return *columns;
}

std::size_t runnable_series_kernels(const SeriesKernel** out, std::size_t capacity) {
  std::size_t n = 0;
  const auto put = [&](const SeriesKernel* k) {
    if (n < capacity) out[n] = k;
    ++n;
  };
  put(&kBaseline);
#ifdef VELMOR_X86_KERNELS
  if (runs_avx2()) put(&kAvx2);
  if (runs_avx512()) put(&kAvx512);
#endif
  return n < capacity ? n : capacity;
}

const SeriesKernel& series_kernel() {
  static const SeriesKernel* const chosen = [] {
    const SeriesKernel* all[4] = {};
    const std::size_t n = runnable_series_kernels(all, 4);
    return all[n - 1];
  }();
  return *chosen;
}

}  // namespace velmor::internal
