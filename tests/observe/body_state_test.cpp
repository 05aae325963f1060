#include "observe/body_state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "observe/frame_rotation.h"
#include "runtime/runtime_test_support.h"
#include "theories/builtin_theories.h"
#include "time/angles.h"

namespace velmor {
namespace {

constexpr double kArcsec = 4.84813681109536e-6;
const SplitJulianDate kUt{2460000, 0.25};

// The context of the Chinese calendar: the default context with observer and route center the Earth and the Sun
// as the one deflector.
QueryContext calendar_context() {
  QueryContext c;
  EXPECT_EQ(copy_default_query_context(&c), 0);
  EXPECT_EQ(query_context_set_bodies(&c, 399, 399), 0);
  EXPECT_EQ(query_context_set_default_deflectors(&c), 0);
  return c;
}

class BodyState : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(testing_support::configure_builtin_runtime()); }
};

TEST_F(BodyState, UnitsAndFlags) {
  const QueryContext c = calendar_context();
  double rad[6], deg[6];
  EphemerisDiagnostic d;
  ASSERT_EQ(compute_body_state_ut(&c, 10, kUt, kBodyStateRadians | kBodyStateRates, rad, &d), 0);
  EXPECT_EQ(d.status, 0);
  EXPECT_EQ(d.target_id, 10);
  EXPECT_EQ(d.center_id, 399);
  EXPECT_EQ(d.frame, 1);
  ASSERT_EQ(compute_body_state_ut(&c, 10, kUt, kBodyStateRates, deg, nullptr), 0);
  EXPECT_EQ(deg[0], rad[0] * 57.29577951308232);
  EXPECT_EQ(deg[1], rad[1] * 57.29577951308232);
  EXPECT_EQ(deg[2], rad[2]) << "distance is never scaled";
  EXPECT_EQ(deg[3], rad[3] * 57.29577951308232);
  EXPECT_NEAR(rad[3], 2 * kPi / 365.25, 0.05 * 2 * kPi / 365.25);
  EXPECT_NEAR(rad[2], 1.0, 0.02);
  // Without rates outputs 3 to 5 stay 0; cartesian outputs have the spherical distance.
  double plain[6], xyz[6];
  ASSERT_EQ(compute_body_state_ut(&c, 10, kUt, kBodyStateRadians, plain, nullptr), 0);
  EXPECT_EQ(plain[3], 0.0);
  EXPECT_EQ(plain[0], rad[0]);
  ASSERT_EQ(compute_body_state_ut(&c, 10, kUt, kBodyStateCartesian, xyz, nullptr), 0);
  EXPECT_NEAR(std::hypot(xyz[0], xyz[1], xyz[2]), rad[2], 1e-15);
  EXPECT_EQ(xyz[3], 0.0);

  // Geometric wins over light time only: the same as geometric alone.
  double geometric[6], both[6];
  ASSERT_EQ(compute_body_state_ut(&c, 10, kUt, kBodyStateRadians | kBodyStateGeometric, geometric, nullptr), 0);
  ASSERT_EQ(compute_body_state_ut(&c, 10, kUt, kBodyStateRadians | kBodyStateGeometric | kBodyStateLightTimeOnly,
                                  both, nullptr),
            0);
  EXPECT_EQ(geometric[0], both[0]);
  // The Sun moves about 20.5 arcseconds during the light time: that is the aberration the geocentric route carries.
  EXPECT_NEAR(angle_diff_wrapped(geometric[0], plain[0]) / kArcsec, 20.5, 0.6);
}

