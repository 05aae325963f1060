/*
 * Table-driven cases pin down the stem and branch lookups for pairs and triples, and the collector
 * that gathers relations across a chart. Each lookup seeds its outputs with 99, so a result left
 * unwritten cannot pass, and the rejection test checks that failed calls leave the outputs
 * untouched. Chart cases are built by chart_of, which fills four pillars and four extra positions,
 * and are run through collect, which makes a sizing call with a null buffer before a filling call.
 * Expected entries list kind, position mask and combined element in the order the collector emits
 * them.
 */
#include <gtest/gtest.h>

#include <vector>

#include "bazi/relations.h"

namespace velmor {
namespace {

// One expected collector entry: kind is checked against ChartRelation::kind, mask against
// pillar_mask and element against combined_element_id, with 255 wherever no combined element
// exists.
struct Expected { std::int32_t kind; std::uint32_t mask; std::uint8_t element; };

TEST(StemRelation, PairTable) {
  struct Case { std::uint8_t a, b; std::uint32_t flags; std::uint8_t element; };
  // Pairs such as 0-5 and 5-0 or 4-8 and 8-4 are listed both ways because this loop makes no
  // reversed call of its own; rows with no combined element expect 255.
  constexpr Case kCases[] = {
      {0, 5, kStemCombination, 3}, {5, 0, kStemCombination, 3}, {3, 8, kStemCombination, 1},
      {0, 6, kStemClash | kStemControl, 255},  // 庚 clashes and controls 甲
      {4, 8, kStemControl, 255},  {8, 4, kStemControl, 255},  {4, 9, kStemCombination, 4},
      {4, 4, 0, 255},             {5, 9, kStemControl, 255},  {1, 2, 0, 255},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << int(c.a) << "-" << int(c.b));
    // A flag word or element that the lookup left unwritten would stay 99 and fail, rather than
    // passing as 0 or 255.
    std::uint32_t flags = 99;
    std::uint8_t element = 99;
    ASSERT_EQ(bazi_calc_stem_relation(c.a, c.b, &flags, &element), kStatusOk);
    EXPECT_EQ(flags, c.flags);
    EXPECT_EQ(element, c.element);
  }
}

TEST(BranchRelation, PairTable) {
  struct Case { std::uint8_t a, b; std::uint32_t flags; std::uint8_t element; };
  // A pair can carry several flags at once; for example, 5-8 is a six combination, a destruction
  // and a punishment with element 0, so the whole flag word is compared.
  constexpr Case kCases[] = {
      {0, 1, kBranchSixCombination, 3},
      {0, 6, kBranchClash, 255},
      {0, 7, kBranchHarm, 255},
      {0, 9, kBranchDestruction, 255},
      {0, 3, kBranchPunishment, 255},
      {4, 4, kBranchSelfPunishment, 255},
      {0, 0, 0, 255},
      {2, 11, kBranchSixCombination | kBranchDestruction, 1},
      {5, 8, kBranchSixCombination | kBranchDestruction | kBranchPunishment, 0},
      {0, 5, kBranchHiddenCombinationFirst | kBranchHiddenCombinationSecond, 255},
      {1, 2, kBranchHiddenCombinationFirst, 255},
      {9, 2, kBranchHiddenCombinationSecond, 255},
      {2, 5, kBranchHarm | kBranchPunishment, 255},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << int(c.a) << "-" << int(c.b));
    std::uint32_t flags = 99;
    std::uint8_t element = 99;
    ASSERT_EQ(bazi_calc_branch_relation(c.a, c.b, &flags, &element), kStatusOk);
    EXPECT_EQ(flags, c.flags);
    EXPECT_EQ(element, c.element);
    // The reversed call checks only the flags, so the flag set must not depend on argument order,
    // while the element is checked one way only.
    ASSERT_EQ(bazi_calc_branch_relation(c.b, c.a, &flags, &element), kStatusOk);
    EXPECT_EQ(flags, c.flags) << "reversed";
  }
}

TEST(BranchRelation, TripleTable) {
  struct Case { std::uint8_t a, b, c; std::uint32_t flags; std::uint8_t element; };
  // Order does not matter for three harmony: 8-0-4 and 4-8-0 both give element 0. A repeated
  // branch (8-0-0) or a non-matching run (0-1-2) yields no flags and element 255.
  constexpr Case kCases[] = {
      {8, 0, 4, kTripleThreeHarmony, 0}, {4, 8, 0, kTripleThreeHarmony, 0}, {2, 6, 10, kTripleThreeHarmony, 4},
      {11, 0, 1, kTripleDirectional, 0}, {10, 9, 8, kTripleDirectional, 2}, {2, 5, 8, kTriplePunishment, 255},
      {7, 10, 1, kTriplePunishment, 255}, {8, 0, 0, 0, 255},             {0, 1, 2, 0, 255},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << int(c.a) << "-" << int(c.b) << "-" << int(c.c));
    std::uint32_t flags = 99;
    std::uint8_t element = 99;
    ASSERT_EQ(bazi_calc_branch_triple_relation(c.a, c.b, c.c, &flags, &element), kStatusOk);
    EXPECT_EQ(flags, c.flags);
    EXPECT_EQ(element, c.element);
  }
}

