/*
 * Tests the sexagenary pillar code and the lookups built on it. It covers code validity and the
 * index round trip, stepping by any distance, and the year, month and hour pillars. It also covers
 * the ten-god, life-stage, kong-wang, hidden-stem and nayin tables, context validation, and the
 * day pillar of a calendar date. Failure cases check that a refusal returns -1 and, where tested,
 * what it leaves in the output.
 */
#include "bazi/pillars.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>

#include "bazi/day_pillar.h"

namespace velmor {
namespace {

TEST(PillarCode, ValidityAndIndex) {
  struct Case { int code; bool valid; int index; };
  constexpr Case kCases[] = {
      {0x00, true, 0}, {0x01, false, -1}, {0xA0, false, -1}, {0x0C, false, -1}, {0xFF, false, -1},
      {0x11, true, 1}, {0x9B, true, 59}, {0x68, true, 56}, {0x46, true, 54}, {0x9F, false, -1},
  };
  // pillar_from_index(i) puts i % 10 in the high nibble and i % 12 in the low nibble. For example,
  // 0x68 is index 56 because 56 % 10 = 6 and 56 % 12 = 8. 0xA0 and 0x0C fall outside those ranges,
  // and 0x01 matches no index.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(is_valid_pillar(static_cast<GanzhiCode>(c.code)), c.valid);
    if (c.valid) {
      EXPECT_EQ(pillar_index(static_cast<GanzhiCode>(c.code)), c.index);
    }
  }
  // Scanning all 256 bytes checks that exactly 60 codes are valid and that each one round-trips
  // through its index.
  int valid = 0;
  for (int code = 0; code < 256; ++code) {
    if (!is_valid_pillar(static_cast<GanzhiCode>(code))) continue;
    ++valid;
    EXPECT_EQ(pillar_from_index(pillar_index(static_cast<GanzhiCode>(code))), code);
  }
  EXPECT_EQ(valid, 60);
}

TEST(PillarCode, StepWrapsAnyDistance) {
  struct Case { int code; std::int32_t n; int expected; };
  constexpr Case kCases[] = {
      {0x00, -1, 0x9B}, {0x00, 60, 0x00}, {0x00, 61, 0x11}, {0x9B, 1, 0x00},
      {0x00, std::numeric_limits<std::int32_t>::min(), -1}, {0x00, std::numeric_limits<std::int32_t>::max(), -1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.code << " by " << c.n);
    GanzhiCode out = 0;
    ASSERT_TRUE(step_pillar(static_cast<GanzhiCode>(c.code), c.n, &out));
    // A negative expected value means the result is computed by floor modulo in 64 bits. INT32_MIN
    // lands on index 52 (0x24) and INT32_MAX on index 7 (0x77).
    const int want = c.expected >= 0 ? c.expected
                                     : pillar_from_index(static_cast<int>(((static_cast<std::int64_t>(c.n) % 60) + 60) % 60));
    EXPECT_EQ(out, want);
  }
  // A failed step leaves out unchanged.
  GanzhiCode out = 7;
  EXPECT_FALSE(step_pillar(0x01, 1, &out));
  EXPECT_EQ(out, 7);
}

TEST(PeriodPillars, YearMonthHour) {
  struct YearCase { std::int32_t year; int code; };
  // The index is (year − 4) floor-mod 60. So 2024 gives 40 (0x04), year 0 gives 56 (0x68) and year
  // −1 gives 55 (0x57). For INT32_MIN only validity is checked.
  constexpr YearCase kYears[] = {{1984, 0x00}, {4, 0x00}, {3, 0x9B}, {0, 0x68}, {-1, 0x57}, {2024, 0x04},
                                 {std::numeric_limits<std::int32_t>::min(), -1}};
  for (const auto& c : kYears) {
    SCOPED_TRACE(c.year);
    GanzhiCode out = 0;
    ASSERT_EQ(bazi_calc_liunian(c.year, &out), 0);
    if (c.code >= 0) {
      EXPECT_EQ(out, c.code);
    }
    EXPECT_TRUE(is_valid_pillar(out));
  }
  EXPECT_EQ(bazi_calc_liunian(2000, nullptr), -1);

  struct MonthCase { int year_code; int branch; int status; int code; };
  // Year stems 0 and 5 give the same month pillar (0x22 at branch 2). An invalid year code is
  // refused with out set to 0xFF, while branch 12 is refused with out left at 0x77.
  constexpr MonthCase kMonths[] = {
      {0x00, 2, 0, 0x22}, {0x00, 1, 0, 0x31}, {0x55, 2, 0, 0x22}, {0x44, 0, 0, 0x00},
      {0x01, 2, -1, 0xFF}, {0xA0, 2, -1, 0xFF}, {0x00, 12, -1, 0x77},
  };
  for (const auto& c : kMonths) {
    SCOPED_TRACE(testing::Message() << c.year_code << "/" << c.branch);
    GanzhiCode out = 0x77;
    EXPECT_EQ(bazi_calc_liuyue(static_cast<GanzhiCode>(c.year_code), static_cast<std::uint8_t>(c.branch), &out),
              c.status);
    EXPECT_EQ(out, c.code);
  }
  struct HourCase { int day_code; int branch; int status; int code; };
  // Day stems 0 and 5 give the same hour pillar (0x00 at branch 0). Failures follow the month
  // rules: an invalid code writes 0xFF, and an out-of-range branch leaves out untouched.
  constexpr HourCase kHours[] = {
      {0x00, 0, 0, 0x00}, {0x55, 0, 0, 0x00}, {0x11, 0, 0, 0x20}, {0x46, 11, 0, 0x9B},
      {0x0C, 0, -1, 0xFF}, {0x00, 12, -1, 0x77},
  };
  for (const auto& c : kHours) {
    SCOPED_TRACE(testing::Message() << c.day_code << "/" << c.branch);
    GanzhiCode out = 0x77;
    EXPECT_EQ(bazi_calc_liushi(static_cast<GanzhiCode>(c.day_code), static_cast<std::uint8_t>(c.branch), &out),
              c.status);
    EXPECT_EQ(out, c.code);
  }
}

TEST(BaziTables, TenGodsLifeStagesAndKongWang) {
  std::uint8_t out = 0;
  ASSERT_EQ(bazi_get_ten_god(3, 3, &out), 0);
  EXPECT_EQ(out, 0);
  ASSERT_EQ(bazi_get_ten_god(0, 9, &out), 0);
  EXPECT_EQ(out, 9);
  EXPECT_EQ(bazi_get_ten_god(10, 0, &out), -1);
  EXPECT_EQ(bazi_get_ten_god(0, 0, nullptr), -1);

  struct StageCase { int stem, branch, mode, stage; };
  constexpr StageCase kStages[] = {{4, 8, 0, 6}, {4, 8, 1, 0}, {5, 3, 0, 6}, {5, 3, 1, 0}, {0, 11, 0, 0},
                                   {1, 6, 1, 0}, {1, 5, 0, 1}, {0, 0, 0, 1}};
  for (const auto& c : kStages) {
    SCOPED_TRACE(testing::Message() << c.stem << "@" << c.branch << " mode " << c.mode);
    ASSERT_EQ(bazi_get_life_stage(static_cast<std::uint8_t>(c.stem), static_cast<std::uint8_t>(c.branch), c.mode,
                                  &out), 0);
    EXPECT_EQ(out, c.stage);
  }
  // out is set to 99 so the three refusals (branch 12, mode 2, mode −1) can be seen leaving it
  // unchanged.
  out = 99;
  EXPECT_EQ(bazi_get_life_stage(0, 12, 0, &out), -1);
  EXPECT_EQ(bazi_get_life_stage(0, 0, 2, &out), -1);
  EXPECT_EQ(bazi_get_life_stage(0, 0, -1, &out), -1);
  EXPECT_EQ(out, 99);

  struct VoidCase { int code; int a, b; };
  // The pair order depends on the code: 0x00 gives 10 then 11, but 0x11 gives 11 then 10.
  constexpr VoidCase kVoids[] = {{0x00, 10, 11}, {0x11, 11, 10}, {0x0A, 8, 9}, {0x02, 0, 1}, {0x9B, 1, 0}};
  for (const auto& c : kVoids) {
    SCOPED_TRACE(c.code);
    std::uint8_t pair[2] = {0, 0};
    ASSERT_EQ(bazi_get_kong_wang(static_cast<GanzhiCode>(c.code), pair), 0);
    EXPECT_EQ(pair[0], c.a);
    EXPECT_EQ(pair[1], c.b);
    EXPECT_TRUE(is_kong_wang_branch(static_cast<GanzhiCode>(c.code), static_cast<std::uint8_t>(c.a)));
  }
  std::uint8_t pair[2] = {7, 7};
  EXPECT_EQ(bazi_get_kong_wang(0x01, pair), -1);
  EXPECT_EQ(pair[0], 7);
  EXPECT_FALSE(is_kong_wang_branch(0x01, 10));

  // Three slots are passed in. Branch 6 has two hidden stems, and the unused third slot is set to
  // 255.
  std::uint8_t stems[3], count = 0;
  ASSERT_EQ(bazi_get_hidden_stems(6, stems, &count), 0);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(stems[2], 255);
  EXPECT_EQ(bazi_get_hidden_stems(12, stems, &count), -1);
}

TEST(BaziTables, NayinElementsMatchTheTraditionalNames) {
  // Last character of each nayin name in sexagenary order, as lunar-python 1.4.8 lists them (LunarUtil.NAYIN).
  const std::string names = "金火木土金火水土金木水土火木水金火木土金火水土金木水土火木水";
  const char* kElementChar[5] = {"水", "木", "金", "土", "火"};
  for (int i = 0; i < 60; ++i) {
    const GanzhiCode code = pillar_from_index(i);
    SCOPED_TRACE(i);
    // nayin_id is the index halved, so each two consecutive pillars share one nayin.
    ASSERT_EQ(nayin_id(code), i / 2);
    const std::uint8_t element = nayin_element_of_pillar(code);
    ASSERT_LT(element, 5);
    // Each character in names takes 3 bytes in UTF-8, so nayin i/2 starts at byte (i/2)·3.
    EXPECT_EQ(names.substr(static_cast<std::size_t>(i / 2) * 3, 3), kElementChar[element]);
  }
  EXPECT_EQ(nayin_element_of_pillar(0x01), 255);
}

TEST(BaziContextInit, AcceptsOnlyKnownSwitches) {
  struct Case { BaziContext source; int status; };
  const Case kCases[] = {
      {{0, 0, 0, 0}, 0}, {{1, 0, 2, 2}, 0}, {{2, 0, 0, 0}, -1}, {{-1, 0, 0, 0}, -1},
      {{0, 1, 0, 0}, -1}, {{0, 0, 3, 0}, -1}, {{0, 0, 0, -1}, -1},
  };
  for (const auto& c : kCases) {
    // out is prefilled with 9. Success must copy the source byte for byte; a refusal must leave
    // out untouched. The cases accept a first field of 0–1, a second of 0 only, a third of 0–2 and
    // a fourth that is not negative.
    BaziContext out{9, 9, 9, 9};
    EXPECT_EQ(bazi_context_init(&out, &c.source), c.status);
    if (c.status == 0) {
      EXPECT_EQ(std::memcmp(&out, &c.source, sizeof out), 0);
    } else {
      EXPECT_EQ(out.earth_palace_mode, 9);
    }
  }
  BaziContext ctx{};
  EXPECT_EQ(bazi_context_init(nullptr, &ctx), -1);
  EXPECT_EQ(bazi_context_init(&ctx, nullptr), -1);
}

TEST(DayPillar, KnownDatesAndFailures) {
  struct Case { CalendarDateTime date; int code; };
  // 2000-01-01 is index 54 (0x46) for the whole day, and six days later wraps to 0. 1582-10-04 and
  // 1582-10-15 give consecutive indexes 9 and 10, so the reform gap is treated as a single day
  // step.
  const Case kCases[] = {
      {{2000, 1, 1, 0, 0, 0.0}, 0x46}, {{2000, 1, 1, 23, 59, 59.999}, 0x46}, {{2000, 1, 7, 0, 0, 0.0}, 0x00},
      {{1582, 10, 4, 0, 0, 0.0}, 0x99}, {{1582, 10, 15, 0, 0, 0.0}, 0x0A}, {{-1000, 1, 1, 0, 0, 0.0}, 0x71},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.date.year << "-" << c.date.month << "-" << c.date.day);
    GanzhiCode out = 0;
    ASSERT_EQ(bazi_calc_liuri(c.date, &out), 0);
    EXPECT_EQ(out, c.code);
  }
  GanzhiCode out = 7;
  // NaN and infinite seconds are refused with out untouched.
  EXPECT_EQ(bazi_calc_liuri({2000, 1, 1, 0, 0, std::numeric_limits<double>::quiet_NaN()}, &out), -1);
  EXPECT_EQ(bazi_calc_liuri({2000, 1, 1, 0, 0, std::numeric_limits<double>::infinity()}, &out), -1);
  EXPECT_EQ(out, 7);
  EXPECT_EQ(bazi_calc_liuri({2000, 1, 1, 0, 0, 0.0}, nullptr), -1);
}

}  // namespace
}  // namespace velmor