// The rates of the Sun, the Moon and Mars (light time, aberration through the geocentric states, deflection,
// rotation) against central differences of the angles and distances with a step of 0.01 day: the positions carry
// noise near 1e-12 rad (series and frames), 1e-10 per day in a difference at that step, and the truncation error
// is the third derivative times h^2 / 6: 2e-8 rad/day for the Moon, far less for the others.
TEST_F(BodyState, RatesMatchCentralDifferences) {
  const QueryContext c = calendar_context();
  const double h = 0.01;
  struct Case {
    std::int32_t body;
    double angle_rate, distance_rate;
  };
  for (const Case test : {Case{10, 1e-9, 1e-10}, Case{301, 5e-8, 1e-10}, Case{499, 1e-9, 1e-9}}) {
    double mid[6], lo[6], hi[6];
    const BodyStateFlags flags = kBodyStateRadians | kBodyStateRates;
    ASSERT_EQ(compute_body_state_ut(&c, test.body, kUt, flags, mid, nullptr), 0);
    ASSERT_EQ(compute_body_state_ut(&c, test.body, sjd_add_days(kUt, -h), kBodyStateRadians, lo, nullptr), 0);
    ASSERT_EQ(compute_body_state_ut(&c, test.body, sjd_add_days(kUt, h), kBodyStateRadians, hi, nullptr), 0);
    EXPECT_NEAR(mid[3], angle_diff_wrapped(hi[0], lo[0]) / (2 * h), test.angle_rate) << test.body;
    EXPECT_NEAR(mid[4], (hi[1] - lo[1]) / (2 * h), test.angle_rate) << test.body;
    EXPECT_NEAR(mid[5], (hi[2] - lo[2]) / (2 * h), test.distance_rate) << test.body;
  }
}

