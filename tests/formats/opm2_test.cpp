#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "sources/body_provider.h"
#include "formats/chebyshev_series.h"
#include "formats/ephemeris_file_view.h"
#include "formats/mapped_file.h"
#include "formats/opm2_evaluator.h"
#include "formats/opm2_format.h"
#include "formats/opm2_product.h"

namespace velmor {
namespace {

// Fixtures written by tools/make_opm2_fixtures.py.
const std::string kFixtureDir = std::string(VELMOR_SOURCE_DIR) + "/tests/data/opm2/";

std::vector<std::uint8_t> fixture(const std::string& name) {
  std::vector<std::uint8_t> bytes;
  EXPECT_TRUE(read_whole_file(kFixtureDir + name, &bytes)) << name;
  return bytes;
}

std::vector<std::vector<std::string>> read_csv(const std::string& name) {
  std::ifstream in(kFixtureDir + name);
  std::vector<std::vector<std::string>> rows;
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::stringstream ss(line);
    std::string field;
    while (std::getline(ss, field, ',')) fields.push_back(field);
    rows.push_back(fields);
  }
  return rows;
}

const SplitJulianDate kInside{2451410, 0.125};

TEST(Opm2Fixtures, EachProductPassesOrFailsAtItsStage) {
  const auto rows = read_csv("cases.csv");
  ASSERT_GT(rows.size(), 40u);
  for (const auto& row : rows) {
    SCOPED_TRACE(row[0]);
    ASSERT_EQ(row.size(), 4u);
    const std::vector<std::uint8_t> image = fixture(row[0]);
    Opm2EpheInfo ephe;
    Opm2GridInfo grid;
    std::uint32_t product_number = 0;
    EXPECT_EQ(probe_opm2_header(image.data(), image.size(), &ephe, &grid, &product_number), row[1] == "1");
    EphemerisEvaluator e;
    const bool built = build_opm2_evaluator(image.data(), image.size(), nullptr, &e);
    EXPECT_EQ(built, row[2] == "1");
    if (!built) {
      EXPECT_TRUE(e.blobs.empty());
      continue;
    }
    EXPECT_EQ(product_number, 4711u);
    EXPECT_EQ(ephe.target, 301);
    EXPECT_EQ(grid.first_index, 100);
    Vector3 p;
    StateVector s;
    EXPECT_EQ(e.position(kInside, e.blobs[0], &p), row[3] == "1");
    EXPECT_EQ(e.state(kInside, e.blobs[0], &s), row[3] == "1");
    reset_ephemeris_evaluator(&e);
  }
}

TEST(Opm2Fixtures, ProbeReportsTheProductNumberBeforeRefusingIdentity) {
  const std::vector<std::uint8_t> image = fixture("corrupt_ephe_target_is_center.opm2");
  Opm2EpheInfo ephe;
  Opm2GridInfo grid;
  std::uint32_t product_number = 0;
  EXPECT_FALSE(probe_opm2_header(image.data(), image.size(), &ephe, &grid, &product_number));
  EXPECT_EQ(product_number, 4711u);
}

TEST(Opm2Fixtures, TruncatedImagesNeverDecode) {
  // Every prefix of a valid product is refused (the directory sits at the end), without reading past it: run
  // under the sanitizers this is the bounds check of every reader.
  const std::vector<std::uint8_t> image = fixture("valid_kind1.opm2");
  for (std::size_t n = 0; n < image.size(); ++n) {
    std::vector<std::uint8_t> prefix(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(n));
    EphemerisEvaluator e;
    EXPECT_FALSE(build_opm2_evaluator(prefix.data(), prefix.size(), nullptr, &e)) << n;
  }
}

TEST(Opm2Fixtures, ModelListsSplitIntoSeriesAndRotationPairs) {
  struct Case {
    const char* file;
    std::size_t series;
    std::uint32_t pairs;
  };
  const Case cases[] = {
      {"valid_kind2_m3.opm2", 1, 3},                  // 8 values
      {"corrupt_modl_pole_of_length_0.opm2", 1, 4},   // 10 values
      {"valid_kind3_m4.opm2", 2, 4},                  // 12 values
      {"valid_kind1.opm2", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::vector<std::uint8_t> image = fixture(c.file);
    Opm2Product* p = load_opm2_product(image.data(), image.size());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->x_series.size(), c.series);
    EXPECT_EQ(p->y_series.size(), c.series);
    EXPECT_EQ(p->rotation_count, c.pairs);
    EXPECT_EQ(p->rotation_series.size(), 2u * c.pairs);
    free_opm2_product(p);
  }
}

struct Built {
  std::vector<std::uint8_t> image;
  Opm2Product* product = nullptr;
};

// Oracle: numpy.polynomial.chebyshev (chebval of the dequantised coefficients and of their chebder), evaluated
// in double precision by the fixture writer. The sums differ only in rounding order; coefficients reach 1e5 km,
// so 1e-9 km (position) and a few 1e-9 km/day^k of the largest term cover it with margin.
TEST(Opm2Evaluation, MatchesNumpyChebyshevSums) {
  std::map<std::string, Built> products;
  const auto rows = read_csv("expected.csv");
  ASSERT_EQ(rows.size(), 40u);
  for (const auto& row : rows) {
    const std::string& name = row[0];
    SCOPED_TRACE(name + " " + row[1] + " " + row[2]);
    Built& b = products[name];
    if (b.product == nullptr) {
      b.image = fixture(name + ".opm2");
      b.product = load_opm2_product(b.image.data(), b.image.size());
      ASSERT_NE(b.product, nullptr);
    }
    const SplitJulianDate t{std::stoll(row[1]), std::stod(row[2])};
    StateVector s;
    ASSERT_TRUE(opm2_state(t, *b.product, &s));
    const double want[9] = {std::stod(row[3]), std::stod(row[4]), std::stod(row[5]), std::stod(row[6]),
                            std::stod(row[7]), std::stod(row[8]), std::stod(row[9]), std::stod(row[10]),
                            std::stod(row[11])};
    const double got[9] = {s.position.x, s.position.y, s.position.z, s.velocity.x, s.velocity.y,
                           s.velocity.z, s.acceleration.x, s.acceleration.y, s.acceleration.z};
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(got[i], want[i], 1e-9 * (1.0 + std::abs(want[i]) * 1e-2)) << i;

    // The lighter evaluations give the same parts, and the evaluator slots convert to AU.
    Vector3 p;
    Vector3 v;
    ASSERT_TRUE(opm2_position(t, *b.product, &p));
    ASSERT_TRUE(opm2_position_velocity(t, *b.product, &p, &v));
    EXPECT_EQ(p.x, s.position.x);
    EXPECT_EQ(v.z, s.velocity.z);
    Vector3 au;
    ASSERT_TRUE(opm2_velocity_cb(t, b.product, &au));
    EXPECT_EQ(au.y, s.velocity.y * kKilometreInAu);
  }
  for (auto& [name, b] : products) free_opm2_product(b.product);
}

TEST(Opm2Evaluation, EvaluatorServesBodyQueries) {
  const std::vector<std::uint8_t> image = fixture("valid_kind3_m4.opm2");
  EphemerisEvaluator e;
  ASSERT_TRUE(build_opm2_evaluator(image.data(), image.size(), nullptr, &e));
  EXPECT_EQ(e.method_kind, kMethodOpm2);
  ASSERT_EQ(e.blobs.size(), 1u);
  const auto* product = static_cast<const Opm2Product*>(e.blobs[0]);
  // 8 per coefficient, per segment start (two words each), per scale and per model value: the image is not kept.
  EXPECT_EQ(e.data_size, 8u * (6 * 15 + 2 * 6 + 5 + 2 + 2 + 8));
  EXPECT_EQ(e.data_size, product->footprint);
  BodyProvider p;
  ASSERT_TRUE(select_body_provider(&e, 301, &p));
  StateVector all;
  StateVector pv;
  ASSERT_TRUE(query_body_state(kInside, &p, 7, &all));
  ASSERT_TRUE(query_body_state(kInside, &p, 3, &pv));
  EXPECT_EQ(all.position.x, pv.position.x);
  EXPECT_EQ(all.velocity.y, pv.velocity.y);
  // The analytic velocity agrees with differences of the positions (h = 0.001 day; the error is of order
  // h^2 |x'''| / 6 for these polynomial coefficients).
  Vector3 numeric;
  ASSERT_TRUE(estimate_velocity_by_difference(kInside, &p, &numeric));
  EXPECT_NEAR(numeric.x, all.velocity.x, 1e-9);
  EXPECT_NEAR(numeric.z, all.velocity.z, 1e-9);
  release_evaluator(new EphemerisEvaluator(std::move(e)));
}

struct WindowCase {
  const char* name;
  double start, end;
  bool ok;
  std::int64_t first;
  std::uint64_t count;
};

// Segments of the fixture: number 100 + i covers [2451400.5 + 4 i, 2451404.5 + 4 i), i = 0 .. 5.
constexpr WindowCase kWindows[] = {
    {"inside k to inside k + 2", 2451405.0, 2451415.0, true, 101, 3},
    {"on grid lines", 2451404.5, 2451412.5, true, 101, 2},
    {"whole span", 2451400.5, 2451424.5, true, 100, 6},
    {"starts before the product", 2451400.0, 2451410.0, false, 0, 0},
    {"ends after the product", 2451410.0, 2451425.0, false, 0, 0},
    {"empty window decodes everything", 2451410.0, 2451410.0, true, 100, 6},
    {"reversed window decodes everything", 2451415.0, 2451405.0, true, 100, 6},
};

TEST(Opm2Evaluation, WindowsKeepTheCoveringSegments) {
  const std::vector<std::uint8_t> image = fixture("valid_kind3_m4.opm2");
  Opm2Product* whole = load_opm2_product(image.data(), image.size());
  ASSERT_NE(whole, nullptr);
  for (const auto& c : kWindows) {
    SCOPED_TRACE(c.name);
    Opm2LoadOptions options{true, c.start, c.end};
    EphemerisEvaluator e;
    ASSERT_EQ(build_opm2_evaluator(image.data(), image.size(), &options, &e), c.ok);
    if (!c.ok) continue;
    const auto* product = static_cast<const Opm2Product*>(e.blobs[0]);
    EXPECT_EQ(product->grid.first_index, c.first);
    EXPECT_EQ(product->grid.segment_count, c.count);
    EXPECT_EQ(product->coefficients.size(), c.count * 15);
    EXPECT_EQ(product->first_mid, whole->first_mid);  // rotation series stay those of the whole file
    EXPECT_EQ(product->last_mid, whole->last_mid);
    // Inside the window the windowed product answers exactly as the whole one.
    const double lo = c.start < c.end ? c.start : 2451400.5;
    const double hi = c.start < c.end ? c.end : 2451424.5;
    for (double jd = lo; jd < hi; jd += 0.37) {
      SplitJulianDate t;
      ASSERT_TRUE(sjd_from_jd(jd, &t));
      StateVector a;
      StateVector b;
      ASSERT_TRUE(opm2_state(t, *product, &a)) << jd;
      ASSERT_TRUE(opm2_state(t, *whole, &b)) << jd;
      EXPECT_EQ(a.position.x, b.position.x);
      EXPECT_EQ(a.acceleration.z, b.acceleration.z);
    }
    if (c.start < c.end) {
      SplitJulianDate outside;
      ASSERT_TRUE(sjd_from_jd(c.end + 0.5, &outside));
      Vector3 p;
      EXPECT_FALSE(opm2_position(outside, *product, &p));
    }
    reset_ephemeris_evaluator(&e);
  }
  free_opm2_product(whole);
}

TEST(Opm2Evaluation, WindowFarFromTheGridIsRefused) {
  // The span lies some 1e299 segments from the grid origin: the window's segment numbers do not fit in 64 bits
  // and must be refused before any conversion.
  const std::vector<std::uint8_t> image = fixture("corrupt_ephe_span_beyond_day_numbers.opm2");
  const Opm2LoadOptions options{true, 1.2e300, 1.5e300};
  EphemerisEvaluator e;
  EXPECT_FALSE(build_opm2_evaluator(image.data(), image.size(), &options, &e));
  EXPECT_TRUE(e.blobs.empty());
}

TEST(Opm2Evaluation, SpanEndsHaveANanodayTolerance) {
  const std::vector<std::uint8_t> image = fixture("valid_kind1.opm2");
  Opm2Product* p = load_opm2_product(image.data(), image.size());
  ASSERT_NE(p, nullptr);
  struct Case {
    SplitJulianDate t;
    bool ok;
    std::uint64_t segment;
  };
  const Case cases[] = {
      {{2451424, 0.5}, true, 5},           // the end itself
      {{2451424, 0.5 + 1e-9}, true, 5},    // within the tolerance after it
      {{2451424, 0.5 + 2e-9}, false, 0},   // beyond it
      {{2451400, 0.5}, true, 0},           // the start
      {{2451400, 0.5 - 1e-9}, false, 0},   // before the start, outside the first segment
      {{2451404, 0.5}, true, 1},
      {{2451404, 0.5 - 1e-12}, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.t.day << " + " << c.t.fraction);
    std::uint64_t s = 99;
    EXPECT_EQ(find_opm2_segment(*p, c.t, &s), c.ok);
    if (c.ok) {
      EXPECT_EQ(s, c.segment);
    }
    Vector3 v;
    EXPECT_EQ(opm2_position(c.t, *p, &v), c.ok);
  }
  free_opm2_product(p);
}

TEST(Opm2Evaluation, GzipProductMatchesThePlainOne) {
  internal::EphemerisFileView view;
  internal::init_ephemeris_file_view(&view);
  ASSERT_TRUE(internal::open_ephemeris_file_view(&view, kFixtureDir + "valid_kind1.opm2.gz"));
  EXPECT_TRUE(view.inflated);
  const std::vector<std::uint8_t> plain = fixture("valid_kind1.opm2");
  ASSERT_EQ(view.size, plain.size());
  EphemerisEvaluator e;
  ASSERT_TRUE(build_opm2_evaluator(view.data, view.size, nullptr, &e));
  internal::destroy_ephemeris_file_view(&view);  // the product keeps no pointer into the image
  Opm2Product* reference = load_opm2_product(plain.data(), plain.size());
  ASSERT_NE(reference, nullptr);
  StateVector a;
  StateVector b;
  ASSERT_TRUE(opm2_state_cb(kInside, e.blobs[0], &a));
  ASSERT_TRUE(opm2_state(kInside, *reference, &b));
  EXPECT_EQ(a.position.x, b.position.x * kKilometreInAu);
  free_opm2_product(reference);
  reset_ephemeris_evaluator(&e);
}

// A product whose coefficients are not finite, or whose quantised values times a finite scale overflow, must fail
// each evaluation instead of reporting infinite or NaN positions as a success. The products are loaded from the
// fixtures and then altered in memory, the way a crafted file would arrive.
TEST(Opm2Evaluation, RefusesNonFiniteCoefficients) {
  struct Case {
    const char* name;
    void (*alter)(Opm2Product*);
  };
  const Case cases[] = {
      {"NaN scale", [](Opm2Product* p) { p->scales[0] = std::nan(""); }},
      {"scale overflowing the quantised values",
       [](Opm2Product* p) {
         for (double& s : p->scales) s = 1e308;
         for (std::int64_t& q : p->coefficients) q = std::int64_t{1} << 40;
       }},
  };
  for (const char* fixture_name : {"valid_kind1.opm2", "valid_kind5.opm2"}) {
    const std::vector<std::uint8_t> image = fixture(fixture_name);
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << fixture_name << ": " << c.name);
      Opm2Product* p = load_opm2_product(image.data(), image.size());
      ASSERT_NE(p, nullptr);
      Vector3 position, velocity;
      StateVector state;
      ASSERT_TRUE(opm2_position(kInside, *p, &position));
      c.alter(p);
      EXPECT_FALSE(opm2_position(kInside, *p, &position));
      EXPECT_FALSE(opm2_position_velocity(kInside, *p, &position, &velocity));
      EXPECT_FALSE(opm2_state(kInside, *p, &state));
      EXPECT_FALSE(opm2_state_cb(kInside, p, &state));
      free_opm2_product(p);
    }
  }
}

