/*
 * Evaluates a planet's analytic series at one instant, carrying every quantity as a ScalarJet so
 * that exact first and second time derivatives come out with the value. planet_series_state_in
 * builds three spherical coordinates from base polynomials in scaled time. It then adds periodic
 * terms whose phases are products of harmonics of argument polynomials, or harmonics of one
 * auxiliary angle. Finally it converts longitude, latitude and log distance to rectangular form.
 * Every record index into the shared tables is checked with range_inside before use, and any
 * broken bound returns false.
 */
#include "sources/planet_series.h"

#include <cmath>

namespace velmor {
namespace {

using internal::PlanetSeriesTables;

// Horner's rule over `count` coefficients spaced `stride` apart, lowest power first in memory.
ScalarJet jet_polynomial(const double* c, std::size_t count, std::size_t stride, const ScalarJet& x) {
  ScalarJet p;
  // Runs k from count - 1 down to 0, so count 0 returns the zero jet; each step applies the
  // product rule to p x + c. Example: c = {1, 2} and x = (3, 1, 0) give (2, 0, 0) and then (7, 2,
  // 0), the value and slope of 1 + 2x at 3.
  for (std::size_t k = count; k-- > 0;) {
    const double ck = c[k * stride];
    p = {p.value * x.value + ck, p.d1 * x.value + p.value * x.d1,
         p.d2 * x.value + 2.0 * p.d1 * x.d1 + p.value * x.d2};
  }
  return p;
}

// The six amplitude polynomials of a term (A and B of each coordinate; pair (a_k, b_k) of coordinate c at
// 2 pairs c + 2k) by Horner's rule, stepped together so that the six chains overlap.
void term_amplitudes(const double* amp, std::size_t pairs, const ScalarJet& x, ScalarJet out[6]) {
  ScalarJet p0, p1, p2, p3, p4, p5;
  const double* r0 = amp;
  // Coordinate c's pairs start 2 * pairs * c doubles in, so one term spans 6 * pairs doubles, the
  // size the caller checks.
  const double* r1 = amp + 2 * pairs;
  const double* r2 = amp + 4 * pairs;
  auto step = [&x](ScalarJet& p, double ck) {
    p = {p.value * x.value + ck, p.d1 * x.value + p.value * x.d1,
         p.d2 * x.value + 2.0 * p.d1 * x.d1 + p.value * x.d2};
  };
  for (std::size_t k = pairs; k-- > 0;) {
    step(p0, r0[2 * k]);
    step(p1, r0[2 * k + 1]);
    step(p2, r1[2 * k]);
    step(p3, r1[2 * k + 1]);
    step(p4, r2[2 * k]);
    step(p5, r2[2 * k + 1]);
  }
  out[0] = p0;
  out[1] = p1;
  out[2] = p2;
  out[3] = p3;
  out[4] = p4;
  out[5] = p5;
}

// exp(i theta) as two jets: cos and sin.
struct PhaseJet {
  ScalarJet c;
  ScalarJet s;
};

PhaseJet phase_of(const ScalarJet& theta) {
  const double c = std::cos(theta.value);
  const double s = std::sin(theta.value);
  const double w2 = theta.d1 * theta.d1;
  // Chain rule: cos' = -sin theta', cos'' = -cos theta'^2 - sin theta'', and the mirror forms for
  // sin.
  return {{c, -s * theta.d1, -c * w2 - s * theta.d2}, {s, c * theta.d1, -s * w2 + c * theta.d2}};
}

PhaseJet phase_mul(const PhaseJet& a, const PhaseJet& b) {
  return {jet_sub(jet_mul(a.c, b.c), jet_mul(a.s, b.s)), jet_add(jet_mul(a.s, b.c), jet_mul(a.c, b.s))};
}

PhaseJet phase_conj(const PhaseJet& a) { return {a.c, {-a.s.value, -a.s.d1, -a.s.d2}}; }

// Harmonics 1 .. count of theta into h[0 .. count - 1], each from the previous one by angle addition.
void form_harmonics(const ScalarJet& theta, unsigned count, PhaseJet* h) {
  if (count == 0) return;
  h[0] = phase_of(theta);
  for (unsigned k = 1; k < count; ++k) h[k] = phase_mul(h[k - 1], h[0]);
}

// True when [first, first + count) lies inside a table of `size` elements.
bool range_inside(std::size_t first, std::size_t count, std::size_t size) {
  // Compares against size - first only after first <= size holds, so the subtraction cannot wrap;
  // first 5, count 3, size 7 fails because 3 > 2.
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

  // Scaled time since the epoch, with constant derivative 1 / time_scale per day and no second
  // derivative.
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
  // Fixed arrays sized by the maximum constants; the checks on argument_count and on each harmonic
  // count keep every write inside them.
  PhaseJet harmonics[kPlanetMaxArguments][kPlanetMaxHarmonics];
  unsigned harmonic_count[kPlanetMaxArguments] = {};
  std::size_t coef = r.argument_coef_first;
  for (std::size_t j = 0; j < r.argument_count; ++j) {
    const std::size_t n = static_cast<std::size_t>(tables.argument_degrees[r.argument_degree_first + j]) + 1;
    const unsigned h = tables.harmonic_counts[r.harmonic_count_first + j];
    if (h > kPlanetMaxHarmonics || !range_inside(coef, n, tables.argument_coef_count)) return false;
    harmonic_count[j] = h;
    // An argument with no harmonics skips its polynomial, but coef still advances past its n
    // coefficients.
    if (h > 0) form_harmonics(jet_polynomial(tables.argument_coefs + coef, n, 1, x), h, harmonics[j]);
    coef += n;
  }

  PhaseJet aux[kPlanetMaxAuxHarmonics];
  // Without auxiliary coefficients the count is 0, so any term that names an auxiliary harmonic
  // fails below.
  const unsigned aux_count = r.aux_coef_count > 0 ? r.aux_harmonics : 0;
  if (r.aux_coef_count > 0) {
    if (r.aux_harmonics > kPlanetMaxAuxHarmonics ||
        !range_inside(r.aux_coef_first, r.aux_coef_count, tables.aux_coef_count)) {
      return false;
    }
    form_harmonics(jet_polynomial(tables.aux_coefs + r.aux_coef_first, r.aux_coef_count, 1, x), aux_count, aux);
  }

  if (!range_inside(r.term_first, r.term_count, tables.term_count)) return false;
  for (std::size_t i = 0; i < r.term_count; ++i) {
    const PlanetSeriesTerm& term = tables.terms[r.term_first + i];
    PhaseJet e{{1.0, 0.0, 0.0}, {0.0, 0.0, 0.0}};
    if (term.aux_multiple != 0) {
      // The magnitude picks the harmonic, counted from 1; a negative multiple takes its conjugate,
      // the same harmonic of the negated angle.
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
        const PhaseJet& h = harmonics[factor.argument][factor.multiple - 1];
        // The first factor sets the phase and later ones multiply it in, adding their angles; a
        // term with no factors keeps phase 0, so it adds only its A polynomial.
        e = f == 0 ? (factor.conjugate != 0 ? phase_conj(h) : h)
                   : phase_mul(e, factor.conjugate != 0 ? phase_conj(h) : h);
      }
    }
    const std::size_t pairs = static_cast<std::size_t>(term.amplitude_degree) + 1;
    if (!range_inside(term.amplitude_first, 6 * pairs, tables.amplitude_count)) return false;
    ScalarJet ab[6];
    term_amplitudes(tables.amplitudes + term.amplitude_first, pairs, x, ab);
    for (std::size_t c = 0; c < 3; ++c) {
      // Adds A cos phi - B sin phi, the real part of (A + iB) exp(i phi).
      coord[c] = jet_add(coord[c], jet_sub(jet_mul(ab[2 * c], e.c), jet_mul(ab[2 * c + 1], e.s)));
    }
  }

  // Spherical to rectangular: r = distance_scale exp(rho).
  const ScalarJet& lambda = coord[0];
  const ScalarJet& beta = coord[1];
  const ScalarJet& rho = coord[2];
  const double g = r.distance_scale * std::exp(rho.value);
  // With g = distance_scale exp(rho), the derivatives are g rho' and g (rho'' + rho'^2).
  const ScalarJet dist{g, g * rho.d1, g * (rho.d2 + rho.d1 * rho.d1)};
  const PhaseJet lon = phase_of(lambda);
  const PhaseJet lat = phase_of(beta);
  // x = d cos beta cos lambda, y = d cos beta sin lambda, z = d sin beta, each formed by jet
  // products.
  const ScalarJet planar = jet_mul(dist, lat.c);
  out->x = jet_mul(planar, lon.c);
  out->y = jet_mul(planar, lon.s);
  out->z = jet_mul(dist, lat.s);
  return true;
}

}  // namespace internal

// Linear search over the shared records; the first matching id wins, and null comes back when none
// matches.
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