TEST_F(BodyState, FramesOfTheFlags) {
  QueryContext c = calendar_context();
  const SplitJulianDate tdb{2460000, 0.3};
  double mean_equator[6], equator[6], cartesian[6];
  ASSERT_EQ(compute_body_state(&c, 10, tdb, tdb, kBodyStateEquatorial | kBodyStateMeanOfDate | kBodyStateCartesian,
                               mean_equator, nullptr),
            0);
  c.settings.frame_kind = kFrameMeanEquator;
  ASSERT_EQ(compute_body_state(&c, 10, tdb, tdb, kBodyStateCartesian, cartesian, nullptr), 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(mean_equator[i], cartesian[i]);
  c.settings.frame_kind = kFrameTrueEcliptic;
  ASSERT_EQ(compute_body_state(&c, 10, tdb, tdb, kBodyStateEquatorial | kBodyStateCartesian, equator, nullptr), 0);
  c.settings.frame_kind = kFrameTrueEquator;
  ASSERT_EQ(compute_body_state(&c, 10, tdb, tdb, kBodyStateCartesian, cartesian, nullptr), 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(equator[i], cartesian[i]);

  // A TT of {0, 0.0} or an invalid TT: the TDB instant serves the frames.
  double with_tdb[6], with_zero[6], with_nan[6];
  ASSERT_EQ(compute_body_state(&c, 10, tdb, tdb, kBodyStateRadians, with_tdb, nullptr), 0);
  ASSERT_EQ(compute_body_state(&c, 10, tdb, SplitJulianDate{0, 0.0}, kBodyStateRadians, with_zero, nullptr), 0);
  ASSERT_EQ(compute_body_state(&c, 10, tdb, SplitJulianDate{}, kBodyStateRadians, with_nan, nullptr), 0);
  EXPECT_EQ(with_tdb[0], with_zero[0]);
  EXPECT_EQ(with_tdb[0], with_nan[0]);
}

TEST_F(BodyState, Refusals) {
  const QueryContext calendar = calendar_context();
  struct Case {
    const char* name;
    void (*change)(QueryContext*);
    BodyStateFlags flags;
    StatusCode expected;
  };
  const Case cases[] = {
      {"flag above 0x7FF", [](QueryContext*) {}, 0x800, -4},
      {"mean of date with the intermediate frame", [](QueryContext* c) { c->settings.frame_kind = 7; }, 0x100, -4},
      {"topocentric without set-bit 2", [](QueryContext*) {}, 0x200, -1},
      {"topocentric for another observer", [](QueryContext* c) { c->observer_body = 499; }, 0x200, -4},
      {"aberration without a deflector list",
       [](QueryContext* c) {
         QueryContext fresh;
         copy_default_query_context(&fresh);
         *c = fresh;
         c->settings.options |= 0x08;
       },
       0, -1},
      {"deflector list given without its bit", [](QueryContext* c) { set_bits_clear(c, 5); c->settings.options |= 0x10; },
       0, -1},
      {"list index beyond the list", [](QueryContext* c) { c->settings.deflector_index = 1; c->settings.options |= 0x10; },
       0, -1},
      {"body-list mode without light time", [](QueryContext* c) { c->settings.options = 0x84; }, 0, -1},
      {"option bit 0x02", [](QueryContext* c) { c->settings.options |= 0x02; }, 0, -4},
      {"unregistered precession model", [](QueryContext* c) { c->models.precession_model = 77; }, 0, -4},
      {"frame kind 9", [](QueryContext* c) { c->settings.frame_kind = 9; }, 0, -1004},
  };
  for (const auto& test : cases) {
    QueryContext c = calendar;
    test.change(&c);
    double out[6] = {1, 1, 1, 1, 1, 1};
    EphemerisDiagnostic d;
    EXPECT_EQ(compute_body_state_ut(&c, 10, kUt, test.flags, out, &d), test.expected) << test.name;
    EXPECT_EQ(d.status, test.expected) << test.name;
    for (const double v : out) EXPECT_EQ(v, 0.0) << test.name;
  }
  double out[6];
  EXPECT_EQ(compute_body_state_ut(nullptr, 10, kUt, 0, out, nullptr), -1);
  EXPECT_EQ(compute_body_state_ut(&calendar, 10, SplitJulianDate{}, 0, out, nullptr), -1);
  EXPECT_EQ(compute_body_state_ut_offset(&calendar, 10, kUt, 0, out, nullptr, NAN), -1);
  EXPECT_EQ(compute_body_state_ut(&calendar, 10, kUt, 0, nullptr, nullptr), -1);
}

// Body-list mode (light time with the Shapiro delay of the listed bodies, measured from the list's central body)
// through the API: the Sun's delay of Mars' light is some tens of microseconds of light time, a small fraction of a
// microarcsecond of longitude but not nothing; flags 0x080 turn it off again. The Sun itself as target is the central body: the
// delay cannot be formed and the call fails without a failing provider (-1004). States are taken relative to the
// Sun here (the default route center): with the Earth as route center the Newtonian solution would take the Earth
// at the emission instant too (geocentric states carry the annual aberration, arcseconds), while body-list mode
// takes the observer at the observation instant relative to the central body.
TEST_F(BodyState, BodyListModeThroughTheApi) {
  QueryContext c = calendar_context();
  ASSERT_EQ(query_context_set_bodies(&c, 399, 10), 0);
  const SplitJulianDate tdb{2460000, 0.3};
  double newtonian[6], shapiro[6], light_time_only[6];
  ASSERT_EQ(compute_body_state(&c, 499, tdb, tdb, kBodyStateRadians, newtonian, nullptr), 0);
  c.settings.options |= 0x80;
  ASSERT_EQ(compute_body_state(&c, 499, tdb, tdb, kBodyStateRadians, shapiro, nullptr), 0);
  ASSERT_EQ(compute_body_state(&c, 499, tdb, tdb, kBodyStateRadians | kBodyStateLightTimeOnly, light_time_only,
                               nullptr),
            0);
  const double moved = std::fabs(angle_diff_wrapped(shapiro[0], newtonian[0])) + std::fabs(shapiro[1] - newtonian[1]);
  EXPECT_GT(moved, 0.0);
  EXPECT_LT(moved, 1e-3 * kArcsec) << moved;
  EXPECT_EQ(light_time_only[0], newtonian[0]);
  EXPECT_EQ(light_time_only[1], newtonian[1]);
  double out[6];
  EphemerisDiagnostic d;
  EXPECT_EQ(compute_body_state(&c, 10, tdb, tdb, kBodyStateRadians, out, &d), -1004);
  EXPECT_EQ(d.status, -1004);
  EXPECT_EQ(d.target_id, 10);
}

double no_tdb_minus_tt(const SplitJulianDate&, const void*) { return NAN; }

// What the diagnostic holds after a success or an argument failure: status, body, observer (0 without a context),
// frame 1 and the TDB instant (the UT instant for failures before TDB is known), every other field zero, although
// the providers' own route queries filled richer records meanwhile.
TEST_F(BodyState, DiagnosticFills) {
  const QueryContext c = calendar_context();
  QueryContext no_tdb = c;
  register_tt_to_tdb_model(914, no_tdb_minus_tt);
  no_tdb.models.tt_to_tdb_model = 914;
  SplitJulianDate tt, tdb;
  ASSERT_TRUE(sjd_add_seconds(kUt, &tt, registry_delta_t(0, 0, kUt, nullptr, nullptr)));
  ASSERT_TRUE(sjd_add_seconds(tt, &tdb, registry_tdb_minus_tt(0, tt, nullptr)));
  double out[6];
  struct Case {
    const char* name;
    StatusCode (*call)(const QueryContext& c, const QueryContext& no_tdb, const SplitJulianDate& tdb, double* out,
                       EphemerisDiagnostic* d);
    StatusCode status;
    std::int32_t center;
    bool at_tdb;  // else at the UT instant
  };
  const Case cases[] = {
      {"success from UT",
       [](const QueryContext& c, const QueryContext&, const SplitJulianDate&, double* o, EphemerisDiagnostic* d) {
         return compute_body_state_ut(&c, 10, kUt, kBodyStateRadians | kBodyStateRates, o, d);
       },
       0, 399, true},
      {"success from TDB",
       [](const QueryContext& c, const QueryContext&, const SplitJulianDate& t, double* o, EphemerisDiagnostic* d) {
         return compute_body_state(&c, 10, t, t, kBodyStateRadians, o, d);
       },
       0, 399, true},
      {"refused flags",
       [](const QueryContext& c, const QueryContext&, const SplitJulianDate&, double* o, EphemerisDiagnostic* d) {
         return compute_body_state_ut(&c, 10, kUt, 0x1000, o, d);
       },
       -4, 399, true},
      {"TDB - TT not finite",
       [](const QueryContext&, const QueryContext& n, const SplitJulianDate&, double* o, EphemerisDiagnostic* d) {
         return compute_body_state_ut(&n, 10, kUt, 0, o, d);
       },
       -4, 399, false},
      {"delta T not finite",
       [](const QueryContext& c, const QueryContext&, const SplitJulianDate&, double* o, EphemerisDiagnostic* d) {
         return compute_body_state_ut_offset(&c, 10, kUt, 0, o, d, INFINITY);
       },
       -1, 399, false},
      {"no outputs from UT",
       [](const QueryContext& c, const QueryContext&, const SplitJulianDate&, double*, EphemerisDiagnostic* d) {
         return compute_body_state_ut(&c, 10, kUt, 0, nullptr, d);
       },
       -1, 399, false},
      {"no context from UT",
       [](const QueryContext&, const QueryContext&, const SplitJulianDate&, double* o, EphemerisDiagnostic* d) {
         return compute_body_state_ut(nullptr, 10, kUt, 0, o, d);
       },
       -1, 0, false},
      {"no outputs from TDB",
       [](const QueryContext& c, const QueryContext&, const SplitJulianDate& t, double*, EphemerisDiagnostic* d) {
         return compute_body_state(&c, 10, t, t, 0, nullptr, d);
       },
       -1, 399, true},
      {"no context from TDB",
       [](const QueryContext&, const QueryContext&, const SplitJulianDate& t, double* o, EphemerisDiagnostic* d) {
         return compute_body_state(nullptr, 10, t, t, 0, o, d);
       },
       -1, 0, true},
  };
  for (const Case& test : cases) {
    EphemerisDiagnostic d;
    d.candidate_count = 9;
    d.nearest_coverage_end = 9.0;
    d.delta_t_seconds = 9.0;
    EXPECT_EQ(test.call(c, no_tdb, tdb, out, &d), test.status) << test.name;
    EXPECT_EQ(d.status, test.status) << test.name;
    EXPECT_EQ(d.target_id, 10) << test.name;
    EXPECT_EQ(d.center_id, test.center) << test.name;
    EXPECT_EQ(d.frame, 1) << test.name;
    EXPECT_TRUE(sjd_equal(d.jd_tdb, test.at_tdb ? tdb : kUt)) << test.name;
    EXPECT_EQ(d.candidate_count, 0) << test.name;
    EXPECT_EQ(d.attempted_method_id, 0) << test.name;
    EXPECT_EQ(d.nearest_coverage_start, 0.0) << test.name;
    EXPECT_EQ(d.nearest_coverage_end, 0.0) << test.name;
    EXPECT_EQ(d.component_target_id, 0) << test.name;
    EXPECT_EQ(d.component_center_id, 0) << test.name;
    EXPECT_EQ(d.delta_t_seconds, 0.0) << test.name;
  }
}

TEST_F(BodyState, RouteFailuresAndTheBarycentreRetry) {
  const QueryContext c = calendar_context();
  double out[6];
  EphemerisDiagnostic d;
  // No route serves body 1234: the provider's own diagnostic comes back.
  const StatusCode missing = compute_body_state_ut(&c, 1234, kUt, kBodyStateRadians, out, &d);
  EXPECT_TRUE(missing == -1001 || missing == -1010) << missing;
  EXPECT_EQ(d.status, missing);
  EXPECT_EQ(d.target_id, 1234);
  EXPECT_EQ(d.center_id, 399) << "the route query's center, the route center";

  // Built-in routes serve Jupiter's barycentre (5) but the planet's centre 599 only relative to 5; Saturn's
  // centre 699 not at all: with 0x400 it is retried as barycentre 6.
  const StatusCode first = compute_body_state_ut(&c, 699, kUt, kBodyStateRadians, out, &d);
  ASSERT_NE(first, 0);
  double bary[6];
  ASSERT_EQ(compute_body_state_ut(&c, 699, kUt, kBodyStateRadians | kBodyStateBarycentreFallback, out, &d), 0);
  EXPECT_EQ(d.target_id, 699);
  EXPECT_EQ(d.component_target_id, 6);
  ASSERT_EQ(compute_body_state_ut(&c, 6, kUt, kBodyStateRadians, bary, nullptr), 0);
  EXPECT_EQ(out[0], bary[0]);
  // No retry for the Earth.
  QueryContext sun_centred = c;
  query_context_set_bodies(&sun_centred, 399, 10);
  EXPECT_EQ(planet_system_barycentre(399), 0);
  EXPECT_EQ(planet_system_barycentre(499), 4);
}

// Custom providers for negative ids, and the per-thread guard against re-entry.
StatusCode reentering_provider(const QueryContext* context, std::int32_t body, const SplitJulianDate& tdb,
                               const SplitJulianDate& tt, BodyStateFlags flags, double* out,
                               EphemerisDiagnostic* diagnostic) {
  return compute_body_state(context, body, tdb, tt, flags, out, diagnostic);
}
StatusCode throwing_provider(const QueryContext*, std::int32_t, const SplitJulianDate&, const SplitJulianDate&,
                             BodyStateFlags, double*, EphemerisDiagnostic*) {
  throw std::runtime_error("provider failed");
}
StatusCode fixed_provider(const QueryContext*, std::int32_t, const SplitJulianDate&, const SplitJulianDate&,
                          BodyStateFlags, double* out, EphemerisDiagnostic*) {
  out[0] = 1.25;
  return 0;
}

TEST_F(BodyState, CustomProvidersAndTheReentryGuard) {
  const QueryContext c = calendar_context();
  const SplitJulianDate tdb{2460000, 0.5};
  double out[6];
  ASSERT_TRUE(register_custom_body_provider(-7, reentering_provider, 0));
  EXPECT_EQ(compute_body_state(&c, -7, tdb, tdb, 0, out, nullptr), -3);
  // A provider that throws: -2 each time, and its guard entry is released, so after many failures other custom
  // providers are still admitted.
  ASSERT_TRUE(register_custom_body_provider(-8, throwing_provider, 0));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(compute_body_state(&c, -8, tdb, tdb, 0, out, nullptr), -2);
  ASSERT_TRUE(register_custom_body_provider(-9, fixed_provider, 0));
  ASSERT_EQ(compute_body_state(&c, -9, tdb, tdb, 0, out, nullptr), 0);
  EXPECT_EQ(out[0], 1.25);
  EXPECT_FALSE(register_custom_body_provider(9, fixed_provider, 0));
  // A negative id without an entry goes to the core (no route).
  EXPECT_NE(compute_body_state(&c, -10, tdb, tdb, 0, out, nullptr), 0);
  for (const std::int32_t id : {-7, -8, -9}) register_custom_body_provider(id, nullptr, 0);
  // The guard itself: 16 bodies, no repeats.
  for (std::int32_t i = 0; i < 16; ++i) ASSERT_TRUE(enter_body_guard(-100 - i));
  EXPECT_FALSE(enter_body_guard(-200));
  for (int i = 0; i < 16; ++i) leave_body_guard();
  EXPECT_TRUE(enter_body_guard(-100));
  EXPECT_FALSE(enter_body_guard(-100));
  leave_body_guard();
}

}  // namespace
}  // namespace velmor
