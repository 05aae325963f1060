#include "theories/planet_series.h"

#include "theories/series_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <vector>

namespace velmor {
namespace {

using internal::PlanetSeriesTables;
using internal::planet_series_tables;

constexpr double kArcsec = 3.141592653589793 / 648000.0;

SplitJulianDate at(double jd) {
  SplitJulianDate t;
  EXPECT_TRUE(sjd_from_jd(jd, &t));
  return t;
}

const PlanetSeriesRecord& record(int id) {
  const PlanetSeriesRecord* r = find_planet_record(id);
  EXPECT_NE(r, nullptr) << id;
  return *r;
}

TEST(PlanetSeries, FindsTheNineRecordsAndNothingElse) {
  for (int id = 1; id <= 9; ++id) {
    const PlanetSeriesRecord* r = find_planet_record(id);
    ASSERT_NE(r, nullptr) << id;
    EXPECT_EQ(r->id, id);
  }
  for (int id : {0, 10, 399, -3}) EXPECT_EQ(find_planet_record(id), nullptr) << id;
}

TEST(PlanetSeries, AnswersInsideTheWindowOnly) {
  const EclipticJet sentinel{{7.0, 7.0, 7.0}, {7.0, 7.0, 7.0}, {7.0, 7.0, 7.0}};
  for (int id = 1; id <= 9; ++id) {
    SCOPED_TRACE(id);
    const PlanetSeriesRecord& r = record(id);
    EXPECT_EQ(r.start, 625295.0);
    EXPECT_EQ(r.end, 2816795.0);
    for (double jd : {625295.0, 2816795.0}) {
      EclipticJet j;
      EXPECT_TRUE(planet_series_state(&r, at(jd), &j)) << jd;
      EXPECT_TRUE(std::isfinite(j.x.value) && std::isfinite(j.z.d2));
    }
    for (double jd : {625294.0, 2816796.0}) {
      EclipticJet j = sentinel;
      EXPECT_FALSE(planet_series_state(&r, at(jd), &j)) << jd;
      EXPECT_EQ(j.x.value, 7.0);
      EXPECT_EQ(j.z.d2, 7.0);
    }
    EclipticJet j;
    EXPECT_FALSE(planet_series_state(&r, sjd_unset(), &j));
    EXPECT_FALSE(planet_series_state(&r, at(2451545.0), nullptr));
  }
  EclipticJet j;
  EXPECT_FALSE(planet_series_state(nullptr, at(2451545.0), &j));
}

double component(const EclipticJet& j, int axis, int order) {
  const ScalarJet& s = axis == 0 ? j.x : axis == 1 ? j.y : j.z;
  return order == 0 ? s.value : order == 1 ? s.d1 : s.d2;
}

// Five-point central differences of the value (for d/dt) and of the first derivative (for d2/dt2), h = 1/8 day.
void expect_jets_match_differences(const std::function<bool(const SplitJulianDate&, EclipticJet*)>& eval,
                                   double jd, double tolerance) {
  const double h = 0.125;
  EclipticJet s[5];
  for (int k = 0; k < 5; ++k) ASSERT_TRUE(eval(at(jd + (k - 2) * h), &s[k]));
  for (int axis = 0; axis < 3; ++axis) {
    for (int order = 1; order <= 2; ++order) {
      auto f = [&](int k) { return component(s[k], axis, order - 1); };
      const double numeric = (8.0 * (f(3) - f(1)) - (f(4) - f(0))) / (12.0 * h);
      const double analytic = component(s[2], axis, order);
      const double scale =
          std::hypot(component(s[2], 0, order), component(s[2], 1, order), component(s[2], 2, order));
      EXPECT_NEAR(analytic, numeric, tolerance * scale) << "axis " << axis << " order " << order;
    }
  }
}

// A small record whose values stay near 1 rad, so that differences are clean to 1e-10: every kind of phase (one,
// two and three factors, conjugates, positive and negative auxiliary multiples) with amplitude polynomials of
// degree 2 and a quadratic base. The truncation error of the stencil is below 1e-11 here.
TEST(PlanetSeries, JetsAreExactDerivatives) {
  const PlanetSeriesRecord rec{7, 2400000.0, 2500000.0, 2450000.0, 40.0, 1.0e8, 2, 0, 0, 0, 2, 0, 0, 5, 0, 3, 2};
  const double base[9] = {0.3, 0.02, 0.1, 0.4, -0.03, 0.0, 0.05, 0.01, -0.2};
  const std::uint8_t degrees[2] = {1, 2};
  const std::uint8_t harmonics[2] = {3, 2};
  const double argument_coefs[5] = {0.1, 1.3, 0.2, 0.5, 0.05};
  const ArgumentFactor factors[6] = {{0, 1, 0}, {0, 2, 0}, {1, 1, 1}, {0, 3, 1}, {1, 2, 0}, {0, 1, 1}};
  const PlanetSeriesTerm terms[5] = {{0, 1, 0, 2, 0}, {1, 2, 0, 2, 18}, {3, 3, 0, 2, 36}, {0, 0, 2, 2, 54},
                                     {0, 0, -1, 2, 72}};
  double amplitudes[90];
  for (int i = 0; i < 90; ++i) amplitudes[i] = 0.01 * std::sin(1.7 * i + 0.3);
  const double aux[3] = {0.2, 0.9, -0.1};
  const PlanetSeriesTables tables{&rec, 1, base, 9, degrees, 2, harmonics, 2, argument_coefs, 5, factors, 6,
                                  terms, 5, amplitudes, 90, aux, 3};
  for (double jd : {2401000.0, 2449990.25, 2450000.0, 2463333.3, 2499000.5}) {
    SCOPED_TRACE(jd);
    expect_jets_match_differences(
        [&](const SplitJulianDate& t, EclipticJet* j) {
          return internal::planet_series_state_in(tables, &rec, t, j);
        },
        jd, 1e-9);
  }
}

// The same over the built-in records. Their longitudes reach 8e4 rad, so each value carries about 1e-10 relative
// rounding and high harmonics of Mercury take the stencil's truncation to some 1e-7; a fault of the chain or
// product rule is of the order of the derivative itself.
TEST(PlanetSeries, DerivativesMatchCentralDifferences) {
  const double instants[] = {625296.5, 1000000.3, 1721039.0, 2451545.0, 2460311.7, 2816793.2};
  for (int id = 1; id <= 9; ++id) {
    const PlanetSeriesRecord& r = record(id);
    for (double jd : instants) {
      SCOPED_TRACE(testing::Message() << "record " << id << " jd " << jd);
      expect_jets_match_differences(
          [&](const SplitJulianDate& t, EclipticJet* j) { return planet_series_state(&r, t, j); }, jd, 1e-5);
    }
  }
}

// At the epoch x = 0: every polynomial is its constant, so each coordinate is the base constant plus a_0 cos(Phi)
// - b_0 sin(Phi) of every term with Phi from the argument constants.
TEST(PlanetSeries, EpochValueIsTheSumOfConstantCoefficients) {
  const PlanetSeriesTables& tb = planet_series_tables();
  for (int id = 1; id <= 9; ++id) {
    SCOPED_TRACE(id);
    const PlanetSeriesRecord& r = record(id);
    std::vector<double> theta;
    std::size_t coef = r.argument_coef_first;
    for (std::size_t j = 0; j < r.argument_count; ++j) {
      theta.push_back(tb.argument_coefs[coef]);
      coef += tb.argument_degrees[r.argument_degree_first + j] + 1u;
    }
    const double aux = r.aux_coef_count > 0 ? tb.aux_coefs[r.aux_coef_first] : 0.0;
    double c[3];
    for (int k = 0; k < 3; ++k) c[k] = tb.base[r.base_first + k];
    for (std::size_t i = 0; i < r.term_count; ++i) {
      const PlanetSeriesTerm& t = tb.terms[r.term_first + i];
      double phi = t.aux_multiple * aux;
      if (t.aux_multiple == 0) {
        phi = 0.0;
        for (std::size_t f = 0; f < t.factor_count; ++f) {
          const ArgumentFactor& a = tb.factors[t.factor_first + f];
          phi += (a.conjugate ? -1.0 : 1.0) * a.multiple * theta[a.argument];
        }
      }
      for (int k = 0; k < 3; ++k) {
        const double* p = tb.amplitudes + t.amplitude_first + 2 * (t.amplitude_degree + 1) * k;
        c[k] += p[0] * std::cos(phi) - p[1] * std::sin(phi);
      }
    }
    EclipticJet j;
    ASSERT_TRUE(planet_series_state(&r, at(r.epoch), &j));
    const double dist = std::hypot(j.x.value, j.y.value, j.z.value);
    EXPECT_NEAR(std::remainder(std::atan2(j.y.value, j.x.value) - c[0], 2.0 * 3.141592653589793), 0.0, 1e-9);
    EXPECT_NEAR(std::asin(j.z.value / dist), c[1], 1e-9);
    EXPECT_NEAR(dist / (r.distance_scale * std::exp(c[2])), 1.0, 1e-10);
  }
}

TEST(PlanetSeries, TablesHaveTheirFixedShape) {
  const PlanetSeriesTables& tb = planet_series_tables();
  EXPECT_EQ(tb.record_count, 9u);
  EXPECT_EQ(tb.base_count, 159u);
  EXPECT_EQ(tb.argument_degree_count, 46u);
  EXPECT_EQ(tb.harmonic_count_count, 46u);
  EXPECT_EQ(tb.argument_coef_count, 181u);
  EXPECT_EQ(tb.factor_count, 2930u);
  EXPECT_EQ(tb.term_count, 1235u);
  EXPECT_EQ(tb.amplitude_count, 11724u);
  EXPECT_EQ(tb.aux_coef_count, 20u);

  std::size_t aux_terms = 0;
  std::size_t next_term = 0, next_amplitude = 0;
  for (std::size_t n = 0; n < tb.record_count; ++n) {
    const PlanetSeriesRecord& r = tb.records[n];
    SCOPED_TRACE(r.id);
    EXPECT_EQ(r.id, static_cast<int>(n) + 1);
    EXPECT_LE(r.base_first + 3u * (r.base_degree + 1u), tb.base_count);
    EXPECT_LE(r.argument_count, kPlanetMaxArguments);
    EXPECT_LE(r.argument_degree_first + r.argument_count, tb.argument_degree_count);
    EXPECT_LE(r.harmonic_count_first + r.argument_count, tb.harmonic_count_count);
    std::size_t coefs = 0;
    for (std::size_t j = 0; j < r.argument_count; ++j) {
      coefs += tb.argument_degrees[r.argument_degree_first + j] + 1u;
      EXPECT_LE(tb.harmonic_counts[r.harmonic_count_first + j], kPlanetMaxHarmonics);
    }
    EXPECT_LE(r.argument_coef_first + coefs, tb.argument_coef_count);
    EXPECT_LE(r.aux_coef_first + r.aux_coef_count, tb.aux_coef_count);
    EXPECT_LE(r.aux_harmonics, kPlanetMaxAuxHarmonics);
    EXPECT_EQ(r.term_first, next_term);
    next_term += r.term_count;
    for (std::size_t i = 0; i < r.term_count; ++i) {
      const PlanetSeriesTerm& t = tb.terms[r.term_first + i];
      EXPECT_LE(t.factor_count, 3u);
      EXPECT_LE(t.factor_first + t.factor_count, tb.factor_count);
      EXPECT_EQ(t.amplitude_first, next_amplitude);
      next_amplitude += 6u * (t.amplitude_degree + 1u);
      if (t.aux_multiple != 0) {
        ++aux_terms;
        EXPECT_TRUE(r.id == 3 || r.id == 4);
        EXPECT_GT(r.aux_coef_count, 0u);
        EXPECT_LE(static_cast<unsigned>(std::abs(t.aux_multiple)), r.aux_harmonics);
        continue;
      }
      for (std::size_t f = 0; f < t.factor_count; ++f) {
        const ArgumentFactor& a = tb.factors[t.factor_first + f];
        ASSERT_LT(a.argument, r.argument_count);
        EXPECT_GE(a.multiple, 1u);
        EXPECT_LE(a.multiple, tb.harmonic_counts[r.harmonic_count_first + a.argument]);
      }
    }
  }
  EXPECT_EQ(next_term, tb.term_count);
  EXPECT_EQ(next_amplitude, tb.amplitude_count);
  EXPECT_EQ(aux_terms, 11u);
}

TEST(PlanetSeries, KeepsTheStatedCoefficients) {
  const PlanetSeriesTables& tb = planet_series_tables();
  const double mean_longitudes[5][2] = {{78267.09471085678, 78263.28100938199},
                                        {30639.88427582618, 30639.68884650536},
                                        {18851.42504494514, 18849.12446250339},
                                        {10019.347113183467, 10021.782384483104},
                                        {1586.428958387115, 1589.0663429509273}};
  for (int j = 0; j < 5; ++j) {
    EXPECT_EQ(tb.argument_coefs[4 * j], mean_longitudes[j][0]) << j;
    EXPECT_EQ(tb.argument_coefs[4 * j + 1], mean_longitudes[j][1]) << j;
  }
  const PlanetSeriesRecord& emb = record(3);
  EXPECT_EQ(tb.base[emb.base_first], 18851.42502974376);
  EXPECT_EQ(tb.base[emb.base_first + 3], 18849.12425087687);

  const PlanetSeriesTerm& t0 = tb.terms[0];
  ASSERT_EQ(t0.factor_count, 1u);
  EXPECT_EQ(t0.aux_multiple, 0);
  EXPECT_EQ(t0.amplitude_degree, 3u);
  EXPECT_EQ(tb.factors[t0.factor_first].argument, 0u);
  EXPECT_EQ(tb.factors[t0.factor_first].multiple, 1u);
  EXPECT_EQ(tb.factors[t0.factor_first].conjugate, 0u);
}

// Copies of the built-in tables that a test may corrupt.
struct TableCopy {
  std::vector<PlanetSeriesRecord> records;
  std::vector<std::uint8_t> degrees, harmonics;
  std::vector<ArgumentFactor> factors;
  std::vector<PlanetSeriesTerm> terms;
  PlanetSeriesTables view;