// Each call fails on one cause, either an index past its range (stem 10, branch 12) or a null
// output; the shared outputs must still read 77 after all of them.
TEST(Relations, LookupsRejectOutOfRangeAndLeaveOutputs) {
  std::uint32_t flags = 77;
  std::uint8_t element = 77;
  EXPECT_EQ(bazi_calc_stem_relation(10, 0, &flags, &element), kStatusInvalidArgument);
  EXPECT_EQ(bazi_calc_stem_relation(0, 0, nullptr, &element), kStatusInvalidArgument);
  EXPECT_EQ(bazi_calc_branch_relation(0, 12, &flags, &element), kStatusInvalidArgument);
  EXPECT_EQ(bazi_calc_branch_relation(0, 1, &flags, nullptr), kStatusInvalidArgument);
  EXPECT_EQ(bazi_calc_branch_triple_relation(0, 1, 12, &flags, &element), kStatusInvalidArgument);
  EXPECT_EQ(flags, 77u);
  EXPECT_EQ(element, 77);
}

// A chart whose positions hold the given codes; the extras are 255 unless given.
BaziChart chart_of(std::vector<GanzhiCode> codes) {
  BaziChart chart;
  init_bazi_chart(&chart);
  // Pads to eight codes with kNoPillar, so a short list leaves the later pillars and all extras
  // unset.
  codes.resize(8, kNoPillar);
  chart.pillars = BaziPillars{codes[0], codes[1], codes[2], codes[3]};
  // List entries 4-7 become extra[0..3], which pillar masks address as positions 4-7 (bits
  // 0x10-0x80).
  for (int i = 0; i < 4; ++i) chart.extra[i] = codes[4 + i];
  return chart;
}

// A valid pillar with branch b (stem b mod 10).
GanzhiCode with_branch(int b) { return pillar_from_index(b); }

// Two passes: a null buffer with capacity 0 only reports the count, then a vector of that size is
// filled. The final resize trims to the count the filling call returned.
std::vector<ChartRelation> collect(const BaziChart& chart, std::uint32_t pillar_mask, std::uint32_t relation_mask) {
  std::uint64_t count = 99;
  EXPECT_EQ(bazi_collect_chart_relations(&chart, pillar_mask, relation_mask, nullptr, 0, &count), kStatusOk);
  std::vector<ChartRelation> out(count);
  EXPECT_EQ(bazi_collect_chart_relations(&chart, pillar_mask, relation_mask, out.data(), count, &count), kStatusOk);
  out.resize(count);
  return out;
}

// Bits 3 through 15, so relation-mask bit k selects kind k for every kind from 3 up; this leaves
// out the stem kinds 0-2 used in the last cases.
constexpr std::uint32_t kBranchKinds = 0xFFF8;

TEST(ChartRelations, CollectsMergesAndCovers) {
  struct Case {
    const char* name;
    std::vector<GanzhiCode> codes;
    std::uint32_t pillar_mask, relation_mask;
    std::vector<Expected> expected;
  };
  // In the first case, alternating 0x00 and 0x66 yields kinds 1, 2 and 4 between every differing
  // pair, each merged into one entry with mask 0x0F. The repeated 0x66 at positions 1 and 3 gives
  // kind 9 with mask 0x0A. Three harmony hides kinds 12 and 13, whereas the directional triple
  // keeps kind 3.
  const Case kCases[] = {
      {"clashes at four positions merge", {0x00, 0x66, 0x00, 0x66}, 0x0F, 0xFFFF,
       {{1, 0x0F, 255}, {2, 0x0F, 255}, {4, 0x0F, 255}, {9, 0x0A, 255}}},
      // The punishment triple covers its pairs: no kind 8, but the other pair kinds (kind 3 included) stay.
      {"punishment triple", {with_branch(2), with_branch(5), with_branch(8)}, 0x07, kBranchKinds,
       {{7, 0x07, 255}, {5, 0x03, 255}, {4, 0x05, 255}, {3, 0x06, 0}, {6, 0x06, 255}}},
      // Coverage is marked even when the triple's own kind is off.
      {"coverage without kind 7", {with_branch(2), with_branch(5), with_branch(8)}, 0x07, 1u << 8, {}},
      {"punishment pair outside a triple", {with_branch(2), with_branch(5)}, 0x03, 1u << 8, {{8, 0x03, 255}}},
      {"half harmony with the middle", {with_branch(8), with_branch(0)}, 0x03, kBranchKinds, {{12, 0x03, 0}}},
      {"half harmony of the outer branches", {with_branch(8), with_branch(4)}, 0x03, kBranchKinds, {{13, 0x03, 0}}},
      {"three harmony hides its halves", {with_branch(8), with_branch(0), with_branch(4)}, 0x07, kBranchKinds,
       {{10, 0x07, 0}}},
      {"directional keeps the six combination", {with_branch(11), with_branch(0), with_branch(1)}, 0x07, kBranchKinds,
       {{11, 0x07, 0}, {3, 0x06, 3}}},
      {"self punishment needs two", {with_branch(4), with_branch(4), with_branch(9)}, 0x07, 1u << 9,
       {{9, 0x03, 255}}},
      {"one self-punishing branch", {with_branch(4), with_branch(3)}, 0x03, 1u << 9, {}},
      {"controls share stem 4", {0x40, 0x00, 0x80}, 0x07, 1u << 2, {{2, 0x07, 255}}},
      {"combination element of the lower stem", {0x15, 0x60}, 0x03, 1u << 0, {{0, 0x03, 2}}},
      // Positions 4-7 are the extras; the pillars are left out by the mask.
      {"extras only", {0x00, 0x00, 0x00, 0x00, with_branch(0), with_branch(6)}, 0x30, 1u << 4, {{4, 0x30, 255}}},
      {"relation mask 0", {0x00, 0x66, 0x00, 0x66}, 0x0F, 0, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Entries are compared index by index, so the collector's output order is part of what is
    // tested.
    const auto found = collect(chart_of(c.codes), c.pillar_mask, c.relation_mask);
    ASSERT_EQ(found.size(), c.expected.size());
    for (std::size_t i = 0; i < found.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "entry " << i);
      EXPECT_EQ(found[i].kind, c.expected[i].kind);
      EXPECT_EQ(found[i].pillar_mask, c.expected[i].mask);
      EXPECT_EQ(found[i].combined_element_id, c.expected[i].element);
    }
  }
}

