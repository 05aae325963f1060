#pragma once
#include <cstdint>

#include "bazi/pillars.h"

namespace velmor {

// Chart positions: the four pillars (0-3), then the four extras (4-7).
inline constexpr int kChartPillarCount = 4;
inline constexpr int kChartPositionCount = 8;

// The four birth pillars and everything derived from them. Unsigned bytes only; 255 means none throughout.
struct BaziChart {
  BaziPillars pillars;
  std::uint8_t extra[4];                  // ming gong, shen gong, tai yuan, tai xi
  std::uint8_t hidden_stem_count[4];      // 1-3 per pillar; 0 by default
  std::uint8_t hidden_stems[4][3];        // 255 pads
  std::uint8_t visible_ten_gods[4];       // each pillar's stem against the day stem
  std::uint8_t hidden_ten_gods[4][3];     // each hidden stem against the day stem; 255 beyond the count
  std::uint8_t life_stages[4];            // the day stem at each pillar's branch
  std::uint8_t nayin_ids[4];              // 0-29
};

// Writes the defaults: every byte 255 except the four hidden-stem counts, which are 0.
void init_bazi_chart(BaziChart* chart);

// Pillar i (0 year, 1 month, 2 day, 3 hour) of a set of pillars; i must be 0-3.
GanzhiCode pillar_at(const BaziPillars& pillars, int i);
// The byte at chart position 0-7: the four pillars, then the four extras.
GanzhiCode chart_position_code(const BaziChart& chart, int position);

// Builds a chart from four pillars with the context's earth palace mode. Returns 0, or -1 for a null pointer, a
// pillar out of range or of mixed parity, or a life-stage mode other than 0 and 1. The output is default-filled
// first; on failure it keeps what the steps before the failing one wrote (pillar by pillar, then the extras).
StatusCode bazi_calc_chart(const BaziContext* context, const BaziPillars& pillars, BaziChart* out);

// Fills every derived field of a chart whose pillars are set, life stages in mode 0 or 1. 0 or -1 as above.
StatusCode fill_chart_attributes(BaziChart* chart, std::int32_t life_stage_mode);

// Ming gong, shen gong, tai yuan and tai xi of four valid pillars, each a valid code. -1 (outputs untouched) when a
// pillar is not a valid code.
StatusCode compute_chart_extras(GanzhiCode year, GanzhiCode month, GanzhiCode day, GanzhiCode hour,
                                std::uint8_t out[4]);

}  // namespace velmor