  TableCopy() {
    const PlanetSeriesTables& tb = planet_series_tables();
    records.assign(tb.records, tb.records + tb.record_count);
    degrees.assign(tb.argument_degrees, tb.argument_degrees + tb.argument_degree_count);
    harmonics.assign(tb.harmonic_counts, tb.harmonic_counts + tb.harmonic_count_count);
    factors.assign(tb.factors, tb.factors + tb.factor_count);
    terms.assign(tb.terms, tb.terms + tb.term_count);
    view = tb;
  }
  const PlanetSeriesTables& tables() {
    view.records = records.data();
    view.argument_degrees = degrees.data();
    view.harmonic_counts = harmonics.data();
    view.factors = factors.data();
    view.terms = terms.data();
    return view;
  }
};

TEST(PlanetSeries, RefusesEveryIndexOutsideItsBounds) {
  struct Case {
    const char* what;
    std::function<void(TableCopy&, PlanetSeriesRecord&)> corrupt;
  };
  auto first_factor_of = [](TableCopy& c, PlanetSeriesRecord& r) -> ArgumentFactor& {
    for (std::size_t i = 0; i < r.term_count; ++i) {
      PlanetSeriesTerm& t = c.terms[r.term_first + i];
      if (t.aux_multiple == 0 && t.factor_count > 0) return c.factors[t.factor_first];
    }
    return c.factors[0];
  };
  auto aux_term_of = [](TableCopy& c, PlanetSeriesRecord& r) -> PlanetSeriesTerm& {
    for (std::size_t i = 0; i < r.term_count; ++i) {
      if (c.terms[r.term_first + i].aux_multiple != 0) return c.terms[r.term_first + i];
    }
    return c.terms[0];
  };
  const Case cases[] = {
      {"ten arguments", [](TableCopy&, PlanetSeriesRecord& r) { r.argument_count = 10; }},
      {"21 harmonics", [](TableCopy& c, PlanetSeriesRecord& r) { c.harmonics[r.harmonic_count_first] = 21; }},
      {"8 auxiliary harmonics", [](TableCopy&, PlanetSeriesRecord& r) { r.aux_harmonics = 8; }},
      {"argument beyond the count",
       [&](TableCopy& c, PlanetSeriesRecord& r) { first_factor_of(c, r).argument = r.argument_count; }},
      {"multiple 0", [&](TableCopy& c, PlanetSeriesRecord& r) { first_factor_of(c, r).multiple = 0; }},
      {"multiple above H",
       [&](TableCopy& c, PlanetSeriesRecord& r) {
         ArgumentFactor& f = first_factor_of(c, r);
         f.multiple = static_cast<std::uint16_t>(c.harmonics[r.harmonic_count_first + f.argument] + 1);
       }},
      {"auxiliary multiple above the harmonics",
       [&](TableCopy&, PlanetSeriesRecord& r) { r.aux_harmonics = static_cast<std::uint16_t>(r.aux_harmonics - 1); }},
      {"negative auxiliary multiple too large",
       [&](TableCopy& c, PlanetSeriesRecord& r) {
         aux_term_of(c, r).aux_multiple = static_cast<std::int16_t>(-(r.aux_harmonics + 1));
       }},
      {"base past the table", [](TableCopy&, PlanetSeriesRecord& r) { r.base_first = 150; }},
      {"huge base index", [](TableCopy&, PlanetSeriesRecord& r) { r.base_first = 0xFFFFFFFFu; }},
      {"argument degrees past the table", [](TableCopy&, PlanetSeriesRecord& r) { r.argument_degree_first = 41; }},
      {"argument coefficients past the table",
       [](TableCopy&, PlanetSeriesRecord& r) { r.argument_coef_first = 170; }},
      {"degree that overruns the coefficients",
       [](TableCopy& c, PlanetSeriesRecord& r) { c.degrees[r.argument_degree_first] = 255; }},
      {"terms past the table", [](TableCopy&, PlanetSeriesRecord& r) { r.term_first = 1235 - 10; }},
      {"factors past the table",
       [](TableCopy& c, PlanetSeriesRecord& r) {
         c.terms[r.term_first + r.term_count - 1].factor_first = 0xFFFFFFFEu;
       }},
      {"amplitudes past the table",
       [](TableCopy& c, PlanetSeriesRecord& r) { c.terms[r.term_first + 1].amplitude_first = 11724 - 6; }},
      {"auxiliary coefficients past the table", [](TableCopy&, PlanetSeriesRecord& r) { r.aux_coef_count = 15; }},
      {"window that cannot be converted", [](TableCopy&, PlanetSeriesRecord& r) { r.epoch = NAN; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TableCopy copy;
    PlanetSeriesRecord& r = copy.records[3];  // Mars: terms of both kinds and an auxiliary argument
    {
      EclipticJet j;
      ASSERT_TRUE(internal::planet_series_state_in(copy.tables(), &r, at(2451545.0), &j));
    }
    c.corrupt(copy, r);
    EclipticJet j{{7.0, 7.0, 7.0}, {7.0, 7.0, 7.0}, {7.0, 7.0, 7.0}};
    EXPECT_FALSE(internal::planet_series_state_in(copy.tables(), &r, at(2451545.0), &j));
    EXPECT_EQ(j.y.value, 7.0);
    // The decoded sums refuse the same tables (the window alone is checked at each call instead).
    internal::PlanetTermColumns columns;
    if (!std::isnan(r.epoch)) {
      EXPECT_FALSE(internal::decode_planet_terms(copy.tables(), r, &columns));
    }
  }
}

// planet_series_state sums the built-in records' terms decoded, eight at a time; planet_series_state_in term by
// term. They add the same terms in another order, so they differ by rounding of the longitude sum only: up to
// 2e4 rad (Mars at the window ends), whose last bit is 3.6e-12 rad; 2e-11 of the vector's size is a few of those
// bits, and a misplaced term or amplitude shows far above it. A record that is not the table's own (a copy) takes
// the term by term road and gives its bits.
TEST(PlanetSeries, DecodedSumsAgreeWithTheTermByTermSums) {
  const PlanetSeriesTables& tb = planet_series_tables();
  const double instants[] = {625295.0, 625295.5, 1721039.0, 2305447.5, 2451545.0, 2460000.25, 2816795.0};
  const auto size = [](const ScalarJet& x, const ScalarJet& y, const ScalarJet& z, int d) {
    const auto pick = [d](const ScalarJet& a) { return d == 0 ? a.value : d == 1 ? a.d1 : a.d2; };
    return std::sqrt(pick(x) * pick(x) + pick(y) * pick(y) + pick(z) * pick(z));
  };
  for (std::size_t i = 0; i < tb.record_count; ++i) {
    const PlanetSeriesRecord& r = tb.records[i];
    for (double jd : instants) {
      SCOPED_TRACE(testing::Message() << "record " << r.id << " at " << jd);
      EclipticJet fast, slow;
      ASSERT_TRUE(planet_series_state(&r, at(jd), &fast));
      ASSERT_TRUE(internal::planet_series_state_in(tb, &r, at(jd), &slow));
      for (int d = 0; d < 3; ++d) {
        const double tolerance = 2e-11 * size(slow.x, slow.y, slow.z, d);
        const ScalarJet* f[3] = {&fast.x, &fast.y, &fast.z};
        const ScalarJet* s[3] = {&slow.x, &slow.y, &slow.z};
        for (int c = 0; c < 3; ++c) {
          const double got = d == 0 ? f[c]->value : d == 1 ? f[c]->d1 : f[c]->d2;
          const double want = d == 0 ? s[c]->value : d == 1 ? s[c]->d1 : s[c]->d2;
          EXPECT_NEAR(got, want, tolerance) << "axis " << c << " derivative " << d;
        }
      }
      const PlanetSeriesRecord copy = r;
      EclipticJet own;
      ASSERT_TRUE(planet_series_state(&copy, at(jd), &own));
      EXPECT_EQ(own.x.value, slow.x.value);
      EXPECT_EQ(own.z.d2, slow.z.d2);
    }
  }
}

// A long double evaluation of a record as the series defines it: the periodic terms' phases from the arguments'
// double values, every product, polynomial and sum after that in long double (m theta is exact there: 58 bits).
void long_double_state(const PlanetSeriesRecord& r, const SplitJulianDate& t, long double out[3][3]) {
  struct Jet {
    long double v, d1, d2;
  };
  const auto mul = [](const Jet& a, const Jet& b) {
    return Jet{a.v * b.v, a.d1 * b.v + a.v * b.d1, a.d2 * b.v + 2 * a.d1 * b.d1 + a.v * b.d2};
  };
  const auto add = [](const Jet& a, const Jet& b) { return Jet{a.v + b.v, a.d1 + b.d1, a.d2 + b.d2}; };
  const PlanetSeriesTables& tb = planet_series_tables();
  const double xd = sjd_diff_days(at(r.epoch), t) / r.time_scale;
  const ScalarJet x{xd, 1.0 / r.time_scale, 0.0};
  const Jet xl{xd, 1.0L / r.time_scale, 0};
  const auto poly = [&](const double* c, std::size_t n, std::size_t stride) {
    Jet p{0, 0, 0};
    for (std::size_t k = n; k-- > 0;) p = add(mul(p, xl), Jet{c[k * stride], 0, 0});
    return p;
  };
  Jet coord[3];
  for (int c = 0; c < 3; ++c) coord[c] = poly(tb.base + r.base_first + c, r.base_degree + 1u, 3);
  ScalarJet theta[kPlanetMaxArguments + 1];
  std::size_t coef = r.argument_coef_first;
  for (int j = 0; j < r.argument_count; ++j) {
    const std::size_t n = tb.argument_degrees[r.argument_degree_first + j] + 1u;
    theta[j] = jet_polynomial(tb.argument_coefs + coef, n, 1, x);
    coef += n;
  }
  if (r.aux_coef_count > 0) {
    theta[kPlanetMaxArguments] = jet_polynomial(tb.aux_coefs + r.aux_coef_first, r.aux_coef_count, 1, x);
  }
  for (std::size_t i = 0; i < r.term_count; ++i) {
    const PlanetSeriesTerm& term = tb.terms[r.term_first + i];
    long double phase = 0, rate = 0, accel = 0;
    const auto add_factor = [&](int m, const ScalarJet& a) {
      phase += static_cast<long double>(m) * a.value;
      rate += static_cast<long double>(m) * a.d1;
      accel += static_cast<long double>(m) * a.d2;
    };
    if (term.aux_multiple != 0) {
      add_factor(term.aux_multiple, theta[kPlanetMaxArguments]);
    } else {
      for (std::size_t f = 0; f < term.factor_count; ++f) {
        const ArgumentFactor& a = tb.factors[term.factor_first + f];
        add_factor((a.conjugate != 0 ? -1 : 1) * a.multiple, theta[a.argument]);
      }
    }
    const long double c = cosl(phase), s = sinl(phase);
    const Jet cos_jet{c, -s * rate, -s * accel - c * rate * rate};
    const Jet minus_sin_jet{-s, -c * rate, -c * accel + s * rate * rate};
    const std::size_t pairs = term.amplitude_degree + 1u;
    for (int k = 0; k < 3; ++k) {
      const double* amp = tb.amplitudes + term.amplitude_first + 2 * pairs * k;
      coord[k] = add(coord[k], add(mul(poly(amp, pairs, 2), cos_jet), mul(poly(amp + 1, pairs, 2), minus_sin_jet)));
    }
  }
  const long double g = r.distance_scale * expl(coord[2].v);
  const Jet dist{g, g * coord[2].d1, g * (coord[2].d2 + coord[2].d1 * coord[2].d1)};
  const auto sin_of = [](const Jet& u) {
    const long double s = sinl(u.v), c = cosl(u.v);
    return Jet{s, c * u.d1, c * u.d2 - s * u.d1 * u.d1};
  };
  const auto cos_of = [](const Jet& u) {
    const long double s = sinl(u.v), c = cosl(u.v);
    return Jet{c, -s * u.d1, -s * u.d2 - c * u.d1 * u.d1};
  };
  const Jet planar = mul(dist, cos_of(coord[1]));
  const Jet axes[3] = {mul(planar, cos_of(coord[0])), mul(planar, sin_of(coord[0])), mul(dist, sin_of(coord[1]))};
  for (int a = 0; a < 3; ++a) {
    out[a][0] = axes[a].v;
    out[a][1] = axes[a].d1;
    out[a][2] = axes[a].d2;
  }
}

// Both roads (the built-in decoded sums and the term by term sums over the same tables) against the long double
// evaluation above. What is left in double is the rounding of the summed longitude, up to the sum of the base
// polynomial's magnitudes (1.6e5 rad for Mercury): over 20,000 instants both roads stayed within 1.71 of its last
// bit, as a distance r ulp and as a relative direction error of the derivatives; 2.5 of them leaves room for the
// instants here, and a wrong term, amplitude, phase or derivative rule shows far above it.
TEST(PlanetSeries, BothRoadsMatchALongDoubleEvaluation) {
  const PlanetSeriesTables& tb = planet_series_tables();
  const double instants[] = {625295.0, 625295.5, 1100000.25, 1721039.0, 2305447.5, 2451545.0, 2816795.0};
  for (std::size_t i = 0; i < tb.record_count; ++i) {
    const PlanetSeriesRecord& r = tb.records[i];
    double longitude = 0.0;
    for (unsigned k = 0; k <= r.base_degree; ++k) longitude += std::fabs(tb.base[r.base_first + 3 * k]);
    const double last_bit = std::nextafter(longitude, INFINITY) - longitude;
    for (double jd : instants) {
      SCOPED_TRACE(testing::Message() << "record " << r.id << " at " << jd);
      long double want[3][3];
      long_double_state(r, at(jd), want);
      EclipticJet fast, slow;
      ASSERT_TRUE(planet_series_state(&r, at(jd), &fast));
      ASSERT_TRUE(internal::planet_series_state_in(tb, &r, at(jd), &slow));
      for (int d = 0; d < 3; ++d) {
        const double size = static_cast<double>(std::sqrt(want[0][d] * want[0][d] + want[1][d] * want[1][d] +
                                                          want[2][d] * want[2][d]));
        for (const EclipticJet* got : {&fast, &slow}) {
          const double diff = std::hypot(component(*got, 0, d) - static_cast<double>(want[0][d]),
                                         component(*got, 1, d) - static_cast<double>(want[1][d]),
                                         component(*got, 2, d) - static_cast<double>(want[2][d]));
          EXPECT_LE(diff, 2.5 * last_bit * size) << (got == &fast ? "built-in road" : "term by term") << ", order " << d;
        }
      }
    }
  }
}

struct ReferencePosition {
  int id;
  double jd, x, y, z;
};
constexpr ReferencePosition kReference[] = {
#include "theories/planet_series_reference.inc"
};

// DE431 positions (through the Swiss Ephemeris files) that the fitting tool wrote at the window ends, near the
// epoch and through 1600-2400. Tolerances: the largest errors the tool measured for these tables against the daily
// reference (see the header of planet_series_tables.cpp), plus about 15%: angles in arcsec over the whole window
// and over 1600-2400, distance relative. A fault in the evaluator or a table edited by hand shows far above them.
TEST(PlanetSeries, MatchesReferencePositions) {
  struct Goal { double angle_arcsec, modern_arcsec, distance; };
  const Goal goals[10] = {{},
                          {0.51, 0.49, 1.23e-6},
                          {0.56, 0.55, 9.7e-7},
                          {0.081, 0.031, 1.06e-7},
                          {1.19, 1.0, 2.64e-6},
                          {6.9, 6.8, 1.65e-5},
                          {3.0, 2.9, 8.0e-6},
                          {4.1, 4.1, 1.35e-5},
                          {0.84, 0.81, 3.11e-6},
                          {16.4, 14.7, 3.3e-5}};
  for (const ReferencePosition& p : kReference) {
    SCOPED_TRACE(testing::Message() << "record " << p.id << " jd " << p.jd);
    EclipticJet j;
    ASSERT_TRUE(planet_series_state(&record(p.id), at(p.jd), &j));
    const double lon = std::atan2(p.y, p.x), lat = std::atan2(p.z, std::hypot(p.x, p.y));
    const double r = std::hypot(p.x, p.y, p.z);
    const double dlon =
        std::remainder(std::atan2(j.y.value, j.x.value) - lon, 2.0 * 3.141592653589793) * std::cos(lat);
    const double dlat = std::atan2(j.z.value, std::hypot(j.x.value, j.y.value)) - lat;
    const double dr = std::hypot(j.x.value, j.y.value, j.z.value) / r - 1.0;
    const Goal& g = goals[p.id];
    const bool modern = p.jd >= 2305447.5 && p.jd <= 2597641.5;
    const double angle = (modern ? g.modern_arcsec : g.angle_arcsec) * kArcsec;
    EXPECT_LE(std::abs(dlon), angle);
    EXPECT_LE(std::abs(dlat), angle);
    EXPECT_LE(std::abs(dr), g.distance);
  }
}

}  // namespace
}  // namespace velmor
