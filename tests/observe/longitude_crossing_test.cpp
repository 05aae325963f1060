#include "observe/longitude_crossing.h"

#include <gtest/gtest.h>

#include <cmath>

#include "observe/body_state.h"
#include "observe/model_registry.h"
#include "observe/observe_fixtures.h"
#include "runtime/runtime_test_support.h"
#include "theories/builtin_theories.h"
#include "time/angles.h"

namespace velmor {
namespace {

QueryContext calendar_context() {
  QueryContext c;
  EXPECT_EQ(copy_default_query_context(&c), 0);
  EXPECT_EQ(query_context_set_bodies(&c, 399, 399), 0);
  EXPECT_EQ(query_context_set_default_deflectors(&c), 0);
  return c;
}

double sun_longitude_tt(const QueryContext& c, const SplitJulianDate& tt) {
  const double seconds = registry_tdb_minus_tt(c.models.tt_to_tdb_model, tt, nullptr);
  SplitJulianDate tdb;
  EXPECT_TRUE(sjd_add_seconds(tt, &tdb, seconds));
  double out[6];
  EXPECT_EQ(compute_body_state(&c, 10, tdb, tt, kBodyStateRadians, out, nullptr), 0);
  return out[0];
}

class LongitudeCrossing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(testing_support::configure_builtin_runtime()); }
};

const SplitJulianDate kStart{2460000, 0.25};

TEST_F(LongitudeCrossing, TargetAtTheStartAndJustBehindIt) {
  const QueryContext c = calendar_context();
  const double l0 = sun_longitude_tt(c, kStart);
  SplitJulianDate found;
  EphemerisDiagnostic d;
  ASSERT_EQ(find_longitude_crossing(&c, 10, kStart, false, 0, &found, &d, l0), 0);
  EXPECT_TRUE(sjd_equal(found, kStart));
  // Just behind: almost a full revolution, found within the 400-day window about a year later.
  ASSERT_EQ(find_longitude_crossing(&c, 10, kStart, false, 0, &found, &d, l0 - 1e-6), 0);
  EXPECT_NEAR(sjd_diff_days(kStart, found), 365.24, 0.05);
  EXPECT_NEAR(angle_diff_wrapped(sun_longitude_tt(c, found), l0 - 1e-6), 0.0, 1e-9);
}

TEST_F(LongitudeCrossing, ForwardAndBackward) {
  const QueryContext c = calendar_context();
  const double l0 = sun_longitude_tt(c, kStart);
  SplitJulianDate ahead, behind;
  ASSERT_EQ(find_longitude_crossing(&c, 10, kStart, false, 0, &ahead, nullptr, l0 + 15.0 * kPi / 180.0), 0);
  EXPECT_NEAR(sjd_diff_days(kStart, ahead), 15.0, 1.0);
  EXPECT_NEAR(angle_diff_wrapped(sun_longitude_tt(c, ahead), l0 + 15.0 * kPi / 180.0), 0.0, 1e-9);
  ASSERT_EQ(find_longitude_crossing(&c, 10, kStart, false, kCrossingBackward, &behind, nullptr,
                                    l0 - 15.0 * kPi / 180.0),
            0);
  EXPECT_NEAR(sjd_diff_days(behind, kStart), 15.0, 1.0);
  EXPECT_NEAR(angle_diff_wrapped(sun_longitude_tt(c, behind), l0 - 15.0 * kPi / 180.0), 0.0, 1e-9);
  // The UT form: the same instant less delta T.
  SplitJulianDate from_ut;
  const double delta_t = registry_delta_t(0, 0, kStart, nullptr, nullptr);
  SplitJulianDate start_ut;
  ASSERT_TRUE(sjd_add_seconds(kStart, &start_ut, -delta_t));
  ASSERT_EQ(find_sun_longitude_crossing(&c, start_ut, 0, &from_ut, nullptr, l0 + 15.0 * kPi / 180.0), 0);
  EXPECT_NEAR(sjd_diff_days(from_ut, ahead) * 86400.0, delta_t, 0.01);
}

