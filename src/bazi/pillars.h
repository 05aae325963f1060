#pragma once
#include <cstdint>

#include "time/status.h"

namespace velmor {

// One sexagenary pillar: stem 0-9 in the high nibble, branch 0-11 in the low nibble. 255 means no pillar.
using GanzhiCode = std::uint8_t;
inline constexpr GanzhiCode kNoPillar = 0xFF;
inline constexpr std::uint8_t kNone = 0xFF;

// Four pillars in the order year, month, day, hour.
struct BaziPillars {
  GanzhiCode year = kNoPillar;
  GanzhiCode month = kNoPillar;
  GanzhiCode day = kNoPillar;
  GanzhiCode hour = kNoPillar;
};

// The four model switches of a context.
struct BaziContext {
  std::int32_t earth_palace_mode = 0;     // 0 or 1: life-stage mode of the chart
  std::int32_t qiyun_direction_mode = 0;  // 0: the one rule for the direction of luck
  std::int32_t qiyun_time_model = 0;      // 0-2: how the start-of-luck interval becomes an instant
  std::int32_t dayun_boundary_model = 0;  // 0-2: how ten-year boundaries are placed
};

// Element ids of every table and output: 0 water, 1 wood, 2 metal, 3 earth, 4 fire.
extern const std::uint8_t kHiddenStemCount[12];
extern const std::uint8_t kHiddenStems[12][3];
extern const std::uint8_t kStemElement[10];
extern const std::uint8_t kLifeStageBirthBranch[10];
extern const std::uint8_t kNayinElement[30];
extern const std::uint8_t kSixCombinationPartner[12];

void init_bazi_pillars(BaziPillars* pillars);
void clear_bazi_context(BaziContext* context);

inline std::uint8_t pillar_stem(GanzhiCode code) { return static_cast<std::uint8_t>(code >> 4); }
inline std::uint8_t pillar_branch(GanzhiCode code) { return static_cast<std::uint8_t>(code & 0x0F); }

// Valid: below 160, branch at most 11, stem and branch of the same parity (60 codes).
bool is_valid_pillar(GanzhiCode code);
// Sexagenary index 0-59 of a valid code.
int pillar_index(GanzhiCode code);
// Code of a sexagenary index (taken mod 60).
GanzhiCode pillar_from_index(int index);
// Stem and branch to a code; false for stem > 9, branch > 11 or differing parities.
bool make_pillar(std::uint8_t stem, std::uint8_t branch, GanzhiCode* out);
// The code n places further in the cycle (any 32-bit n); false for an invalid code.
bool step_pillar(GanzhiCode code, std::int32_t n, GanzhiCode* out);
// Nayin id 0-29 of a valid code; 255 for an invalid one.
std::uint8_t nayin_id(GanzhiCode code);
// Nayin element id of a code; 255 for an invalid one.
std::uint8_t nayin_element_of_pillar(GanzhiCode code);
// The two void branches of a valid code (yang pillars ascending, yin descending); false for an invalid code.
bool kong_wang_of_pillar(GanzhiCode code, std::uint8_t out[2]);
// Whether branch is one of the void branches of code; false for an invalid code.
bool is_kong_wang_branch(GanzhiCode code, std::uint8_t branch);
// Life stage 0-11 of a stem at a branch in mode 0 or 1; stem, branch and mode must be in range.
std::uint8_t life_stage(std::uint8_t stem, std::uint8_t branch, std::int32_t mode);
// The three table slots (255 pads) and count of a branch 0-11.
void hidden_stems_of_branch(std::uint8_t branch, std::uint8_t out[3], std::uint8_t* count);
// Ten-god code 0-9 of another stem against the day stem (both 0-9).
std::uint8_t ten_god_code(std::uint8_t day_stem, std::uint8_t other_stem);

// Entries: 0 on success, -1 for a bad argument (see each for what it writes on failure).
// Year pillar of an astronomical year; out is preset to 255.
StatusCode bazi_calc_liunian(std::int32_t year, GanzhiCode* out);
// Month pillar of a month branch in a year; out preset to 255 once the branch is in range.
StatusCode bazi_calc_liuyue(GanzhiCode year_code, std::uint8_t month_branch, GanzhiCode* out);
// Hour pillar of an hour branch on a day; out preset to 255 once the branch is in range.
StatusCode bazi_calc_liushi(GanzhiCode day_code, std::uint8_t hour_branch, GanzhiCode* out);
StatusCode bazi_get_ten_god(std::uint8_t day_stem, std::uint8_t other_stem, std::uint8_t* out);
StatusCode bazi_get_hidden_stems(std::uint8_t branch, std::uint8_t* out_stems, std::uint8_t* out_count);
StatusCode bazi_get_life_stage(std::uint8_t stem, std::uint8_t branch, std::int32_t mode, std::uint8_t* out);
StatusCode bazi_get_kong_wang(GanzhiCode code, std::uint8_t* out);
// Copies source into out after checking the switches (compared as unsigned); out untouched on failure.
StatusCode bazi_context_init(BaziContext* out, const BaziContext* source);

}  // namespace velmor