// A hand-packed RCOF chunk: n = 1, widths 3, 63 and 5, two segments.
std::vector<std::uint8_t> small_rcof(const std::uint64_t fields[3][2], const unsigned widths[3]) {
  std::vector<std::uint8_t> chunk(24 + 3, 0);
  chunk[0] = 3;
  chunk[2] = 1;
  chunk[4] = 3;
  chunk[8] = 24;
  chunk[16] = 27;
  for (int c = 0; c < 3; ++c) chunk[24 + c] = static_cast<std::uint8_t>(widths[c]);
  for (int c = 0; c < 3; ++c) {
    std::vector<std::uint8_t> stream((2 * widths[c] + 7) / 8, 0);
    std::uint64_t bit = 0;
    for (int s = 0; s < 2; ++s) {
      for (unsigned k = 0; k < widths[c]; ++k, ++bit) {
        if ((fields[c][s] >> k) & 1) stream[bit / 8] |= static_cast<std::uint8_t>(1u << (bit % 8));
      }
    }
    chunk.insert(chunk.end(), stream.begin(), stream.end());
  }
  return chunk;
}

TEST(Opm2Coefficients, ZigzagFieldsOfEveryWidth) {
  const unsigned widths[3] = {3, 63, 5};
  // Zig-zag: 3 is -2; the largest 63-bit field is -2^62; 4 is 2.
  const std::uint64_t fields[3][2] = {{3, 4}, {(std::uint64_t{1} << 63) - 1, 2}, {31, 0}};
  const std::vector<std::uint8_t> chunk = small_rcof(fields, widths);
  std::vector<std::int64_t> out;
  ASSERT_TRUE(decode_opm2_coefficients(chunk.data(), chunk.size(), 2, 1, 0, 2, &out));
  const std::vector<std::int64_t> want = {-2, -(std::int64_t{1} << 62), -16, 2, 1, 0};
  EXPECT_EQ(out, want);
  // Skipping the first segment keeps the second only.
  ASSERT_TRUE(decode_opm2_coefficients(chunk.data(), chunk.size(), 2, 1, 1, 1, &out));
  EXPECT_EQ(out, (std::vector<std::int64_t>{2, 1, 0}));
  // Kept and skipped counts that do not fit the segment count are refused.
  EXPECT_FALSE(decode_opm2_coefficients(chunk.data(), chunk.size(), 2, 1, 1, 2, &out));
  EXPECT_FALSE(decode_opm2_coefficients(chunk.data(), chunk.size(), 2, 1, 3, 1, &out));
  EXPECT_FALSE(decode_opm2_coefficients(chunk.data(), chunk.size(), 2, 2, 0, 2, &out));  // n differs
  EXPECT_FALSE(decode_opm2_coefficients(chunk.data(), chunk.size(), 3, 1, 0, 3, &out));  // streams too short
}

