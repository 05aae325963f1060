#include "time/tdb_minus_tt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace velmor {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct ErfaRow {
  std::int64_t day;
  double fraction, ut, elong, u, v, dtdb;
};

std::vector<ErfaRow> read_erfa_rows() {
  std::ifstream in(std::string(VELMOR_SOURCE_DIR) + "/tests/time/fixtures/tdb_minus_tt_erfa.txt");
  std::vector<ErfaRow> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream s(line);
    ErfaRow r{};
    s >> r.day >> r.fraction >> r.ut >> r.elong >> r.u >> r.v >> r.dtdb;
    rows.push_back(r);
  }
  return rows;
}

// Oracle: ERFA's dtdb through pyerfa (tools/make_tdb_fixture.py). Same series, same literals and the same order
// of summation, so only libm rounding separates the two: 1e-15 s, far below the series' 1 ns accuracy.
TEST(TdbMinusTt, FullSeriesMatchesErfa) {
  const auto rows = read_erfa_rows();
  ASSERT_EQ(rows.size(), 75u);
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << r.day << " + " << r.fraction);
    const double t = ((static_cast<double>(r.day) - 2451545.0) + r.fraction) / 365250.0;
    EXPECT_NEAR(tdb_minus_tt_fb(t, r.ut, r.elong, r.u, r.v), r.dtdb, 1e-15);
    if (r.u == 0.0 && r.v == 0.0 && r.ut == 0.5) {
      // At the geocentre the UT and longitude do not enter; the instant form must agree.
      EXPECT_NEAR(tdb_minus_tt_full(SplitJulianDate{r.day, r.fraction}), r.dtdb, 1e-15);
    }
  }
}

// The seven-term series is a truncation of the full one: within 12 microseconds between 1600 and 2400, the span
// its author gives it, and a few tens beyond.
TEST(TdbMinusTt, ShortSeriesTracksFullSeries) {
  for (std::int64_t day = 2305448; day <= 2597641; day += 3653) {
    SCOPED_TRACE(day);
    const SplitJulianDate t{day, 0.25};
    EXPECT_NEAR(tdb_minus_tt_short(t), tdb_minus_tt_full(t), 12e-6);
  }
  // At J2000 only the phases count: sum of amplitude x sin(phase).
  const double at_j2000 = 0.001657 * std::sin(6.2401) + 0.000022 * std::sin(4.297) + 0.000014 * std::sin(6.1969) +
                          0.000005 * std::sin(4.0212) + 0.000005 * std::sin(0.4444) + 0.000002 * std::sin(5.5431);
  EXPECT_DOUBLE_EQ(tdb_minus_tt_short(kJ2000), at_j2000);
  EXPECT_NEAR(at_j2000, -0.0000958, 1e-7);
}

TEST(TdbMinusTt, InvalidInputsGiveNaN) {
  EXPECT_TRUE(std::isnan(tdb_minus_tt_short(sjd_unset())));
  EXPECT_TRUE(std::isnan(tdb_minus_tt_full(SplitJulianDate{0, std::numeric_limits<double>::infinity()})));
  EXPECT_TRUE(std::isnan(tdb_minus_tt_fb(kNaN, 0, 0, 0, 0)));
  EXPECT_TRUE(std::isnan(tdb_minus_tt_fb(0.1, kNaN, 0, 0, 0)));
  EXPECT_TRUE(std::isnan(tdb_minus_tt_fb(0.1, 0, 0, std::numeric_limits<double>::infinity(), 0)));
}

TEST(TtFromTdb, InvertsTheSeries) {
  for (const std::int32_t model : {0, 1}) {
    for (const std::int64_t day : {2451545LL, 2299160LL, 2816788LL, 1000000LL}) {
      SCOPED_TRACE(testing::Message() << "model " << model << " day " << day);
      const SplitJulianDate tdb{day, 0.3};
      SplitJulianDate tt;
      ASSERT_TRUE(tt_from_tdb(tdb, model, 10, &tt, 1e-15));
      const double offset = model == 1 ? tdb_minus_tt_full(tt) : tdb_minus_tt_short(tt);
      // TT + (TDB - TT)(TT) gives back TDB to the resolution of a fraction near 0.3 (about 5e-17 day).
      EXPECT_NEAR(sjd_diff_days(tt, tdb) * 86400.0, offset, 1e-10);
    }
  }
}

TEST(TtFromTdb, StepCountAndTolerance) {
  const SplitJulianDate tdb{2451545, 0.5};
  SplitJulianDate one;
  ASSERT_TRUE(tt_from_tdb(tdb, 1, 1, &one, 0.0));
  SplitJulianDate expected;
  ASSERT_TRUE(sjd_try_add_days(tdb, &expected, -tdb_minus_tt_full(tdb) / 86400.0));
  EXPECT_TRUE(sjd_equal(one, expected));  // one step: tdb minus the offset at tdb
  SplitJulianDate loose;
  ASSERT_TRUE(tt_from_tdb(tdb, 1, 5, &loose, 1.0));  // a loose tolerance stops at the first step's result
  EXPECT_TRUE(sjd_equal(loose, one));

  struct Bad { const char* label; SplitJulianDate tdb; std::int32_t n; double tol; };
  const Bad bad[] = {
      {"unset instant", sjd_unset(), 3, 0.0},
      {"no iterations", tdb, 0, 0.0},
      {"negative tolerance", tdb, 3, -1e-9},
      {"NaN tolerance", tdb, 3, kNaN},
      {"infinite tolerance", tdb, 3, std::numeric_limits<double>::infinity()},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.label);
    SplitJulianDate out{7, 0.25};
    EXPECT_FALSE(tt_from_tdb(b.tdb, 1, b.n, &out, b.tol));
    EXPECT_EQ(out.day, 7);
  }
  EXPECT_FALSE(tt_from_tdb(tdb, 1, 1, nullptr, 0.0));
  // An instant whose shifted value leaves the 64-bit day range cannot be normalised: false, not an unset result.
  SplitJulianDate out{7, 0.25};
  EXPECT_FALSE(tt_from_tdb(SplitJulianDate{std::numeric_limits<std::int64_t>::max(), 0.0}, 0, 2, &out, 0.0));
  EXPECT_EQ(out.day, 7);
}

}  // namespace
}  // namespace velmor
