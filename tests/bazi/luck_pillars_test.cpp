/*
 * Tests how luck pillars are built from a chart and a start of luck. bazi_fill_dayun steps the
 * chart's month pillar once per item in the qiyun direction, and sizes each item's span by the
 * context's span model. bazi_calc_xiaoyun and bazi_fill_xiaoyun step the hour pillar by direction
 * times age. The helpers build a chart whose year and day pillars are fixed, plus a QiyunResult
 * whose instant is converted from its civil start, so both halves of the record agree before any
 * fill. Both fill functions use count-then-fill: they report the needed count and refuse a buffer
 * that is too small.
 */
#include "bazi/luck_pillars.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace velmor {
namespace {

// Only the month and hour pillars vary between tests, since the dayun cases step from the month
// and the xiaoyun cases step from the hour.
BaziChart chart_with(GanzhiCode month, GanzhiCode hour) {
  BaziChart chart;
  init_bazi_chart(&chart);
  chart.pillars = BaziPillars{0x00, month, 0x46, hour};
  return chart;
}

// A start of luck as calc_qiyun leaves it: the civil start and its instant (the civil frame is UT here).
QiyunResult qiyun_starting(const CalendarDateTime& civil, std::int32_t direction, std::int32_t time_model) {
  QiyunResult q;
  q.direction = direction;
  q.time_model = time_model;
  q.start_civil_time = civil;
  // start_jd_ut comes from the civil start. A civil time that does not convert fails this EXPECT,
  // and the record is left with whatever start_jd_ut held by default.
  EXPECT_TRUE(calendar_to_sjd(civil, &q.start_jd_ut));
  return q;
}

std::vector<DayunItem> fill(const BaziContext& context, const CalendarDateTime& birth, const BaziChart& chart,
                            const QiyunResult& qiyun, std::uint64_t count, StatusCode expected = 0) {
  std::vector<DayunItem> items(count);
  // Starting at 99 means the later check proves the call wrote the count; a buffer left at its
  // size cannot pass by chance.
  std::uint64_t written = 99;
  EXPECT_EQ(bazi_fill_dayun(&context, birth, &chart, &qiyun, count, items.data(), count, &written), expected);
  EXPECT_EQ(written, count);
  return items;
}

TEST(Dayun, PillarsStepFromTheMonthPillar) {
  struct Case { std::int32_t direction; GanzhiCode first[3]; };
  // Month 0x22 is index 2. Forward, items step to indexes 3, 4 and 5 (0x33, 0x44, 0x55). Backward,
  // they step to 1, 0 and 59 (0x11, 0x00, 0x9B).
  constexpr Case kCases[] = {{1, {0x33, 0x44, 0x55}}, {-1, {0x11, 0x00, 0x9B}}};
  const BaziContext context{0, 0, 0, 0};
  const CalendarDateTime birth{2000, 3, 1, 0, 0, 0.0};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.direction);
    const auto items = fill(context, birth, chart_with(0x22, 0x00), qiyun_starting({2003, 5, 1, 6, 0, 0.0},
                                                                                  c.direction, 0), 61);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(items[i].ganzhi, c.first[i]);
    // Item i is the month pillar stepped by direction × (i + 1), so item 59 has taken sixty steps.
    EXPECT_EQ(items[59].ganzhi, 0x22);            // sixty steps come back to the month pillar
    EXPECT_EQ(items[60].ganzhi, items[0].ganzhi);
    for (std::uint32_t i = 0; i < 61; ++i) EXPECT_EQ(items[i].index, i + 1);
  }
}

TEST(Dayun, BoundariesByModel) {
  struct Case { std::int32_t model; CalendarDateTime start; double first_span; CalendarDateTime first_end; };
  // Model 1 spans ten years of 365.25 days and model 2 ten years of 365.2422 days. Model 0 adds
  // ten calendar years, so its span counts leap days. For example, 2003-05-01 06:00 to 2013-05-01
  // is 3653 days, so 3652.5 days ends 12 h earlier at 18:00 on 30 April. Likewise 3652.422 days
  // ends 0.578 day (13 h 52 min 19.2 s) earlier, at 16:07:40.8.
  const Case kCases[] = {
      {1, {2003, 5, 1, 6, 0, 0.0}, 3652.5, {2013, 4, 30, 18, 0, 0.0}},
      {2, {2003, 5, 1, 6, 0, 0.0}, 3652.422, {2013, 4, 30, 16, 7, 40.8}},
      {0, {2003, 5, 1, 6, 0, 0.0}, 3653.0, {2013, 5, 1, 6, 0, 0.0}},  // three leap days
      {0, {2001, 1, 1, 6, 0, 0.0}, 3652.0, {2011, 1, 1, 6, 0, 0.0}},
      {0, {2000, 2, 29, 6, 0, 0.0}, 3653.0, {2010, 3, 1, 6, 0, 0.0}},  // 29 February runs on to 1 March
  };
  const CalendarDateTime birth{2000, 1, 10, 0, 0, 0.0};
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.model << " " << c.start.year << "-" << c.start.month);
    // The fourth context field picks the span model. The third stays 0 to match q.time_model,
    // which the fill requires (see other_model below).
    const BaziContext context{0, 0, 0, c.model};
    const QiyunResult q = qiyun_starting(c.start, 1, 0);
    const auto items = fill(context, birth, chart_with(0x22, 0x00), q, 2);
    EXPECT_TRUE(sjd_equal(items[0].start_jd_ut, q.start_jd_ut));
    EXPECT_NEAR(sjd_minus(items[0].end_jd_ut, items[0].start_jd_ut), c.first_span, 1e-8);
    SplitJulianDate end_civil, expected_end;
    ASSERT_TRUE(calendar_to_sjd(items[0].end_civil_time, &end_civil));
    ASSERT_TRUE(calendar_to_sjd(c.first_end, &expected_end));
    EXPECT_NEAR(sjd_minus(end_civil, expected_end), 0.0, 1e-8);
    // Consecutive items share their boundary.
    EXPECT_TRUE(sjd_equal(items[1].start_jd_ut, items[0].end_jd_ut));
  }
}