TEST(Opm2Evaluation, QuantisedThreeAtScaleHalfIsMinusOne) {
  Opm2Product p;
  init_opm2_product(&p);
  p.identity.model_kind = 1;
  p.identity.jd_start = 2451545.0;
  p.identity.jd_end = 2451546.0;
  p.grid.first_index = 0;
  p.grid.segment_count = 1;
  p.grid.origin_jd = 2451545.0;
  p.grid.segment_days = 1.0;
  p.scales = {0.5};
  ASSERT_TRUE(build_opm2_segment_times(&p));
  // The field 3 decodes to -2, which at scale 0.5 is the coefficient -1.
  std::vector<std::int64_t> decoded;
  const unsigned widths[3] = {3, 3, 3};
  const std::uint64_t fields[3][2] = {{3, 0}, {0, 0}, {0, 0}};
  const std::vector<std::uint8_t> chunk = small_rcof(fields, widths);
  ASSERT_TRUE(decode_opm2_coefficients(chunk.data(), chunk.size(), 2, 1, 0, 1, &decoded));
  p.coefficients = decoded;
  StateVector s;
  ASSERT_TRUE(opm2_state(SplitJulianDate{2451545, 0.75}, p, &s));
  EXPECT_EQ(s.position.x, -1.0);  // n = 1: constant within the segment
  EXPECT_EQ(s.velocity.x, 0.0);
  EXPECT_EQ(s.acceleration.x, 0.0);
  destroy_opm2_product(&p);
}

