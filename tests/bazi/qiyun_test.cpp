#include "bazi/qiyun.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velmor {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

SplitJulianDate civil_instant(const CalendarDateTime& c) {
  SplitJulianDate t;
  EXPECT_TRUE(calendar_to_sjd(c, &t));
  return t;
}

SolarTermResult term_at(const SplitJulianDate& t, std::uint8_t index) {
  SolarTermResult term;
  term.term_index = index;
  term.jd_ut = t;
  return term;
}

// Civil times compared through their instants: conversions do not round, so 12:00 may come back as 11:59:59.99...
void expect_same_civil_instant(const CalendarDateTime& a, const CalendarDateTime& b) {
  EXPECT_NEAR(sjd_minus(civil_instant(a), civil_instant(b)), 0.0, 1e-9)
      << a.year << "-" << a.month << "-" << a.day << " " << a.hour << ":" << a.minute << ":" << a.second << " vs "
      << b.year << "-" << b.month << "-" << b.day << " " << b.hour << ":" << b.minute << ":" << b.second;
}

bool same_civil(const CalendarDateTime& a, const CalendarDateTime& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour && a.minute == b.minute &&
         a.second == b.second;
}

TEST(Qiyun, DirectionFollowsYearStemAndGender) {
  struct Case { GanzhiCode year; std::int32_t gender, mode; StatusCode status; std::int32_t direction; };
  constexpr Case kCases[] = {
      {0x00, 1, 0, 0, 1},   {0x00, 0, 0, 0, -1},  {0x11, 0, 0, 0, 1},  {0x11, 1, 0, 0, -1},
      {0x66, 1, 0, 0, 1},   {0x9B, 0, 0, 0, 1},   {0x01, 1, 0, -1, 0}, {0xFF, 1, 0, -1, 0},
      {0x00, 2, 0, -1, 0},  {0x00, -1, 0, -1, 0}, {0x00, 1, 1, -1, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << int(c.year) << " " << c.gender << " " << c.mode);
    std::int32_t direction = 0;
    EXPECT_EQ(qiyun_direction(c.year, c.gender, c.mode, &direction), c.status);
    EXPECT_EQ(direction, c.direction);
  }
}

TEST(Qiyun, IntervalBecomesAgeOffset) {
  struct Case { double g; std::int32_t years, months, days, hours, minutes; double seconds; };
  constexpr Case kCases[] = {
      {3.0, 1, 0, 0, 0, 0, 0.0},
      {1.0, 0, 4, 0, 0, 0, 0.0},
      {0.0125, 0, 0, 1, 12, 0, 0.0},
      {0.01, 0, 0, 1, 4, 47, 59.99999999999636},  // no rounding of the time of day
      {7.5, 2, 6, 0, 0, 0, 0.0},
  };
  const BaziContext context{0, 0, 1, 0};
  const CalendarDateTime civil{2000, 6, 1, 12, 0, 0.0};
  const SolarTermResult previous = term_at(SplitJulianDate{2451697, 0.0}, 9);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.g);
    // Whole days and a fraction of day that subtract exactly: the interval is the double c.g itself.
    const double whole = std::floor(c.g);
    const SplitJulianDate birth{2451697 + static_cast<std::int64_t>(whole), c.g - whole};
    QiyunResult r;
    ASSERT_EQ(qiyun_from_jie_terms(context, birth, civil, -1, previous, nullptr, &r), 0);
    EXPECT_EQ(r.direction, -1);
    EXPECT_EQ(r.reference_jie_index, 9);
    EXPECT_EQ(r.jie_interval_days, c.g);
    EXPECT_EQ(r.start_age_years, c.g / 3.0);
    EXPECT_EQ(r.offset_years, c.years);
    EXPECT_EQ(r.offset_months, c.months);
    EXPECT_EQ(r.offset_days, c.days);
    EXPECT_EQ(r.offset_hours, c.hours);
    EXPECT_EQ(r.offset_minutes, c.minutes);
    EXPECT_EQ(r.offset_seconds, c.seconds);
  }
}

