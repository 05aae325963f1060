#include "time/angles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velmor {
namespace {

TEST(Angles, NormalizeStaysInHalfOpenTurn) {
  struct Case { double in, want; };
  const Case cases[] = {
      {-1e-3, kTwoPi - 1e-3}, {kTwoPi, 0.0}, {0.0, 0.0}, {-0.0, 0.0}, {1.0, 1.0},
      {3.0 * kTwoPi + 0.5, std::fmod(3.0 * kTwoPi + 0.5, kTwoPi)},
      // The remainder plus 2 pi rounds to 2 pi exactly: folded to 0 to keep the result below a full turn.
      {-1e-17, 0.0}, {-1e-300, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const double r = normalize_angle(c.in);
    EXPECT_EQ(r, c.want);
    EXPECT_FALSE(std::signbit(r));
    EXPECT_LT(r, kTwoPi);
  }
  EXPECT_TRUE(std::isnan(normalize_angle(std::numeric_limits<double>::quiet_NaN())));
}

TEST(Angles, DiffWrapsIntoHalfOpenInterval) {
  struct Case { double a, b, want, tol; };
  const Case cases[] = {
      {kPi, 0.0, -kPi, 0.0},
      {0.1, kTwoPi - 0.1, 0.2, 1e-15},
      {kTwoPi - 0.1, 0.1, -0.2, 1e-15},
      {0.0, 0.0, 0.0, 0.0},
      {5.0 * kTwoPi + 1.0, 0.0, 1.0, 1e-14},
      // a - b + pi is a tiny negative number whose wrap rounds to 2 pi, which would give +pi: folds to -pi.
      {std::nextafter(-kPi, -4.0), 0.0, -kPi, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " - " << c.b);
    const double r = angle_diff_wrapped(c.a, c.b);
    EXPECT_NEAR(r, c.want, c.tol);
    EXPECT_GE(r, -kPi);
    EXPECT_LT(r, kPi);
  }
}

}  // namespace
}  // namespace velmor
