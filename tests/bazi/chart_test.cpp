/*
 * Checks bazi_calc_chart and its helpers. Pillars are written as codes whose high nibble is the
 * stem and low nibble the branch, so 0x44 is the day 戊辰, and 0xFF is invalid. calc sets only the
 * earth-palace mode and returns the possibly partial chart with its status. expect_default_from
 * asserts that pillars from a given index still hold the defaults of init_bazi_chart. The failure
 * cases show that per pillar the chart is filled in this order: ten god, hidden stems, hidden ten
 * gods, life stage and nayin, pillar after pillar, and the extras come last.
 */
#include <gtest/gtest.h>

#include "bazi/chart.h"

namespace velmor {
namespace {

// A default-constructed BaziContext with only earth_palace_mode changed; the status is returned by
// pointer so that tests can still inspect the chart after a refusal.
BaziChart calc(BaziPillars pillars, std::int32_t mode, StatusCode* status) {
  BaziContext context;
  context.earth_palace_mode = mode;
  BaziChart chart;
  *status = bazi_calc_chart(&context, pillars, &chart);
  return chart;
}

// Defaults are 255 for every id and 0 for the hidden-stem count, for pillars first_pillar to 3.
void expect_default_from(const BaziChart& chart, int first_pillar) {
  for (int i = first_pillar; i < 4; ++i) {
    SCOPED_TRACE(testing::Message() << "pillar " << i);
    EXPECT_EQ(chart.visible_ten_gods[i], 255);
    EXPECT_EQ(chart.hidden_stem_count[i], 0);
    EXPECT_EQ(chart.life_stages[i], 255);
    EXPECT_EQ(chart.nayin_ids[i], 255);
    for (int j = 0; j < 3; ++j) {
      EXPECT_EQ(chart.hidden_stems[i][j], 255);
      EXPECT_EQ(chart.hidden_ten_gods[i][j], 255);
    }
  }
}

TEST(Chart, InitWritesDefaults) {
  BaziChart chart{};
  // The count is set to a non-default first, so the test sees init_bazi_chart overwrite it.
  chart.hidden_stem_count[2] = 3;
  init_bazi_chart(&chart);
  EXPECT_EQ(chart.pillars.year, 255);
  EXPECT_EQ(chart.pillars.hour, 255);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(chart.extra[i], 255);
  expect_default_from(chart, 0);
}

TEST(Chart, AllFirstPillars) {
  StatusCode status = 1;
  // All four pillars 甲子 share the day stem, so every visible ten god is 0 and each branch 0 holds
  // one hidden stem, 9.
  const BaziChart chart = calc({0x00, 0x00, 0x00, 0x00}, 0, &status);
  ASSERT_EQ(status, kStatusOk);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(testing::Message() << "pillar " << i);
    EXPECT_EQ(chart.visible_ten_gods[i], 0);
    EXPECT_EQ(chart.hidden_stem_count[i], 1);
    EXPECT_EQ(chart.hidden_stems[i][0], 9);
    EXPECT_EQ(chart.hidden_stems[i][1], 255);
    EXPECT_EQ(chart.hidden_stems[i][2], 255);
    EXPECT_EQ(chart.hidden_ten_gods[i][0], 9);
    EXPECT_EQ(chart.hidden_ten_gods[i][1], 255);
    EXPECT_EQ(chart.hidden_ten_gods[i][2], 255);
    EXPECT_EQ(chart.life_stages[i], 1);
    EXPECT_EQ(chart.nayin_ids[i], 0);
  }
  EXPECT_EQ(chart.extra[0], 0x55);  // ming gong
  EXPECT_EQ(chart.extra[1], 0x31);  // shen gong
  EXPECT_EQ(chart.extra[2], 0x13);  // tai yuan
  EXPECT_EQ(chart.extra[3], 0x51);  // tai xi
}

TEST(Chart, MixedChartAgainstHandValues) {
  // 1984 甲子, 丙寅, day 戊辰, hour 庚申: day stem 4 (earth, yang).
  StatusCode status = 1;
  const BaziChart chart = calc({0x00, 0x22, 0x44, 0x68}, 0, &status);
  ASSERT_EQ(status, kStatusOk);
  // Expected per-pillar values, in the order year, month, day, hour.
  const std::uint8_t ten_gods[4] = {6, 8, 0, 2};
  const std::uint8_t counts[4] = {1, 3, 3, 3};
  const std::uint8_t stages[4] = {10, 0, 2, 6};
  const std::uint8_t nayin[4] = {0, 1, 2, 28};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(testing::Message() << "pillar " << i);
    EXPECT_EQ(chart.visible_ten_gods[i], ten_gods[i]);
    EXPECT_EQ(chart.hidden_stem_count[i], counts[i]);
    EXPECT_EQ(chart.life_stages[i], stages[i]);
    EXPECT_EQ(chart.nayin_ids[i], nayin[i]);
  }
  // Month branch 2 holds 甲丙戊: against 戊 they are 7-kill (6), partial seal (8), friend (0).
  EXPECT_EQ(chart.hidden_ten_gods[1][0], 6);
  EXPECT_EQ(chart.hidden_ten_gods[1][1], 8);
  EXPECT_EQ(chart.hidden_ten_gods[1][2], 0);
}

