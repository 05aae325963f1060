#if defined(__GNUC__) && !defined(__clang__)
// The vector helpers here and in the header return vectors by value; they are all inlined into the kernel that uses
// them, so no vector crosses a call between functions built for different targets (which GCC's ABI note is about).
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

#include "theories/series_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__x86_64__)
// GCC 12's AVX-512 headers start some intrinsics from a deliberately undefined vector, which -O3 reports as
// maybe-uninitialized.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#endif

namespace velmor::internal {
namespace {

constexpr int kLanes = 8;

// Eight doubles and their bit patterns. The compiler maps the type onto whatever registers the function's target
// has (four SSE2, two AVX2 or one AVX-512 register) with the same element-wise IEEE arithmetic, so the kernels built
// from one body with the same multiply-add give the same bits.
typedef double Lanes __attribute__((vector_size(8 * kLanes)));
typedef unsigned long long LaneBits __attribute__((vector_size(8 * kLanes)));

VELMOR_ALWAYS_INLINE void load_lanes(const double* p, Lanes* v) { std::memcpy(v, p, sizeof *v); }

// The coefficients of eight consecutive terms.
struct LaneCoefs {
  Lanes amplitude, phase, nu1, nu2, nu3, nu4, nu2_times2, nu3_times3, nu4_times4, nu3_times6, nu4_times12;
};

// phase + nu1 t + ... + nu4 t^4 and its first and second derivatives in t, by Horner's rule. The argument itself is
// never fused: it reaches 5e5 rad, where its last bit is worth 6e-11 rad of every term, and so keeps the bits of the
// expression as written in every kernel.
template <class M>
VELMOR_ALWAYS_INLINE void lunar_argument(const LaneCoefs& k, double t, Lanes* theta, Lanes* rate, Lanes* accel) {
  using S = SeparateMultiplyAdd;
  const Lanes tv = splat<Lanes>(t);
  *theta = S::apply(tv, S::apply(tv, S::apply(tv, S::apply(tv, k.nu4, k.nu3), k.nu2), k.nu1), k.phase);
  *rate = M::apply(tv, M::apply(tv, M::apply(tv, k.nu4_times4, k.nu3_times3), k.nu2_times2), k.nu1);
  *accel = M::apply(tv, M::apply(tv, k.nu4_times12, k.nu3_times6), k.nu2_times2);
}

// Eight terms into the running sums of their lanes.
template <class M>
VELMOR_ALWAYS_INLINE void add_lunar_terms(const LaneCoefs& k, double t, Lanes* sine, Lanes* cosine_rate,
                                          Lanes* curvature) {
  Lanes theta, rate, accel;
  lunar_argument<M>(k, t, &theta, &rate, &accel);
  Lanes s, c;
  sin_cos_of<Lanes, LaneBits, M>(theta, &s, &c);
  const Lanes as = k.amplitude * s;
  const Lanes ac = k.amplitude * c;
  *sine += as;
  *cosine_rate = M::apply(ac, rate, *cosine_rate);
  *curvature += M::apply(ac, accel, -(as * rate * rate));
}

#ifdef __x86_64__
// One rounding per multiply-add, for the kernels built for processors that have the instruction. Not forced inline
// (the generic helpers that call them are built for the baseline); the kernels that use them are flattened.
struct FusedMultiplyAdd256 {
  static inline __attribute__((target("avx2,fma"))) Lanes apply(const Lanes& a, const Lanes& b, const Lanes& c) {
    __m256d x[2], y[2], z[2];
    std::memcpy(x, &a, sizeof x);
    std::memcpy(y, &b, sizeof y);
    std::memcpy(z, &c, sizeof z);
    const __m256d r[2] = {_mm256_fmadd_pd(x[0], y[0], z[0]), _mm256_fmadd_pd(x[1], y[1], z[1])};
    Lanes out;
    std::memcpy(&out, r, sizeof out);
    return out;
  }
};

struct FusedMultiplyAdd512 {
  static inline __attribute__((target("avx512f"))) Lanes apply(const Lanes& a, const Lanes& b, const Lanes& c) {
    return __builtin_bit_cast(Lanes, _mm512_fmadd_pd(__builtin_bit_cast(__m512d, a), __builtin_bit_cast(__m512d, b),
                                                     __builtin_bit_cast(__m512d, c)));
  }
};
#endif

template <int N>
VELMOR_ALWAYS_INLINE void load_arguments(const ArgumentColumns<N>& k, std::uint32_t i, LaneCoefs* c) {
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

VELMOR_ALWAYS_INLINE void load_block(const LunarTermColumns& k, std::uint32_t i, LaneCoefs* c) {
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

VELMOR_ALWAYS_INLINE double sum_lanes(const Lanes& v) {
  return ((v[0] + v[1]) + (v[2] + v[3])) + ((v[4] + v[5]) + (v[6] + v[7]));
}

// sum_lanes of v[0 .. 7] into out[0 .. 7], the same additions in the same order, eight at once: pairs, then pairs of
// pairs, then the halves.
VELMOR_ALWAYS_INLINE Lanes add_neighbours(const Lanes& a, const Lanes& b) {
  return __builtin_shufflevector(a, b, 0, 2, 4, 6, 8, 10, 12, 14) +
         __builtin_shufflevector(a, b, 1, 3, 5, 7, 9, 11, 13, 15);
}

VELMOR_ALWAYS_INLINE void sum_lanes_of_eight(const Lanes* v, double* out) {
  const Lanes p0 = add_neighbours(v[0], v[1]), p1 = add_neighbours(v[2], v[3]);
  const Lanes p2 = add_neighbours(v[4], v[5]), p3 = add_neighbours(v[6], v[7]);
  const Lanes q0 = add_neighbours(p0, p1), q1 = add_neighbours(p2, p3);
  const Lanes r = add_neighbours(q0, q1);
  std::memcpy(out, &r, sizeof r);
}

template <class M>
VELMOR_ALWAYS_INLINE void lunar_sine_sums_body(const LunarTermColumns& k, std::uint32_t first, std::uint32_t count,
                                               double t, LunarSineSums* out) {
  Lanes sine = {}, cosine_rate = {}, curvature = {};
  std::uint32_t i = first;
  const std::uint32_t end = first + count;
  for (; end - i >= kLanes; i += kLanes) {
    LaneCoefs c;
    load_block(k, i, &c);
    add_lunar_terms<M>(c, t, &sine, &cosine_rate, &curvature);
  }
  // The last terms go to the lanes they would have had in a full block: the block is read whole (the columns are
  // padded) and the lanes past the run get a zero amplitude, so they add exact zeros.
  if (i < end) {
    LaneCoefs c;
    load_block(k, i, &c);
    const LaneBits lane = {0, 1, 2, 3, 4, 5, 6, 7};
    const LaneBits keep = __builtin_bit_cast(LaneBits, lane < static_cast<unsigned long long>(end - i));
    c.amplitude = __builtin_bit_cast(Lanes, __builtin_bit_cast(LaneBits, c.amplitude) & keep);
    add_lunar_terms<M>(c, t, &sine, &cosine_rate, &curvature);
  }
  out->sine = sum_lanes(sine);
  out->cosine_rate = sum_lanes(cosine_rate);
  out->curvature = sum_lanes(curvature);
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

template <class M>
VELMOR_ALWAYS_INLINE void lunar_correction_sum_body(const LunarCorrectionColumns& k, std::uint32_t first,
                                                    std::uint32_t count, const ScalarJet& t, const ScalarJet* cheb,
                                                    ScalarJet* out) {
  JetOf<Lanes> sum = {};
  const LaneBits lane = {0, 1, 2, 3, 4, 5, 6, 7};
  const std::uint32_t end = first + count;
  for (std::uint32_t i = first; i < end; i += kLanes) {
    LaneCoefs c;
    load_arguments(k.argument, i, &c);
    Lanes theta, rate, accel;
    lunar_argument<M>(c, t.value, &theta, &rate, &accel);
    const Lanes theta_d1 = rate * t.d1;
    const Lanes theta_d2 = accel * t.d1 * t.d1 + rate * t.d2;
    Lanes s, co;
    sin_cos_of<Lanes, LaneBits, M>(theta, &s, &co);
    JetOf<Lanes> a = {}, b = {};
    for (int j = 0; j < k.max_coef_count; ++j) {
      Lanes ca, sa;
      load_lanes(k.cos_coef[j] + i, &ca);
      load_lanes(k.sin_coef[j] + i, &sa);
      a = {a.v + cheb[j].value * ca, a.d1 + cheb[j].d1 * ca, a.d2 + cheb[j].d2 * ca};
      b = {b.v + cheb[j].value * sa, b.d1 + cheb[j].d1 * sa, b.d2 + cheb[j].d2 * sa};
    }
    const JetOf<Lanes> cos_jet = {co, -s * theta_d1, -s * theta_d2 - co * theta_d1 * theta_d1};
    const JetOf<Lanes> sin_jet = {s, co * theta_d1, co * theta_d2 - s * theta_d1 * theta_d1};
    const JetOf<Lanes> ac = jet_product(a, cos_jet), bs = jet_product(b, sin_jet);
    const JetOf<Lanes> periodic = {ac.v + bs.v, ac.d1 + bs.d1, ac.d2 + bs.d2};
    // T^S lane by lane: one more factor of T while the lane's power is not reached.
    Lanes power;
    load_lanes(k.power + i, &power);
    JetOf<Lanes> tp = {Lanes{} + 1.0, Lanes{}, Lanes{}};
    for (int j = 0; j < k.max_power; ++j) {
      const JetOf<Lanes> next = jet_product(tp, JetOf<Lanes>{Lanes{} + t.value, Lanes{} + t.d1, Lanes{} + t.d2});
      const LaneBits more = __builtin_bit_cast(LaneBits, Lanes{} + static_cast<double>(j) < power);
      tp.v = __builtin_bit_cast(Lanes, (__builtin_bit_cast(LaneBits, next.v) & more) |
                                           (__builtin_bit_cast(LaneBits, tp.v) & ~more));
      tp.d1 = __builtin_bit_cast(Lanes, (__builtin_bit_cast(LaneBits, next.d1) & more) |
                                            (__builtin_bit_cast(LaneBits, tp.d1) & ~more));
      tp.d2 = __builtin_bit_cast(Lanes, (__builtin_bit_cast(LaneBits, next.d2) & more) |
                                            (__builtin_bit_cast(LaneBits, tp.d2) & ~more));
    }
    JetOf<Lanes> term = jet_product(tp, periodic);
    // Lanes past the run add exact zeros.
    const LaneBits keep = __builtin_bit_cast(LaneBits, lane < static_cast<unsigned long long>(end - i));
    sum.v += __builtin_bit_cast(Lanes, __builtin_bit_cast(LaneBits, term.v) & keep);
    sum.d1 += __builtin_bit_cast(Lanes, __builtin_bit_cast(LaneBits, term.d1) & keep);
    sum.d2 += __builtin_bit_cast(Lanes, __builtin_bit_cast(LaneBits, term.d2) & keep);
  }
  *out = {sum_lanes(sum.v), sum_lanes(sum.d1), sum_lanes(sum.d2)};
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

// Eight entries of a 16-entry argument table, chosen by the index column `index`.
struct ScalarLookup {
  typedef const double* Table;
  static VELMOR_ALWAYS_INLINE Table table(const double* entries) { return entries; }
  static VELMOR_ALWAYS_INLINE Lanes apply(Table t, const std::uint64_t* index) {
    Lanes v;
    for (int l = 0; l < kLanes; ++l) v[l] = t[index[l]];
    return v;
  }
};

#ifdef __x86_64__
struct Lookup256 {
  typedef const double* Table;
  static VELMOR_ALWAYS_INLINE Table table(const double* entries) { return entries; }
  static inline __attribute__((target("avx2"))) Lanes apply(Table t, const std::uint64_t* index) {
    const __m256i* const i = reinterpret_cast<const __m256i*>(index);
    const __m256d r[2] = {_mm256_i64gather_pd(t, _mm256_loadu_si256(i), 8),
                          _mm256_i64gather_pd(t, _mm256_loadu_si256(i + 1), 8)};
    Lanes out;
    std::memcpy(&out, r, sizeof out);
    return out;
  }
};

// The table in two registers, looked up by a two-register permutation.
struct Lookup512 {
  struct Table {
    __m512d low, high;
  };
  static inline __attribute__((target("avx512f"))) Table table(const double* entries) {
    return {_mm512_loadu_pd(entries), _mm512_loadu_pd(entries + 8)};
  }
  static inline __attribute__((target("avx512f"))) Lanes apply(const Table& t, const std::uint64_t* index) {
    const __m512i i = _mm512_loadu_si512(index);
    return __builtin_bit_cast(Lanes, _mm512_permutex2var_pd(t.low, i, t.high));
  }
};
#endif

// Decoded terms eight at a time: first every block's phase (the exact sum of its factors' multiples of the hi
// parts, the lo parts and the rates summed beside it), its sine and cosine and the weights of a and b, then each
// power's sums over the blocks that hold it, lane l summing the terms 8 j + l, a and b in separate lanes sums so
// that the chains are half as long, and the lanes added in a fixed order.
template <class Lookup, class M>
VELMOR_ALWAYS_INLINE void planet_term_sums_body(const PlanetTermColumns& k, const PlanetArgumentTable& a,
                                                PlanetDecodedSums* sums) {
  const typename Lookup::Table hi = Lookup::table(a.hi), lo = Lookup::table(a.lo), d1 = Lookup::table(a.d1),
                               d2 = Lookup::table(a.d2);
  Lanes w[kPlanetDecodedMaxTerms / kLanes][6];
  for (std::uint32_t j = 0; j < k.blocks; ++j) {
    const std::size_t i = static_cast<std::size_t>(kLanes) * j;
    Lanes ph = {}, pl = {}, p1 = {}, p2 = {};
    for (int f = 0; f < k.block_factors[j]; ++f) {
      const std::uint64_t* const index = k.argument[f].data() + i;
      Lanes m;
      load_lanes(k.multiple[f].data() + i, &m);
      ph = M::apply(m, Lookup::apply(hi, index), ph);
      pl = M::apply(m, Lookup::apply(lo, index), pl);
      p1 = M::apply(m, Lookup::apply(d1, index), p1);
      p2 = M::apply(m, Lookup::apply(d2, index), p2);
    }
    Lanes s, c;
    sin_cos_of_sum<Lanes, LaneBits, M>(ph, pl, &s, &c);
    // a cos(Phi) - b sin(Phi) and its derivatives: a w0 + b w1, a w2 + b w3, a w4 + b w5.
    const Lanes p1p1 = p1 * p1;
    w[j][0] = c;
    w[j][1] = -s;
    w[j][2] = -s * p1;
    w[j][3] = -c * p1;
    w[j][4] = M::apply(-s, p2, -c * p1p1);
    w[j][5] = M::apply(-c, p2, s * p1p1);
  }
  // Every sum's lanes, in the order of `sums`, then added eight sums at a time.
  Lanes lanes[kPlanetDecodedMaxPowers * 9 + kLanes];
  for (std::uint32_t p = 0; p < k.power_count; ++p) {
    const std::size_t n = k.power_blocks[p];
    const double* const amp = k.amplitudes.data() + k.amplitude_offset[p];
    Lanes by_a[9] = {}, by_b[9] = {};
    for (std::size_t j = 0; j < n; ++j) {
      const Lanes* const wj = w[j];
      for (std::size_t c = 0; c < 3; ++c) {
        Lanes av, bv;
        load_lanes(amp + 2 * c * kLanes * n + kLanes * j, &av);
        load_lanes(amp + (2 * c + 1) * kLanes * n + kLanes * j, &bv);
        by_a[3 * c] = M::apply(av, wj[0], by_a[3 * c]);
        by_b[3 * c] = M::apply(bv, wj[1], by_b[3 * c]);
        by_a[3 * c + 1] = M::apply(av, wj[2], by_a[3 * c + 1]);
        by_b[3 * c + 1] = M::apply(bv, wj[3], by_b[3 * c + 1]);
        by_a[3 * c + 2] = M::apply(av, wj[4], by_a[3 * c + 2]);
        by_b[3 * c + 2] = M::apply(bv, wj[5], by_b[3 * c + 2]);
      }
    }
    for (int m = 0; m < 9; ++m) lanes[9 * p + m] = by_a[m] + by_b[m];
  }
  const std::size_t total = 9 * static_cast<std::size_t>(k.power_count);
  for (std::size_t i = total; i % kLanes != 0; ++i) lanes[i] = Lanes{};
  double* const flat = &sums[0][0][0];
  for (std::size_t i = 0; i < total; i += kLanes) {
    double out[kLanes];
    sum_lanes_of_eight(lanes + i, out);
    for (std::size_t m = 0; m < kLanes && i + m < total; ++m) flat[i + m] = out[m];
  }
}

void planet_term_sums_baseline(const PlanetTermColumns& k, const PlanetArgumentTable& a, PlanetDecodedSums* sums) {
  planet_term_sums_body<ScalarLookup, SeparateMultiplyAdd>(k, a, sums);
}

void lunar_sine_sums_baseline(const LunarTermColumns& k, std::uint32_t first, std::uint32_t count, double t,
                              LunarSineSums* out) {
  lunar_sine_sums_body<SeparateMultiplyAdd>(k, first, count, t, out);
}

void lunar_correction_sum_baseline(const LunarCorrectionColumns& k, std::uint32_t first, std::uint32_t count,
                                   const ScalarJet& t, const ScalarJet* cheb, ScalarJet* out) {
  lunar_correction_sum_body<SeparateMultiplyAdd>(k, first, count, t, cheb, out);
}

constexpr SeriesKernel kBaseline = {"baseline", false, lunar_sine_sums_baseline, lunar_correction_sum_baseline,
                                    planet_power_sums_baseline, planet_term_sums_baseline};

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VELMOR_X86_KERNELS 1
// The wider kernels: the same bodies compiled for AVX2 with FMA and for AVX-512, the lunar sums with explicit fused
// multiply-adds (nothing is contracted implicitly: the project builds with -ffp-contract=off).
__attribute__((target("avx2,fma"), flatten)) void lunar_sine_sums_avx2(const LunarTermColumns& k, std::uint32_t first,
                                                          std::uint32_t count, double t, LunarSineSums* out) {
  lunar_sine_sums_body<FusedMultiplyAdd256>(k, first, count, t, out);
}

__attribute__((target("avx512f,avx512dq"), flatten)) void lunar_sine_sums_avx512(const LunarTermColumns& k,
                                                                        std::uint32_t first, std::uint32_t count,
                                                                        double t, LunarSineSums* out) {
  lunar_sine_sums_body<FusedMultiplyAdd512>(k, first, count, t, out);
}

__attribute__((target("avx2,fma"), flatten)) void lunar_correction_sum_avx2(const LunarCorrectionColumns& k,
                                                                          std::uint32_t first, std::uint32_t count,
                                                                          const ScalarJet& t, const ScalarJet* cheb,
                                                                          ScalarJet* out) {
  lunar_correction_sum_body<FusedMultiplyAdd256>(k, first, count, t, cheb, out);
}

__attribute__((target("avx512f,avx512dq"), flatten)) void lunar_correction_sum_avx512(const LunarCorrectionColumns& k,
                                                                             std::uint32_t first, std::uint32_t count,
                                                                             const ScalarJet& t, const ScalarJet* cheb,
                                                                             ScalarJet* out) {
  lunar_correction_sum_body<FusedMultiplyAdd512>(k, first, count, t, cheb, out);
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
  planet_term_sums_body<Lookup256, FusedMultiplyAdd256>(k, a, sums);
}

__attribute__((target("avx512f,avx512dq"), flatten)) void planet_term_sums_avx512(const PlanetTermColumns& k,
                                                                                const PlanetArgumentTable& a,
                                                                                PlanetDecodedSums* sums) {
  planet_term_sums_body<Lookup512, FusedMultiplyAdd512>(k, a, sums);
}

constexpr SeriesKernel kAvx2 = {"avx2", true, lunar_sine_sums_avx2, lunar_correction_sum_avx2, planet_power_sums_avx2,
                                planet_term_sums_avx2};
constexpr SeriesKernel kAvx512 = {"avx512", true, lunar_sine_sums_avx512, lunar_correction_sum_avx512,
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
    return &c;
  }();
  return *columns;
}

const LunarCorrectionColumns& lunar_correction_columns() {
  static const LunarCorrectionColumns* const columns = [] {
    static LunarCorrectionColumns c;
    for (int i = 0; i < kLunarCorrectionTermCount; ++i) {
      const LunarCorrectionTerm& s = kLunarCorrectionTerms[i];
      const bool counts_fit = s.cos_count <= kLunarMaxChebyshevCount && s.sin_count <= kLunarMaxChebyshevCount;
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
    }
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
