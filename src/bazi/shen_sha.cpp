/*
 * Works out which of a fixed set of shen sha apply to one target pillar, given a chart's year,
 * month, day and optionally hour pillars, as bits of a two-word flag set. Each rule compares the
 * target's stem, branch or sexagenary index with a table entry chosen by a chart stem or branch,
 * the month branch, its season or a nayin element. The public entries check their pointers and
 * hand off to evaluate_shen_sha, which validates the pillars, reports the word count and fills
 * Inputs once. common_rules always run, gender_rules only with a gender, day_rules only for a day
 * target. Rules only set bits, so their order over the zeroed flags does not matter.
 */
#include "bazi/shen_sha.h"

#include <initializer_list>

namespace velmor {

namespace {

// A set of branches (or stems) as a mask with bit v for value v.
constexpr std::uint16_t set_of(std::initializer_list<int> members) {
  std::uint16_t mask = 0;
  // Duplicate members are harmless; each must be below 16. set_of also runs at run time on chart
  // stems and branches.
  for (int v : members) mask = static_cast<std::uint16_t>(mask | (1u << v));
  return mask;
}

// A set of sexagenary indices as a mask with bit i for index i.
constexpr std::uint64_t cycle_set_of(std::initializer_list<int> members) {
  // Members must be below 64; sexagenary indices run 0-59.
  std::uint64_t mask = 0;
  for (int v : members) mask |= std::uint64_t{1} << v;
  return mask;
}

// Branch sets indexed by a stem.
// Tianyi nobleman (天乙贵人).
constexpr std::uint16_t kNoblemanBranches[10] = {
    set_of({1, 7}), set_of({0, 8}), set_of({9, 11}), set_of({9, 11}), set_of({1, 7}), set_of({0, 8}), set_of({1, 7}),
    set_of({2, 6}), set_of({3, 5}), set_of({3, 5})
};
// Yang blade (羊刃).
constexpr std::uint16_t kYangBladeBranches[10] = {
    set_of({3}), set_of({2}), set_of({6}), set_of({5}), set_of({6}), set_of({5}), set_of({9}), set_of({8}),
    set_of({0}), set_of({11})
};
// Flying blade (飞刃), the branches opposite the yang blade.
constexpr std::uint16_t kFlyingBladeBranches[10] = {
    set_of({9}), set_of({8}), set_of({0}), set_of({11}), set_of({0}), set_of({11}), set_of({3}), set_of({2}),
    set_of({6}), set_of({5})
};
// Fortune star nobleman (福星贵人).
constexpr std::uint16_t kFortuneStarBranches[10] = {
    set_of({0, 2}), set_of({1, 3}), set_of({0, 2}), set_of({11}), set_of({8}), set_of({7}), set_of({6}), set_of({5}),
    set_of({4}), set_of({1, 3})
};
// Heavenly kitchen (天厨).
constexpr std::uint16_t kHeavenlyKitchenBranches[10] = {
    set_of({5}), set_of({6}), set_of({5}), set_of({6}), set_of({8}), set_of({9}), set_of({11}), set_of({0}),
    set_of({2}), set_of({3})
};
// Red splendour (红艳).
constexpr std::uint16_t kRedSplendourBranches[10] = {
    set_of({6}), set_of({6}), set_of({2}), set_of({7}), set_of({4}), set_of({4}), set_of({10}), set_of({9}),
    set_of({0}), set_of({8})
};
// Golden carriage (金舆).
constexpr std::uint16_t kGoldenCarriageBranches[10] = {
    set_of({4}), set_of({5}), set_of({7}), set_of({8}), set_of({7}), set_of({8}), set_of({10}), set_of({11}),
    set_of({1}), set_of({2})
};
// Flowing haze (流霞).
constexpr std::uint16_t kFlowingHazeBranches[10] = {
    set_of({9}), set_of({10}), set_of({7}), set_of({8}), set_of({5}), set_of({6}), set_of({4}), set_of({3}),
    set_of({11}), set_of({2})
};
// Taiji nobleman (太极贵人).
constexpr std::uint16_t kTaijiNoblemanBranches[10] = {
    set_of({0, 6}), set_of({0, 6}), set_of({3, 9}), set_of({3, 9}), set_of({1, 4, 7, 10}), set_of({1, 4, 7, 10}),
    set_of({2, 11}), set_of({2, 11}), set_of({5, 8}), set_of({5, 8})
};
// Literary star (文昌).
constexpr std::uint16_t kLiteraryStarBranches[10] = {
    set_of({5}), set_of({6}), set_of({8}), set_of({9}), set_of({8}), set_of({9}), set_of({11}), set_of({0}),
    set_of({2}), set_of({3})
};
// State seal (国印).
constexpr std::uint16_t kStateSealBranches[10] = {
    set_of({10}), set_of({11}), set_of({1}), set_of({2}), set_of({1}), set_of({2}), set_of({4}), set_of({5}),
    set_of({7}), set_of({8})
};
// Prosperity (禄), the stem's own branch.
constexpr std::uint16_t kProsperityBranches[10] = {
    set_of({2}), set_of({3}), set_of({5}), set_of({6}), set_of({5}), set_of({6}), set_of({8}), set_of({9}),
    set_of({11}), set_of({0})
};
// Study hall (学堂), the branch where the stem is born (长生).
constexpr std::uint16_t kStudyHallBranches[10] = {
    set_of({11}), set_of({6}), set_of({2}), set_of({9}), set_of({2}), set_of({9}), set_of({5}), set_of({0}),
    set_of({8}), set_of({3})
};

// Branch sets indexed by a branch; every row here holds one branch.
// Travelling horse (驿马).
constexpr std::uint8_t kTravellingHorseBranch[12] = {2, 11, 8, 5, 2, 11, 8, 5, 2, 11, 8, 5};
// Peach blossom (桃花, 咸池).
constexpr std::uint8_t kPeachBlossomBranch[12] = {9, 6, 3, 0, 9, 6, 3, 0, 9, 6, 3, 0};
// Red phoenix (红鸾) and heavenly joy (天喜).
constexpr std::uint8_t kRedPhoenixBranch[12] = {3, 2, 1, 0, 11, 10, 9, 8, 7, 6, 5, 4};
// Heavenly joy is the red phoenix branch plus 6 mod 12 for every year branch, e.g. 3 and 9 for
// year branch 0.
constexpr std::uint8_t kHeavenlyJoyBranch[12] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 11, 10};
// Disaster (灾煞), robbery (劫煞) and lost spirit (亡神).
constexpr std::uint8_t kDisasterBranch[12] = {6, 3, 0, 9, 6, 3, 0, 9, 6, 3, 0, 9};
// These rows and the lost spirit row repeat every four branches and are read at both the year and
// the day branch.
constexpr std::uint8_t kRobberyBranch[12] = {5, 2, 11, 8, 5, 2, 11, 8, 5, 2, 11, 8};
constexpr std::uint8_t kLostSpiritBranch[12] = {11, 8, 5, 2, 11, 8, 5, 2, 11, 8, 5, 2};
// Heavenly doctor (天医) and blood blade (血刃), by the month branch.
constexpr std::uint8_t kHeavenlyDoctorBranch[12] = {11, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
// Heavenly doctor is the month branch minus 1 mod 12, e.g. 11 for month branch 0.
constexpr std::uint8_t kBloodBladeBranch[12] = {6, 0, 1, 7, 2, 8, 3, 9, 4, 10, 5, 11};
// Lonely star (孤辰) and widow star (寡宿).
constexpr std::uint8_t kLonelyStarBranch[12] = {2, 2, 5, 5, 5, 8, 8, 8, 11, 11, 11, 2};
// Both rows are constant over year branches {11, 0, 1}, {2, 3, 4}, {5, 6, 7} and {8, 9, 10}; the
// widow entry is the lonely entry plus 8 mod 12, e.g. 2 and 10 for year branch 0.
constexpr std::uint8_t kWidowStarBranch[12] = {10, 10, 1, 1, 1, 4, 4, 4, 7, 7, 7, 10};
// Mourning door (丧门), condolence (吊客) and sackcloth (披麻): year branch + 2, - 2 and - 3.
constexpr std::uint8_t kMourningDoorBranch[12] = {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0, 1};
constexpr std::uint8_t kCondolenceBranch[12] = {10, 11, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
constexpr std::uint8_t kSackclothBranch[12] = {9, 10, 11, 0, 1, 2, 3, 4, 5, 6, 7, 8};
// General star (将星) and canopy (华盖).
constexpr std::uint8_t kGeneralStarBranch[12] = {0, 9, 6, 3, 0, 9, 6, 3, 0, 9, 6, 3};
// The canopy entry is the general star entry plus 4 mod 12, e.g. 0 and 4 for branch 0.
constexpr std::uint8_t kCanopyBranch[12] = {4, 1, 10, 7, 4, 1, 10, 7, 4, 1, 10, 7};

// Stem sets indexed by the month branch; the rows repeat every four branches.
// Virtue and elegance nobleman (德秀贵人), monthly virtue combination (月德合), monthly virtue (月德).
constexpr std::uint16_t kVirtueAndEleganceStems[4] = {
    set_of({0, 2, 4, 5, 7, 8, 9}), set_of({1, 6, 7}), set_of({2, 3, 4, 9}), set_of({0, 1, 3, 8})
};
// Indexed by month branch % 4, like the stem sets above.
constexpr std::uint8_t kMonthlyVirtueComboStem[4] = {3, 1, 7, 5};
constexpr std::uint8_t kMonthlyVirtueStem[4] = {8, 6, 2, 0};

// Month-branch rules that name either a branch or a stem of the target.
struct StemOrBranch {
  // True: value is a branch 0-11 tested against the target branch; false: a stem 0-9 tested
  // against the target stem.
  bool is_branch;
  std::uint8_t value;
};
// Heavenly virtue combination (天德合) and heavenly virtue (天德).
constexpr StemOrBranch kHeavenlyVirtueComboByMonth[12] = {
    {true, 8}, {false, 1}, {false, 8}, {true, 5}, {false, 3}, {false, 2},
    {true, 2}, {false, 5}, {false, 4}, {true, 11}, {false, 7}, {false, 6}
};
// Indexed by the month branch itself (0-11), unlike the mod-4 stem rows.
constexpr StemOrBranch kHeavenlyVirtueByMonth[12] = {
    {true, 5}, {false, 6}, {false, 3}, {true, 8}, {false, 8}, {false, 7},
    {true, 11}, {false, 0}, {false, 9}, {true, 2}, {false, 2}, {false, 1}
};

// By element id (0 water, 1 wood, 2 metal, 3 earth, 4 fire).
constexpr std::uint8_t kStage0Branch[5] = {8, 11, 5, 8, 2};
// Indexed by an element id taken either from a nayin or from the day stem's element.
constexpr std::uint8_t kStage3Branch[5] = {11, 2, 8, 11, 5};
constexpr std::uint8_t kStage4Branch[5] = {0, 3, 9, 0, 6};
// Maps an element id to another element id; used on the day stem's element for bits 62 and 63.
constexpr std::uint8_t kControllingElement[5] = {3, 2, 4, 1, 0};
// By day stem.
constexpr std::uint8_t kControllingStem[10] = {7, 6, 9, 8, 1, 0, 3, 2, 5, 4};

// Sexagenary sets by season (0 for month branches 2-4, 1 for 5-7, 2 for 8-10, 3 for 11, 0, 1).
constexpr std::uint64_t kSeasonalBit26[4] = {cycle_set_of({14}), cycle_set_of({30}), cycle_set_of({44}),
                                             cycle_set_of({0})};
// Each row is a set of sexagenary indices, tested with in_cycle against the target index.
constexpr std::uint64_t kSeasonalBit43[4] = {cycle_set_of({56, 57}), cycle_set_of({48, 59}), cycle_set_of({50, 51}),
                                             cycle_set_of({42, 53})};
constexpr std::uint64_t kSeasonalBit50[4] = {cycle_set_of({27}), cycle_set_of({54}), cycle_set_of({9}),
                                             cycle_set_of({12})};
constexpr std::uint64_t kSeasonalBit51[4] = {cycle_set_of({51}), cycle_set_of({42}), cycle_set_of({57}),
                                             cycle_set_of({48})};

// Fixed sexagenary sets of the day rules, by bit.
constexpr struct {
  // bit is the position in words[0] that day_rules sets when the target index is in indices.
  int bit;
  std::uint64_t indices;
} kDayCycleSets[] = {
    {38, cycle_set_of({16, 28, 34, 46})},
    {39, cycle_set_of({11, 19, 26, 33, 38, 40, 46, 47, 52, 54})},
    {40, cycle_set_of({34, 43, 49, 50, 51, 55, 56, 57})},
    {41, cycle_set_of({24, 25, 42, 43, 54, 55})},
    {42, cycle_set_of({15, 18, 24, 27, 33, 45, 48, 54, 57})},
    {44, cycle_set_of({8, 16, 17, 23, 25, 32, 34, 40, 41, 59})},
    {46, cycle_set_of({12, 13, 14, 27, 28, 29, 42, 43, 44, 57, 58, 59})},
    {47, cycle_set_of({41, 42, 44, 47, 48, 50, 53, 54})},
};

// Only these two kinds change which rules run; any other accepted kind gets just the
// kind-independent rules.
constexpr std::int32_t kTargetKindDay = 2;
constexpr std::int32_t kTargetKindHour = 3;

// value must be below 16; used for both stems and branches.
bool in(std::uint16_t set, int value) { return ((set >> value) & 1u) != 0; }
bool in_cycle(std::uint64_t set, int index) { return ((set >> index) & 1u) != 0; }

// ys/yb, ms/mb, ds/db and hs/hb are the stem and branch of the year, month, day and hour pillars;
// ts, tb and ti are the target's stem, branch and sexagenary index.
struct Inputs {
  int ys, yb, ms, mb, ds, db, hs, hb;
  int ts, tb, ti;
  GanzhiCode target, year, day;
  // 0-3 from the month branch, computed in evaluate_shen_sha.
  int season;
  int kind;
  int gender;  // -1 none, 0 or 1
};

// Only sets: a false rule leaves the bit as it was, so the flags must start at zero.
void set_bit(std::uint64_t* word, int bit, bool on) {
  if (on) *word |= std::uint64_t{1} << bit;
}

bool month_rule(const StemOrBranch& rule, const Inputs& in_) {
  return rule.is_branch ? in_.tb == rule.value : in_.ts == rule.value;
}

// Stems repeated among the pillars collapse; each wanted stem must appear at least once. Reads the
// hour stem, so it is only called with a gender.
bool stems_include(const Inputs& v, std::initializer_list<int> wanted) {
  const std::uint16_t have = set_of({v.ys, v.ms, v.ds, v.hs});
  for (int s : wanted) {
    if (!in(have, s)) return false;
  }
  return true;
}

// Includes the hour branch, so it is only used where the hour pillar was read.
bool chart_has_branch(const Inputs& v, int branch) {
  return v.yb == branch || v.mb == branch || v.db == branch || v.hb == branch;
}

// Example: a pillar with index in 0-9 and stem 0 matches a target in the same index range whose
// stem is 2.
bool same_decade_rule(GanzhiCode target, GanzhiCode pillar, int target_stem) {
  return pillar_index(target) / 10 == pillar_index(pillar) / 10 && target_stem == (pillar_stem(pillar) + 2) % 10;
}

// Needs only the year, month and day pillars. Most bits accept a hit from the year or the day stem
// or branch; bits 14-17, 32, 55 and 56 go by the month branch.
void common_rules(const Inputs& v, ShenShaFlags* out) {
  std::uint64_t& w = out->words[0];
  const int tb = v.tb;
  const int ts = v.ts;
  set_bit(&w, 0, in(kNoblemanBranches[v.ys], tb) || in(kNoblemanBranches[v.ds], tb));
  set_bit(&w, 1, kTravellingHorseBranch[v.yb] == tb || kTravellingHorseBranch[v.db] == tb);
  set_bit(&w, 2, kPeachBlossomBranch[v.yb] == tb || kPeachBlossomBranch[v.db] == tb);
  set_bit(&w, 3, kRedPhoenixBranch[v.yb] == tb);
  set_bit(&w, 4, kHeavenlyJoyBranch[v.yb] == tb);
  set_bit(&w, 5, in(kYangBladeBranches[v.ds], tb));
  set_bit(&w, 6, in(kFlyingBladeBranches[v.ds], tb));
  set_bit(&w, 7, in(kFortuneStarBranches[v.ys], tb) || in(kFortuneStarBranches[v.ds], tb));
  set_bit(&w, 8, kDisasterBranch[v.yb] == tb || kDisasterBranch[v.db] == tb);
  set_bit(&w, 9, kRobberyBranch[v.yb] == tb || kRobberyBranch[v.db] == tb);
  set_bit(&w, 10, kLostSpiritBranch[v.yb] == tb || kLostSpiritBranch[v.db] == tb);
  // Kong wang tested from both the year and the day pillar.
  set_bit(&w, 11, is_kong_wang_branch(v.year, static_cast<std::uint8_t>(tb)) ||
                      is_kong_wang_branch(v.day, static_cast<std::uint8_t>(tb)));
  set_bit(&w, 12, same_decade_rule(v.target, v.year, ts) || same_decade_rule(v.target, v.day, ts));
  set_bit(&w, 13, in(kHeavenlyKitchenBranches[v.ys], tb) || in(kHeavenlyKitchenBranches[v.ds], tb));
  set_bit(&w, 14, in(kVirtueAndEleganceStems[v.mb % 4], ts));
  set_bit(&w, 15, kHeavenlyDoctorBranch[v.mb] == tb);
  set_bit(&w, 16, kBloodBladeBranch[v.mb] == tb);
  set_bit(&w, 17, kMonthlyVirtueComboStem[v.mb % 4] == ts);
  set_bit(&w, 21, kLonelyStarBranch[v.yb] == tb);
  set_bit(&w, 22, kWidowStarBranch[v.yb] == tb);
  set_bit(&w, 23, in(kRedSplendourBranches[v.ds], tb));
  set_bit(&w, 24, in(kGoldenCarriageBranches[v.ds], tb));
  set_bit(&w, 27, in(kFlowingHazeBranches[v.ds], tb));
  set_bit(&w, 28, kMourningDoorBranch[v.yb] == tb);
  set_bit(&w, 29, kCondolenceBranch[v.yb] == tb);
  set_bit(&w, 30, kSackclothBranch[v.yb] == tb);
  set_bit(&w, 32, month_rule(kHeavenlyVirtueComboByMonth[v.mb], v));
  set_bit(&w, 36, kGeneralStarBranch[v.yb] == tb || kGeneralStarBranch[v.db] == tb);
  set_bit(&w, 37, kCanopyBranch[v.yb] == tb || kCanopyBranch[v.db] == tb);
  set_bit(&w, 50, in_cycle(kSeasonalBit50[v.season], v.ti));
  set_bit(&w, 51, in_cycle(kSeasonalBit51[v.season], v.ti));
  set_bit(&w, 52, in(kTaijiNoblemanBranches[v.ys], tb) || in(kTaijiNoblemanBranches[v.ds], tb));
  set_bit(&w, 53, in(kLiteraryStarBranches[v.ys], tb) || in(kLiteraryStarBranches[v.ds], tb));
  set_bit(&w, 54, in(kStateSealBranches[v.ys], tb) || in(kStateSealBranches[v.ds], tb));
  set_bit(&w, 55, month_rule(kHeavenlyVirtueByMonth[v.mb], v));
  set_bit(&w, 56, kMonthlyVirtueStem[v.mb % 4] == ts);
  set_bit(&w, 57, in(kProsperityBranches[v.ds], tb));
  set_bit(&w, 58, in(kStudyHallBranches[v.ds], tb));
  set_bit(&w, 59, in(kProsperityBranches[v.ds], tb));
  const std::uint8_t year_nayin = nayin_element_of_pillar(v.year);
  const bool same_nayin = nayin_element_of_pillar(v.target) == year_nayin;
  // Bits 60 and 61 also require the target's nayin element to equal the year's.
  set_bit(&w, 60, same_nayin && kStage0Branch[year_nayin] == tb);
  set_bit(&w, 61, same_nayin && kStage3Branch[year_nayin] == tb);
  const std::uint8_t day_element = kStemElement[v.ds];
  // The element controlling the day stem's element picks the stage branches for bits 62 and 63.
  const std::uint8_t controller = kControllingElement[day_element];
  set_bit(&w, 62, kStage0Branch[controller] == tb);
  set_bit(&w, 63, kStage3Branch[controller] == tb);

  std::uint64_t& w1 = out->words[1];
  // Needs both the stage-0 branch of the day stem's own element and the target stem that
  // kControllingStem gives for the day stem.
  set_bit(&w1, 0, kStage0Branch[day_element] == tb && kControllingStem[v.ds] == ts);
  // Combines the year nayin's stage-4 branch with the same nobleman test as bit 0 of words[0].
  set_bit(&w1, 1,
          kStage4Branch[year_nayin] == tb && (in(kNoblemanBranches[v.ys], tb) || in(kNoblemanBranches[v.ds], tb)));
}

// Called only with gender 0 or 1; several rules also read the hour pillar or depend on the target
// kind.
void gender_rules(const Inputs& v, ShenShaFlags* out) {
  std::uint64_t& w = out->words[0];
  const int tb = v.tb;
  const bool yang_year = v.ys % 2 == 0;
  // Same direction rule as qiyun_direction: a yang (even) year stem with gender 1, or a yin one
  // with gender 0, is forward.
  const bool forward = (v.gender == 1 && yang_year) || (v.gender == 0 && !yang_year);
  // Mirrored by direction: year branch 0 forward puts bits 18, 19 and 20 at target branches 3, 9
  // and 7; backward at 9, 3 and 5.
  set_bit(&w, 18, tb == (v.yb + (forward ? 3 : 9)) % 12);
  set_bit(&w, 19, tb == (v.yb + (forward ? 9 : 3)) % 12);
  set_bit(&w, 20, tb == (v.yb + (forward ? 7 : 5)) % 12);
  set_bit(&w, 25, v.kind == kTargetKindHour && (v.ds == 0 || v.ds == 5) &&
                      (v.target == 0x11 || v.target == 0x55 || v.target == 0x99));

  const std::uint8_t year_nayin = nayin_element_of_pillar(v.year);
  // Bit 31 applies only to day and hour targets; any one season or year nayin clause suffices.
  if (v.kind == kTargetKindDay || v.kind == kTargetKindHour) {
    const bool on = ((v.season == 0 || v.season == 2) && (tb == 0 || tb == 2)) ||
                    ((v.season == 1 || v.season == 3) && (tb == 3 || tb == 4 || tb == 7)) ||
                    ((year_nayin == 1 || year_nayin == 2) && (tb == 3 || tb == 6)) ||
                    ((year_nayin == 0 || year_nayin == 4) && (tb == 9 || tb == 10)) ||
                    (year_nayin == 3 && (tb == 4 || tb == 5));
    set_bit(&w, 31, on);
  }
  // Day targets only; all three listed stems must occur among the four pillar stems.
  if (v.kind == kTargetKindDay) {
    set_bit(&w, 33, stems_include(v, {0, 4, 6}));
    set_bit(&w, 34, stems_include(v, {1, 2, 3}));
    set_bit(&w, 35, stems_include(v, {8, 9, 7}));
  }
  // Skipped for year nayin 1 or 2, so bit 45 stays clear there.
  if (year_nayin != 1 && year_nayin != 2) {
    // 21 - tb and 9 - tb name the other branch of the pair: target branch 10 needs 11 elsewhere in
    // the chart, target branch 4 needs 5.
    const bool male_rule = v.gender == 1 && year_nayin == 4 && (tb == 10 || tb == 11) && chart_has_branch(v, 21 - tb);
    const bool female_rule =
        v.gender == 0 && (year_nayin == 0 || year_nayin == 3) && (tb == 4 || tb == 5) && chart_has_branch(v, 9 - tb);
    set_bit(&w, 45, male_rule || female_rule);
  }
  // Day and hour branches are compared as an unordered pair, e.g. day stem 9 with 11 and 1 in
  // either order. Equal day and hour branches form a one-member set and match no pair.
  if (v.kind == kTargetKindDay && v.ds == v.hs) {
    const std::uint16_t pair = set_of({v.db, v.hb});
    const auto is = [pair](int a, int b) { return pair == set_of({a, b}); };
    set_bit(&w, 48, (v.ds == 9 && is(11, 1)) || ((v.ds == 3 || v.ds == 5) && is(5, 7)) || (v.ds == 4 && is(4, 6)));
    set_bit(&w, 49, (v.ds == 0 && (is(8, 10) || is(0, 2))) || (v.ds == 1 && is(7, 9)) || (v.ds == 4 && is(6, 8)) ||
                        (v.ds == 7 && is(1, 3)));
  }
}

// Decided by the target's sexagenary index alone, via the season rows and the fixed day sets.
void day_rules(const Inputs& v, ShenShaFlags* out) {
  std::uint64_t& w = out->words[0];
  set_bit(&w, 26, in_cycle(kSeasonalBit26[v.season], v.ti));
  set_bit(&w, 43, in_cycle(kSeasonalBit43[v.season], v.ti));
  for (const auto& set : kDayCycleSets) set_bit(&w, set.bit, in_cycle(set.indices, v.ti));
}

// The count-then-fill core shared by both entries; gender is -1 (none), 0 or 1.
StatusCode evaluate_shen_sha(const BaziPillars* pillars, GanzhiCode target, std::int32_t target_kind,
                             std::int32_t gender, std::uint64_t* buffer, std::uint64_t capacity,
                             std::uint64_t* count) {
  // Zeroed first, so every failure leaves 0 when count is non-null.
  if (count != nullptr) *count = 0;
  if (pillars == nullptr || count == nullptr || (buffer == nullptr && capacity != 0)) return kStatusInvalidArgument;
  // The unsigned cast turns negative kinds into huge values, so one comparison rejects them too.
  if (static_cast<std::uint32_t>(target_kind) > static_cast<std::uint32_t>(kMaxShenShaTargetKind)) {
    return kStatusInvalidArgument;
  }
  if (gender < -1 || gender > 1) return kStatusInvalidArgument;
  if (!is_valid_pillar(target) || !is_valid_pillar(pillars->year) || !is_valid_pillar(pillars->month) ||
      !is_valid_pillar(pillars->day)) {
    return kStatusInvalidArgument;
  }
  // The hour pillar is validated only when a gender is given, matching when it is read.
  if (gender >= 0 && !is_valid_pillar(pillars->hour)) return kStatusInvalidArgument;

  *count = kShenShaWordCount;
  // Count is already stored: a null buffer with capacity 0 is a size query, and a short capacity
  // returns -2 with the count kept.
  if (buffer == nullptr) return kStatusOk;
  if (capacity < kShenShaWordCount) return kStatusOutOfMemory;

  Inputs v{};
  v.ys = pillar_stem(pillars->year);
  v.yb = pillar_branch(pillars->year);
  v.ms = pillar_stem(pillars->month);
  v.mb = pillar_branch(pillars->month);
  v.ds = pillar_stem(pillars->day);
  v.db = pillar_branch(pillars->day);
  // Without a gender the hour pillar is not read at all.
  v.hs = gender >= 0 ? pillar_stem(pillars->hour) : 0;
  v.hb = gender >= 0 ? pillar_branch(pillars->hour) : 0;
  v.ts = pillar_stem(target);
  v.tb = pillar_branch(target);
  v.ti = pillar_index(target);
  v.target = target;
  v.year = pillars->year;
  v.day = pillars->day;
  // Example: month branch 2 gives (12 % 12) / 3 = 0, 5 gives 15 % 12 / 3 = 1, and 0 gives 10 / 3 =
  // 3, so branches 11, 0 and 1 share season 3.
  v.season = ((v.mb + 10) % 12) / 3;
  v.kind = target_kind;
  v.gender = gender;

  // Zeroed because set_bit never clears a bit.
  ShenShaFlags flags{{0, 0}};
  common_rules(v, &flags);
  if (gender >= 0) gender_rules(v, &flags);
  if (target_kind == kTargetKindDay) day_rules(v, &flags);
  // Only the two words of ShenShaFlags are written.
  buffer[0] = flags.words[0];
  buffer[1] = flags.words[1];
  return kStatusOk;
}

// Inner statuses other than 0, -1 and -2 are reported as an internal error.
StatusCode map_inner_status(StatusCode status) {
  if (status == kStatusOk || status == kStatusInvalidArgument || status == kStatusOutOfMemory) return status;
  return kStatusInternalError;
}

}  // namespace

StatusCode bazi_collect_target_shen_sha(const BaziChart* chart, GanzhiCode target, std::int32_t target_kind,
                                        std::uint64_t* buffer, std::uint64_t capacity, std::uint64_t* count) {
  if (count != nullptr) *count = 0;
  // Checked again here before &chart->pillars is formed, so a null chart returns -1 without being
  // dereferenced.
  if (chart == nullptr || count == nullptr || (buffer == nullptr && capacity != 0)) return kStatusInvalidArgument;
  // Gender -1: the hour pillar is neither checked nor read, and gender_rules do not run.
  return map_inner_status(evaluate_shen_sha(&chart->pillars, target, target_kind, -1, buffer, capacity, count));
}

StatusCode bazi_collect_target_shen_sha_gender(const BaziChart* chart, GanzhiCode target, std::int32_t target_kind,
                                               std::uint32_t gender, std::uint64_t* buffer, std::uint64_t capacity,
                                               std::uint64_t* count) {
  if (count != nullptr) *count = 0;
  if (chart == nullptr || count == nullptr || (buffer == nullptr && capacity != 0)) return kStatusInvalidArgument;
  // Gender 2 or more is rejected before the cast, so only 0 or 1 reaches the core.
  if (gender >= 2) return kStatusInvalidArgument;
  return map_inner_status(evaluate_shen_sha(&chart->pillars, target, target_kind, static_cast<std::int32_t>(gender),
                                            buffer, capacity, count));
}

}  // namespace velmor