TEST(Qiyun, StartInstantByTimeModel) {
  struct Case { std::int32_t model; CalendarDateTime civil; double expected_days; CalendarDateTime start; };
  const Case kCases[] = {
      {1, {2001, 3, 10, 6, 0, 0.0}, 365.25, {2002, 3, 10, 12, 0, 0.0}},
      {2, {2001, 3, 10, 0, 0, 0.0}, 365.2422, {2002, 3, 10, 5, 48, 46.08}},
      {0, {2000, 1, 15, 8, 30, 0.0}, 366.0, {2001, 1, 15, 8, 30, 0.0}},  // across 29 February
      {0, {2001, 1, 15, 8, 30, 0.0}, 365.0, {2002, 1, 15, 8, 30, 0.0}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.model);
    const BaziContext context{0, 0, c.model, 0};
    const SplitJulianDate birth = civil_instant(c.civil);
    QiyunResult r;
    const SolarTermResult previous = term_at(SplitJulianDate{birth.day - 3, birth.fraction}, 1);
    ASSERT_EQ(qiyun_from_jie_terms(context, birth, c.civil, -1, previous, nullptr, &r), 0);
    EXPECT_EQ(r.time_model, c.model);
    EXPECT_NEAR(sjd_minus(r.start_jd_ut, birth), c.expected_days, 1e-8);
    expect_same_civil_instant(r.start_civil_time, c.start);
  }
}

TEST(Qiyun, ForwardMeasuresToTheNextJie) {
  const BaziContext context{0, 0, 1, 0};
  const CalendarDateTime civil{1990, 5, 15, 14, 30, 0.0};
  const SplitJulianDate birth = civil_instant(civil);
  const SolarTermResult previous = term_at(sjd_add_days(birth, -10.0), 7);
  const SolarTermResult next = term_at(sjd_add_days(birth, 21.0), 9);
  EXPECT_TRUE(qiyun_needs_next_jie(1, birth, previous));
  EXPECT_FALSE(qiyun_needs_next_jie(-1, birth, previous));
  QiyunResult r;
  ASSERT_EQ(qiyun_from_jie_terms(context, birth, civil, 1, previous, &next, &r), 0);
  EXPECT_EQ(r.direction, 1);
  EXPECT_EQ(r.reference_jie_index, 9);
  EXPECT_TRUE(sjd_equal(r.reference_jie_jd_ut, next.jd_ut));
  EXPECT_NEAR(r.jie_interval_days, 21.0, 1e-9);
  EXPECT_EQ(r.offset_years, 7);
  // A forward start needs the next jie; without it nothing is written.
  QiyunResult untouched;
  EXPECT_EQ(qiyun_from_jie_terms(context, birth, civil, 1, previous, nullptr, &untouched), -1);
  EXPECT_TRUE(std::isnan(untouched.jie_interval_days));
  EXPECT_EQ(qiyun_from_jie_terms(context, birth, civil, 0, previous, &next, &untouched), -1);
}

// A jie instant found by the crossing search and fed back in as the birth can come back a few 1e-9 day to either
// side of the birth (the search's tolerance is 1e-10 rad, about 6e-9 day of solar motion). Inside the coincidence
// window the birth is at that jie: a forward start of luck measures 0 days from it instead of a whole month (ten
// years of luck) to the following jie, and a next jie a hair before the birth is not a failure.
TEST(Qiyun, BirthAtAJieWithinTheSearchTolerance) {
  const BaziContext context{0, 0, 0, 0};
  const CalendarDateTime civil{2024, 2, 4, 16, 27, 0.0};
  const SplitJulianDate birth = civil_instant(civil);
  for (const double offset : {0.0, 5e-9, -5e-9, 1e-8, -1e-8}) {
    SCOPED_TRACE(offset);
    const SolarTermResult previous = term_at(sjd_add_days(birth, offset), 1);
    EXPECT_FALSE(qiyun_needs_next_jie(1, birth, previous));
    QiyunResult r;
    ASSERT_EQ(qiyun_from_jie_terms(context, birth, civil, 1, previous, nullptr, &r), 0);
    EXPECT_EQ(r.jie_interval_days, 0.0);
    EXPECT_FALSE(std::signbit(r.jie_interval_days));
    EXPECT_EQ(r.reference_jie_index, 1);
    EXPECT_EQ(r.offset_years + r.offset_months + r.offset_days, 0);
    expect_same_civil_instant(r.start_civil_time, civil);
  }
  const SolarTermResult previous = term_at(sjd_add_days(birth, -3.0), 1);
  QiyunResult r;
  const SolarTermResult next_just_before = term_at(sjd_add_days(birth, -5e-9), 3);
  ASSERT_EQ(qiyun_from_jie_terms(context, birth, civil, 1, previous, &next_just_before, &r), 0);
  EXPECT_EQ(r.jie_interval_days, 0.0);
  const SolarTermResult next_before = term_at(sjd_add_days(birth, -2e-8), 3);
  EXPECT_EQ(qiyun_from_jie_terms(context, birth, civil, 1, previous, &next_before, &r), -3);
  // Backward from a previous jie that lies after the birth beyond the window.
  EXPECT_EQ(qiyun_from_jie_terms(context, birth, civil, -1, term_at(sjd_add_days(birth, 2e-8), 1), nullptr, &r), -3);
  EXPECT_EQ(qiyun_from_jie_terms(context, birth, civil, -1, term_at(sjd_unset(), 1), nullptr, &r), -3);
}

