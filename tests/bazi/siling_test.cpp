/*
 * Tests the renyuan siling tables, which split a 30-day month into two or three segments, each
 * with a stem, and the placement of a birth within them counted from the preceding jie.
 * SegmentForDay and SegmentLists read the tables directly by table model and month branch. The
 * other tests go through siling_from_previous_jie with a chart whose month pillar supplies the
 * branch and a jie built by jie_at. They cover both time models, snapping to whole days, births at
 * or a hair before the jie, and refused arguments.
 */
#include "bazi/siling.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velmor {
namespace {

// Only the month pillar varies; Refusals passes 0xFF here to make the month branch invalid.
BaziChart chart_with_month(GanzhiCode month) {
  BaziChart chart;
  init_bazi_chart(&chart);
  chart.pillars = BaziPillars{0x00, month, 0x46, 0x00};
  return chart;
}

// Index 3 is what previous_jie_index must echo back; only the index and the instant are filled.
SolarTermResult jie_at(const SplitJulianDate& t) {
  SolarTermResult term;
  term.term_index = 3;
  term.jd_ut = t;
  return term;
}

TEST(Siling, SegmentForDay) {
  // d is the day count since the jie, and a segment covers [start, end). In table 0, branch 2, day
  // 4.9 falls in 0-5 and 5.0 opens 5-10; day 40.0, past the month, still lands in the last segment
  // 10-30.
  struct Case { std::int32_t table; std::uint8_t branch; double d; std::uint8_t index, stem, origin; double s, e; };
  constexpr Case kCases[] = {
      {0, 2, 4.9, 0, 4, 1, 0, 5},   {0, 2, 5.0, 1, 2, 0, 5, 10},  {0, 2, 40.0, 2, 0, 0, 10, 30},
      {0, 8, 0.0, 0, 4, 2, 0, 5},   {1, 8, 0.0, 0, 4, 0, 0, 10},  {1, 6, 19.0, 2, 3, 0, 19, 30},
      {0, 0, 29.99, 1, 9, 0, 7, 30}, {1, 11, 11.9, 1, 0, 0, 7, 12},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.table << " " << int(c.branch) << " " << c.d);
    RenyuanSilingSegment s;
    ASSERT_TRUE(siling_segment_for_day(c.table, c.branch, c.d, &s));
    EXPECT_EQ(s.segment_index, c.index);
    EXPECT_EQ(s.stem_id, c.stem);
    EXPECT_EQ(s.origin_kind, c.origin);
    EXPECT_EQ(s.start_day, c.s);
    EXPECT_EQ(s.end_day, c.e);
  }
  // Table 2, branch 12, a negative day and an infinite day are each refused.
  RenyuanSilingSegment s;
  EXPECT_FALSE(siling_segment_for_day(2, 0, 1.0, &s));
  EXPECT_FALSE(siling_segment_for_day(0, 12, 1.0, &s));
  EXPECT_FALSE(siling_segment_for_day(0, 0, -0.5, &s));
  EXPECT_FALSE(siling_segment_for_day(0, 0, std::numeric_limits<double>::infinity(), &s));
}

// The last segment of every table and branch pair must end at day 30; a return of 0 means success.
TEST(Siling, EveryMonthIsThirtyDays) {
  for (std::int32_t table = 0; table < 2; ++table) {
    for (std::uint8_t branch = 0; branch < 12; ++branch) {
      RenyuanSilingSegment segments[3];
      std::uint64_t count = 0;
      ASSERT_EQ(bazi_get_renyuan_siling_segments(branch, table, segments, 3, &count), 0);
      EXPECT_EQ(segments[count - 1].end_day, 30.0) << table << " " << int(branch);
    }
  }
}