TEST_F(LongitudeCrossing, RefusedArgumentsAndMissingRoutes) {
  const QueryContext c = calendar_context();
  SplitJulianDate found;
  EphemerisDiagnostic d;
  for (const std::uint64_t flags : {std::uint64_t{0x2}, std::uint64_t{0x4}, std::uint64_t{1} << 33}) {
    EXPECT_EQ(find_sun_longitude_crossing(&c, kStart, flags, &found, &d, 1.0), -4) << flags;
    EXPECT_EQ(d.status, -4);
    EXPECT_EQ(d.target_id, 10);
    EXPECT_TRUE(std::isnan(found.fraction));
  }
  EXPECT_EQ(find_sun_longitude_crossing(&c, kStart, 0, &found, &d, NAN), -1);
  EXPECT_EQ(d.status, -1);
  EXPECT_EQ(find_sun_longitude_crossing(&c, SplitJulianDate{}, 0, &found, &d, 1.0), -1);
  EXPECT_EQ(find_sun_longitude_crossing(nullptr, kStart, 0, &found, &d, 1.0), -1);
  EXPECT_EQ(find_longitude_crossing(&c, 0, kStart, true, 0, &found, &d, 1.0), -1);
  // A body without a route: -5001, the body-state diagnostic of the failing query kept.
  EXPECT_EQ(find_longitude_crossing(&c, 1234, kStart, true, 0, &found, &d, 1.0), -5001);
  EXPECT_TRUE(d.status == -1001 || d.status == -1010) << d.status;
  EXPECT_EQ(d.target_id, 1234);
  // Body-state flags above 0x7FF are refused by the body-state API.
  EXPECT_EQ(find_sun_longitude_crossing(&c, kStart, 0x800, &found, &d, 1.0), -4);
}

// Near the end of the built-in Earth's coverage the samples leave it: no bracket, -5001 (from the route's
// "not covered"), with the failing query's diagnostic.
TEST_F(LongitudeCrossing, BuiltinCoverageEnd) {
  const QueryContext c = calendar_context();
  double start = 0.0, end = 0.0;
  ASSERT_TRUE(get_builtin_coverage(399, 10, &start, &end));
  SplitJulianDate near_end;
  ASSERT_TRUE(sjd_from_jd(end - 5.0, &near_end));
  const double l = sun_longitude_tt(c, near_end);
  SplitJulianDate found;
  EphemerisDiagnostic d;
  EXPECT_EQ(find_longitude_crossing(&c, 10, near_end, false, 0, &found, &d, l + 0.5), -5001);
  EXPECT_NE(d.status, 0);
  EXPECT_TRUE(std::isnan(found.fraction));
  // Backward from just after the start of coverage likewise.
  SplitJulianDate near_start;
  ASSERT_TRUE(sjd_from_jd(start + 5.0, &near_start));
  EXPECT_EQ(find_longitude_crossing(&c, 10, near_start, false, kCrossingBackward, &found, &d,
                                    sun_longitude_tt(c, near_start) - 0.5),
            -5001);
}

// The search itself over synthetic longitudes.
struct Linear {
  double l0, rate;
  int calls = 0;
  StatusCode status = 0;
};
StatusCode linear_sample(void* state, double* out, double x) {
  auto* s = static_cast<Linear*>(state);
  ++s->calls;
  if (s->status != 0) return s->status;
  out[0] = normalize_angle(s->l0 + s->rate * x);
  out[1] = s->rate;
  return 0;
}

TEST(LongitudeSearch, SyntheticBodies) {
  double x = -1.0;
  Linear fast{0.5, 0.2};
  ASSERT_EQ(search_longitude_crossing(linear_sample, &fast, &x, 2.5, 400.0), 0);
  EXPECT_NEAR(x, 10.0, 1e-9);
  EXPECT_LT(fast.calls, 20);
  // A slow body that needs more than the window: -5001.
  Linear slow{0.0, 0.01};
  EXPECT_EQ(search_longitude_crossing(linear_sample, &slow, &x, 5.0, 400.0), -5001);
  // A body that does not advance: -1004.
  Linear still{0.0, 1e-9};
  EXPECT_EQ(search_longitude_crossing(linear_sample, &still, &x, 1.0, 400.0), -1004);
  // Route failures become -5001; other statuses pass through.
  Linear failing{0.0, 0.2, 0, -1002};
  EXPECT_EQ(search_longitude_crossing(linear_sample, &failing, &x, 1.0, 400.0), -5001);
  failing.status = -2;
  EXPECT_EQ(search_longitude_crossing(linear_sample, &failing, &x, 1.0, 400.0), -2);
  EXPECT_EQ(search_longitude_crossing(nullptr, &fast, &x, 1.0, 400.0), -1);
  EXPECT_EQ(search_longitude_crossing(linear_sample, &fast, &x, 1.0, 0.0), -1);
  EXPECT_EQ(crossing_status(-1011), -5001);
  EXPECT_EQ(crossing_status(-1003), -1003);
}