TEST(Qiyun, AddYearsMonthsToCivil) {
  struct Case { CalendarDateTime c; std::int64_t years, months; double days; CalendarDateTime expected; double diff; };
  const Case kCases[] = {
      {{2001, 1, 31, 0, 0, 0.0}, 0, 1, 0.0, {2001, 3, 3, 0, 0, 0.0}, 31.0},  // month-end roll-over
      {{2000, 1, 31, 0, 0, 0.0}, 0, 1, 0.0, {2000, 3, 2, 0, 0, 0.0}, 31.0},
      {{2000, 2, 29, 6, 0, 0.0}, 1, 0, 0.0, {2001, 3, 1, 6, 0, 0.0}, 366.0},
      {{2000, 11, 15, 0, 0, 0.0}, 2, 3, 0.5, {2003, 2, 15, 12, 0, 0.0}, 822.5},
      {{1999, 12, 31, 23, 0, 0.0}, 0, 0, 1.0 / 24.0, {2000, 1, 1, 0, 0, 0.0}, 1.0 / 24.0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.c.year << "-" << c.c.month << "-" << c.c.day << " + " << c.years << "y "
                                    << c.months << "m");
    CalendarDateTime out;
    double diff = kNaN;
    ASSERT_TRUE(add_years_months_to_civil(c.c, c.years, c.months, &out, &diff, c.days));
    expect_same_civil_instant(out, c.expected);
    EXPECT_NEAR(diff, c.diff, 1e-9);
  }
  CalendarDateTime out;
  double diff = 0.0;
  const CalendarDateTime ok{2000, 1, 1, 0, 0, 0.0};
  EXPECT_FALSE(add_years_months_to_civil(ok, -1, 0, &out, &diff, 0.0));
  EXPECT_FALSE(add_years_months_to_civil(ok, 0, -1, &out, &diff, 0.0));
  EXPECT_FALSE(add_years_months_to_civil(ok, 0, 0, &out, &diff, -0.5));
  EXPECT_FALSE(add_years_months_to_civil(ok, 0, 0, &out, &diff, kNaN));
  EXPECT_FALSE(add_years_months_to_civil(CalendarDateTime{2000, 1, 1, 0, 0, kNaN}, 0, 0, &out, &diff, 0.0));
  EXPECT_FALSE(add_years_months_to_civil(ok, std::int64_t{1} << 40, 0, &out, &diff, 0.0));
  EXPECT_FALSE(add_years_months_to_civil(ok, 0, std::numeric_limits<std::int64_t>::max(), &out, &diff, 0.0));
  EXPECT_FALSE(add_years_months_to_civil(ok, 0, 0, nullptr, &diff, 0.0));
}

// Civil months of 0 or less convert (they roll back into earlier years). Moving such a date folds the month into
// the year by floor division, so it moves exactly like the same date written with a month of 1-12; truncating
// division left the month negative and, near the 1582 reform, picked the other calendar for the first of the month.
TEST(Qiyun, AddYearsMonthsFoldsMonthsBelowOne) {
  struct Case { CalendarDateTime rolled, plain; std::int64_t years, months; };
  const Case kCases[] = {
      {{1583, -2, 20, 0, 0, 0.0}, {1582, 10, 20, 0, 0, 0.0}, 0, 0},
      {{1583, -2, 20, 0, 0, 0.0}, {1582, 10, 20, 0, 0, 0.0}, 0, 1},
      {{2001, 0, 31, 9, 0, 0.0}, {2000, 12, 31, 9, 0, 0.0}, 1, 2},
      {{2001, -13, 15, 0, 0, 0.0}, {1999, 11, 15, 0, 0, 0.0}, 0, 5},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.rolled.year << "/" << c.rolled.month << " + " << c.months);
    CalendarDateTime a, b;
    double da = kNaN, db = kNaN;
    ASSERT_TRUE(add_years_months_to_civil(c.rolled, c.years, c.months, &a, &da, 0.25));
    ASSERT_TRUE(add_years_months_to_civil(c.plain, c.years, c.months, &b, &db, 0.25));
    EXPECT_TRUE(same_civil(a, b)) << a.year << "-" << a.month << "-" << a.day << " vs " << b.year << "-" << b.month
                                  << "-" << b.day;
    EXPECT_EQ(da, db);
  }
}

}  // namespace
}  // namespace velmor
