/*
 * Implements sexagenary pillar arithmetic on codes that pack stem * 16 + branch. Stepping, nayin
 * and void branches all go through the cycle index 0-59 given by pillar_index and
 * pillar_from_index. The tables map stems and branches to hidden stems, elements, life-stage
 * origins and partners. The bazi_* entries range-check their arguments, preset out where
 * documented and return 0 or -1.
 */
#include "bazi/pillars.h"

namespace velmor {

// Number of real entries in each row of kHiddenStems; the rest of a row is 255 padding.
const std::uint8_t kHiddenStemCount[12] = {1, 3, 3, 1, 3, 3, 2, 3, 3, 1, 3, 2};

const std::uint8_t kHiddenStems[12][3] = {
    {9, 255, 255}, {5, 9, 7}, {0, 2, 4}, {1, 255, 255}, {4, 1, 9}, {2, 6, 4},
    {3, 5, 255},   {5, 3, 1}, {6, 8, 4}, {7, 255, 255}, {4, 7, 3}, {8, 0, 255},
};

const std::uint8_t kStemElement[10] = {1, 1, 4, 4, 3, 3, 2, 2, 0, 0};

// Branch where each stem's life-stage count begins in mode 0; life_stage overrides stems 4 and 5
// in mode 1.
const std::uint8_t kLifeStageBirthBranch[10] = {11, 6, 2, 9, 2, 9, 5, 0, 8, 3};

// One element per nayin id, that is, per pair of consecutive cycle indices.
const std::uint8_t kNayinElement[30] = {2, 4, 1, 3, 2, 4, 0, 3, 2, 1, 0, 3, 4, 1, 0,
                                        2, 4, 1, 3, 2, 4, 0, 3, 2, 1, 0, 3, 4, 1, 0};

const std::uint8_t kSixCombinationPartner[12] = {1, 0, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2};

void init_bazi_pillars(BaziPillars* pillars) { *pillars = BaziPillars{}; }

void clear_bazi_context(BaziContext* context) { *context = BaziContext{}; }

namespace {

// Stem at most 9, branch at most 11, equal parity: the month and hour rules accept exactly these.
bool is_stem_branch_pair(GanzhiCode code) {
  const std::uint8_t stem = pillar_stem(code);
  const std::uint8_t branch = pillar_branch(code);
  return stem <= 9 && branch <= 11 && ((stem ^ branch) & 1) == 0;
}

}  // namespace

bool is_valid_pillar(GanzhiCode code) {
  // code < 160 bounds the stem to 9; the last test compares the parity bits of the stem (bit 4)
  // and the branch (bit 0).
  return code < 160 && pillar_branch(code) <= 11 && ((code >> 4) & 1) == (code & 1);
}

// With s = i mod 10 and b = i mod 12, 6 s is congruent to 6 i and 5 b to 5 i mod 60, so 6 s - 5 b
// is congruent to i; the + 60 lifts the minimum of -55 above zero. Example: stem 2 and branch 4
// give (12 - 20 + 60) % 60 = 52.
int pillar_index(GanzhiCode code) { return (6 * pillar_stem(code) - 5 * pillar_branch(code) + 60) % 60; }

GanzhiCode pillar_from_index(int index) {
  // The double modulo also maps negative indices, e.g. -1 to 59.
  const int i = ((index % 60) + 60) % 60;
  return static_cast<GanzhiCode>((i % 10) * 16 + (i % 12));
}

bool make_pillar(std::uint8_t stem, std::uint8_t branch, GanzhiCode* out) {
  if (stem > 9 || branch > 11 || ((stem ^ branch) & 1) != 0) return false;
  *out = static_cast<GanzhiCode>(stem * 16 + branch);
  return true;
}

bool step_pillar(GanzhiCode code, std::int32_t n, GanzhiCode* out) {
  if (!is_valid_pillar(code)) return false;
  // Reducing n first keeps the sum within [-59, 118], so no int32 n can overflow; e.g. index 5
  // stepped by -7 gives -2, corrected to 58.
  int i = (n % 60 + pillar_index(code)) % 60;
  if (i < 0) i += 60;
  *out = pillar_from_index(i);
  return true;
}

std::uint8_t nayin_id(GanzhiCode code) {
  if (!is_valid_pillar(code)) return kNone;
  // Consecutive index pairs (0 and 1, 2 and 3, ...) share one nayin.
  return static_cast<std::uint8_t>(pillar_index(code) / 2);
}

std::uint8_t nayin_element_of_pillar(GanzhiCode code) {
  const std::uint8_t id = nayin_id(code);
  return id == kNone ? kNone : kNayinElement[id];
}

bool kong_wang_of_pillar(GanzhiCode code, std::uint8_t out[2]) {
  if (!is_valid_pillar(code)) return false;
  const int decade = pillar_index(code) / 10;
  // Each decade of ten indices leaves two branches unpaired: decade 0 (indices 0-9) gives a 10 and
  // b 11, and decade 5 gives a 0 and b 1.
  const auto a = static_cast<std::uint8_t>((2 * (11 - decade)) % 12);
  const auto b = static_cast<std::uint8_t>((a + 1) % 12);
  // Even (yang) stems list the pair ascending, odd stems descending.
  const bool yang = ((code >> 4) & 1) == 0;
  out[0] = yang ? a : b;
  out[1] = yang ? b : a;
  return true;
}

bool is_kong_wang_branch(GanzhiCode code, std::uint8_t branch) {
  std::uint8_t pair[2];
  if (!kong_wang_of_pillar(code, pair)) return false;
  return branch == pair[0] || branch == pair[1];
}

std::uint8_t life_stage(std::uint8_t stem, std::uint8_t branch, std::int32_t mode) {
  int birth = kLifeStageBirthBranch[stem];
  if (mode == 1 && stem == 4) birth = 8;
  if (mode == 1 && stem == 5) birth = 3;
  // Even stems count forward from the birth branch and odd stems backward; e.g. stem 0 (birth 11)
  // at branch 2 gives stage 3, and stem 1 (birth 6) at branch 2 gives stage 4.
  const int stage = (stem % 2 == 0) ? (branch - birth + 12) % 12 : (birth - branch + 12) % 12;
  return static_cast<std::uint8_t>(stage);
}

void hidden_stems_of_branch(std::uint8_t branch, std::uint8_t out[3], std::uint8_t* count) {
  for (int i = 0; i < 3; ++i) out[i] = kHiddenStems[branch][i];
  *count = kHiddenStemCount[branch];
}

std::uint8_t ten_god_code(std::uint8_t day_stem, std::uint8_t other_stem) {
  // stem / 2 groups the stems in pairs; relation is the forward distance 0-4 between the two
  // groups, and the low bit is set when the parities differ. Example: day stem 0 and other stem 3
  // give relation 1 and code 3.
  const int relation = ((other_stem / 2) - (day_stem / 2) + 5) % 5;
  return static_cast<std::uint8_t>(relation * 2 + ((day_stem ^ other_stem) & 1));
}

StatusCode bazi_calc_liunian(std::int32_t year, GanzhiCode* out) {
  if (out == nullptr) return kStatusInvalidArgument;
  *out = kNoPillar;
  // Done in int64 so that INT32_MIN - 4 cannot overflow; e.g. year 1984 gives index 0, and years
  // below 4 wrap through the + 60.
  std::int64_t index = (static_cast<std::int64_t>(year) - 4) % 60;
  if (index < 0) index += 60;
  *out = pillar_from_index(static_cast<int>(index));
  return kStatusOk;
}

StatusCode bazi_calc_liuyue(GanzhiCode year_code, std::uint8_t month_branch, GanzhiCode* out) {
  if (out == nullptr || month_branch > 11) return kStatusInvalidArgument;
  *out = kNoPillar;
  if (!is_stem_branch_pair(year_code)) return kStatusInvalidArgument;
  // k counts months from branch 2 (2 gives 0, 1 gives 11), and k + 2 restores month_branch as the
  // output branch. factor is even, so stem and branch keep the parity of k and the code stays
  // valid; e.g. year stem 0 with branch 2 gives stem 2.
  const int k = (month_branch + 10) % 12;
  const int factor = (2 * (pillar_stem(year_code) % 5 + 1)) % 10;
  const int stem = (k + factor) % 10;
  const int branch = (k + 2) % 12;
  *out = static_cast<GanzhiCode>(stem * 16 + branch);
  return kStatusOk;
}

StatusCode bazi_calc_liushi(GanzhiCode day_code, std::uint8_t hour_branch, GanzhiCode* out) {
  if (out == nullptr || hour_branch > 11) return kStatusInvalidArgument;
  *out = kNoPillar;
  if (!is_stem_branch_pair(day_code)) return kStatusInvalidArgument;
  // Adding an even amount to hour_branch keeps stem and branch at the same parity; e.g. day stem 0
  // with hour branch 0 gives stem 0.
  const int stem = (hour_branch + 2 * (pillar_stem(day_code) % 5)) % 10;
  *out = static_cast<GanzhiCode>(stem * 16 + hour_branch);
  return kStatusOk;
}

StatusCode bazi_get_ten_god(std::uint8_t day_stem, std::uint8_t other_stem, std::uint8_t* out) {
  if (day_stem > 9 || other_stem > 9 || out == nullptr) return kStatusInvalidArgument;
  *out = ten_god_code(day_stem, other_stem);
  return kStatusOk;
}

StatusCode bazi_get_hidden_stems(std::uint8_t branch, std::uint8_t* out_stems, std::uint8_t* out_count) {
  if (branch > 11 || out_stems == nullptr || out_count == nullptr) return kStatusInvalidArgument;
  hidden_stems_of_branch(branch, out_stems, out_count);
  return kStatusOk;
}

StatusCode bazi_get_life_stage(std::uint8_t stem, std::uint8_t branch, std::int32_t mode, std::uint8_t* out) {
  if (stem > 9 || branch > 11 || (mode != 0 && mode != 1) || out == nullptr) return kStatusInvalidArgument;
  *out = life_stage(stem, branch, mode);
  return kStatusOk;
}

StatusCode bazi_get_kong_wang(GanzhiCode code, std::uint8_t* out) {
  // out must hold two bytes; kong_wang_of_pillar writes them only for a valid code.
  if (out == nullptr || !kong_wang_of_pillar(code, out)) return kStatusInvalidArgument;
  return kStatusOk;
}

StatusCode bazi_context_init(BaziContext* out, const BaziContext* source) {
  if (out == nullptr || source == nullptr) return kStatusInvalidArgument;
  // The unsigned casts make negative switches fail the upper-bound checks.
  if (static_cast<std::uint32_t>(source->earth_palace_mode) > 1 || source->qiyun_direction_mode != 0 ||
      static_cast<std::uint32_t>(source->qiyun_time_model) > 2 ||
      static_cast<std::uint32_t>(source->dayun_boundary_model) > 2) {
    return kStatusInvalidArgument;
  }
  *out = *source;
  return kStatusOk;
}

}  // namespace velmor
