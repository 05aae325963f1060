#include "time/matrices.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "time/erfa_reference.h"
#include "time/frame_bias.h"
#include "time/precession.h"
#include "time/sidereal_time.h"

namespace velmor {
namespace {

TEST(Matrices, ProductsAndRotations) {
  const Matrix3 a{{1, 2, 3, 4, 5, 6, 7, 8, 10}};
  const Matrix3 b{{-1, 0, 2, 3, 1, -2, 0.5, 4, 1}};
  const Matrix3 ab = matrix_multiply(a, b);
  const double want[9] = {6.5, 14, 1, 14, 29, 4, 22, 48, 8};
  for (int k = 0; k < 9; ++k) EXPECT_EQ(ab.m[k], want[k]);
  const Vector3 v = matrix_times_vector(Vector3{1, -1, 2}, a);
  EXPECT_EQ(v.x, 5); EXPECT_EQ(v.y, 11); EXPECT_EQ(v.z, 19);
  const Matrix3 i = matrix_multiply(matrix_identity(), a);
  for (int k = 0; k < 9; ++k) EXPECT_EQ(i.m[k], a.m[k]);

  // Frame rotations turn the axes: a fixed vector on x appears at -angle about z and y, +angle about x for y.
  const double angle = 0.3;
  const Vector3 rz = matrix_times_vector(Vector3{1, 0, 0}, rotation_z(angle));
  EXPECT_NEAR(rz.x, std::cos(angle), 1e-16); EXPECT_NEAR(rz.y, -std::sin(angle), 1e-16); EXPECT_EQ(rz.z, 0.0);
  const Vector3 rx = matrix_times_vector(Vector3{0, 1, 0}, rotation_x(angle));
  EXPECT_NEAR(rx.y, std::cos(angle), 1e-16); EXPECT_NEAR(rx.z, -std::sin(angle), 1e-16);
  const Vector3 ry = matrix_times_vector(Vector3{1, 0, 0}, rotation_y(angle));
  EXPECT_NEAR(ry.x, std::cos(angle), 1e-16); EXPECT_NEAR(ry.z, std::sin(angle), 1e-16);
}

// M(t) = A + B d + C d^2 with d the days since J2000; counts calls and can fail beyond a cut-off.
struct Quadratic {
  double linear = 1.0, quadratic = 0.0;
  double fail_after_days = std::numeric_limits<double>::infinity();
  int calls = 0;
};

bool quadratic_model(const SplitJulianDate& t, void* user, Matrix3* out) {
  auto* q = static_cast<Quadratic*>(user);
  ++q->calls;
  const double d = sjd_diff_days(kJ2000, t);
  if (d > q->fail_after_days) return false;
  for (int k = 0; k < 9; ++k) out->m[k] = (k + 1) * 0.1 + (k - 4) * q->linear * d + (k % 3) * q->quadratic * d * d;
  return true;
}

TEST(Matrices, RatesOfPolynomialModels) {
  const SplitJulianDate t{2451545, 0.25};
  Quadratic linear;
  Matrix3 rate, second;
  ASSERT_TRUE(matrix_rate(quadratic_model, &linear, t, &rate, 0.5));
  ASSERT_TRUE(matrix_second_rate(quadratic_model, &linear, t, &second, 0.5));
  for (int k = 0; k < 9; ++k) {
    EXPECT_NEAR(rate.m[k], (k - 4) * 1.0, 1e-14);
    EXPECT_NEAR(second.m[k], 0.0, 1e-13);
  }
  Quadratic curved;
  curved.linear = 0.0;
  curved.quadratic = 3.0;
  ASSERT_TRUE(matrix_rate(quadratic_model, &curved, t, &rate, 0.125));
  ASSERT_TRUE(matrix_second_rate(quadratic_model, &curved, t, &second, 0.125));
  for (int k = 0; k < 9; ++k) {
    EXPECT_NEAR(rate.m[k], (k % 3) * 3.0 * 2.0 * 0.25, 1e-12);
    EXPECT_NEAR(second.m[k], (k % 3) * 6.0, 1e-9);
  }
}

TEST(Matrices, RateRefusals) {
  const SplitJulianDate t{2451545, 0.0};
  Matrix3 out;
  out.m[0] = 42.0;
  for (double h : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
    Quadratic q;
    EXPECT_FALSE(matrix_rate(quadratic_model, &q, t, &out, h));
    EXPECT_FALSE(matrix_second_rate(quadratic_model, &q, t, &out, h));
    EXPECT_EQ(q.calls, 0);
  }
  Quadratic q;
  EXPECT_FALSE(matrix_rate(nullptr, &q, t, &out, 1.0));
  EXPECT_FALSE(matrix_rate(quadratic_model, &q, t, nullptr, 1.0));
  EXPECT_FALSE(matrix_rate(quadratic_model, &q, SplitJulianDate{std::numeric_limits<std::int64_t>::max(), 0.5},
                           &out, 1.0));
  // Fails at t + h after the evaluation at t - h succeeded.
  Quadratic failing;
  failing.fail_after_days = 0.5;
  EXPECT_FALSE(matrix_rate(quadratic_model, &failing, t, &out, 1.0));
  EXPECT_EQ(failing.calls, 2);
  failing.calls = 0;
  EXPECT_FALSE(matrix_second_rate(quadratic_model, &failing, t, &out, 1.0));
  EXPECT_EQ(failing.calls, 3);
  EXPECT_EQ(out.m[0], 42.0);
}

bool precession_model(const SplitJulianDate& t, void*, Matrix3* out) { return precession_iau2006(t, out, nullptr); }

TEST(Matrices, TransformedStateMatchesDifferencesOfRotatedPositions) {
  // p(t) moves with constant acceleration; q(t) = M(t) p(t) under IAU 2006 precession. Velocity and acceleration
  // through the transforms must match central differences of q over +-0.1 day: truncation h^2 q''' / 6 stays near
  // 1e-12 and rounding near 1e-14, while dropping M' p or 2 M' v changes the result by 1e-8 or more.
  const Vector3 p0{0.9, -0.4, 0.2}, v0{0.004, 0.015, -0.002}, a0{-2e-4, 1e-4, 3e-5};
  const double h = 0.1;
  for (const auto& row : erfa_reference::kDates) {
    SCOPED_TRACE(row.day);
    const SplitJulianDate t{row.day, row.fraction};
    Matrix3 m, dm, ddm;
    ASSERT_TRUE(precession_iau2006(t, &m, nullptr));
    ASSERT_TRUE(matrix_rate(precession_model, nullptr, t, &dm, 1.0));
    ASSERT_TRUE(matrix_second_rate(precession_model, nullptr, t, &ddm, 1.0));
    const Vector3 v = transform_velocity(p0, v0, m, dm);
    const Vector3 a = transform_acceleration(p0, v0, a0, m, dm, ddm);
    Vector3 q[3];
    for (int k = -1; k <= 1; ++k) {
      Matrix3 mk;
      ASSERT_TRUE(precession_iau2006(sjd_add_days(t, k * h), &mk, nullptr));
      const Vector3 pk{p0.x + v0.x * k * h + 0.5 * a0.x * k * k * h * h, p0.y + v0.y * k * h + 0.5 * a0.y * k * k * h * h,
                       p0.z + v0.z * k * h + 0.5 * a0.z * k * k * h * h};
      q[k + 1] = matrix_times_vector(pk, mk);
    }
    EXPECT_NEAR(v.x, (q[2].x - q[0].x) / (2 * h), 2e-12);
    EXPECT_NEAR(v.y, (q[2].y - q[0].y) / (2 * h), 2e-12);
    EXPECT_NEAR(v.z, (q[2].z - q[0].z) / (2 * h), 2e-12);
    EXPECT_NEAR(a.x, (q[0].x - 2 * q[1].x + q[2].x) / (h * h), 1e-12);
    EXPECT_NEAR(a.y, (q[0].y - 2 * q[1].y + q[2].y) / (h * h), 1e-12);
    EXPECT_NEAR(a.z, (q[0].z - 2 * q[1].z + q[2].z) / (h * h), 1e-12);
  }
}

// A fast, accelerating spin: R3(0.2 d + 0.01 d^2) R1(0.1 d), d in days since J2000, so M'' p is as large as M' v.
bool spin_model(const SplitJulianDate& t, void*, Matrix3* out) {
  const double d = sjd_diff_days(kJ2000, t);
  *out = matrix_multiply(rotation_z(0.2 * d + 0.01 * d * d), rotation_x(0.1 * d));
  return true;
}

TEST(Matrices, TransformedStateUnderFastSpinMatchesDifferences) {
  // With h = 1e-3 day, truncation (h^2 / 6 times third derivatives of order 0.01) and rounding (1e-16 / h^2 for the
  // second difference) both stay below 1e-8, while each of the terms M' p, 2 M' v and M'' p is 1e-3 or larger.
  const Vector3 p0{0.9, -0.4, 0.2}, v0{0.04, 0.15, -0.02}, a0{-2e-3, 1e-3, 3e-3};
  const double h = 1e-3;
  for (double days : {-3.0, 0.5, 10.25}) {
    SCOPED_TRACE(days);
    const SplitJulianDate t = sjd_add_days(kJ2000, days);
    Matrix3 m, dm, ddm;
    ASSERT_TRUE(spin_model(t, nullptr, &m));
    ASSERT_TRUE(matrix_rate(spin_model, nullptr, t, &dm, h));
    ASSERT_TRUE(matrix_second_rate(spin_model, nullptr, t, &ddm, h));
    const Vector3 v = transform_velocity(p0, v0, m, dm);
    const Vector3 a = transform_acceleration(p0, v0, a0, m, dm, ddm);
    Vector3 q[3];
    for (int k = -1; k <= 1; ++k) {
      Matrix3 mk;
      ASSERT_TRUE(spin_model(sjd_add_days(t, k * h), nullptr, &mk));
      const Vector3 pk{p0.x + v0.x * k * h + 0.5 * a0.x * k * k * h * h, p0.y + v0.y * k * h + 0.5 * a0.y * k * k * h * h,
                       p0.z + v0.z * k * h + 0.5 * a0.z * k * k * h * h};
      q[k + 1] = matrix_times_vector(pk, mk);
    }
    EXPECT_NEAR(v.x, (q[2].x - q[0].x) / (2 * h), 1e-8);
    EXPECT_NEAR(v.y, (q[2].y - q[0].y) / (2 * h), 1e-8);
    EXPECT_NEAR(v.z, (q[2].z - q[0].z) / (2 * h), 1e-8);
    EXPECT_NEAR(a.x, (q[0].x - 2 * q[1].x + q[2].x) / (h * h), 1e-7);
    EXPECT_NEAR(a.y, (q[0].y - 2 * q[1].y + q[2].y) / (h * h), 1e-7);
    EXPECT_NEAR(a.z, (q[0].z - 2 * q[1].z + q[2].z) / (h * h), 1e-7);
  }
}

TEST(Matrices, TransformsWithoutRatesReduceToRotation) {
  const Vector3 p0{0.9, -0.4, 0.2}, v0{0.004, 0.015, -0.002}, a0{-2e-4, 1e-4, 3e-5};
  const Matrix3 zero;
  const Matrix3 m = rotation_z(0.7);
  const Vector3 mv = matrix_times_vector(v0, m), ma = matrix_times_vector(a0, m);
  const Vector3 v = transform_velocity(p0, v0, m, zero), a = transform_acceleration(p0, v0, a0, m, zero, zero);
  EXPECT_EQ(v.x, mv.x); EXPECT_EQ(v.y, mv.y); EXPECT_EQ(v.z, mv.z);
  EXPECT_EQ(a.x, ma.x); EXPECT_EQ(a.y, ma.y); EXPECT_EQ(a.z, ma.z);
}

TEST(FrameBias, MatchesErfaBp00) {
  // Oracle: pyerfa bp00. ERFA derives xi0 from dpsi_bias sin(eps0), which differs from the rounded -0.016617" by
  // 1.4e-7" (7e-13 rad); the other elements agree to rounding.
  const Matrix3 b = frame_bias_matrix();
  for (int k = 0; k < 9; ++k) EXPECT_NEAR(b.m[k], erfa_reference::kFrameBias[k], 1e-12) << "element " << k;
  EXPECT_NEAR(b.m[1], -7.078279744199226e-8, 1e-20);
}

TEST(SiderealTime, PolynomialMatchesErfaGmstMinusEra) {
  // Oracle: pyerfa gmst06 - era00 at UT = TT, which leaves the polynomial reduced into [-pi, pi). The reduction
  // and the subtraction of angles near 2 pi cost about 1e-15 rad.
  for (const auto& row : erfa_reference::kDates) {
    SCOPED_TRACE(row.day);
    EXPECT_NEAR(gmst_polynomial(SplitJulianDate{row.day, row.fraction}), row.gmst_polynomial, 1e-14);
  }
  EXPECT_DOUBLE_EQ(gmst_polynomial(kJ2000), 0.014506 * 4.84813681109536e-6);
}

}  // namespace
}  // namespace velmor