// A synthetic body for the search's edge paths: longitude l0 + rate x, wrapped, with a step of `jump` radians at
// x = 10 (half below, half above), a reported rate of its own, and a failure (a status, or a NaN longitude for
// status 0, or a rate below the floor for status 1) at offsets inside [fail_lo, fail_hi].
struct Synthetic {
  double l0 = 0.5, rate = 0.2, reported_rate = 0.2, jump = 0.0;
  double fail_lo = INFINITY, fail_hi = INFINITY;
  StatusCode fail_status = 0;
  int calls = 0;
};
StatusCode synthetic_sample(void* state, double* out, double x) {
  auto* s = static_cast<Synthetic*>(state);
  ++s->calls;
  out[0] = normalize_angle(s->l0 + s->rate * x + (x < 10.0 ? -0.5 : 0.5) * s->jump);
  out[1] = s->reported_rate;
  if (s->fail_lo <= x && x <= s->fail_hi) {
    if (s->fail_status == 0) {
      out[0] = NAN;
    } else if (s->fail_status == 1) {
      out[1] = 1e-9;
    } else {
      return s->fail_status;
    }
  }
  return 0;
}

// Targets across the 0/2 pi seam, in any turn: the unwrapped progress carries the search over the seam.
TEST(LongitudeSearch, WrapAroundAndTargetsOfAnyTurn) {
  struct Case {
    double l0, target, expected_offset;
  };
  const double turn = 2.0 * kPi;
  const Case cases[] = {
      {6.2, 0.1, (0.1 + turn - 6.2) / 0.2},
      {6.2, 0.1 - turn, (0.1 + turn - 6.2) / 0.2},
      {6.2, 0.1 + 2.0 * turn, (0.1 + turn - 6.2) / 0.2},
      {0.1, 6.2, 6.1 / 0.2},          // almost a turn ahead: 30.5 days through 16 bracketing steps
      {0.0, turn - 1e-3, (turn - 1e-3) / 0.2},
      {turn - 1e-12, 0.0, 1e-12 / 0.2},  // within 1e-10 rad across the seam: the start itself
  };
  for (const Case& c : cases) {
    Synthetic body;
    body.l0 = c.l0;
    double x = -1.0;
    ASSERT_EQ(search_longitude_crossing(synthetic_sample, &body, &x, c.target, 400.0), 0) << c.l0 << " " << c.target;
    EXPECT_NEAR(x, c.expected_offset, 1e-8) << c.l0 << " " << c.target;
  }
}

// The refinement stops when the bracket cannot shrink any more (a step in the longitude at the crossing): accepted
// when the last residual is within 1e-9 rad, else -5001.
TEST(LongitudeSearch, StalledRefinement) {
  struct Case {
    double jump;
    StatusCode expected;
  };
  for (const Case c : {Case{1e-9, 0}, Case{1.6e-9, 0}, Case{2.4e-9, -5001}, Case{4e-9, -5001}}) {
    Synthetic body;
    body.jump = c.jump;
    double x = -1.0;
    EXPECT_EQ(search_longitude_crossing(synthetic_sample, &body, &x, 2.5, 400.0), c.expected) << c.jump;
    if (c.expected == 0) {
      EXPECT_NEAR(x, 10.0, 1e-12) << c.jump;
    }
    EXPECT_LE(body.calls, 6 + 48) << "bracketing samples plus at most 48 refinement evaluations";
  }
}

