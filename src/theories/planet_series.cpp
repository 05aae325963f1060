#include "theories/planet_series.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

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

// Longitude, latitude and log distance to rectangular coordinates: r = distance_scale exp(rho).
bool spherical_to_rectangular(const PlanetSeriesRecord& r, const ScalarJet* coord, EclipticJet* out) {
  const ScalarJet& lambda = coord[0];
  const ScalarJet& beta = coord[1];
  const ScalarJet& rho = coord[2];
  const double g = r.distance_scale * std::exp(rho.value);
  const ScalarJet dist{g, g * rho.d1, g * (rho.d2 + rho.d1 * rho.d1)};
  double sl, cl, sb, cb;
  internal::sin_cos_scalar(lambda.value, &sl, &cl);
  internal::sin_cos_scalar(beta.value, &sb, &cb);
  const ScalarJet planar = jet_mul(dist, jet_cos_of(beta, sb, cb));
  out->x = jet_mul(planar, jet_cos_of(lambda, sl, cl));
  out->y = jet_mul(planar, jet_sin_of(lambda, sl, cl));
  out->z = jet_mul(dist, jet_sin_of(beta, sb, cb));
  return true;
}

// Checks the record's base, argument, auxiliary and term ranges and counts against the tables and the bounds, and
// gives its harmonic count per argument and its auxiliary harmonic count; false where one fails.
bool record_fits_tables(const PlanetSeriesTables& tables, const PlanetSeriesRecord& r, unsigned* harmonic_count,
                        unsigned* aux_count) {
  if (r.argument_count > kPlanetMaxArguments ||
      !range_inside(r.base_first, 3 * (static_cast<std::size_t>(r.base_degree) + 1), tables.base_count) ||
      !range_inside(r.argument_degree_first, r.argument_count, tables.argument_degree_count) ||
      !range_inside(r.harmonic_count_first, r.argument_count, tables.harmonic_count_count)) {
    return false;
  }
  std::size_t coef = r.argument_coef_first;
  for (std::size_t j = 0; j < r.argument_count; ++j) {
    const std::size_t n = static_cast<std::size_t>(tables.argument_degrees[r.argument_degree_first + j]) + 1;
    harmonic_count[j] = tables.harmonic_counts[r.harmonic_count_first + j];
    if (harmonic_count[j] > kPlanetMaxHarmonics || !range_inside(coef, n, tables.argument_coef_count)) return false;
    coef += n;
  }
  *aux_count = r.aux_coef_count > 0 ? r.aux_harmonics : 0;
  if (r.aux_coef_count > 0 && (r.aux_harmonics > kPlanetMaxAuxHarmonics ||
                               !range_inside(r.aux_coef_first, r.aux_coef_count, tables.aux_coef_count))) {
    return false;
  }
  return range_inside(r.term_first, r.term_count, tables.term_count);
}

}  // namespace