TEST(Siling, SegmentLists) {
  // Segment initializers read stem, origin, index, start, end; for example {3, 0, 2, 19, 30}
  // matches table 1, branch 6 at day 19 in SegmentForDay.
  struct Case { std::uint8_t branch; std::int32_t table; std::uint64_t count; RenyuanSilingSegment segments[3]; };
  const Case kCases[] = {
      {6, 1, 3, {{2, 0, 0, 0, 10}, {5, 0, 1, 10, 19}, {3, 0, 2, 19, 30}}},
      {6, 0, 2, {{2, 0, 0, 0, 7}, {3, 0, 1, 7, 30}}},
      {2, 0, 3, {{4, 1, 0, 0, 5}, {2, 0, 1, 5, 10}, {0, 0, 2, 10, 30}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << int(c.branch) << " " << c.table);
    RenyuanSilingSegment segments[3];
    std::uint64_t count = 0;
    ASSERT_EQ(bazi_get_renyuan_siling_segments(c.branch, c.table, segments, 3, &count), 0);
    ASSERT_EQ(count, c.count);
    for (std::uint64_t i = 0; i < count; ++i) {
      EXPECT_EQ(segments[i].stem_id, c.segments[i].stem_id);
      EXPECT_EQ(segments[i].origin_kind, c.segments[i].origin_kind);
      EXPECT_EQ(segments[i].segment_index, c.segments[i].segment_index);
      EXPECT_EQ(segments[i].start_day, c.segments[i].start_day);
      EXPECT_EQ(segments[i].end_day, c.segments[i].end_day);
    }
  }
  // Branch 0 in table 0 has 2 segments. Capacity 1 returns -2 with count still 2 and the one
  // slot's start set to NaN. An invalid branch, an invalid table, a null buffer with capacity, or
  // a null count returns -1, and an invalid branch also sets count to 0.
  std::uint64_t count = 9;
  RenyuanSilingSegment one[1];
  EXPECT_EQ(bazi_get_renyuan_siling_segments(0, 0, nullptr, 0, &count), 0);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(bazi_get_renyuan_siling_segments(0, 0, one, 1, &count), -2);
  EXPECT_EQ(count, 2u);
  EXPECT_TRUE(std::isnan(one[0].start_day));
  EXPECT_EQ(bazi_get_renyuan_siling_segments(12, 0, nullptr, 0, &count), -1);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(bazi_get_renyuan_siling_segments(0, 2, nullptr, 0, &count), -1);
  EXPECT_EQ(bazi_get_renyuan_siling_segments(0, 0, nullptr, 1, &count), -1);
  EXPECT_EQ(bazi_get_renyuan_siling_segments(0, 0, nullptr, 0, nullptr), -1);
}

TEST(Siling, DayCountByTimeModel) {
  // Zone UTC+8. The jie at 2024-03-05 03:00 UT (11:00 local).
  const double zone = 480.0 / 1440.0;
  const SplitJulianDate jie{2460374, 0.625};
  // Model 0 keeps the real day count, so 6.9999 stays in segment 0, while a value within 1e-10 of
  // 7 snaps to 7.0 and reaches stem 1. Model 1 counts civil days in the zone, so 12.4 days becomes
  // 12 and falls in segment 1.
  struct Case { double after_days; std::int32_t time_model; double d; std::uint8_t stem; };
  const Case kCases[] = {
      {6.99999999999, 0, 7.0, 1},   // within 1e-10 of a whole day
      {6.9999, 0, 6.9999, 0},
      {0.5, 1, 0.0, 0},             // 23:00 local on the day of the jie: no civil day has passed
      {0.55, 1, 1.0, 0},            // 00:12 local the next day
      {12.4, 1, 12.0, 1},
  };
  const BaziChart chart = chart_with_month(0x33);  // month branch 3: (0, 7), (1, 23) in table 0
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.after_days << " model " << c.time_model);
    RenyuanSilingResult r;
    ASSERT_EQ(siling_from_previous_jie(sjd_add_days(jie, c.after_days), chart, 0, c.time_model, zone, jie_at(jie),
                                       &r), 0);
    // The result echoes the inputs: time model, table 0, branch 3 from month 0x33, jie index 3,
    // and the jie instant.
    EXPECT_EQ(r.time_model, c.time_model);
    EXPECT_EQ(r.table_model, 0);
    EXPECT_EQ(r.month_branch_id, 3);
    EXPECT_EQ(r.previous_jie_index, 3);
    EXPECT_NEAR(r.days_since_jie, c.d, 1e-9);
    EXPECT_EQ(r.stem_id, c.stem);
    EXPECT_TRUE(sjd_equal(r.previous_jie_jd_ut, jie));
  }
}