TEST(Chart, EarthPalaceModeDecidesLifeStages) {
  struct Case { GanzhiCode day; std::int32_t mode; std::uint8_t day_stage; };
  // Days 0x48 and 0x53 both give life stage 6 under mode 0 and 0 under mode 1.
  constexpr Case kCases[] = {{0x48, 0, 6}, {0x48, 1, 0}, {0x53, 0, 6}, {0x53, 1, 0}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << std::hex << int(c.day) << " mode " << c.mode);
    StatusCode status = 1;
    const BaziChart chart = calc({0x00, 0x22, c.day, 0x00}, c.mode, &status);
    ASSERT_EQ(status, kStatusOk);
    EXPECT_EQ(chart.life_stages[2], c.day_stage);
  }
}

TEST(Chart, ExtrasAreValidForEveryCombination) {
  // 10 x 12 x 12 x 60 = 86,400 calls. The year, month and hour codes come from pillar_from_index
  // over the loop ranges, with every one of the 60 day pillars.
  for (int year_stem = 0; year_stem < 10; ++year_stem) {
    for (int month_branch = 0; month_branch < 12; ++month_branch) {
      for (int hour_branch = 0; hour_branch < 12; ++hour_branch) {
        for (int day = 0; day < 60; ++day) {
          const GanzhiCode year = pillar_from_index(year_stem);
          const GanzhiCode month = pillar_from_index(month_branch);
          const GanzhiCode hour = pillar_from_index(hour_branch);
          std::uint8_t extra[4];
          ASSERT_EQ(compute_chart_extras(year, month, pillar_from_index(day), hour, extra), kStatusOk);
          for (int i = 0; i < 4; ++i) ASSERT_TRUE(is_valid_pillar(extra[i])) << i;
          // The palace stems follow the month-pillar rule of the birth year.
          GanzhiCode expected = 0;
          ASSERT_EQ(bazi_calc_liuyue(year, pillar_branch(extra[0]), &expected), kStatusOk);
          ASSERT_EQ(extra[0], expected);
          ASSERT_EQ(bazi_calc_liuyue(year, pillar_branch(extra[1]), &expected), kStatusOk);
          ASSERT_EQ(extra[1], expected);
        }
      }
    }
  }
}

TEST(Chart, FailureKeepsEarlierSteps) {
  {
    // An invalid hour refuses the chart only after the first three pillars are complete (day nayin
    // 2). The hour code itself is stored, and the extras stay 255.
    SCOPED_TRACE("hour pillar 255");
    StatusCode status = 0;
    const BaziChart chart = calc({0x00, 0x22, 0x44, 0xFF}, 0, &status);
    EXPECT_EQ(status, kStatusInvalidArgument);
    EXPECT_EQ(chart.nayin_ids[2], 2);
    EXPECT_EQ(chart.pillars.hour, 0xFF);
    expect_default_from(chart, 3);
    EXPECT_EQ(chart.extra[0], 255);
  }
  {
    // Mode 2 is refused at the first life stage, after pillar 0's ten gods and hidden stems have
    // been written.
    SCOPED_TRACE("mode 2 stops at the first life stage");
    StatusCode status = 0;
    const BaziChart chart = calc({0x00, 0x22, 0x44, 0x68}, 2, &status);
    EXPECT_EQ(status, kStatusInvalidArgument);
    EXPECT_EQ(chart.visible_ten_gods[0], 6);
    EXPECT_EQ(chart.hidden_stem_count[0], 1);
    EXPECT_EQ(chart.hidden_stems[0][0], 9);
    EXPECT_EQ(chart.hidden_ten_gods[0][0], 5);
    EXPECT_EQ(chart.life_stages[0], 255);
    EXPECT_EQ(chart.nayin_ids[0], 255);
    expect_default_from(chart, 1);
  }
  {
    // Year code 0x01 pairs an even stem with an odd branch; pillar 0 passes every step through its
    // life stage and is refused at the nayin.
    SCOPED_TRACE("mixed parity passes up to the nayin");
    StatusCode status = 0;
    const BaziChart chart = calc({0x01, 0x22, 0x44, 0x68}, 0, &status);
    EXPECT_EQ(status, kStatusInvalidArgument);
    EXPECT_EQ(chart.visible_ten_gods[0], 6);
    EXPECT_EQ(chart.hidden_stem_count[0], 3);
    EXPECT_NE(chart.life_stages[0], 255);
    EXPECT_EQ(chart.nayin_ids[0], 255);
    expect_default_from(chart, 1);
  }
}

TEST(Chart, RejectsNullPointers) {
  BaziContext context;
  BaziChart chart;
  // Each entry point refuses a null context, chart or output pointer with kStatusInvalidArgument.
  EXPECT_EQ(bazi_calc_chart(nullptr, {0, 0, 0, 0}, &chart), kStatusInvalidArgument);
  EXPECT_EQ(bazi_calc_chart(&context, {0, 0, 0, 0}, nullptr), kStatusInvalidArgument);
  EXPECT_EQ(fill_chart_attributes(nullptr, 0), kStatusInvalidArgument);
  EXPECT_EQ(compute_chart_extras(0, 0, 0, 0, nullptr), kStatusInvalidArgument);
}

}  // namespace
}  // namespace velmor
