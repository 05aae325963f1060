#include "time/nutation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "time/angles.h"
#include "time/erfa_reference.h"
#include "time/nutation_tables.h"

namespace velmor {
namespace {

using erfa_reference::kDates;

// Oracle: pyerfa (ERFA 2.0.1) nut00b, nut00a, nut06a and obl06 over years -3000 to +3000. The formulas and series
// are the same, so the angles (at most 1e-4 rad) agree to the rounding of the sums: 1e-15 rad.
TEST(Nutation, MatchesErfaAcrossSixMillennia) {
  for (const auto& row : kDates) {
    SCOPED_TRACE(testing::Message() << row.day << " + " << row.fraction);
    const SplitJulianDate t{row.day, row.fraction};
    NutationAngles b, a;
    ASSERT_TRUE(nutation_iau2000b(t, &b));
    EXPECT_NEAR(b.dpsi, row.nut00b[0], 1e-15);
    EXPECT_NEAR(b.deps, row.nut00b[1], 1e-15);
    EXPECT_NEAR(b.mean_obliquity, row.obl06, 1e-15);
    EXPECT_EQ(b.true_obliquity, b.mean_obliquity + b.deps);

    ASSERT_TRUE(nutation_iau2006a(t, &a));
    EXPECT_NEAR(a.dpsi, row.nut06a[0], 1e-15);
    EXPECT_NEAR(a.deps, row.nut06a[1], 1e-15);
    EXPECT_NEAR(a.mean_obliquity, row.obl06, 1e-15);
    EXPECT_EQ(a.true_obliquity, a.mean_obliquity + a.deps);

    double dpsi = 0.0, deps = 0.0;
    nutation_angles_iau2000a(&dpsi, &deps, static_cast<double>(row.day), row.fraction);
    EXPECT_NEAR(dpsi, row.nut00a[0], 1e-15);
    EXPECT_NEAR(deps, row.nut00a[1], 1e-15);
  }
}

TEST(Nutation, MatrixMatchesErfaNumat) {
  for (const auto& row : kDates) {
    SCOPED_TRACE(row.day);
    NutationAngles n;
    n.dpsi = row.nut06a[0];
    n.deps = row.nut06a[1];
    n.mean_obliquity = row.pfw06[3];
    n.true_obliquity = n.mean_obliquity + n.deps;
    const Matrix3 m = nutation_matrix(n);
    for (int k = 0; k < 9; ++k) EXPECT_NEAR(m.m[k], row.numat[k], 1e-15) << "element " << k;
  }
  NutationAngles none;
  none.mean_obliquity = none.true_obliquity = 0.409;
  const Matrix3 identity = nutation_matrix(none);
  for (int k = 0; k < 9; ++k) EXPECT_NEAR(identity.m[k], k % 4 == 0 ? 1.0 : 0.0, 1e-16);
}

TEST(Nutation, KnownValuesAtJ2000) {
  NutationAngles b, a;
  ASSERT_TRUE(nutation_iau2000b(kJ2000, &b));
  ASSERT_TRUE(nutation_iau2006a(kJ2000, &a));
  EXPECT_NEAR(b.dpsi / kArcsecondToRadian, -13.9317, 5e-5);
  EXPECT_NEAR(b.deps / kArcsecondToRadian, -5.7694, 5e-5);
  EXPECT_NEAR(a.dpsi / kArcsecondToRadian, -13.9320, 5e-5);
  EXPECT_NEAR(a.deps / kArcsecondToRadian, -5.7694, 5e-5);
}

TEST(Nutation, TruncatedModelStaysNearFullModelFrom1950To2100) {
  // IAU 2000B is specified to 1 mas over 1995-2050; between 1950 and 2100 ERFA shows dpsi differences up to about
  // 2.8 mas, so dpsi gets 3 mas and deps 2 mas. Sampled every 73.05 days (600 samples, on the order of a
  // millisecond of work).
  const double dpsi_bound = 3e-3 * kArcsecondToRadian;
  const double deps_bound = 2e-3 * kArcsecondToRadian;
  double worst_dpsi = 0.0;
  for (int i = 0; i <= 750; ++i) {
    const SplitJulianDate t{2433282 + static_cast<std::int64_t>(i) * 73, 0.05 * i - std::floor(0.05 * i)};
    NutationAngles b, a;
    ASSERT_TRUE(nutation_iau2000b(t, &b));
    ASSERT_TRUE(nutation_iau2006a(t, &a));
    EXPECT_LT(std::fabs(b.dpsi - a.dpsi), dpsi_bound) << t.day;
    EXPECT_LT(std::fabs(b.deps - a.deps), deps_bound) << t.day;
    worst_dpsi = std::fmax(worst_dpsi, std::fabs(b.dpsi - a.dpsi));
  }
  // The bound is not vacuous: the two models do differ by more than a milliarcsecond somewhere.
  EXPECT_GT(worst_dpsi, 1e-3 * kArcsecondToRadian);
}

TEST(Nutation, TruncatedSeriesIsTheHeadOfTheFullSeries) {
  // Both tables are generated from separate ERFA sources; IAU 2000B is by definition the 77 largest IAU 2000A terms.
  for (int i = 0; i < 77; ++i) {
    SCOPED_TRACE(i);
    const LuniSolarNutationTerm& b = kNutation2000BLuniSolar[i];
    const LuniSolarNutationTerm& a = kNutation2000ALuniSolar[i];
    EXPECT_EQ(b.l, a.l); EXPECT_EQ(b.l_prime, a.l_prime); EXPECT_EQ(b.f, a.f); EXPECT_EQ(b.d, a.d);
    EXPECT_EQ(b.omega, a.omega);
    EXPECT_EQ(b.dpsi_sin, a.dpsi_sin); EXPECT_EQ(b.dpsi_sin_rate, a.dpsi_sin_rate); EXPECT_EQ(b.dpsi_cos, a.dpsi_cos);
    EXPECT_EQ(b.deps_cos, a.deps_cos); EXPECT_EQ(b.deps_cos_rate, a.deps_cos_rate); EXPECT_EQ(b.deps_sin, a.deps_sin);
  }
  // The last rows are filled (an initializer list one row short would leave zeros).
  EXPECT_NE(kNutation2000ALuniSolar[677].dpsi_sin, 0.0);
  const PlanetaryNutationTerm& last = kNutation2000APlanetary[686];
  EXPECT_NE(last.dpsi_sin != 0 || last.dpsi_cos != 0 || last.deps_sin != 0 || last.deps_cos != 0, false);
}

TEST(Nutation, NullOutputAndUncheckedDate) {
  EXPECT_FALSE(nutation_iau2000b(kJ2000, nullptr));
  EXPECT_FALSE(nutation_iau2006a(kJ2000, nullptr));
  const SplitJulianDate bad{2451545, std::numeric_limits<double>::quiet_NaN()};
  for (auto model : {nutation_iau2000b, nutation_iau2006a}) {
    NutationAngles n;
    ASSERT_TRUE(model(bad, &n));
    EXPECT_TRUE(std::isnan(n.dpsi));
    EXPECT_TRUE(std::isnan(n.true_obliquity));
  }
}

}  // namespace
}  // namespace velmor
