#include "time/precession.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "time/angles.h"
#include "time/erfa_reference.h"
#include "time/frame_bias.h"

namespace velmor {
namespace {

using erfa_reference::kDates;

void expect_matrix_near(const Matrix3& m, const double (&want)[9], double tol) {
  for (int k = 0; k < 9; ++k) EXPECT_NEAR(m.m[k], want[k], tol) << "element " << k;
}

SplitJulianDate date_of(const erfa_reference::DateRow& row) { return SplitJulianDate{row.day, row.fraction}; }

// Oracle: pyerfa (ERFA 2.0.1) pmat06, ltpb, pmat76, obl06, obl80, over years -3000 to +3000. Models 1 and 2 and the
// obliquities evaluate the same formulas as ERFA, so they agree to rounding (1e-14 covers the growth of T^5 terms
// at 30 centuries). Model 0 applies the exact frame-bias rotations where ERFA's ltpb uses a first-order bias, a
// difference below 1e-14; 1e-12 leaves room for the periodic sums at long periods.
TEST(Precession, MatchesErfaAcrossSixMillennia) {
  for (const auto& row : kDates) {
    SCOPED_TRACE(testing::Message() << row.day << " + " << row.fraction);
    const SplitJulianDate t = date_of(row);
    Matrix3 m;
    double obliquity = 0.0;
    ASSERT_TRUE(precession_iau2006(t, &m, &obliquity));
    expect_matrix_near(m, row.pmat06, 1e-14);
    EXPECT_NEAR(obliquity, row.obl06, 1e-15);
    ASSERT_TRUE(precession_long_term(t, &m, &obliquity));
    expect_matrix_near(m, row.ltpb, 1e-12);
    EXPECT_NEAR(obliquity, row.obl06, 1e-15);
    ASSERT_TRUE(precession_iau1976(t, &m, &obliquity));
    expect_matrix_near(m, row.pmat76, 1e-14);
    EXPECT_NEAR(obliquity, row.obl80, 1e-15);
    EXPECT_NEAR(mean_obliquity_iau2006(t), row.obl06, 1e-15);
  }
}

TEST(Precession, FukushimaWilliamsAnglesAndMatrixMatchErfa) {
  for (const auto& row : kDates) {
    SCOPED_TRACE(testing::Message() << row.day << " + " << row.fraction);
    double angles[4];
    fukushima_williams_angles_iau2006(&angles[0], &angles[1], &angles[2], &angles[3], 2451545.0,
                                      static_cast<double>(row.day - 2451545) + row.fraction);
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(angles[k], row.pfw06[k], 1e-14) << "angle " << k;
    // Same inputs as ERFA's fw2m, so only rounding separates the two.
    const Matrix3 m = fukushima_williams_matrix(row.pfw06[0], row.pfw06[1], row.pfw06[2], row.pfw06[3]);
    expect_matrix_near(m, row.pmat06, 1e-15);
    const Matrix3 nutated = fukushima_williams_matrix(row.pfw06[0], row.pfw06[1], row.pfw06[2] + row.nut06a[0],
                                                      row.pfw06[3] + row.nut06a[1]);
    expect_matrix_near(nutated, row.fw2m_nutated, 1e-15);
  }
}

TEST(Precession, TropicalMillenniaModelStaysCloseToIau1976) {
  // No independent oracle: the model's own polynomials differ from IAU 1976 by arcseconds over a few centuries,
  // so a sign, factor or variable fault (each of them at least arcminutes) fails the 5 arcsecond bound.
  const double bound = 5.0 * kArcsecondToRadian;
  for (const auto& row : kDates) {
    const SplitJulianDate t = date_of(row);
    const double centuries = std::fabs(julian_centuries_since_j2000(t));
    if (centuries > 3.0) continue;
    SCOPED_TRACE(testing::Message() << row.day);
    Matrix3 a, b;
    double eps_a = 0.0, eps_b = 0.0;
    ASSERT_TRUE(precession_tropical_millennia(t, &a, &eps_a));
    ASSERT_TRUE(precession_iau1976(t, &b, &eps_b));
    for (int k = 0; k < 9; ++k) EXPECT_NEAR(a.m[k], b.m[k], bound) << "element " << k;
    EXPECT_NEAR(eps_a, eps_b, bound);
  }
}

TEST(Precession, AtJ2000) {
  Matrix3 m;
  double eps = 0.0;
  ASSERT_TRUE(precession_iau1976(kJ2000, &m, &eps));
  for (int k = 0; k < 9; ++k) EXPECT_EQ(m.m[k], k % 4 == 0 ? 1.0 : 0.0);
  EXPECT_NEAR(eps / kArcsecondToRadian, 84381.448, 1e-9);

  ASSERT_TRUE(precession_tropical_millennia(kJ2000, &m, &eps));
  for (int k = 0; k < 9; ++k) EXPECT_NEAR(m.m[k], k % 4 == 0 ? 1.0 : 0.0, 1e-15);
  // c = 54787 / 36525 centuries since JD 2396758.0.
  const double c = 54787.0 / 36525.0;
  EXPECT_NEAR(eps / kArcsecondToRadian, 84451.68 - 46.837 * c - 0.0085 * c * c + 0.0017 * c * c * c, 1e-9);
  EXPECT_NEAR(eps / kArcsecondToRadian, 84381.4118, 1e-4);

  // IAU 2006 at J2000 is the bias alone to 5e-12: phi_bar(0) - epsilon_A(0) = 0.006819" against eta0 = 0.0068192".
  const Matrix3 bias = frame_bias_matrix();
  for (auto model : {precession_long_term, precession_iau2006}) {
    ASSERT_TRUE(model(kJ2000, &m, &eps));
    EXPECT_NEAR(eps / kArcsecondToRadian, 84381.406, 1e-9);
    for (int k = 0; k < 9; ++k) {
      EXPECT_NEAR(m.m[k], bias.m[k], 1e-11) << "element " << k;
      if (k % 4 != 0) {
        EXPECT_LT(std::fabs(m.m[k]), 1e-7);
      }
    }
  }
}

TEST(Precession, RefusalsAndUncheckedDates) {
  const SplitJulianDate bad{2451545, std::numeric_limits<double>::quiet_NaN()};
  using Model = bool (*)(const SplitJulianDate&, Matrix3*, double*);
  struct Case { const char* name; Model model; bool checks_date; };
  const Case cases[] = {
      {"long term", precession_long_term, false},
      {"IAU 2006", precession_iau2006, false},
      {"IAU 1976", precession_iau1976, true},
      {"tropical millennia", precession_tropical_millennia, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.model(kJ2000, nullptr, nullptr));
    Matrix3 m;
    EXPECT_TRUE(c.model(kJ2000, &m, nullptr));
    m.m[0] = 42.0;
    double eps = 42.0;
    const bool ok = c.model(bad, &m, &eps);
    EXPECT_EQ(ok, !c.checks_date);
    if (ok) {
      EXPECT_TRUE(std::isnan(m.m[0]));
      EXPECT_TRUE(std::isnan(eps));
    } else {
      EXPECT_EQ(m.m[0], 42.0);
      EXPECT_EQ(eps, 42.0);
    }
  }
}

}  // namespace
}  // namespace velmor