TEST(Opm2Rotations, AreRotations) {
  // Both rotations are orthogonal: lengths are kept, and rotate_to_pole with a = 0 carries z onto the pole.
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (int i = 0; i < 50; ++i) {
    const Vector3 v{u(rng) * 3, u(rng) * 3, u(rng) * 3};
    const double len = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
    const double fp = u(rng);
    const double fq = u(rng);
    const Vector3 a = rotate_by_frame_angles(v, fp, fq, u(rng) * 3);
    EXPECT_NEAR(std::sqrt(a.x * a.x + a.y * a.y + a.z * a.z), len, 1e-14 * len);
    const double d = 1.0 / (1.0 + fp * fp + fq * fq);
    const Vector3 tilted = rotate_by_frame_angles(Vector3{0, 0, 1}, fp, fq, u(rng));
    EXPECT_NEAR(tilted.x, 2 * fp * d, 1e-15);
    EXPECT_NEAR(tilted.y, -2 * fq * d, 1e-15);
    EXPECT_NEAR(tilted.z, (1 - fp * fp - fq * fq) * d, 1e-15);
    Vector3 pole{u(rng), u(rng), u(rng)};
    const double pl = std::sqrt(pole.x * pole.x + pole.y * pole.y + pole.z * pole.z);
    pole = {pole.x / pl, pole.y / pl, pole.z / pl};
    const Vector3 b = rotate_to_pole(v, pole, u(rng) * 3);
    EXPECT_NEAR(std::sqrt(b.x * b.x + b.y * b.y + b.z * b.z), len, 1e-13 * len);
    const Vector3 z = rotate_to_pole(Vector3{0, 0, 1}, pole, 0.0);
    EXPECT_NEAR(z.x, pole.x, 1e-15);
    EXPECT_NEAR(z.y, pole.y, 1e-15);
    EXPECT_NEAR(z.z, pole.z, 1e-15);
  }
  // The pole (0, 0, -1) takes the fallback branch: y and z change sign.
  const Vector3 f = rotate_to_pole(Vector3{1, 2, 3}, Vector3{0, 0, -1}, 0.0);
  EXPECT_EQ(f.x, 1.0);
  EXPECT_EQ(f.y, -2.0);
  EXPECT_EQ(f.z, -3.0);
}

