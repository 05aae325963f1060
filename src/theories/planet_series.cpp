#include "theories/planet_series.h"

#include <cmath>

#include "theories/series_kernels.h"

namespace velmor {
namespace {

using internal::PlanetSeriesTables;

// A phase exp(i Phi) carried as its value and the derivatives of Phi: every harmonic and every product of
// harmonics has the derivatives of an integer combination of the arguments, so only the values need complex
// products.
struct Phase {
  double c;
  double s;
  double w1;  // dPhi/dt
  double w2;  // d2Phi/dt2
};

// Harmonic 1 of theta into h[0]. The library's sine and cosine rather than the series kernel's: the fitted amplitudes
// reach hundreds of radians in the higher powers of x, so a harmonic's last bit shows in the result.
void first_harmonic(const ScalarJet& theta, Phase* h) {
  h[0] = {std::cos(theta.value), std::sin(theta.value), theta.d1, theta.d2};
}

// Harmonic k + 1 into h[k] from harmonics k and 1 by angle addition (k >= 1).
void next_harmonic(unsigned k, Phase* h) {
  const Phase& p = h[k - 1];
  const double m = static_cast<double>(k + 1);
  h[k] = {p.c * h[0].c - p.s * h[0].s, p.s * h[0].c + p.c * h[0].s, m * h[0].w1, m * h[0].w2};
}

// Harmonics 1 .. count of theta into h[0 .. count - 1].
void form_harmonics(const ScalarJet& theta, unsigned count, Phase* h) {
  if (count == 0) return;
  first_harmonic(theta, h);
  for (unsigned k = 1; k < count; ++k) next_harmonic(k, h);
}

Phase phase_conj(const Phase& p) { return {p.c, -p.s, -p.w1, -p.w2}; }

constexpr double kConjugationSign[2] = {1.0, -1.0};

Phase phase_mul(const Phase& a, const Phase& b) {
  return {a.c * b.c - a.s * b.s, a.s * b.c + a.c * b.s, a.w1 + b.w1, a.w2 + b.w2};
}

// The periodic terms of a record summed power by power: sum over terms of a_k cos(Phi) - b_k sin(Phi) for each
// coordinate and power k of x, with its time derivatives at fixed x. The polynomial in x is applied once at the
// end, so a term costs one complex jet product per amplitude pair instead of six jet Horner chains. Terms are
// queued and summed by the series kernel in batches.
class PowerSums {
 public:
  // Queues a term's 3 (pairs) amplitude pairs, laid out as in the amplitude table, with phase e.
  void add(const double* amp, std::size_t pairs, const Phase& e) {
    if (pairs > used_) {
      for (std::size_t k = used_; k < pairs; ++k) {
        for (internal::PlanetPowerSum& sum : sums_[k]) sum = {};
      }
      used_ = pairs;
    }
    // a cos(Phi) - b sin(Phi) and its derivatives (Phi' = w1, Phi'' = w2) as a w[2i] + b w[2i + 1].
    internal::PlanetTermWeights& t = queue_[queued_++];
    t.amplitudes = amp;
    t.pairs = pairs;
    t.w[0] = e.c;
    t.w[1] = -e.s;
    t.w[2] = -e.s * e.w1;
    t.w[3] = -(e.c * e.w1);
    t.w[4] = -e.s * e.w2 - e.c * e.w1 * e.w1;
    t.w[5] = -(e.c * e.w2 - e.s * e.w1 * e.w1);
    if (queued_ == kQueue) flush();
  }

  // Sums the queued terms.
  void flush() {
    if (queued_ > 0) internal::series_kernel().planet_power_sums(queue_, queued_, sums_);
    queued_ = 0;
  }

  // Coordinate c's periodic part (after flush): sum of x^k times the power-k sums, by Horner's rule over jets.
  ScalarJet coordinate(std::size_t c, const ScalarJet& x) const {
    ScalarJet p;
    for (std::size_t k = used_; k-- > 0;) {
      const double* q = sums_[k][c].lanes;
      p = jet_add(jet_mul(p, x), {q[0], q[2], q[4]});
    }
    return p;
  }