TEST(Dayun, VirtualAges) {
  const BaziContext context{0, 0, 0, 0};
  const auto items = fill(context, CalendarDateTime{2000, 8, 1, 0, 0, 0.0}, chart_with(0x22, 0x00),
                          qiyun_starting({2010, 2, 1, 0, 0, 0.0}, 1, 0), 3);
  // Virtual age is start year − birth year + 1, with months ignored, so 2010 − 2000 + 1 = 11. An
  // item covers ten ages and ends at 20, and item 2 starts twenty years later at 31.
  EXPECT_EQ(items[0].start_virtual_age, 11);
  EXPECT_EQ(items[0].end_virtual_age, 20);
  EXPECT_EQ(items[2].start_virtual_age, 31);
}

// The qiyun record comes back from Python as a dict, so its civil start can lie anywhere a date converts. Ages far
// apart from the birth year do not fit 32 bits: they are refused instead of wrapping round to negative ages.
TEST(Dayun, VirtualAgesBeyondInt32AreRefused) {
  const BaziContext context{0, 0, 0, 0};
  const CalendarDateTime birth{-2000000000, 1, 1, 0, 0, 0.0};
  const BaziChart chart = chart_with(0x22, 0x00);
  std::vector<DayunItem> items(2);
  std::uint64_t written = 0;
  const QiyunResult far = qiyun_starting({2000000000, 1, 1, 0, 0, 0.0}, 1, 0);
  // An age near 4000000001 exceeds 2147483647. The call refuses, but written still reports the two
  // items asked for.
  EXPECT_EQ(bazi_fill_dayun(&context, birth, &chart, &far, 2, items.data(), 2, &written), -1);
  EXPECT_EQ(written, 2u);
  EXPECT_EQ(items[0].index, 0u);  // nothing written
  const QiyunResult near = qiyun_starting({140000000, 1, 1, 0, 0, 0.0}, 1, 0);
  ASSERT_EQ(bazi_fill_dayun(&context, birth, &chart, &near, 2, items.data(), 2, &written), 0);
  // Item 0 is 140000000 + 2000000000 + 1 = 2140000001, and item 1 is ten more, just under the
  // int32 limit.
  EXPECT_EQ(items[1].start_virtual_age, 2140000011);
}

