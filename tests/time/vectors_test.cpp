#include "time/vectors.h"

#include <gtest/gtest.h>

#include "time/scalar_math.h"

namespace velmor {
namespace {

TEST(Vectors, ArithmeticAndProducts) {
  const Vector3 a{1.5, -2.0, 3.0};
  const Vector3 b{-4.0, 0.5, 2.0};
  const Vector3 sum = vector_add(a, b);
  const Vector3 diff = vector_sub(a, b);
  const Vector3 scaled = vector_scale(a, -2.0);
  const Vector3 cross = vector_cross(a, b);
  EXPECT_EQ(sum.x, -2.5); EXPECT_EQ(sum.y, -1.5); EXPECT_EQ(sum.z, 5.0);
  EXPECT_EQ(diff.x, 5.5); EXPECT_EQ(diff.y, -2.5); EXPECT_EQ(diff.z, 1.0);
  EXPECT_EQ(scaled.x, -3.0); EXPECT_EQ(scaled.y, 4.0); EXPECT_EQ(scaled.z, -6.0);
  EXPECT_EQ(vector_dot(a, b), -6.0 - 1.0 + 6.0);
  // (ay bz - az by, az bx - ax bz, ax by - ay bx)
  EXPECT_EQ(cross.x, -4.0 - 1.5); EXPECT_EQ(cross.y, -12.0 - 3.0); EXPECT_EQ(cross.z, 0.75 - 8.0);
  EXPECT_EQ(vector_dot(cross, a), 0.0);
  EXPECT_EQ(vector_norm(Vector3{2.0, -3.0, 6.0}), 7.0);
}

TEST(Vectors, UnitUsesOneReciprocalAndKeepsZero) {
  const Vector3 zero = vector_unit(Vector3{0.0, -0.0, 0.0});
  EXPECT_EQ(zero.x, 0.0); EXPECT_EQ(zero.y, 0.0); EXPECT_EQ(zero.z, 0.0);
  const Vector3 v{3.0, 1e-3, -7.0};
  const double inverse = 1.0 / vector_norm(v);
  const Vector3 u = vector_unit(v);
  EXPECT_EQ(u.x, v.x * inverse); EXPECT_EQ(u.y, v.y * inverse); EXPECT_EQ(u.z, v.z * inverse);
  EXPECT_EQ(vector_unit(Vector3{1e-150, 0.0, 0.0}).x, 1.0);
  // The squared length underflows to exactly 0: such a vector counts as zero.
  EXPECT_EQ(vector_unit(Vector3{1e-300, 0.0, 0.0}).x, 0.0);
}

TEST(ScalarMath, MultiplyAddRoundsTheProductFirst) {
  // 1 + 2^-30 squared is 1 + 2^-29 + 2^-60: the 2^-60 term is lost when the product is rounded on its own.
  const double a = 1.0 + 0x1p-30;
  EXPECT_EQ(multiply_add(a, a, -(1.0 + 0x1p-29)), 0.0);
  EXPECT_EQ(multiply_add(2.0, 3.0, 1.0), 7.0);
}

TEST(ScalarMath, LightTimeRateRefusesSingularDenominator) {
  struct Case { double a, b, c; bool ok; double want; };
  const Case cases[] = {
      {2.0, 0.5, 0.25, true, (2.0 - 0.5) * 0.25 / 1.5},
      {-4.0, 1.0, 0.25, false, 0.0},          // a c + 1 == 0
      {-1.0, 0.0, 1.0 - 1e-16, false, 0.0},   // within 1e-15 of zero
      {0.0, 3.0, 0.1, true, -0.3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " " << c.b << " " << c.c);
    double out = 123.0;
    ASSERT_EQ(light_time_rate(&out, c.a, c.b, c.c), c.ok);
    EXPECT_DOUBLE_EQ(out, c.ok ? c.want : 123.0);
  }
  EXPECT_FALSE(light_time_rate(nullptr, 1.0, 0.0, 0.1));
}

}  // namespace
}  // namespace velmor
