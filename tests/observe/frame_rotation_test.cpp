#include "observe/frame_rotation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "observe/erfa_observe_reference.h"
#include "time/precession.h"

namespace velmor {
namespace {

namespace ref = erfa_observe_reference;

void expect_matrix_near(const Matrix3& m, const double (&want)[9], double tol) {
  for (int k = 0; k < 9; ++k) EXPECT_NEAR(m.m[k], want[k], tol) << "element " << k;
}

bool rotate(const SplitJulianDate& t, FrameKind kind, std::int32_t precession, std::int32_t nutation,
            Matrix3* out, std::int32_t frame_model = 0, std::int32_t reserved = 0,
            MatrixModelFunction callback = nullptr, void* data = nullptr, NutationAngles* angles = nullptr,
            Matrix3* p_out = nullptr, Matrix3* n_out = nullptr) {
  return frame_rotation(t, kind, precession, nutation, reserved, frame_model, t, callback, 0.0, 0.0, 0.0, 0.0, data,
                        p_out, n_out, out, angles);
}

// Oracle: pyerfa at random TT instants 1900-2100. Kinds 5, 6 and 1 with IAU 2006 precession and IAU 2006A nutation
// are ERFA's pmat06, ecm06 and pnm06a, the same formulas (1e-14 is rounding of products of rotations; 1e-12 allows
// the nutation series' own rounding). Kind 2 is rx(epsa + deps) of ERFA's pn06 with the nut06a angles or, with the
// default nutation model, the nut00b angles. Kind 7 with the registry's CIO model is c2i06a; with the equinox-based
// formula it differs from c2i06a by the complementary terms of the equation of the equinoxes (at most 2.9 mas,
// 1.4e-8 rad), hence 2e-8 there.
TEST(FrameRotation, MatchesErfaFrames) {
  for (const auto& row : ref::kFrames) {
    SCOPED_TRACE(testing::Message() << row.day << " + " << row.fraction);
    const SplitJulianDate t{row.day, row.fraction};
    Matrix3 m;
    ASSERT_TRUE(rotate(t, kFrameMeanEquator, 1, 1, &m));
    expect_matrix_near(m, row.pmat06, 1e-14);
    ASSERT_TRUE(rotate(t, kFrameMeanEcliptic, 1, 1, &m));
    expect_matrix_near(m, row.ecm06, 1e-14);
    ASSERT_TRUE(rotate(t, kFrameTrueEquator, 1, 1, &m));
    expect_matrix_near(m, row.pnm06a, 1e-12);
    ASSERT_TRUE(rotate(t, kFrameTrueEcliptic, 1, 1, &m));
    expect_matrix_near(m, row.true_ecliptic_06a, 1e-12);
    ASSERT_TRUE(rotate(t, kFrameTrueEcliptic, -1, -1, &m)) << "the default models";
    expect_matrix_near(m, row.true_ecliptic_00b, 1e-12);
    ASSERT_TRUE(rotate(t, kFrameIntermediate, 1, 1, &m, 1));
    expect_matrix_near(m, row.c2i06a, 1e-12);
    ASSERT_TRUE(rotate(t, kFrameIntermediate, 1, 1, &m, 0));
    expect_matrix_near(m, row.c2i06a, 2e-8);
  }
}

TEST(FrameRotation, FixedEpochAndOutputs) {
  const auto& first = ref::kFrames[0];
  const auto& last = ref::kFrames[std::size(ref::kFrames) - 1];
  Matrix3 a, b, p, n;
  NutationAngles angles;
  // Kinds 3 and 4 are the J2000 matrices whatever the instant.
  ASSERT_TRUE(rotate({first.day, first.fraction}, kFrameJ2000Equator, 1, 0, &a));
  ASSERT_TRUE(rotate({last.day, last.fraction}, kFrameJ2000Equator, 1, 0, &b));
  for (int k = 0; k < 9; ++k) EXPECT_EQ(a.m[k], b.m[k]);
  Matrix3 j2000;
  double eps0 = 0.0;
  ASSERT_TRUE(precession_iau2006(kJ2000, &j2000, &eps0));
  for (int k = 0; k < 9; ++k) EXPECT_EQ(a.m[k], j2000.m[k]);
  ASSERT_TRUE(rotate({first.day, first.fraction}, kFrameJ2000Ecliptic, 1, 0, &a, 0, 0, nullptr, nullptr, &angles));
  const Matrix3 ecliptic = matrix_multiply(rotation_x(eps0), j2000);
  for (int k = 0; k < 9; ++k) EXPECT_EQ(a.m[k], ecliptic.m[k]);
  EXPECT_EQ(angles.mean_obliquity, eps0);
  EXPECT_EQ(angles.dpsi, 0.0);

  // Kind 2: outputs P, N and the angles with the precession model's obliquity; frame = R1(eps_true) N P.
  const SplitJulianDate t{first.day, first.fraction};
  ASSERT_TRUE(rotate(t, kFrameTrueEcliptic, 1, 0, &a, 0, 0, nullptr, nullptr, &angles, &p, &n));
  EXPECT_EQ(angles.true_obliquity, angles.mean_obliquity + angles.deps);
  const Matrix3 composed = matrix_multiply(rotation_x(angles.true_obliquity), matrix_multiply(n, p));
  for (int k = 0; k < 9; ++k) EXPECT_EQ(a.m[k], composed.m[k]);

  // Kind 0: identity everywhere and zero angles, whatever the models.
  ASSERT_TRUE(rotate(t, kFrameOfStates, 77, 77, &a, 0, 0, nullptr, nullptr, &angles, &p, &n));
  const Matrix3 identity = matrix_identity();
  for (int k = 0; k < 9; ++k) {
    EXPECT_EQ(a.m[k], identity.m[k]);
    EXPECT_EQ(p.m[k], identity.m[k]);
    EXPECT_EQ(n.m[k], identity.m[k]);
  }
  EXPECT_EQ(angles.mean_obliquity, 0.0);
}

bool fixed_matrix(const SplitJulianDate&, void* data, Matrix3* out) {
  *out = *static_cast<const Matrix3*>(data);
  return true;
}
bool throwing_matrix(const SplitJulianDate&, void*, Matrix3*) { throw std::runtime_error("callback"); }

TEST(FrameRotation, RefusedArguments) {
  const SplitJulianDate t{2460000, 0.3};
  Matrix3 m;
  // A non-zero reserved field fails every kind, 0 included.
  for (FrameKind kind = 0; kind <= 8; ++kind) EXPECT_FALSE(rotate(t, kind, 1, 0, &m, 0, 1)) << kind;
  EXPECT_FALSE(rotate(t, 9, 1, 0, &m));
  EXPECT_FALSE(rotate(t, -1, 1, 0, &m));
  EXPECT_FALSE(rotate(SplitJulianDate{}, kFrameTrueEquator, 1, 0, &m));
  EXPECT_FALSE(rotate(t, kFrameTrueEquator, 1, 0, nullptr));
  EXPECT_FALSE(rotate(t, kFrameTrueEquator, 42, 0, &m)) << "unregistered precession model";
  EXPECT_FALSE(rotate(t, kFrameTrueEquator, 1, 42, &m)) << "unregistered nutation model";
  EXPECT_FALSE(rotate(t, kFrameIntermediate, 1, 0, &m, 42)) << "unregistered frame-matrix model";
  EXPECT_FALSE(frame_rotation(t, kFrameIntermediate, 1, 0, 0, 1, t, nullptr, NAN, 0.0, 0.0, 0.0, nullptr, nullptr,
                              nullptr, &m, nullptr));
  // Kind 8: the callback's matrix; refused without one, with a non-finite element, or when it throws.
  Matrix3 given = matrix_identity();
  given.m[1] = 0.25;
  ASSERT_TRUE(rotate(t, kFrameCallback, 1, 0, &m, 0, 0, fixed_matrix, &given));
  EXPECT_EQ(m.m[1], 0.25);
  EXPECT_FALSE(rotate(t, kFrameCallback, 1, 0, &m));
  given.m[4] = NAN;
  EXPECT_FALSE(rotate(t, kFrameCallback, 1, 0, &m, 0, 0, fixed_matrix, &given));
  EXPECT_FALSE(rotate(t, kFrameCallback, 1, 0, &m, 0, 0, throwing_matrix, nullptr));
}

// Through frame_matrix_at the pole offsets handed to a registry model follow their rates away from the reference
// instant: one day later with a dX rate of 1e-9 rad/day is the matrix at the reference instant with dX + 1e-9.
TEST(FrameRotation, PoleOffsetsFollowTheirRates) {
  const SplitJulianDate reference{2458000, 0.5};
  const SplitJulianDate later = sjd_add_days(reference, 1.0);
  FrameRecord record;
  record.kind = kFrameIntermediate;
  record.frame_matrix_model = 1;
  record.reference = reference;
  record.pole_offset_dx = 2e-9;
  record.pole_offset_dx_rate = 1e-9;
  Matrix3 moved, direct;
  ASSERT_TRUE(frame_matrix_at(later, &record, &moved));
  ASSERT_TRUE(frame_rotation(later, kFrameIntermediate, 1, 0, 0, 1, later, nullptr, 3e-9, 0.0, 0.0, 0.0, nullptr,
                             nullptr, nullptr, &direct, nullptr));
  for (int k = 0; k < 9; ++k) EXPECT_NEAR(moved.m[k], direct.m[k], 1e-18);
  EXPECT_FALSE(frame_matrix_at(later, nullptr, &moved));
}

}  // namespace
}  // namespace velmor