// Failures after the first sample: in the bracketing steps and inside the refinement.
TEST(LongitudeSearch, LaterSampleFailures) {
  struct Case {
    const char* name;
    double fail_lo, fail_hi;
    StatusCode fail_status, expected;
  };
  // The target 2.4 is bracketed by the samples at 8 and 10 days; the refinement samples strictly inside.
  const Case cases[] = {
      {"NaN while bracketing", 4.0, 4.0, 0, -1004},
      {"rate below the floor while bracketing", 6.0, 6.0, 1, -1004},
      {"route gap while bracketing", 6.0, 6.0, -1011, -5001},
      {"other status while bracketing", 6.0, 6.0, -4, -4},
      {"NaN inside the bracket", 8.001, 9.999, 0, -1004},
      {"rate below the floor inside the bracket", 8.001, 9.999, 1, -1004},
      {"route not covered inside the bracket", 8.001, 9.999, -1002, -5001},
      {"memory inside the bracket", 8.001, 9.999, -2, -2},
  };
  for (const Case& c : cases) {
    Synthetic body;
    body.fail_lo = c.fail_lo;
    body.fail_hi = c.fail_hi;
    body.fail_status = c.fail_status;
    double x = -1.0;
    EXPECT_EQ(search_longitude_crossing(synthetic_sample, &body, &x, 2.4, 400.0), c.expected) << c.name;
  }
  // A body whose reported rate overstates its motion keeps the steps short: the search gives up after 512 of them
  // (513 samples) although the 400-day window is not yet spent.
  Synthetic creeping;
  creeping.rate = 1e-4;
  creeping.reported_rate = 10.0;
  double x = -1.0;
  EXPECT_EQ(search_longitude_crossing(synthetic_sample, &creeping, &x, 2.0, 400.0), -5001);
  EXPECT_EQ(creeping.calls, 513);
}

// A body served by a custom provider (negative id): a longitude that advances slowly from the start instant, and
// whose distance turns NaN from three days after it. The search's diagnostic keeps the first failure's details: the sampler's
// own fill names the failing sample's instant; a failure of the search itself names the start.
struct CustomBody {
  SplitJulianDate t0;
  double rate = 0.2;
} custom_body;

StatusCode custom_longitude(const QueryContext*, std::int32_t, const SplitJulianDate& tdb, const SplitJulianDate&,
                            BodyStateFlags, double* out, EphemerisDiagnostic*) {
  const double days = sjd_diff_days(custom_body.t0, tdb);
  out[0] = normalize_angle(1.0 + custom_body.rate * days);
  out[1] = 0.0;
  out[2] = days > 3.0 ? NAN : 1.0;
  out[3] = custom_body.rate;
  return 0;
}

TEST_F(LongitudeCrossing, DiagnosticOfAFailedSearch) {
  const QueryContext c = calendar_context();
  constexpr std::int32_t kBody = -4242;
  ASSERT_TRUE(register_custom_body_provider(kBody, custom_longitude, 0));
  SplitJulianDate found;
  EphemerisDiagnostic d;

  // The samples at 0 and 2 days are fine, the one at 4 days is not: -1004, at that sample's (TT) instant.
  SplitJulianDate tdb0;
  ASSERT_TRUE(sjd_add_seconds(kStart, &tdb0, registry_tdb_minus_tt(c.models.tt_to_tdb_model, kStart, nullptr)));
  custom_body.t0 = tdb0;
  custom_body.rate = 0.2;
  EXPECT_EQ(find_longitude_crossing(&c, kBody, kStart, false, 0, &found, &d, 3.0), -1004);
  EXPECT_EQ(d.status, -1004);
  EXPECT_EQ(d.target_id, kBody);
  EXPECT_EQ(d.center_id, 0);
  EXPECT_TRUE(sjd_equal(d.jd_tdb, sjd_add_days(kStart, 4.0)));
  EXPECT_TRUE(std::isnan(found.fraction));

  // A body that does not advance: the search refuses it at the start; the summary names the body and t0.
  custom_body.rate = 1e-9;
  EXPECT_EQ(find_longitude_crossing(&c, kBody, kStart, false, 0, &found, &d, 3.0), -1004);
  EXPECT_EQ(d.status, -1004);
  EXPECT_EQ(d.target_id, kBody);
  EXPECT_TRUE(sjd_equal(d.jd_tdb, kStart));
  ASSERT_TRUE(register_custom_body_provider(kBody, nullptr, 0));
}