TEST(ChartRelations, CountThenFill) {
  // Same chart as the first collector case, which expects four entries.
  const BaziChart chart = chart_of({0x00, 0x66, 0x00, 0x66});
  std::uint64_t count = 99;
  ASSERT_EQ(bazi_collect_chart_relations(&chart, 0x0F, 0xFFFF, nullptr, 0, &count), kStatusOk);
  ASSERT_EQ(count, 4u);

  ChartRelation buffer[4] = {};
  count = 99;
  // A null buffer with a nonzero capacity is rejected, and count is reset to 0.
  EXPECT_EQ(bazi_collect_chart_relations(&chart, 0x0F, 0xFFFF, nullptr, 1, &count), kStatusInvalidArgument);
  EXPECT_EQ(count, 0u);
  count = 99;
  // Capacity 3 is one short of the 4 entries needed. The call reports out-of-memory with count
  // still 4, and the buffer stays zeroed, so no partial result is written.
  EXPECT_EQ(bazi_collect_chart_relations(&chart, 0x0F, 0xFFFF, buffer, 3, &count), kStatusOutOfMemory);
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(buffer[0].kind, 0) << "a short buffer is not written";
  EXPECT_EQ(bazi_collect_chart_relations(&chart, 0x0F, 0xFFFF, buffer, 4, &count), kStatusOk);
  // The fourth entry is kind 9, matching the order of the first case in CollectsMergesAndCovers.
  EXPECT_EQ(buffer[3].kind, 9);
  EXPECT_EQ(bazi_collect_chart_relations(nullptr, 0x0F, 0xFFFF, nullptr, 0, &count), kStatusInvalidArgument);
  EXPECT_EQ(bazi_collect_chart_relations(&chart, 0x0F, 0xFFFF, nullptr, 0, nullptr), kStatusInvalidArgument);
}

TEST(ChartRelations, Validation) {
  struct Case { const char* name; std::uint32_t pillar_mask, relation_mask; StatusCode status; };
  const BaziChart chart = chart_of({0x00, 0x66, 0x00, 0x66});  // extras 255
  // Bit 8 of the pillar mask lies past the eight positions and bit 16 of the relation mask past
  // the sixteen kinds. Selecting an extra whose code is 255 fails even with relation mask 0, so
  // positions are checked before any kind is looked at.
  constexpr Case kCases[] = {
      {"pillar mask 0", 0, 0xFFFF, kStatusInvalidArgument},
      {"pillar mask 256", 0x100, 0xFFFF, kStatusInvalidArgument},
      {"relation mask 0x10000", 0x0F, 0x10000, kStatusInvalidArgument},
      {"an extra of 255 selected", 0xFF, 0xFFFF, kStatusInvalidArgument},
      {"an extra of 255 selected, no kinds", 0x10, 0, kStatusInvalidArgument},
      {"pillars only", 0x0F, 0xFFFF, kStatusOk},
      {"one position", 0x01, 0xFFFF, kStatusOk},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::uint64_t count = 99;
    EXPECT_EQ(bazi_collect_chart_relations(&chart, c.pillar_mask, c.relation_mask, nullptr, 0, &count), c.status);
    // Only failures have a fixed count of 0 to check.
    if (c.status != kStatusOk) {
      EXPECT_EQ(count, 0u);
    }
  }
}

}  // namespace
}  // namespace velmor