TEST(Dayun, ArgumentsAndCountThenFill) {
  const BaziContext context{0, 0, 1, 0};
  const CalendarDateTime birth{2000, 1, 1, 0, 0, 0.0};
  const BaziChart chart = chart_with(0x22, 0x00);
  const QiyunResult good = qiyun_starting({2003, 5, 1, 6, 0, 0.0}, 1, 1);
  DayunItem items[3];
  std::uint64_t count = 7;
  // A null buffer with capacity 0 is a size query: status 0, and the count is set to 3 without
  // writing anything.
  EXPECT_EQ(bazi_fill_dayun(&context, birth, &chart, &good, 3, nullptr, 0, &count), 0);
  EXPECT_EQ(count, 3u);
  // A capacity below the count gives -2, but the needed count is still reported so the caller can
  // resize.
  EXPECT_EQ(bazi_fill_dayun(&context, birth, &chart, &good, 3, items, 2, &count), -2);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(bazi_fill_dayun(&context, birth, &chart, &good, 0, items, 3, &count), 0);
  EXPECT_EQ(count, 0u);

  QiyunResult other_model = good;
  other_model.time_model = 0;
  QiyunResult no_direction = good;
  no_direction.direction = 0;
  QiyunResult no_start = good;
  no_start.start_jd_ut = sjd_unset();
  QiyunResult bad_civil = good;
  bad_civil.start_civil_time.second = std::numeric_limits<double>::quiet_NaN();
  // Each record is refused with count 0. The cases are: a time_model other than the context's
  // third field (1), direction 0, an unset start instant, and a NaN civil second.
  for (const QiyunResult* q : {&other_model, &no_direction, &no_start, &bad_civil}) {
    count = 7;
    EXPECT_EQ(bazi_fill_dayun(&context, birth, &chart, q, 3, items, 3, &count), -1);
    EXPECT_EQ(count, 0u);
  }
  count = 7;
  // Counts of 2^32 or more are refused before any size query.
  EXPECT_EQ(bazi_fill_dayun(&context, birth, &chart, &good, std::uint64_t{1} << 32, nullptr, 0, &count), -1);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(bazi_fill_dayun(&context, birth, &chart, &good, 3, nullptr, 3, &count), -1);
  EXPECT_EQ(bazi_fill_dayun(&context, CalendarDateTime{2000, 1, 1, 0, 0, std::nan("")}, &chart, &good, 3, items, 3,
                            &count), -1);
  EXPECT_EQ(bazi_fill_dayun(nullptr, birth, &chart, &good, 3, items, 3, &count), -1);
  // An invalid month pillar fails inside the loop: the count stays at the requested number.
  const BaziChart no_month = chart_with(0xFF, 0x00);
  EXPECT_EQ(bazi_fill_dayun(&context, birth, &no_month, &good, 3, items, 3, &count), -1);
  EXPECT_EQ(count, 3u);
}

TEST(Xiaoyun, StepsTheHourPillarByAge) {
  const BaziChart chart = chart_with(0x22, 0x46);
  GanzhiCode code = 0;
  // 0x46 is index 54. Forward at age 1 gives 55 (0x57), and backward at age 2 gives 52 (0x24).
  ASSERT_EQ(bazi_calc_xiaoyun(&chart, 1, 1, &code), 0);
  EXPECT_EQ(code, 0x57);
  ASSERT_EQ(bazi_calc_xiaoyun(&chart, -1, 2, &code), 0);
  EXPECT_EQ(code, 0x24);
  XiaoyunItem items[3];
  std::uint64_t count = 0;
  // Backward from age 1, ages 1, 2 and 3 give indexes 53, 52 and 51.
  ASSERT_EQ(bazi_fill_xiaoyun(&chart, -1, 1, 3, items, 3, &count), 0);
  EXPECT_EQ(count, 3u);
  const GanzhiCode expected[3] = {0x35, 0x24, 0x13};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(items[i].age, i + 1);
    EXPECT_EQ(items[i].ganzhi, expected[i]);
  }
}

TEST(Xiaoyun, Refusals) {
  const BaziChart chart = chart_with(0x22, 0x46);
  const BaziChart no_hour = chart_with(0x22, 0xFF);
  GanzhiCode code = 0x11;
  // Direction 0 and age 0 are refused with code untouched. An invalid hour pillar is also refused,
  // but code is set to 0xFF.
  EXPECT_EQ(bazi_calc_xiaoyun(&chart, 0, 1, &code), -1);
  EXPECT_EQ(bazi_calc_xiaoyun(&chart, 1, 0, &code), -1);
  EXPECT_EQ(code, 0x11);
  EXPECT_EQ(bazi_calc_xiaoyun(&no_hour, 1, 1, &code), -1);
  EXPECT_EQ(code, 0xFF);

  XiaoyunItem items[2];
  std::uint64_t count = 9;
  // Two items from age 2147483647 would need age 2^31, so the call is refused with count 0. A
  // single item at that age fits.
  EXPECT_EQ(bazi_fill_xiaoyun(&chart, 1, 2147483647, 2, items, 2, &count), -1);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(bazi_fill_xiaoyun(&chart, 1, 2147483647, 1, items, 1, &count), 0);
  EXPECT_EQ(items[0].age, 2147483647);
  EXPECT_EQ(bazi_fill_xiaoyun(&chart, 1, 1, 0, nullptr, 0, &count), 0);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(bazi_fill_xiaoyun(&chart, 1, 0, 0, nullptr, 0, &count), -1);
  // Counts of 2^31 or more are refused.
  EXPECT_EQ(bazi_fill_xiaoyun(&chart, 1, 1, std::uint64_t{1} << 31, nullptr, 0, &count), -1);
  // A capacity of 1 for two items gives -2, and the needed count 2 is still reported.
  EXPECT_EQ(bazi_fill_xiaoyun(&chart, 1, 1, 2, items, 1, &count), -2);
  EXPECT_EQ(count, 2u);
  // An invalid hour pillar resets the count to 0 here, whereas bazi_fill_dayun with an invalid
  // month keeps the requested count.
  EXPECT_EQ(bazi_fill_xiaoyun(&no_hour, 1, 1, 2, items, 2, &count), -1);
  EXPECT_EQ(count, 0u);
}

}  // namespace
}  // namespace velmor