double no_tdb(const SplitJulianDate&, const void*) { return NAN; }

// A TT start whose TDB cannot be formed: -4 from the sampler, its diagnostic without a center.
TEST_F(LongitudeCrossing, TtStartWithoutTdb) {
  QueryContext c = calendar_context();
  register_tt_to_tdb_model(913, no_tdb);
  c.models.tt_to_tdb_model = 913;
  SplitJulianDate found;
  EphemerisDiagnostic d;
  EXPECT_EQ(find_longitude_crossing(&c, 10, kStart, false, 0, &found, &d, 1.0), -4);
  EXPECT_EQ(d.status, -4);
  EXPECT_EQ(d.target_id, 10);
  EXPECT_EQ(d.center_id, 0);
  EXPECT_TRUE(sjd_equal(d.jd_tdb, kStart));
  // A sampler without a context is refused, whatever the scale of its start.
  for (const bool ut : {true, false}) {
    LongitudeSampler sampler;
    sampler.body = 10;
    sampler.time_is_ut = ut;
    sampler.t0 = kStart;
    double pair[2];
    EXPECT_EQ(sample_body_longitude(&sampler, pair, 0.0), -1) << ut;
  }
}

// Oracle: Skyfield's almanac seasons with DE421 (IAU 2000B nutation, as the default context uses), 2000-2030,
// searched from 20 days before each season in TT. The built-in theories put the Sun within a few hundredths of an
// arcsecond of DE421 here (0.47 s of time at worst when written); 1.5 s still tells an error of the aberration
// (20.5 arcseconds, 8 minutes) or of a frame from the theories' own.
TEST_F(LongitudeCrossing, SeasonsMatchSkyfieldWithTheBuiltinTheories) {
  const QueryContext c = calendar_context();
  double worst = 0.0;
  for (const auto& row : observe_fixtures::season_rows()) {
    SplitJulianDate found;
    const SplitJulianDate start = sjd_add_days(row.tt, -20.0);
    ASSERT_EQ(find_longitude_crossing(&c, 10, start, false, 0, &found, nullptr, row.season * kPi / 2.0), 0);
    const double seconds = sjd_diff_days(row.tt, found) * 86400.0;
    worst = std::fmax(worst, std::fabs(seconds));
    EXPECT_LT(std::fabs(seconds), 1.5) << row.tt.day << " season " << row.season;
  }
  RecordProperty("worst_seconds", std::to_string(worst));
}

}  // namespace
}  // namespace velmor

namespace velmor {
namespace {

// The same seasons through the runtime configured with the whole DE421 kernel that Skyfield used: what remains is
// the two reductions' difference, under 2 ms of time when written (the Sun moves 1 mas in 0.024 s; Skyfield deflects
// the Sun's own light by the Sun, about 3 mas, and its root search stops at its own tolerance); 0.02 s.
TEST(LongitudeCrossingDe421, SeasonsMatchSkyfield) {
  const std::string kernel = VELMOR_DE421_FILE;
  if (kernel.empty()) GTEST_SKIP() << "needs de421.bsp of the skyfield-data package (not installed)";
  RuntimeConfig config;
  runtime_config_init(&config);
  const char* paths[] = {kernel.c_str()};
  config.source_paths = paths;
  config.source_path_count = 1;
  config.load_packaged_data = false;
  ASSERT_TRUE(configure_runtime(config));
  const QueryContext c = calendar_context();
  for (const auto& row : observe_fixtures::season_rows()) {
    SplitJulianDate found;
    ASSERT_EQ(find_longitude_crossing(&c, 10, sjd_add_days(row.tt, -20.0), false, 0, &found, nullptr,
                                      row.season * kPi / 2.0),
              0);
    EXPECT_LT(std::fabs(sjd_diff_days(row.tt, found) * 86400.0), 0.02) << row.tt.day << " season " << row.season;
  }
  EXPECT_TRUE(testing_support::configure_builtin_runtime());
}

}  // namespace
}  // namespace velmor