// A jie instant fed back in as the birth comes back from the crossing search within a few 1e-9 day of the birth,
// possibly after it. Counting from a jie a hair after the birth gave -0.0 days (time model 0) or, across local
// midnight, -1 civil day and a failure (time model 1); inside the coincidence window the count is +0.0.
TEST(Siling, BirthAtTheJieCountsZeroDays) {
  const double zone = 480.0 / 1440.0;
  const SplitJulianDate jie{2460375, 1.0 / 6.0 + 2e-9};  // 2024-03-05 16:00 UT: just after local midnight
  const BaziChart chart = chart_with_month(0x33);
  // Positive values put the birth before the jie and -5e-9 puts it after. All lie inside the
  // coincidence window, so every combination must give +0.0 and segment 0.
  for (const double before : {0.0, 5e-9, 1e-8, -5e-9}) {
    for (const std::int32_t model : {0, 1}) {
      SCOPED_TRACE(testing::Message() << before << " model " << model);
      RenyuanSilingResult r;
      ASSERT_EQ(siling_from_previous_jie(sjd_add_days(jie, -before), chart, 0, model, zone, jie_at(jie), &r), 0);
      EXPECT_EQ(r.days_since_jie, 0.0);
      EXPECT_FALSE(std::signbit(r.days_since_jie));
      EXPECT_EQ(r.segment_index, 0);
    }
  }
  RenyuanSilingResult r;
  // A birth 2e-8 days before the jie lies outside the window and returns -3. Under model 1, 0.3
  // days before crosses local midnight and also returns -3, leaving days_since_jie as NaN.
  EXPECT_EQ(siling_from_previous_jie(sjd_add_days(jie, -2e-8), chart, 0, 0, zone, jie_at(jie), &r), -3);
  EXPECT_EQ(siling_from_previous_jie(sjd_add_days(jie, -0.3), chart, 0, 1, zone, jie_at(jie), &r), -3);
  EXPECT_TRUE(std::isnan(r.days_since_jie));
}

TEST(Siling, Refusals) {
  const SplitJulianDate jie{2460374, 0.625};
  const SplitJulianDate birth = sjd_add_days(jie, 3.0);
  RenyuanSilingResult r;
  // Table 2, time model 2, table -1 and month 0xFF each return -1. An unset jie returns -3, and
  // stem_id then reads kNone.
  EXPECT_EQ(siling_from_previous_jie(birth, chart_with_month(0x33), 2, 0, 0.0, jie_at(jie), &r), -1);
  EXPECT_EQ(siling_from_previous_jie(birth, chart_with_month(0x33), 0, 2, 0.0, jie_at(jie), &r), -1);
  EXPECT_EQ(siling_from_previous_jie(birth, chart_with_month(0x33), -1, 0, 0.0, jie_at(jie), &r), -1);
  EXPECT_EQ(siling_from_previous_jie(birth, chart_with_month(0xFF), 0, 0, 0.0, jie_at(jie), &r), -1);
  EXPECT_EQ(siling_from_previous_jie(birth, chart_with_month(0x33), 0, 0, 0.0, jie_at(sjd_unset()), &r), -3);
  EXPECT_EQ(r.stem_id, kNone);
}

}  // namespace
}  // namespace velmor