 private:
  static constexpr std::size_t kQueue = 64;
  internal::PlanetTermWeights queue_[kQueue];
  std::size_t queued_ = 0;
  // Powers 0 .. used_ - 1 are set, the rest of the (large, rarely used) array never is.
  std::size_t used_ = 0;
  internal::PlanetPowerSum sums_[256][3];
};

// True when [first, first + count) lies inside a table of `size` elements.
bool range_inside(std::size_t first, std::size_t count, std::size_t size) {
  return first <= size && count <= size - first;
}

}  // namespace

namespace internal {

bool planet_series_state_in(const PlanetSeriesTables& tables, const PlanetSeriesRecord* record,
                            const SplitJulianDate& t, EclipticJet* out) {
  if (record == nullptr || out == nullptr || !sjd_is_valid(t)) return false;
  const PlanetSeriesRecord& r = *record;
  SplitJulianDate start, end, epoch;
  if (!sjd_from_jd(r.start, &start) || !sjd_from_jd(r.end, &end) || !sjd_from_jd(r.epoch, &epoch)) return false;
  if (sjd_less(t, start) || sjd_greater(t, end)) return false;
  if (r.argument_count > kPlanetMaxArguments) return false;

  const ScalarJet x{sjd_diff_days(epoch, t) / r.time_scale, 1.0 / r.time_scale, 0.0};

  // Base polynomials: coefficient k of coordinate c at base_first + 3k + c.
  const std::size_t base_count = 3 * (static_cast<std::size_t>(r.base_degree) + 1);
  if (!range_inside(r.base_first, base_count, tables.base_count)) return false;
  ScalarJet coord[3];
  for (std::size_t c = 0; c < 3; ++c) {
    coord[c] = jet_polynomial(tables.base + r.base_first + c, r.base_degree + 1u, 3, x);
  }

  // Every harmonic of every argument, once.
  if (!range_inside(r.argument_degree_first, r.argument_count, tables.argument_degree_count) ||
      !range_inside(r.harmonic_count_first, r.argument_count, tables.harmonic_count_count)) {
    return false;
  }
  Phase harmonics[kPlanetMaxArguments][kPlanetMaxHarmonics];
  unsigned harmonic_count[kPlanetMaxArguments] = {};
  unsigned most = 0;
  std::size_t coef = r.argument_coef_first;
  for (std::size_t j = 0; j < r.argument_count; ++j) {
    const std::size_t n = static_cast<std::size_t>(tables.argument_degrees[r.argument_degree_first + j]) + 1;
    const unsigned h = tables.harmonic_counts[r.harmonic_count_first + j];
    if (h > kPlanetMaxHarmonics || !range_inside(coef, n, tables.argument_coef_count)) return false;
    harmonic_count[j] = h;
    if (h > 0) first_harmonic(jet_polynomial(tables.argument_coefs + coef, n, 1, x), harmonics[j]);
    if (h > most) most = h;
    coef += n;
  }
  // The arguments' angle-addition chains side by side, so that they overlap instead of waiting on each other.
  for (unsigned k = 1; k < most; ++k) {
    for (std::size_t j = 0; j < r.argument_count; ++j) {
      if (k < harmonic_count[j]) next_harmonic(k, harmonics[j]);
    }
  }

  Phase aux[kPlanetMaxAuxHarmonics];
  const unsigned aux_count = r.aux_coef_count > 0 ? r.aux_harmonics : 0;
  if (r.aux_coef_count > 0) {
    if (r.aux_harmonics > kPlanetMaxAuxHarmonics ||
        !range_inside(r.aux_coef_first, r.aux_coef_count, tables.aux_coef_count)) {
      return false;
    }
    form_harmonics(jet_polynomial(tables.aux_coefs + r.aux_coef_first, r.aux_coef_count, 1, x), aux_count, aux);
  }

  if (!range_inside(r.term_first, r.term_count, tables.term_count)) return false;
  PowerSums sums;
  for (std::size_t i = 0; i < r.term_count; ++i) {
    const PlanetSeriesTerm& term = tables.terms[r.term_first + i];
    Phase e{1.0, 0.0, 0.0, 0.0};
    if (term.aux_multiple != 0) {
      const unsigned h = static_cast<unsigned>(std::abs(static_cast<int>(term.aux_multiple)));
      if (h > aux_count) return false;
      e = term.aux_multiple < 0 ? phase_conj(aux[h - 1]) : aux[h - 1];
    } else {
      if (!range_inside(term.factor_first, term.factor_count, tables.factor_count)) return false;
      for (std::size_t f = 0; f < term.factor_count; ++f) {
        const ArgumentFactor& factor = tables.factors[term.factor_first + f];
        if (factor.argument >= r.argument_count || factor.multiple == 0 ||
            factor.multiple > harmonic_count[factor.argument]) {
          return false;
        }
        const Phase& h = harmonics[factor.argument][factor.multiple - 1];
        // Conjugation by a sign (exact) rather than a branch: which factors are conjugated is unpredictable.
        const double sign = kConjugationSign[factor.conjugate != 0];
        const Phase g = {h.c, sign * h.s, sign * h.w1, sign * h.w2};
        e = f == 0 ? g : phase_mul(e, g);
      }
    }
    const std::size_t pairs = static_cast<std::size_t>(term.amplitude_degree) + 1;
    if (!range_inside(term.amplitude_first, 6 * pairs, tables.amplitude_count)) return false;
    sums.add(tables.amplitudes + term.amplitude_first, pairs, e);
  }
  sums.flush();
  for (std::size_t c = 0; c < 3; ++c) coord[c] = jet_add(coord[c], sums.coordinate(c, x));

  // Spherical to rectangular: r = distance_scale exp(rho).
  const ScalarJet& lambda = coord[0];
  const ScalarJet& beta = coord[1];
  const ScalarJet& rho = coord[2];
  const double g = r.distance_scale * std::exp(rho.value);
  const ScalarJet dist{g, g * rho.d1, g * (rho.d2 + rho.d1 * rho.d1)};
  const double sl = std::sin(lambda.value), cl = std::cos(lambda.value);
  const double sb = std::sin(beta.value), cb = std::cos(beta.value);
  const ScalarJet planar = jet_mul(dist, jet_cos_of(beta, sb, cb));
  out->x = jet_mul(planar, jet_cos_of(lambda, sl, cl));
  out->y = jet_mul(planar, jet_sin_of(lambda, sl, cl));
  out->z = jet_mul(dist, jet_sin_of(beta, sb, cb));
  return true;
}

}  // namespace internal

const PlanetSeriesRecord* find_planet_record(std::int32_t id) {
  const PlanetSeriesTables& tables = internal::planet_series_tables();
  for (std::size_t i = 0; i < tables.record_count; ++i) {
    if (tables.records[i].id == id) return &tables.records[i];
  }
  return nullptr;
}

bool planet_series_state(const PlanetSeriesRecord* record, const SplitJulianDate& t, EclipticJet* out) {
  return internal::planet_series_state_in(internal::planet_series_tables(), record, t, out);
}

}  // namespace velmor
