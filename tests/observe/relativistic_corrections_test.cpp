#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "observe/aberration.h"
#include "observe/erfa_observe_reference.h"
#include "observe/light_deflection.h"
#include "observe/observe_constants.h"
#include "observe/shapiro_delay.h"

namespace velmor {
namespace {

namespace ref = erfa_observe_reference;

Vector3 vec(const double (&v)[3]) { return {v[0], v[1], v[2]}; }

void expect_direction(const Vector3& got, const double (&want)[3], double tol) {
  const Vector3 u = vector_unit(got);
  const Vector3 w = vector_unit(vec(want));
  EXPECT_NEAR(u.x, w.x, tol);
  EXPECT_NEAR(u.y, w.y, tol);
  EXPECT_NEAR(u.z, w.z, tol);
}

void expect_vector_near(const Vector3& got, const Vector3& want, double tol) {
  EXPECT_NEAR(got.x, want.x, tol);
  EXPECT_NEAR(got.y, want.y, tol);
  EXPECT_NEAR(got.z, want.z, tol);
}

const Vector3 kZero{};

// Oracle: pyerfa ab (the IAU SOFA aberration formula) at random directions, velocities of 0.5e-4 to 1.1e-4 c and
// Sun distances near 1 AU. The library evaluates the same expression and renormalises, so only rounding separates
// the two (1e-15 is a few ulp of a unit vector); the output keeps the input's length.
TEST(Aberration, MatchesErfaAb) {
  for (const auto& row : ref::kAberration) {
    const Vector3 p = vector_scale(vec(row.pnat), 2.5);
    const Vector3 v = vector_scale(vec(row.v), 1.0 / kInverseLightSpeedDaysPerAu);
    Vector3 out, rate;
    ASSERT_TRUE(apply_aberration(p, kZero, vec(row.e), kZero, v, kZero, &out, &rate, kInverseLightSpeedDaysPerAu,
                                 kSunSchwarzschildRadiusAu));
    expect_direction(out, row.ppr, 1e-15);
    EXPECT_NEAR(vector_norm(out), 2.5, 4e-15);
  }
}

// Oracle: pyerfa ld at random geometry (the Sun, Jupiter and the Earth as deflectors, limiters 0, 1e-9 and 1e-6).
// The library's p, q and e are formed from the vectors below and its result renormalised, so the directions agree
// to rounding.
TEST(LightDeflection, MatchesErfaLd) {
  for (const auto& row : ref::kDeflection) {
    const Vector3 body{0.3, -0.2, 0.1};
    const Vector3 observer = vector_add(body, vector_scale(vec(row.e), row.em));
    const Vector3 target = vector_sub(vector_scale(vec(row.q), 5.0), vector_sub(observer, body));
    const Vector3 p = vector_scale(vec(row.p), 3.0);
    Vector3 out, rate;
    ASSERT_TRUE(apply_light_deflection(p, kZero, observer, kZero, body, kZero, target, kZero,
                                       row.bm * kSunSchwarzschildRadiusAu, row.dlim, 0, &out, &rate));
    expect_direction(out, row.p1, 2e-15);
    EXPECT_NEAR(vector_norm(out), 3.0, 4e-15);
  }
}

// Oracle: pyerfa ldsun, the deflection by the Sun of a source at infinity (q = p) with ERFA's limiter
// 1e-6 / max(em^2, 1).
TEST(LightDeflection, MatchesErfaLdsun) {
  for (const auto& row : ref::kLdsun) {
    const Vector3 observer = vector_scale(vec(row.e), row.em);
    const Vector3 target = vector_sub(vector_scale(vec(row.p), 1e6), observer);
    Vector3 out, rate;
    ASSERT_TRUE(apply_light_deflection(vec(row.p), kZero, observer, kZero, kZero, kZero, target, kZero,
                                       kSunSchwarzschildRadiusAu, 1e-6 / std::fmax(row.em * row.em, 1.0), 0, &out,
                                       &rate));
    expect_direction(out, row.p1, 1e-15);
  }
}

// A moving configuration: every input follows x0 + x1 t + x2 t^2 / 2.
struct Motion {
  Vector3 x, v, a;
  Vector3 at(double t) const { return taylor_step(x, v, a, t); }
  Vector3 rate_at(double t) const { return vector_add(v, vector_scale(a, t)); }
};

// Observer near 1 AU from the Sun, target a few AU away and 2 degrees from the Sun's limb; all moving.
const Motion kTarget{{-2.9, 0.35, 0.12}, {0.004, -0.011, 0.0008}, {2e-5, 1e-5, -3e-6}};
const Motion kObserver{{0.98, 0.17, 0.07}, {-0.003, 0.0165, 0.0071}, {-2.9e-4, -5e-5, -2e-5}};
const Motion kBody{{0.001, -0.002, 0.0004}, {3e-6, 4e-6, -1e-6}, {0.0, 0.0, 0.0}};

Vector3 apparent_of(double t) { return vector_sub(kTarget.at(t), kObserver.at(t)); }
Vector3 apparent_rate_of(double t) { return vector_sub(kTarget.rate_at(t), kObserver.rate_at(t)); }

Vector3 deflected_at(double t, Vector3* rate, std::int32_t variant) {
  Vector3 out;
  EXPECT_TRUE(apply_light_deflection(apparent_of(t), apparent_rate_of(t), kObserver.at(t), kObserver.rate_at(t),
                                     kBody.at(t), kBody.rate_at(t), apparent_of(t), apparent_rate_of(t),
                                     kSunSchwarzschildRadiusAu, 0.0, variant, &out, rate));
  return out;
}

Vector3 aberrated_at(double t, Vector3* rate) {
  Vector3 out;
  const Vector3 e = vector_sub(kObserver.at(t), kBody.at(t));
  const Vector3 de = vector_sub(kObserver.rate_at(t), kBody.rate_at(t));
  EXPECT_TRUE(apply_aberration(apparent_of(t), apparent_rate_of(t), e, de, kObserver.rate_at(t), kObserver.a, &out,
                               rate, kInverseLightSpeedDaysPerAu, kSunSchwarzschildRadiusAu));
  return out;
}

Vector3 central_difference(Vector3 (*f)(double), double h) {
  return vector_scale(vector_sub(f(h), f(-h)), 0.5 / h);
}

// The exact rates against central differences (step 1e-3 day; the truncation error of the difference is about
// 1e-6 of the second derivative, itself below 1e-6 AU/day^2 here, so 1e-11 AU/day separates a wrong term, which
// would show at the size of the correction's rate, 1e-9 to 1e-7 AU/day, from rounding).
TEST(RelativisticCorrections, RatesMatchCentralDifferences) {
  for (const std::int32_t variant : {0, 1}) {
    Vector3 rate;
    deflected_at(0.0, &rate, variant);
    const Vector3 numeric = central_difference(
        variant == 0 ? +[](double t) { Vector3 r; return deflected_at(t, &r, 0); }
                     : +[](double t) { Vector3 r; return deflected_at(t, &r, 1); },
        1e-3);
    SCOPED_TRACE(variant);
    expect_vector_near(rate, numeric, 1e-11);
  }
  Vector3 rate;
  aberrated_at(0.0, &rate);
  expect_vector_near(rate, central_difference(+[](double t) { Vector3 r; return aberrated_at(t, &r); }, 1e-3), 1e-11);
}

// The second rates of the acceleration forms against second differences of the first-order outputs along the same
// quadratic motion (step 0.01 day). A swapped argument of the long signatures shows at the size of the second rate.
TEST(RelativisticCorrections, SecondRatesMatchSecondDifferences) {
  const double h = 0.01;
  auto second_difference = [h](Vector3 (*f)(double)) {
    return vector_scale(vector_add(vector_sub(f(h), vector_scale(f(0.0), 2.0)), f(-h)), 1.0 / (h * h));
  };
  Vector3 out, rate, second;
  ASSERT_TRUE(apply_light_deflection_with_acceleration(
      apparent_of(0), apparent_rate_of(0), vector_sub(kTarget.a, kObserver.a), kObserver.x, kObserver.v, kObserver.a,
      kBody.x, kBody.v, kSunSchwarzschildRadiusAu, 0.0, kBody.a, apparent_of(0), apparent_rate_of(0),
      vector_sub(kTarget.a, kObserver.a), 0, &out, &rate, &second));
  expect_vector_near(second, second_difference(+[](double t) { Vector3 r; return deflected_at(t, &r, 0); }), 1e-10);

  const Vector3 e = vector_sub(kObserver.x, kBody.x);
  const Vector3 de = vector_sub(kObserver.v, kBody.v);
  const Vector3 dde = vector_sub(kObserver.a, kBody.a);
  ASSERT_TRUE(apply_aberration_with_acceleration(apparent_of(0), apparent_rate_of(0),
                                                 vector_sub(kTarget.a, kObserver.a), e, de, dde, kObserver.v,
                                                 kObserver.a, kInverseLightSpeedDaysPerAu, kSunSchwarzschildRadiusAu,
                                                 &out, &rate, &second));
  expect_vector_near(second, second_difference(+[](double t) { Vector3 r; return aberrated_at(t, &r); }), 1e-10);
}

// Angle between two directions, radians.
double angle_between(const Vector3& a, const Vector3& b) {
  return std::atan2(vector_norm(vector_cross(a, b)), vector_dot(a, b));
}

// The solar-limb treatment: an observer at 1 AU, the Sun at the origin, a target 10 AU behind it at an offset sigma
// from the Sun's centre, given in units of the Sun's angular radius.
TEST(LightDeflection, SolarLimbTreatmentTapersInsideTheDisk) {
  const Vector3 observer{1.0, 0.0, 0.0};
  const double alpha = 6.96e5 / 149597870.7;
  auto bending = [&](double offset, std::int32_t variant, double mu, bool* ok) {
    const double sigma = offset * alpha;
    const Vector3 target{-10.0 * std::cos(sigma) - 1.0, 10.0 * std::sin(sigma), 0.0};  // relative to the observer
    Vector3 out, rate;
    *ok = apply_light_deflection(target, kZero, observer, kZero, kZero, kZero, target, kZero, mu, 0.0, variant,
                                 &out, &rate);
    return angle_between(out, target);
  };
  bool ok = false;
  // At the disk's centre the plain formula has a zero denominator; the limb treatment bends nothing there.
  bending(0.0, 0, kSunSchwarzschildRadiusAu, &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(bending(0.0, 1, kSunSchwarzschildRadiusAu, &ok), 0.0);
  EXPECT_TRUE(ok);
  // At the limb the taper is 1 and the raised limiter barely acts: the plain bending (1.75 arcsec) to 1 percent.
  const double plain = bending(1.0, 0, kSunSchwarzschildRadiusAu, &ok);
  EXPECT_NEAR(plain, 1.75 * 4.8481368e-6, 0.02 * 4.8481368e-6);
  EXPECT_NEAR(bending(1.0, 1, kSunSchwarzschildRadiusAu, &ok), plain, 0.01 * plain);
  // Half-way to the centre the bending is smaller than at the limb, not larger as the plain formula has it.
  EXPECT_LT(bending(0.5, 1, kSunSchwarzschildRadiusAu, &ok), plain);
  EXPECT_GT(bending(0.5, 0, kSunSchwarzschildRadiusAu, &ok), plain);
  // Any other radius is the plain formula.
  const double jupiter = 9.54786e-4 * kSunSchwarzschildRadiusAu;
  EXPECT_EQ(bending(0.5, 1, jupiter, &ok), bending(0.5, 0, jupiter, &ok));
}

TEST(RelativisticCorrections, RefusedGeometry) {
  Vector3 out, rate;
  const Vector3 p{1.0, 0.0, 0.0};
  // Target exactly behind the body with limiter 0: q = -e makes the denominator 0.
  EXPECT_FALSE(apply_light_deflection(p, kZero, {0.0, 0.0, 0.0}, kZero, {1.0, 0.0, 0.0}, kZero, {2.0, 0.0, 0.0},
                                      kZero, kSunSchwarzschildRadiusAu, 0.0, 0, &out, &rate));
  EXPECT_FALSE(apply_light_deflection(kZero, kZero, {0.0, 0.0, 0.0}, kZero, {1.0, 1.0, 0.0}, kZero, p, kZero,
                                      kSunSchwarzschildRadiusAu, 0.0, 0, &out, &rate));
  EXPECT_FALSE(apply_light_deflection(p, kZero, p, kZero, {1.0, 1.0, 0.0}, kZero, p, kZero,
                                      kSunSchwarzschildRadiusAu, 0.0, 0, nullptr, &rate));
  // An observer at the speed of light, and at the central body.
  const Vector3 light_speed{1.0 / kInverseLightSpeedDaysPerAu, 0.0, 0.0};
  EXPECT_FALSE(apply_aberration(p, kZero, p, kZero, light_speed, kZero, &out, &rate, kInverseLightSpeedDaysPerAu,
                                kSunSchwarzschildRadiusAu));
  EXPECT_FALSE(apply_aberration(p, kZero, kZero, kZero, kZero, kZero, &out, &rate, kInverseLightSpeedDaysPerAu,
                                kSunSchwarzschildRadiusAu));
  // An observer at rest leaves the direction and length unchanged.
  const Vector3 q{0.3, -0.4, 1.2};
  ASSERT_TRUE(apply_aberration(q, kZero, p, kZero, kZero, kZero, &out, &rate, kInverseLightSpeedDaysPerAu,
                               kSunSchwarzschildRadiusAu));
  expect_vector_near(out, q, 1e-15);
}

// Shapiro delay: bodies relative to the central body are read from a table.
struct BodyTable {
  Vector3 position[2], velocity[2];
};
bool table_position(const SplitJulianDate&, const void* context, std::int32_t j, Vector3* out) {
  *out = static_cast<const BodyTable*>(context)->position[j];
  return true;
}
bool table_velocity(const SplitJulianDate&, const void* context, std::int32_t j, Vector3* out) {
  *out = static_cast<const BodyTable*>(context)->velocity[j];
  return true;
}

// Oracle: the textbook delay 2 G M / c^3 ln((r1 + r2 + R) / (r1 + r2 - R)) for the Earth-Mars geometry near
// superior conjunction (Mars 1.52 AU behind the Sun, the ray passing 5 solar radii from it): about 2 x 120
// microseconds for the two-way path in the literature, here the one-way value computed from the same formula
// with the Sun's GM in SI units (1.32712440018e20 m^3 s^-2, c 299792458 m/s).
TEST(ShapiroDelay, MatchesTheTextbookFormulaAndItsRate) {
  const SplitJulianDate t{2451545, 0.0};
  const BodyTable bodies{{{0.0, 0.0, 0.0}, {5.0, 5.0, 5.0}}, {{0.0, 0.0, 0.0}, {0.0, 0.0, 0.0}}};
  const double offset = 5.0 * 6.96e5 / 149597870.7;
  const Vector3 o{1.0, 0.0, 0.0}, p{-1.52, offset, 0.0};
  const double radii[2] = {kSunSchwarzschildRadiusAu, 0.0};
  double delay = 0.0;
  ASSERT_TRUE(shapiro_delay(t, o, p, vector_sub(p, o), 2, radii, table_position, &bodies,
                            kInverseLightSpeedDaysPerAu, &delay));
  const double r1 = 1.0, r2 = vector_norm(p), big_r = vector_norm(vector_sub(p, o));
  const double textbook = 2.0 * 1.32712440018e20 / std::pow(299792458.0, 3) *
                          std::log((r1 + r2 + big_r) / (r1 + r2 - big_r)) / 86400.0;
  EXPECT_NEAR(delay, textbook, 1e-6 * textbook);

  // The delay's rate T + SR R' against a central difference along straight motions.
  const Vector3 d_o{-0.001, 0.017, 0.0}, dp{0.002, -0.012, 0.001};
  auto delay_at = [&](double s) {
    const Vector3 os = vector_add(o, vector_scale(d_o, s)), ps = vector_add(p, vector_scale(dp, s));
    double d = 0.0;
    EXPECT_TRUE(shapiro_delay(t, os, ps, vector_sub(ps, os), 2, radii, table_position, &bodies,
                              kInverseLightSpeedDaysPerAu, &d));
    return d;
  };
  double pieces[3];
  const Vector3 r = vector_sub(p, o);
  ASSERT_TRUE(shapiro_delay_rate(t, o, d_o, p, dp, r, 2, radii, kInverseLightSpeedDaysPerAu, table_position,
                                 table_velocity, &bodies, pieces));
  const double r_rate = vector_dot(vector_unit(r), vector_sub(dp, d_o));
  const double h = 1e-3;
  EXPECT_NEAR(pieces[0] + pieces[2] * r_rate, (delay_at(h) - delay_at(-h)) / (2 * h), 1e-6 * std::fabs(pieces[0]));

  // Radii of 0 give no delay; a body on the observer still fails.
  const double none[2] = {0.0, 0.0};
  ASSERT_TRUE(shapiro_delay(t, o, p, r, 2, none, table_position, &bodies, kInverseLightSpeedDaysPerAu, &delay));
  EXPECT_EQ(delay, 0.0);
  const BodyTable on_observer{{o, o}, {}};
  EXPECT_FALSE(shapiro_delay(t, o, p, r, 2, none, table_position, &on_observer, kInverseLightSpeedDaysPerAu, &delay));
  const double negative[2] = {-1e-8, 0.0};
  EXPECT_FALSE(shapiro_delay(t, o, p, r, 2, negative, table_position, &bodies, kInverseLightSpeedDaysPerAu, &delay));
  EXPECT_FALSE(shapiro_delay(t, o, p, r, 0, radii, table_position, &bodies, kInverseLightSpeedDaysPerAu, &delay));
}

}  // namespace
}  // namespace velmor
