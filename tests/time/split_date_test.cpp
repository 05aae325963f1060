#include "time/split_date.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <limits>
#include <random>
#include <vector>

namespace velmor {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(SplitDateNormalize, CarriesWholeDaysAndRejectsOverflow) {
  struct Case { std::int64_t day; double fraction; bool ok; std::int64_t want_day; double want_fraction; };
  const Case cases[] = {
      {5, 1.25, true, 6, 0.25},
      {5, -0.25, true, 4, 0.75},
      {5, -1e-300, true, 5, 0.0},  // remainder rounds to 1.0 and carries back
      {kMax, 0.5, true, kMax, 0.5},
      {kMax, 1.0, false, 0, 0},
      {kMax, -1e-300, false, 0, 0},  // would carry one past INT64_MAX... from kMax - 1 + 1: see below
      {kMin, -1.0, false, 0, 0},
      {0, kNaN, false, 0, 0},
      {0, std::numeric_limits<double>::infinity(), false, 0, 0},
      {0, 1e19, false, 0, 0},
      {0, -0.0, true, 0, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.day << " + " << c.fraction);
    SplitJulianDate out{123, 0.5};
    const bool ok = sjd_normalize(c.day, c.fraction, &out);
    if (c.day == kMax && c.fraction == -1e-300) {
      // floor is -1, remainder rounds to 1.0: day kMax - 1 + 1 = kMax, which is fine.
      EXPECT_TRUE(ok);
      EXPECT_EQ(out.day, kMax);
      continue;
    }
    ASSERT_EQ(ok, c.ok);
    if (!c.ok) {
      EXPECT_EQ(out.day, 123);
      continue;
    }
    EXPECT_EQ(out.day, c.want_day);
    EXPECT_EQ(out.fraction, c.want_fraction);
    EXPECT_FALSE(std::signbit(out.fraction));
  }
}

TEST(SplitDateDiff, DayPartIsExactOverTheWholeRange) {
  EXPECT_EQ(sjd_diff_days({kMin, 0.0}, {kMax, 0.0}), 18446744073709551615.0);
  EXPECT_EQ(sjd_diff_days({kMax, 0.0}, {kMin, 0.0}), -18446744073709551615.0);
  EXPECT_EQ(sjd_diff_days({2451545, 0.25}, {2451546, 0.0}), 0.75);
  EXPECT_EQ(sjd_diff_days({10, 1.5}, {10, 0.0}), -1.5);  // unnormalised input
  EXPECT_TRUE(std::isnan(sjd_diff_days({0, kNaN}, {0, 0.0})));
  EXPECT_EQ(sjd_minus({3, 0.5}, {1, 0.0}), 2.5);
  EXPECT_EQ(sjd_diff_days_jd({2451545, 0.0}, 2451545.5), 0.5);
  EXPECT_TRUE(std::isnan(sjd_diff_days_jd({2451545, 0.0}, kNaN)));
}

TEST(SplitDateCompare, RelationsAndUncomparableRecords) {
  const SplitJulianDate a{10, 0.25}, b{10, 0.5}, c{9, 1.25}, bad{0, kNaN};
  EXPECT_TRUE(sjd_less(a, b));
  EXPECT_TRUE(sjd_equal(a, c));
  EXPECT_TRUE(sjd_equal({0, -0.0}, {0, 0.0}));
  EXPECT_TRUE(sjd_greater_equal(b, a));
  EXPECT_TRUE(sjd_not_equal(bad, bad));
  EXPECT_FALSE(sjd_equal(bad, bad));
  EXPECT_FALSE(sjd_less(bad, a));
  EXPECT_FALSE(sjd_less_equal(bad, a));
  EXPECT_FALSE(sjd_greater(a, bad));
  EXPECT_FALSE(sjd_greater_equal(a, bad));
  int out = 7;
  EXPECT_FALSE(sjd_compare(a, bad, &out));
  EXPECT_EQ(out, 7);
  EXPECT_FALSE(sjd_compare(a, b, nullptr));
}

TEST(SplitDateShift, AddsDaysAndSeconds) {
  const SplitJulianDate t{2451545, 0.75};
  const SplitJulianDate r = sjd_add_days(t, 0.5);
  EXPECT_EQ(r.day, 2451546);
  EXPECT_EQ(r.fraction, 0.25);
  const SplitJulianDate s = sjd_sub_days(t, 1.0);
  EXPECT_EQ(s.day, 2451544);
  EXPECT_TRUE(std::isnan(sjd_add_days(t, kNaN).fraction));
  EXPECT_EQ(sjd_add_days(t, kNaN).day, 0);
  SplitJulianDate out;
  ASSERT_TRUE(sjd_add_seconds(t, &out, 21600.0));
  EXPECT_EQ(out.day, 2451546);
  EXPECT_EQ(out.fraction, 0.0);
  EXPECT_FALSE(sjd_add_seconds(t, &out, std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(sjd_add_seconds(t, nullptr, 1.0));
  EXPECT_FALSE(sjd_try_add_days({kMax, 0.5}, &out, 1.0));
  ASSERT_TRUE(sjd_add_seconds_copy(t, &out, -64800.0));
  EXPECT_EQ(out.day, 2451545);
  EXPECT_EQ(out.fraction, 0.0);
  EXPECT_DOUBLE_EQ(julian_centuries_since_j2000({2488070, 0.0}), 1.0);
  EXPECT_DOUBLE_EQ(julian_centuries_from_jd(2451545.0 - 36525.0), -1.0);
}

TEST(SplitDateFromJd, SplitsAndRejectsNonFinite) {
  SplitJulianDate out;
  ASSERT_TRUE(sjd_from_jd(-0.25, &out));
  EXPECT_EQ(out.day, -1);
  EXPECT_EQ(out.fraction, 0.75);
  EXPECT_EQ(sjd_to_jd(out), -0.25);
  EXPECT_FALSE(sjd_from_jd(kNaN, &out));
  EXPECT_FALSE(sjd_from_jd(1e300, &out));
  EXPECT_TRUE(std::isnan(sjd_to_jd({0, kNaN})));
}

// Seconds past J2000 made split dates: whole days exact, the remainder's fraction correctly rounded (a time just
// before a day's start rounds to it), and back, the whole days' seconds exact.
TEST(SplitDateSeconds, ConvertsExactlyBothWays) {
  struct Case { double seconds; std::int64_t day; double fraction; };
  const Case cases[] = {
      {0.0, 2451545, 0.0},        {43200.0, 2451545, 0.5},
      {-21600.0, 2451544, 0.75},  {-1e-20, 2451545, 0.0},
      {86400.0 * 3 + 21600.0, 2451548, 0.25},
      {-157813488000.0 + 0.5, 625000, 0.5 / 86400.0},  // JD 625000.5 plus half a second
      {30106512000.0 - 0.25, 2799999, 1.0 - 0.25 / 86400.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    SplitJulianDate t;
    ASSERT_TRUE(sjd_from_seconds_since_j2000(c.seconds, &t));
    EXPECT_EQ(t.day, c.day);
    EXPECT_EQ(t.fraction, c.fraction);
    EXPECT_EQ(sjd_seconds_since_j2000(t), c.seconds == -1e-20 ? 0.0 : c.seconds);
  }
  SplitJulianDate t;
  EXPECT_FALSE(sjd_from_seconds_since_j2000(kNaN, &t));
  EXPECT_FALSE(sjd_from_seconds_since_j2000(1e300, &t));
  EXPECT_FALSE(sjd_from_seconds_since_j2000(0.0, nullptr));
  EXPECT_TRUE(std::isnan(sjd_seconds_since_j2000(SplitJulianDate{0, kNaN})));
}

// Times in seconds keep their order as split dates, whatever the rounding of the fraction: near J2000, where the
// fraction rounds at the scale of the time itself, a day from it and far from it; and the seconds formed back lie
// within an ulp of the time and 2e-11 s (the fraction's rounding times 86400).
TEST(SplitDateSeconds, KeepOrderAndComeBackWithinTheirRounding) {
  for (const double scale : {1e-3, 1.0, 86400.0, 3e5, 1e9, 3e10, 1.6e11}) {
    SCOPED_TRACE(scale);
    double x = -scale;
    SplitJulianDate previous;
    ASSERT_TRUE(sjd_from_seconds_since_j2000(x, &previous));
    for (int i = 0; i < 20000; ++i) {
      // Steps of a few ulps, then a jump: neighbours and far ones both.
      x = i % 100 == 99 ? x + scale / 50.0 : std::nextafter(std::nextafter(x, 1e300), 1e300);
      SplitJulianDate t;
      ASSERT_TRUE(sjd_from_seconds_since_j2000(x, &t));
      ASSERT_TRUE(sjd_less_equal(previous, t)) << x;
      const double back = sjd_seconds_since_j2000(t);
      ASSERT_LE(std::fabs(back - x), std::max(std::fabs(std::nextafter(x, 2.0 * x + 1.0) - x), 2e-11)) << x;
      previous = t;
    }
  }
}

// Exact values at a scale of 2^-80 (s or days) in 128-bit integers: every double from 2^-27 to 2^46 is a whole
// number there, and every product below compared fits.
constexpr int kExactScale = 80;
using Exact = __int128;

// x x 2^kExactScale, x a double that the scale makes whole.
Exact exact_scaled(double x) {
  int exponent = 0;
  const double mantissa = std::frexp(x, &exponent);
  const auto whole = static_cast<Exact>(std::ldexp(mantissa, 53));
  const int shift = exponent - 53 + kExactScale;
  EXPECT_GE(shift, 0) << x << " is finer than the scale";
  return whole * (Exact{1} << std::max(shift, 0));
}

Exact magnitude(Exact x) { return x < 0 ? -x : x; }

// Oracle: the exact seconds of {day, fraction} in integers, rounded once by the conversion of a 128-bit integer to a
// double (round to nearest) and an exact scaling. Instants in the day before J2000 (where the fraction's share is
// about the time itself), at J2000 and in eras from JD 625000 to JD 2800000; among them a fraction whose seconds
// formed as two products come out 6.3e-12 s (1e5 ulps) off.
TEST(SplitDateSeconds, AreTheExactSecondsRoundedOnce) {
  std::mt19937_64 rng(20260101);
  std::uniform_real_distribution<double> unit(0x1p-27, 1.0);
  std::vector<SplitJulianDate> instants = {{2451544, 0.9999960290118941}, {2451544, 1.0 - 0x1p-53},
                                           {2451544, 0.5}, {2451545, 0x1p-27}, {2799999, 0.75}};
  for (const std::int64_t day : {std::int64_t{2451544}, std::int64_t{2451545}, std::int64_t{625000},
                                 std::int64_t{1000000}, std::int64_t{2800000}}) {
    for (int i = 0; i < 2000; ++i) instants.push_back({day + static_cast<std::int64_t>(i % 7), unit(rng)});
  }
  for (int i = 0; i < 2000; ++i) instants.push_back({2451544, 1.0 - std::ldexp(unit(rng), -(i % 40))});
  for (const SplitJulianDate& t : instants) {
    SCOPED_TRACE(testing::Message() << t.day << "+" << std::setprecision(17) << t.fraction);
    const Exact days = static_cast<Exact>(t.day - 2451545) * 86400;
    const Exact exact = (days << kExactScale) + exact_scaled(t.fraction) * 86400;
    ASSERT_EQ(sjd_seconds_since_j2000(t), std::ldexp(static_cast<double>(exact), -kExactScale));
  }
}

// Oracle: the nearest fraction to the exact remainder, the even one on a tie, by its distance against both
// neighbours' in integers. Times in the day before J2000 (where the time plus a day is not a double), either side of
// J2000 and in eras from JD 625000 to JD 2800000; among them -19535.114673749118 s, a time no split date holds (the
// nearest lies 2.5e-12 s before it), and -46.85637894663568 s, halfway between two fractions.
TEST(SplitDateSeconds, MakeTheNearestFraction) {
  std::mt19937_64 rng(20260102);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<double> times = {-19535.114673749118, -0.34309337234299164, -46.85637894663568, -43200.0 + 1e-9,
                               -43200.0 - 1e-9};
  for (int i = 0; i < 4000; ++i) times.push_back(-86400.0 * unit(rng));
  for (int i = 0; i < 2000; ++i) times.push_back(-std::ldexp(86400.0, -static_cast<int>(unit(rng) * 40.0)) * unit(rng));
  for (int i = 0; i < 2000; ++i) times.push_back(86400.0 * unit(rng));
  for (int i = 0; i < 2000; ++i) times.push_back((unit(rng) * 2175000.0 - 1826545.0) * 86400.0);
  for (const double seconds : times) {
    if (std::fabs(seconds) < 0x1p-26) continue;
    SCOPED_TRACE(testing::Message() << std::setprecision(17) << seconds);
    SplitJulianDate t;
    ASSERT_TRUE(sjd_from_seconds_since_j2000(seconds, &t));
    ASSERT_GT(t.fraction, 0x1p-27);
    const Exact day = static_cast<Exact>(t.day - 2451545) * 86400;
    const Exact rest = exact_scaled(seconds) - (day << kExactScale);
    const auto distance = [&](double fraction) { return magnitude(rest - exact_scaled(fraction) * 86400); };
    const Exact here = distance(t.fraction);
    const Exact up = distance(std::nextafter(t.fraction, 2.0));
    const Exact down = distance(std::nextafter(t.fraction, 0.0));
    EXPECT_LE(here, up);
    EXPECT_LE(here, down);
    const double ulp = std::nextafter(t.fraction, 2.0) - t.fraction;
    if (here == up || here == down) {
      EXPECT_EQ(std::fmod(t.fraction / ulp, 2.0), 0.0) << "odd on a tie";
    }
  }
}

TEST(CivilCalendar, ConvertsToInstants) {
  struct Case { CalendarDateTime civil; std::int64_t day; double fraction; };
  const Case cases[] = {
      {{2000, 1, 1, 12, 0, 0.0}, 2451545, 0.0},
      {{1582, 10, 15, 0, 0, 0.0}, 2299160, 0.5},
      {{1582, 10, 4, 0, 0, 0.0}, 2299159, 0.5},
      {{-4712, 1, 1, 12, 0, 0.0}, 0, 0.0},
      {{2020, 13, 1, 12, 0, 0.0}, 2459216, 0.0},    // month 13 is January 2021
      {{2021, 3, 0, 12, 0, 0.0}, 2459274, 0.0},     // day 0 of March is 2021-02-28
      {{2020, 15, 1, 12, 0, 0.0}, 2459275, 0.0},    // month 15 is March 2021
      {{2020, 27, 1, 12, 0, 0.0}, 2459640, 0.0},    // month 27 is March 2022
      {{2020, -11, 1, 12, 0, 0.0}, 2458485, 0.0},   // month -11 is January 2019
      {{2020, -9, 1, 12, 0, 0.0}, 2458544, 0.0},    // month -9 is March 2019
      {{2000, 1, 1, 36, 0, 0.0}, 2451546, 0.0},     // hour 36 rolls over
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.civil.year << "-" << c.civil.month << "-" << c.civil.day);
    SplitJulianDate out;
    ASSERT_TRUE(calendar_to_sjd(c.civil, &out));
    EXPECT_EQ(out.day, c.day);
    EXPECT_DOUBLE_EQ(out.fraction, c.fraction);
  }
  SplitJulianDate out;
  EXPECT_FALSE(calendar_to_sjd({2000, 1, 1, 0, 0, kNaN}, &out));
  EXPECT_FALSE(calendar_to_sjd({std::numeric_limits<std::int32_t>::min(), 2, 1, 0, 0, 0.0}, &out));
  EXPECT_TRUE(calendar_to_sjd({std::numeric_limits<std::int32_t>::min(), 3, 1, 0, 0, 0.0}, &out));
  EXPECT_FALSE(calendar_to_sjd({2000, 1, 1, 0, 0, 0.0}, nullptr));
}

TEST(CivilCalendar, ConvertsInstantsBack) {
  struct Case { SplitJulianDate t; CalendarDateTime civil; };
  const Case cases[] = {
      {{2299160, 0.5}, {1582, 10, 15, 0, 0, 0.0}},
      {{2299159, 0.5}, {1582, 10, 4, 0, 0, 0.0}},
      {{2451545, 0.0}, {2000, 1, 1, 12, 0, 0.0}},
      {{0, 0.0}, {-4712, 1, 1, 12, 0, 0.0}},
      {{2459581, 0.0}, {2022, 1, 1, 12, 0, 0.0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.t.day << " + " << c.t.fraction);
    CalendarDateTime out;
    ASSERT_TRUE(sjd_to_calendar(c.t, &out));
    EXPECT_EQ(out.year, c.civil.year);
    EXPECT_EQ(out.month, c.civil.month);
    EXPECT_EQ(out.day, c.civil.day);
    EXPECT_EQ(out.hour, c.civil.hour);
    EXPECT_EQ(out.minute, c.civil.minute);
    EXPECT_NEAR(out.second, c.civil.second, 1e-6);
  }
}

TEST(CivilCalendar, InstantsJustBeforeMidnightStayOnTheirDay) {
  // 2020-12-31 just before midnight: fraction 0.5 - tiny gives a civil fraction a hair below 1.
  for (double eps : {1e-6, 1e-12, 1e-15, 1e-16}) {
    SCOPED_TRACE(eps);
    CalendarDateTime out;
    ASSERT_TRUE(sjd_to_calendar({2459215, 0.5 - eps}, &out));
    EXPECT_EQ(out.year, 2020);
    EXPECT_EQ(out.month, 12);
    EXPECT_EQ(out.day, 31);
    EXPECT_EQ(out.hour, 23);
    EXPECT_EQ(out.minute, 59);
    EXPECT_LT(out.second, 60.0);
    EXPECT_GT(out.second, 59.0);
  }
  CalendarDateTime out;
  EXPECT_FALSE(sjd_to_calendar({800000000000LL, 0.0}, &out));
  EXPECT_FALSE(sjd_to_calendar({0, kNaN}, &out));
}

TEST(CivilCalendar, RoundTripsOverManyDays) {
  for (std::int64_t day = -1000000; day < 4000000; day += 997) {
    for (double fraction : {0.0, 0.123456789, 0.5, 0.999}) {
      CalendarDateTime civil;
      ASSERT_TRUE(sjd_to_calendar({day, fraction}, &civil));
      ASSERT_GE(civil.month, 1);
      ASSERT_LE(civil.month, 12);
      ASSERT_GE(civil.day, 1);
      ASSERT_LE(civil.day, 31);
      SplitJulianDate back;
      ASSERT_TRUE(calendar_to_sjd(civil, &back));
      ASSERT_NEAR(sjd_diff_days({day, fraction}, back), 0.0, 1e-9) << day << " " << fraction;
    }
  }
}

TEST(DecimalYear, CountsTheElapsedFractionOfTheCivilYear) {
  SplitJulianDate t;
  ASSERT_TRUE(calendar_to_sjd({2021, 7, 2, 12, 0, 0.0}, &t));
  EXPECT_NEAR(sjd_decimal_year(t), 2021.0 + 182.5 / 365.0, 1e-12);
  EXPECT_TRUE(std::isnan(sjd_decimal_year({0, kNaN})));
}

}  // namespace
}  // namespace velmor