namespace internal {

bool decode_planet_terms(const PlanetSeriesTables& tables, const PlanetSeriesRecord& r, PlanetTermColumns* out) {
  unsigned harmonic_count[kPlanetMaxArguments] = {};
  unsigned aux_count = 0;
  if (!record_fits_tables(tables, r, harmonic_count, &aux_count)) return false;
  if (r.term_count > internal::kPlanetDecodedMaxTerms) return false;
  static_assert(kPlanetMaxArguments <= internal::kPlanetAuxEntry && kPlanetMaxHarmonics <= 20 &&
                    kPlanetMaxAuxHarmonics <= 20,
                "the argument table holds every argument, and the multiples keep the phase sums exact");
  const PlanetSeriesTerm* const terms = tables.terms + r.term_first;
  for (std::size_t i = 0; i < r.term_count; ++i) {
    const PlanetSeriesTerm& term = terms[i];
    if (term.aux_multiple != 0) {
      if (static_cast<unsigned>(std::abs(static_cast<int>(term.aux_multiple))) > aux_count) return false;
    } else {
      if (term.factor_count > 3 || !range_inside(term.factor_first, term.factor_count, tables.factor_count)) {
        return false;
      }
      for (std::size_t f = 0; f < term.factor_count; ++f) {
        const ArgumentFactor& factor = tables.factors[term.factor_first + f];
        if (factor.argument >= r.argument_count || factor.multiple == 0 ||
            factor.multiple > harmonic_count[factor.argument]) {
          return false;
        }
      }
    }
    const std::size_t pairs = static_cast<std::size_t>(term.amplitude_degree) + 1;
    if (pairs > internal::kPlanetDecodedMaxPowers ||
        !range_inside(term.amplitude_first, 6 * pairs, tables.amplitude_count)) {
      return false;
    }
  }

  try {
    std::vector<std::uint32_t> order(r.term_count);
    for (std::uint32_t i = 0; i < r.term_count; ++i) order[i] = i;
    // By falling degree, and among equal degrees by falling factor count, so that most blocks need fewer factors.
    const auto factors = [terms](std::uint32_t i) { return terms[i].aux_multiple != 0 ? 1 : terms[i].factor_count; };
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
      if (terms[a].amplitude_degree != terms[b].amplitude_degree) {
        return terms[a].amplitude_degree > terms[b].amplitude_degree;
      }
      return factors(a) > factors(b);
    });
    internal::PlanetTermColumns d;
    d.blocks = static_cast<std::uint32_t>((r.term_count + 7) / 8);
    for (int f = 0; f < 3; ++f) {
      d.argument[f].assign(8 * static_cast<std::size_t>(d.blocks), internal::kPlanetZeroEntry);
      d.multiple[f].assign(8 * static_cast<std::size_t>(d.blocks), 0.0);
    }
    d.block_factors.assign(d.blocks, 1);
    for (std::size_t i = 0; i < r.term_count; ++i) {
      const PlanetSeriesTerm& term = terms[order[i]];
      std::uint8_t& block_factors = d.block_factors[i / 8];
      block_factors = std::max(block_factors, static_cast<std::uint8_t>(factors(order[i])));
      if (term.aux_multiple != 0) {
        d.argument[0][i] = internal::kPlanetAuxEntry;
        d.multiple[0][i] = term.aux_multiple;
        continue;
      }
      for (std::size_t f = 0; f < term.factor_count; ++f) {
        const ArgumentFactor& factor = tables.factors[term.factor_first + f];
        d.argument[f][i] = factor.argument;
        d.multiple[f][i] = kConjugationSign[factor.conjugate != 0] * factor.multiple;
      }
    }
    d.power_count = r.term_count > 0 ? terms[order[0]].amplitude_degree + 1u : 0u;
    for (std::size_t k = 0; k < d.power_count; ++k) {
      std::size_t with_power = 0;
      while (with_power < r.term_count && terms[order[with_power]].amplitude_degree >= k) ++with_power;
      d.power_blocks[k] = static_cast<std::uint32_t>((with_power + 7) / 8);
      d.amplitude_offset[k] = d.amplitudes.size();
      const std::size_t rows = 8 * static_cast<std::size_t>(d.power_blocks[k]);
      d.amplitudes.resize(d.amplitudes.size() + 6 * rows, 0.0);
      double* const columns = d.amplitudes.data() + d.amplitude_offset[k];
      for (std::size_t i = 0; i < with_power; ++i) {
        const PlanetSeriesTerm& term = terms[order[i]];
        const std::size_t pairs = static_cast<std::size_t>(term.amplitude_degree) + 1;
        for (std::size_t c = 0; c < 3; ++c) {
          const double* const pair = tables.amplitudes + term.amplitude_first + 2 * (pairs * c + k);
          columns[2 * c * rows + i] = pair[0];
          columns[(2 * c + 1) * rows + i] = pair[1];
        }
      }
    }
    *out = std::move(d);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace internal

namespace {

// A built-in record decoded once: its terms for the series kernel and its window as split dates.
struct DecodedRecord {
  internal::PlanetTermColumns columns;
  SplitJulianDate start, end, epoch;
};

bool decode_record(const PlanetSeriesTables& tables, const PlanetSeriesRecord& r, DecodedRecord* out) {
  return sjd_from_jd(r.start, &out->start) && sjd_from_jd(r.end, &out->end) && sjd_from_jd(r.epoch, &out->epoch) &&
         internal::decode_planet_terms(tables, r, &out->columns);
}

// The built-in records decoded, formed on first use (thread-safe); null for a record that is not one of the built-in
// table's or could not be decoded.
const DecodedRecord* builtin_decoded_record(const PlanetSeriesRecord* record) {
  struct Decoded {
    std::vector<DecodedRecord> records;
    std::vector<char> usable;
  };
  static const Decoded* const decoded = [] {
    static Decoded d;
    const PlanetSeriesTables& tables = internal::planet_series_tables();
    try {
      d.records.resize(tables.record_count);
      d.usable.assign(tables.record_count, 0);
      for (std::size_t i = 0; i < tables.record_count; ++i) {
        d.usable[i] = decode_record(tables, tables.records[i], &d.records[i]) ? 1 : 0;
      }
    } catch (const std::bad_alloc&) {
      d.records.clear();
      d.usable.clear();
    }
    return &d;
  }();
  const PlanetSeriesTables& tables = internal::planet_series_tables();
  for (std::size_t i = 0; i < decoded->usable.size(); ++i) {
    if (record == &tables.records[i]) return decoded->usable[i] ? &decoded->records[i] : nullptr;
  }
  return nullptr;
}

// Base polynomials: coefficient k of coordinate c at base_first + 3k + c.
void base_part(const PlanetSeriesTables& tables, const PlanetSeriesRecord& r, const ScalarJet& x, ScalarJet* coord) {
  for (std::size_t c = 0; c < 3; ++c) {
    coord[c] = jet_polynomial(tables.base + r.base_first + c, r.base_degree + 1u, 3, x);
  }
}

// The evaluation of planet_series_state_in, term by term.
bool evaluate_record(const PlanetSeriesTables& tables, const PlanetSeriesRecord* record, const SplitJulianDate& t,
                     EclipticJet* out) {
  if (record == nullptr || out == nullptr || !sjd_is_valid(t)) return false;
  const PlanetSeriesRecord& r = *record;
  SplitJulianDate start, end, epoch;
  if (!sjd_from_jd(r.start, &start) || !sjd_from_jd(r.end, &end) || !sjd_from_jd(r.epoch, &epoch)) return false;
  if (sjd_less(t, start) || sjd_greater(t, end)) return false;
  unsigned harmonic_count[kPlanetMaxArguments] = {};
  unsigned aux_count = 0;
  if (!record_fits_tables(tables, r, harmonic_count, &aux_count)) return false;

  const ScalarJet x{sjd_diff_days(epoch, t) / r.time_scale, 1.0 / r.time_scale, 0.0};
  ScalarJet coord[3];
  base_part(tables, r, x, coord);

  // Every harmonic of every argument, once.
  Phase harmonics[kPlanetMaxArguments][kPlanetMaxHarmonics];
  unsigned most = 0;
  std::size_t coef = r.argument_coef_first;
  for (std::size_t j = 0; j < r.argument_count; ++j) {
    const std::size_t n = static_cast<std::size_t>(tables.argument_degrees[r.argument_degree_first + j]) + 1;
    const unsigned h = harmonic_count[j];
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
  if (aux_count > 0) {
    form_harmonics(jet_polynomial(tables.aux_coefs + r.aux_coef_first, r.aux_coef_count, 1, x), aux_count, aux);
  }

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
  return spherical_to_rectangular(r, coord, out);
}

// The same evaluation of a built-in record from its decoded terms (checked against the tables when they were
// decoded): the arguments once, every term's phase summed from them by the series kernel. An argument too large to
// reduce exactly (never one of the built-in tables' mean longitudes) sends the instant to the term by term road.
bool evaluate_decoded(const PlanetSeriesTables& tables, const PlanetSeriesRecord& r, const DecodedRecord& d,
                      const SplitJulianDate& t, EclipticJet* out) {
  if (out == nullptr || !sjd_is_valid(t)) return false;
  if (sjd_less(t, d.start) || sjd_greater(t, d.end)) return false;
  const ScalarJet x{sjd_diff_days(d.epoch, t) / r.time_scale, 1.0 / r.time_scale, 0.0};

  internal::PlanetArgumentTable arguments;
  const auto put = [&arguments](std::size_t entry, const ScalarJet& theta) {
    arguments.d1[entry] = theta.d1;
    arguments.d2[entry] = theta.d2;
    return internal::split_planet_argument(theta.value, &arguments.hi[entry], &arguments.lo[entry]);
  };
  bool reduced = true;
  std::size_t coef = r.argument_coef_first;
  for (std::size_t j = 0; j < r.argument_count; ++j) {
    const std::size_t n = static_cast<std::size_t>(tables.argument_degrees[r.argument_degree_first + j]) + 1;
    reduced = put(j, jet_polynomial(tables.argument_coefs + coef, n, 1, x)) && reduced;
    coef += n;
  }
  if (r.aux_coef_count > 0) {
    reduced = put(internal::kPlanetAuxEntry,
                  jet_polynomial(tables.aux_coefs + r.aux_coef_first, r.aux_coef_count, 1, x)) && reduced;
  }
  if (!reduced) return evaluate_record(tables, &r, t, out);

  ScalarJet coord[3];
  base_part(tables, r, x, coord);
  internal::PlanetDecodedSums sums[internal::kPlanetDecodedMaxPowers];
  internal::series_kernel().planet_term_sums(d.columns, arguments, sums);
  for (std::size_t c = 0; c < 3; ++c) {
    ScalarJet p;
    for (std::size_t k = d.columns.power_count; k-- > 0;) {
      p = jet_add(jet_mul(p, x), {sums[k][c][0], sums[k][c][1], sums[k][c][2]});
    }
    coord[c] = jet_add(coord[c], p);
  }
  return spherical_to_rectangular(r, coord, out);
}

}  // namespace

namespace internal {

bool planet_series_state_in(const PlanetSeriesTables& tables, const PlanetSeriesRecord* record,
                            const SplitJulianDate& t, EclipticJet* out) {
  return evaluate_record(tables, record, t, out);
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
  const PlanetSeriesTables& tables = internal::planet_series_tables();
  const DecodedRecord* decoded = builtin_decoded_record(record);
  if (decoded == nullptr) return evaluate_record(tables, record, t, out);
  return evaluate_decoded(tables, *record, *decoded, t, out);
}

}  // namespace velmor
