/*
 * Builds a BaZi chart. bazi_calc_chart default-fills the output, copies the four pillars and hands
 * off to fill_chart_attributes. That function derives, pillar by pillar against the day stem, the
 * visible ten god, the hidden stems with their ten gods, the life stage and the nayin id.
 * compute_chart_extras then writes the four extras, each packed as stem * 16 + branch.
 */
#include "bazi/chart.h"

#include <cstring>

namespace velmor {

void init_bazi_chart(BaziChart* chart) {
  init_bazi_pillars(&chart->pillars);
  std::memset(chart->extra, kNone, sizeof(chart->extra));
  std::memset(chart->hidden_stem_count, 0, sizeof(chart->hidden_stem_count));
  std::memset(chart->hidden_stems, kNone, sizeof(chart->hidden_stems));
  std::memset(chart->visible_ten_gods, kNone, sizeof(chart->visible_ten_gods));
  std::memset(chart->hidden_ten_gods, kNone, sizeof(chart->hidden_ten_gods));
  std::memset(chart->life_stages, kNone, sizeof(chart->life_stages));
  std::memset(chart->nayin_ids, kNone, sizeof(chart->nayin_ids));
}

// Any index other than 0-2, including a negative one, yields the hour pillar.
GanzhiCode pillar_at(const BaziPillars& pillars, int i) {
  switch (i) {
    case 0: return pillars.year;
    case 1: return pillars.month;
    case 2: return pillars.day;
    default: return pillars.hour;
  }
}

// Positions 4 and up index extra, so position 5 reads extra[1], shen gong.
GanzhiCode chart_position_code(const BaziChart& chart, int position) {
  return position < kChartPillarCount ? pillar_at(chart.pillars, position) : chart.extra[position - kChartPillarCount];
}

StatusCode bazi_calc_chart(const BaziContext* context, const BaziPillars& pillars, BaziChart* out) {
  if (context == nullptr || out == nullptr) return kStatusInvalidArgument;
  // Defaults go in first, so fields that a failing step never reaches read 255 (hidden-stem counts
  // 0). The context's earth palace mode becomes the life-stage mode.
  init_bazi_chart(out);
  out->pillars = pillars;
  return fill_chart_attributes(out, context->earth_palace_mode);
}

StatusCode fill_chart_attributes(BaziChart* chart, std::int32_t life_stage_mode) {
  if (chart == nullptr) return kStatusInvalidArgument;
  const std::uint8_t day_stem = pillar_stem(chart->pillars.day);
  for (int i = 0; i < kChartPillarCount; ++i) {
    const GanzhiCode code = pillar_at(chart->pillars, i);
    const std::uint8_t stem = pillar_stem(code);
    const std::uint8_t branch = pillar_branch(code);
    // Each step is checked on its own so that a failure keeps exactly what the steps before it wrote.
    if (bazi_get_ten_god(day_stem, stem, &chart->visible_ten_gods[i]) != kStatusOk) return kStatusInvalidArgument;
    if (bazi_get_hidden_stems(branch, chart->hidden_stems[i], &chart->hidden_stem_count[i]) != kStatusOk) {
      return kStatusInvalidArgument;
    }
    // Only the first count entries are written; the rest keep 255 from init.
    for (int j = 0; j < chart->hidden_stem_count[i]; ++j) {
      chart->hidden_ten_gods[i][j] = ten_god_code(day_stem, chart->hidden_stems[i][j]);
    }
    if (bazi_get_life_stage(day_stem, branch, life_stage_mode, &chart->life_stages[i]) != kStatusOk) {
      return kStatusInvalidArgument;
    }
    // The validity check runs after the lookups for this pillar, so their results stay in the
    // chart when -1 is returned here.
    if (!is_valid_pillar(code)) return kStatusInvalidArgument;
    chart->nayin_ids[i] = nayin_id(code);
  }
  // Extras come last and depend only on the four pillars.
  return compute_chart_extras(chart->pillars.year, chart->pillars.month, chart->pillars.day, chart->pillars.hour,
                              chart->extra);
}

StatusCode compute_chart_extras(GanzhiCode year, GanzhiCode month, GanzhiCode day, GanzhiCode hour,
                                std::uint8_t out[4]) {
  if (out == nullptr || !is_valid_pillar(year) || !is_valid_pillar(month) || !is_valid_pillar(day) ||
      !is_valid_pillar(hour)) {
    return kStatusInvalidArgument;
  }
  const int month_branch = pillar_branch(month);
  const int hour_branch = pillar_branch(hour);
  // The palaces take their stems as a month pillar of that branch in the birth year would.
  const int k = (month_branch + 10) % 12;
  const int year_offset = (2 * (pillar_stem(year) % 5 + 1)) % 10;
  // Worked example: month branch 2 and hour branch 0 give k 0, ming branch 3 and shen branch 3.
  // Adding 12 and taking the modulo again keeps a negative sum in 0-11, so 3 - 11 - 11 = -19 gives
  // 5.
  const int ming_branch = ((3 - hour_branch - k) % 12 + 12) % 12;
  const int shen_branch = (month_branch + hour_branch + 1) % 12;
  // Worked example: with year stem 0, year_offset is 2, and palace(3) gets stem ((3 + 10) % 12 +
  // 2) % 10 = 3, giving code 3 * 16 + 3 = 51.
  const auto palace = [year_offset](int branch) {
    const int stem = ((branch + 10) % 12 + year_offset) % 10;
    return static_cast<std::uint8_t>(stem * 16 + branch);
  };
  GanzhiCode tai_yuan = kNoPillar;
  // Tai yuan is the month pillar stepped by -9 through step_pillar.
  step_pillar(month, -9, &tai_yuan);
  const int tai_xi_stem = (pillar_stem(day) + 5) % 10;
  out[0] = palace(ming_branch);
  out[1] = palace(shen_branch);
  out[2] = tai_yuan;
  // Tai xi pairs the day stem advanced 5 places (mod 10) with the six-combination partner of the
  // day branch.
  out[3] = static_cast<std::uint8_t>(tai_xi_stem * 16 + kSixCombinationPartner[pillar_branch(day)]);
  return kStatusOk;
}

}  // namespace velmor