TEST(ChebyshevSeries, ValueAndDerivativesOfAKnownPolynomial) {
  // 1 + 2 T1 + 3 T2 + 4 T3 = 1 + 2x + 3(2x^2 - 1) + 4(4x^3 - 3x) = 16x^3 + 6x^2 - 10x - 2.
  const double c[4] = {1, 2, 3, 4};
  for (double x : {-1.0, -0.3, 0.0, 0.55, 1.0}) {
    SCOPED_TRACE(x);
    double v, d1, d2;
    evaluate_chebyshev_series_d1_d2(c, 4, x, &v, &d1, &d2);
    EXPECT_NEAR(v, 16 * x * x * x + 6 * x * x - 10 * x - 2, 1e-13);
    EXPECT_NEAR(d1, 48 * x * x + 12 * x - 10, 1e-13);
    EXPECT_NEAR(d2, 96 * x + 12, 1e-13);
    EXPECT_EQ(evaluate_chebyshev_series(c, 4, x), v);
    double w, e1;
    evaluate_chebyshev_series_d1(c, 4, x, &w, &e1);
    EXPECT_EQ(w, v);
    EXPECT_EQ(e1, d1);
  }
  EXPECT_EQ(evaluate_chebyshev_series(nullptr, 4, 0.5), 0.0);
  EXPECT_EQ(evaluate_chebyshev_series(c, 0, 0.5), 0.0);
}

}  // namespace
}  // namespace velmor
