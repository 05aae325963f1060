#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "observe/body_state.h"
#include "observe/frame_rotation.h"
#include "observe/model_registry.h"
#include "observe/observe_fixtures.h"
#include "runtime/runtime_test_support.h"
#include "time/angles.h"

namespace velmor {
namespace {

constexpr double kMas = 4.84813681109536e-9;  // radians

// The calendar's geometry (observer and route center the Earth: the aberration is carried by the geocentric states
// at the emission instant) and the textbook one (route center the solar-system barycentre, aberration by the Earth's
// barycentric velocity, deflection by the Sun), both with IAU 2006A nutation and the full TDB - TT series for the
// comparison with Skyfield.
QueryContext comparison_context(bool barycentric) {
  QueryContext c;
  EXPECT_EQ(copy_default_query_context(&c), 0);
  EXPECT_EQ(query_context_set_bodies(&c, 399, barycentric ? 0 : 399), 0);
  EXPECT_EQ(query_context_set_default_deflectors(&c), 0);
  c.models.nutation_model = 1;
  c.models.tt_to_tdb_model = 1;
  // Deflection as Skyfield applies it (the calendar's own context leaves it off: it asks only for the Sun, which
  // does not deflect its own light); aberration where the observer moves relative to the route center.
  c.settings.options |= barycentric ? 0x18 : 0x10;
  return c;
}

struct Worst {
  double angle = 0.0;     // mas, largest of the six angles (longitudes scaled by the cosine of the latitude)
  double distance = 0.0;  // relative
};

// Every Skyfield row of one body through compute_body_state: RA/Dec of date (flag 0x004), ecliptic of date (the
// context's frame kind 2) and RA/Dec in the frame of the states (kind 0, the GCRS).
Worst compare_body(const QueryContext& c, std::int32_t body,
                   const std::vector<observe_fixtures::ApparentRow>& rows = observe_fixtures::apparent_rows()) {
  Worst worst;
  for (const auto& row : rows) {
    if (row.body != body) continue;
    SplitJulianDate tdb;
    EXPECT_TRUE(sjd_add_seconds(row.tt, &tdb, registry_tdb_minus_tt(c.models.tt_to_tdb_model, row.tt, nullptr)));
    double equatorial[6], ecliptic[6], gcrs[6];
    EphemerisDiagnostic d;
    QueryContext in_gcrs = c;
    in_gcrs.settings.frame_kind = 0;
    const StatusCode s1 = compute_body_state(&c, body, tdb, row.tt, kBodyStateRadians | kBodyStateEquatorial,
                                             equatorial, &d);
    const StatusCode s2 = compute_body_state(&c, body, tdb, row.tt, kBodyStateRadians, ecliptic, &d);
    const StatusCode s3 = compute_body_state(&in_gcrs, body, tdb, row.tt, kBodyStateRadians, gcrs, &d);
    EXPECT_EQ(s1, 0) << body << " at " << row.tt.day;
    EXPECT_EQ(s2, 0) << body << " at " << row.tt.day;
    EXPECT_EQ(s3, 0) << body << " at " << row.tt.day;
    if (s1 != 0 || s2 != 0 || s3 != 0) continue;
    const double angles[6] = {angle_diff_wrapped(equatorial[0], row.ra) * std::cos(row.dec),
                              equatorial[1] - row.dec,
                              angle_diff_wrapped(ecliptic[0], row.longitude) * std::cos(row.latitude),
                              ecliptic[1] - row.latitude,
                              angle_diff_wrapped(gcrs[0], row.gcrs_ra) * std::cos(row.gcrs_dec),
                              gcrs[1] - row.gcrs_dec};
    for (const double a : angles) worst.angle = std::fmax(worst.angle, std::fabs(a) / kMas);
    worst.distance = std::fmax(worst.distance, std::fabs(ecliptic[2] / row.distance - 1.0));
  }
  return worst;
}

bool quarter_turn(const SplitJulianDate&, void*, Matrix3* out) {
  *out = rotation_z(kPi / 2.0);
  return true;
}

// Every frame kind through the body-state API: the cartesian answer equals the kind's matrix (frame_rotation at the
// same TT) times the answer in the frame of the states, to rounding.
void expect_every_frame_kind(const QueryContext& base, std::int32_t body, const SplitJulianDate& t) {
  QueryContext c = base;
  c.settings.frame_kind = 0;
  double states[6];
  ASSERT_EQ(compute_body_state(&c, body, t, t, kBodyStateCartesian, states, nullptr), 0);
  const Vector3 p{states[0], states[1], states[2]};
  for (FrameKind kind = 1; kind <= 8; ++kind) {
    for (const std::int32_t frame_model : {0, 1}) {
      if (frame_model == 1 && kind != kFrameIntermediate) continue;
      c.settings.frame_kind = kind;
      c.models.frame_matrix_model = frame_model;
      c.settings.frame_callback = quarter_turn;
      double out[6];
      ASSERT_EQ(compute_body_state(&c, body, t, t, kBodyStateCartesian, out, nullptr), 0) << kind;
      Matrix3 m;
      const std::int32_t nutation = c.models.nutation_model == -1 ? 0 : c.models.nutation_model;
      ASSERT_TRUE(frame_rotation(t, kind, 1, nutation, 0, frame_model, t, quarter_turn, 0, 0, 0, 0, nullptr, nullptr,
                                 nullptr, &m, nullptr));
      const Vector3 want = matrix_times_vector(p, m);
      const double scale = vector_norm(p) * 1e-15;
      EXPECT_NEAR(out[0], want.x, scale) << "body " << body << " kind " << kind << " model " << frame_model;
      EXPECT_NEAR(out[1], want.y, scale) << "body " << body << " kind " << kind << " model " << frame_model;
      EXPECT_NEAR(out[2], want.z, scale) << "body " << body << " kind " << kind << " model " << frame_model;
    }
  }
}

// Oracle: Skyfield 1.55 with DE421 (tests/data/observe, tools/make_skyfield_observe_fixture.py), 300 instants
// 1900-2050 per body, here through the runtime's built-in theories. The agreement measures the theories' own
// accuracy against DE421 (when written, at worst: the Sun 22 mas, the Moon 0.5 arcsec, Mars 7.7 arcsec at 0.42 AU,
// about 2300 km of the built-in Mars); a doubled or missing aberration (20 arcsec) would show beyond the Sun's and
// the Moon's bounds. In the geocentric context the distance is the geocentric one at the emission instant, which
// differs from Skyfield's (the target at emission, the Earth at reception) by up to the Earth's speed times the
// light time, 1e-4 of the distance.
TEST(ApparentPlaces, BuiltinTheoriesAgainstSkyfield) {
  ASSERT_TRUE(testing_support::configure_builtin_runtime());
  struct Case {
    std::int32_t body;
    double mas;
  };
  for (const bool barycentric : {false, true}) {
    const QueryContext c = comparison_context(barycentric);
    for (const Case test : {Case{10, 60.0}, Case{301, 1500.0}, Case{499, 12000.0}}) {
      const Worst w = compare_body(c, test.body);
      SCOPED_TRACE(testing::Message() << "body " << test.body << (barycentric ? " barycentric" : " geocentric"));
      EXPECT_LT(w.angle, test.mas);
      EXPECT_LT(w.distance, barycentric ? 3e-5 : 1.2e-4);
      expect_every_frame_kind(c, test.body, SplitJulianDate{2455000, 0.125});
    }
  }
}

// Oracle: the same Skyfield table, now through the runtime configured with the whole DE421 kernel Skyfield used,
// so what remains is the difference of the two reductions. When written, at worst: 0.057 mas in the textbook
// context for all three bodies, the IAU 2006 adjustment of the nutation in longitude that Skyfield's IAU 2000A
// lacks ((0.4697 - 2.7774 T) 1e-6 of 17 arcsec, 55 microarcseconds at T = -1); in the calendar's geometry the Sun
// 0.08 mas, the Moon 0.6 mas and Mars 3.3 mas: the geocentric states at the emission instant carry the aberration
// only to first order in v/c and without the Earth's acceleration during the light time (A tau^2 / 2 over the
// distance, 3 mas for Mars at 2.5 AU; 1e-8 rad for (v/c)^2). Distances: see the built-in test.
TEST(ApparentPlaces, De421AgainstSkyfield) {
  const std::string kernel = VELMOR_DE421_FILE;
  if (kernel.empty()) GTEST_SKIP() << "needs de421.bsp of the skyfield-data package (not installed)";
  RuntimeConfig config;
  runtime_config_init(&config);
  const char* paths[] = {kernel.c_str()};
  config.source_paths = paths;
  config.source_path_count = 1;
  config.load_packaged_data = false;
  ASSERT_TRUE(configure_runtime(config));
  struct Case {
    std::int32_t body;
    double geocentric_mas, barycentric_mas;
  };
  for (const Case test : {Case{10, 0.3, 0.2}, Case{301, 1.5, 0.2}, Case{499, 5.0, 0.2}}) {
    for (const bool barycentric : {false, true}) {
      const Worst w = compare_body(comparison_context(barycentric), test.body);
      SCOPED_TRACE(testing::Message() << "body " << test.body << (barycentric ? " barycentric" : " geocentric"));
      EXPECT_LT(w.angle, barycentric ? test.barycentric_mas : test.geocentric_mas);
      EXPECT_LT(w.distance, barycentric ? 1e-9 : 1.2e-4);
      expect_every_frame_kind(comparison_context(barycentric), test.body, SplitJulianDate{2441000, 0.625});
    }
  }
  EXPECT_TRUE(testing_support::configure_builtin_runtime());
}

// The committed DE421 excerpt (the Sun, the Earth-Moon barycentre, the Earth and the Moon, 1999-12-22 to
// 2000-01-23, records copied word for word) as the runtime's one source path: the same Skyfield reduction at 24
// instants inside its span, with the tolerances of the whole-kernel test above (the records are the same), so the
// JPL road is checked without the skyfield-data package.
TEST(ApparentPlaces, De421ExcerptAsSourcePath) {
  const std::string excerpt = std::string(VELMOR_SOURCE_DIR) + "/tests/data/spk/de421_excerpt.bsp";
  RuntimeConfig config;
  runtime_config_init(&config);
  const char* paths[] = {excerpt.c_str()};
  config.source_paths = paths;
  config.source_path_count = 1;
  config.load_packaged_data = false;
  ASSERT_TRUE(configure_runtime(config));
  const auto rows = observe_fixtures::apparent_rows("skyfield_de421_excerpt_apparent.csv");
  ASSERT_EQ(rows.size(), 48u);
  struct Case {
    std::int32_t body;
    double geocentric_mas, barycentric_mas;
  };
  for (const Case test : {Case{10, 0.3, 0.2}, Case{301, 1.5, 0.2}}) {
    for (const bool barycentric : {false, true}) {
      const Worst w = compare_body(comparison_context(barycentric), test.body, rows);
      SCOPED_TRACE(testing::Message() << "body " << test.body << (barycentric ? " barycentric" : " geocentric"));
      EXPECT_LT(w.angle, barycentric ? test.barycentric_mas : test.geocentric_mas);
      EXPECT_LT(w.distance, barycentric ? 1e-9 : 1.2e-4);
      expect_every_frame_kind(comparison_context(barycentric), test.body, SplitJulianDate{2451550, 0.625});
    }
  }
  // Outside the excerpt's span no route covers the instant: the route query's status and diagnostic come back.
  const QueryContext c = comparison_context(false);
  double out[6];
  EphemerisDiagnostic d;
  const StatusCode outside = compute_body_state(&c, 10, SplitJulianDate{2451600, 0.5}, SplitJulianDate{2451600, 0.5},
                                                kBodyStateRadians, out, &d);
  EXPECT_NE(outside, 0);
  EXPECT_EQ(d.status, outside);
  EXPECT_EQ(out[0], 0.0);
  EXPECT_TRUE(testing_support::configure_builtin_runtime());
}

}  // namespace
}  // namespace velmor
