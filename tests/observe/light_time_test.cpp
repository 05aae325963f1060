#include "observe/light_time.h"

#include <gtest/gtest.h>

#include <cmath>

#include "observe/observe_constants.h"

namespace velmor {
namespace {

constexpr double kK = kInverseLightSpeedDaysPerAu;
const SplitJulianDate kT{2451545, 0.25};

// A target on a circular orbit of radius 1.5 AU about the origin (period 670 days), counting its evaluations.
struct Orbit {
  double radius = 1.5;
  double rate = 2.0 * 3.141592653589793 / 670.0;
  mutable int positions = 0;
  double phase(const SplitJulianDate& t) const { return rate * sjd_diff_days(kT, t); }
};
bool orbit_position(const SplitJulianDate& t, const void* data, Vector3* out) {
  const auto* o = static_cast<const Orbit*>(data);
  ++o->positions;
  const double a = o->phase(t);
  *out = {o->radius * std::cos(a), o->radius * std::sin(a), o->radius == 0.0 ? 0.0 : 0.1};
  return true;
}
bool orbit_velocity(const SplitJulianDate& t, const void* data, Vector3* out) {
  const auto* o = static_cast<const Orbit*>(data);
  const double a = o->phase(t);
  *out = {-o->radius * o->rate * std::sin(a), o->radius * o->rate * std::cos(a), 0.0};
  return true;
}
bool orbit_acceleration(const SplitJulianDate& t, const void* data, Vector3* out) {
  const auto* o = static_cast<const Orbit*>(data);
  const double a = o->phase(t);
  const double w2 = o->rate * o->rate;
  *out = {-o->radius * w2 * std::cos(a), -o->radius * w2 * std::sin(a), 0.0};
  return true;
}

TargetFunctions orbit_target(const Orbit* o) {
  return {orbit_position, orbit_velocity, orbit_acceleration, o};
}

// Observer moving on a straight line with constant acceleration.
const Vector3 kO0{-0.7, 0.6, 0.02}, kO1{-0.011, -0.013, 0.0004}, kO2{1e-4, -2e-4, 0.0};
Vector3 observer_at(double s) {
  return vector_add(vector_add(kO0, vector_scale(kO1, s)), vector_scale(kO2, 0.5 * s * s));
}
Vector3 observer_rate_at(double s) { return vector_add(kO1, vector_scale(kO2, s)); }

LightTimeSolution solve_at(double s) {
  Orbit orbit;
  LightTimeSolution out;
  EXPECT_TRUE(solve_light_time(sjd_add_days(kT, s), observer_at(s), orbit_target(&orbit), kK, 0.0, 0, &out));
  return out;
}

// Oracle: a target at rest seen from an observer at rest: tau = |r| k exactly, found in the first iteration (two
// position evaluations), and uniform motion along the line of sight, where tau = d0 / (1/k + v) in closed form.
TEST(LightTime, ClosedFormCases) {
  struct Fixed {
    Vector3 p;
    mutable int calls = 0;
  };
  const Fixed fixed{{3.0, 4.0, 0.0}};
  auto fixed_position = +[](const SplitJulianDate&, const void* d, Vector3* out) {
    const auto* f = static_cast<const Fixed*>(d);
    ++f->calls;
    *out = f->p;
    return true;
  };
  LightTimeSolution s;
  ASSERT_TRUE(solve_light_time(kT, {0, 0, 0}, {fixed_position, nullptr, nullptr, &fixed}, kK, 0.0, 1, &s));
  EXPECT_EQ(s.tau, 5.0 * kK);
  EXPECT_EQ(fixed.calls, 2);

  // Receding at 0.01 AU/day along x, 2 AU away at t: the light left when it was at d with d = 2 - 0.01 tau.
  struct Receding {};
  auto receding = +[](const SplitJulianDate& t, const void*, Vector3* out) {
    *out = {2.0 + 0.01 * sjd_diff_days(kT, t), 0.0, 0.0};
    return true;
  };
  ASSERT_TRUE(solve_light_time(kT, {0, 0, 0}, {receding, nullptr, nullptr, nullptr}, kK, 1e-15, 20, &s));
  EXPECT_NEAR(s.tau, 2.0 / (1.0 / kK + 0.01), 1e-16);
  EXPECT_NEAR(s.relative.position.x, 2.0 - 0.01 * s.tau, 1e-15);
}

TEST(LightTime, IterationLimitsAndRefusals) {
  Orbit orbit;
  LightTimeSolution s;
  // Iteration count 0 and -3 mean 8: converges (the orbit needs about 4).
  for (const std::int32_t n : {0, -3}) {
    orbit.positions = 0;
    ASSERT_TRUE(solve_light_time(kT, kO0, orbit_target(&orbit), kK, 0.0, n, &s));
    EXPECT_LE(orbit.positions, 9);
  }
  // One iteration cannot meet 1e-13 days for a moving target; it may for a tolerance of 1e-6 days.
  EXPECT_FALSE(solve_light_time(kT, kO0, orbit_target(&orbit), kK, 1e-13, 1, &s));
  EXPECT_TRUE(solve_light_time(kT, kO0, orbit_target(&orbit), kK, 1e-6, 1, &s));
  // An observer at the target's position fails before any iteration; so do bad k, instants and missing parts.
  orbit.positions = 0;
  EXPECT_FALSE(solve_light_time(kT, {1.5, 0.0, 0.1}, orbit_target(&orbit), kK, 0.0, 0, &s));
  EXPECT_EQ(orbit.positions, 1);
  EXPECT_FALSE(solve_light_time(kT, kO0, orbit_target(&orbit), 0.0, 0.0, 0, &s));
  EXPECT_FALSE(solve_light_time(kT, kO0, orbit_target(&orbit), NAN, 0.0, 0, &s));
  EXPECT_FALSE(solve_light_time(SplitJulianDate{}, kO0, orbit_target(&orbit), kK, 0.0, 0, &s));
  EXPECT_FALSE(solve_light_time(kT, kO0, orbit_target(&orbit), kK, 0.0, 0, nullptr));
  EXPECT_FALSE(astrometric_state(kT, kO0, kO1, {orbit_position, nullptr, nullptr, &orbit}, kK, 0.0, 0, &s));
  EXPECT_FALSE(astrometric_state_with_acceleration(kT, kO0, kO1, kO2, {orbit_position, orbit_velocity, nullptr,
                                                   &orbit}, kK, 0.0, 0, &s));
}

// r' and tau' against central differences of the position solver (step 1e-3 day; the orbit's curvature bounds
// the difference error near 1e-12 AU/day), r'' and tau'' against second differences (step 0.01 day).
TEST(LightTime, DerivativesMatchDifferencesOfThePositionSolver) {
  Orbit orbit;
  LightTimeSolution s;
  ASSERT_TRUE(astrometric_state_with_acceleration(kT, observer_at(0), observer_rate_at(0), kO2, orbit_target(&orbit),
                                                  kK, 0.0, 0, &s));
  const double h = 1e-3;
  const LightTimeSolution lo = solve_at(-h), hi = solve_at(h), mid = solve_at(0);
  EXPECT_NEAR(s.tau_rate, (hi.tau - lo.tau) / (2 * h), 1e-10);
  for (int k = 0; k < 3; ++k) {
    const double* rate = &s.relative.velocity.x;
    EXPECT_NEAR(rate[k], ((&hi.relative.position.x)[k] - (&lo.relative.position.x)[k]) / (2 * h), 1e-11);
  }
  const double H = 0.01;
  const LightTimeSolution l2 = solve_at(-H), h2 = solve_at(H);
  EXPECT_NEAR(s.tau_second_rate, (h2.tau - 2 * mid.tau + l2.tau) / (H * H), 1e-9);
  for (int k = 0; k < 3; ++k) {
    const double second = ((&h2.relative.position.x)[k] - 2 * (&mid.relative.position.x)[k] +
                           (&l2.relative.position.x)[k]) / (H * H);
    EXPECT_NEAR((&s.relative.acceleration.x)[k], second, 1e-9);
  }
  // P, P', P'' are the target's state at the emission instant.
  Vector3 p;
  orbit_position(sjd_add_days(kT, -s.tau), &orbit, &p);
  EXPECT_EQ(s.emitted.position.x, mid.emitted.position.x);
  EXPECT_NEAR(s.emitted.position.x, p.x, 1e-13);
}

// Relativistic family: the target relative to a central body at the origin, the Sun as the one listed body.
struct Central {
  Orbit orbit;
  double radius[1] = {kSunSchwarzschildRadiusAu};
};
bool rel_target_position(const SplitJulianDate& t, const void* c, Vector3* out) {
  return orbit_position(t, &static_cast<const Central*>(c)->orbit, out);
}
bool rel_target_velocity(const SplitJulianDate& t, const void* c, Vector3* out) {
  return orbit_velocity(t, &static_cast<const Central*>(c)->orbit, out);
}
bool rel_target_acceleration(const SplitJulianDate& t, const void* c, Vector3* out) {
  return orbit_acceleration(t, &static_cast<const Central*>(c)->orbit, out);
}
// The one listed body is the central body itself, at the origin.
bool rel_body(const SplitJulianDate&, const void*, std::int32_t, Vector3* out) {
  *out = {};
  return true;
}

RelativisticAccess access_of(const Central* c, const double* radii, std::int32_t count) {
  return {rel_target_position, rel_target_velocity, rel_target_acceleration, rel_body, rel_body, rel_body, c, count,
          radii};
}

LightTimeSolution solve_relativistic_at(double s) {
  Central c;
  LightTimeSolution out;
  EXPECT_TRUE(solve_light_time_relativistic(sjd_add_days(kT, s), observer_at(s), access_of(&c, c.radius, 1), kK,
                                            0.0, 0, &out));
  return out;
}

TEST(LightTime, RelativisticSolverAddsTheShapiroDelay) {
  Central c;
  LightTimeSolution newtonian, relativistic;
  ASSERT_TRUE(solve_light_time(kT, kO0, orbit_target(&c.orbit), kK, 0.0, 0, &newtonian));
  // All radii 0: the same iteration as the Newtonian solver.
  const double zero[1] = {0.0};
  ASSERT_TRUE(solve_light_time_relativistic(kT, kO0, access_of(&c, zero, 1), kK, 0.0, 0, &relativistic));
  EXPECT_EQ(relativistic.tau, newtonian.tau);
  // With the Sun: a positive delay of the order of 2 G M / c^3 = 9.85 microseconds times a logarithm near 1 at this
  // geometry (observer and target about 2 AU apart, the Sun off the path).
  ASSERT_TRUE(solve_light_time_relativistic(kT, kO0, access_of(&c, c.radius, 1), kK, 0.0, 0, &relativistic));
  const double extra_seconds = (relativistic.tau - newtonian.tau) * 86400.0;
  EXPECT_GT(extra_seconds, 2e-6);
  EXPECT_LT(extra_seconds, 4e-5);
  // The target as the central body: its own term has a zero distance.
  Central at_center;
  at_center.orbit.radius = 0.0;
  EXPECT_FALSE(solve_light_time_relativistic(kT, kO0, access_of(&at_center, c.radius, 1), kK, 0.0, 0, &relativistic));
}

TEST(LightTime, RelativisticDerivativesMatchDifferences) {
  Central c;
  LightTimeSolution s;
  ASSERT_TRUE(astrometric_state_relativistic_with_acceleration(kT, observer_at(0), observer_rate_at(0), kO2,
                                                               access_of(&c, c.radius, 1), kK, 0.0, 0, &s));
  const double h = 1e-3;
  const LightTimeSolution lo = solve_relativistic_at(-h), hi = solve_relativistic_at(h), mid = solve_relativistic_at(0);
  EXPECT_NEAR(s.tau_rate, (hi.tau - lo.tau) / (2 * h), 1e-10);
  for (int k = 0; k < 3; ++k) {
    EXPECT_NEAR((&s.relative.velocity.x)[k],
                ((&hi.relative.position.x)[k] - (&lo.relative.position.x)[k]) / (2 * h), 1e-11);
  }
  const double H = 0.01;
  const LightTimeSolution l2 = solve_relativistic_at(-H), h2 = solve_relativistic_at(H);
  EXPECT_NEAR(s.tau_second_rate, (h2.tau - 2 * mid.tau + l2.tau) / (H * H), 1e-9);
  for (int k = 0; k < 3; ++k) {
    const double second = ((&h2.relative.position.x)[k] - 2 * (&mid.relative.position.x)[k] +
                           (&l2.relative.position.x)[k]) / (H * H);
    EXPECT_NEAR((&s.relative.acceleration.x)[k], second, 1e-9);
  }
}

}  // namespace
}  // namespace velmor
