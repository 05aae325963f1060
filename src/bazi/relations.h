#pragma once
#include <cstdint>

#include "bazi/chart.h"

namespace velmor {

// Relation kinds; kind k is bit k of a relation mask.
enum RelationKind : std::int32_t {
  kRelationStemCombination = 0,
  kRelationStemClash = 1,
  kRelationStemControl = 2,
  kRelationSixCombination = 3,
  kRelationBranchClash = 4,
  kRelationBranchHarm = 5,
  kRelationBranchDestruction = 6,
  kRelationTriplePunishment = 7,
  kRelationPunishmentPair = 8,
  kRelationSelfPunishment = 9,
  kRelationThreeHarmony = 10,
  kRelationDirectional = 11,
  kRelationHalfHarmonyMiddle = 12,
  kRelationHalfHarmonyOuter = 13,
  kRelationHiddenCombinationFirst = 14,
  kRelationHiddenCombinationSecond = 15,
};

// Stem pair flags.
inline constexpr std::uint32_t kStemCombination = 0x1;
inline constexpr std::uint32_t kStemClash = 0x2;
inline constexpr std::uint32_t kStemControl = 0x4;

// Branch pair flags.
inline constexpr std::uint32_t kBranchSixCombination = 0x01;
inline constexpr std::uint32_t kBranchClash = 0x02;
inline constexpr std::uint32_t kBranchHarm = 0x04;
inline constexpr std::uint32_t kBranchDestruction = 0x08;
inline constexpr std::uint32_t kBranchPunishment = 0x10;
inline constexpr std::uint32_t kBranchSelfPunishment = 0x20;
inline constexpr std::uint32_t kBranchHiddenCombinationFirst = 0x40;
inline constexpr std::uint32_t kBranchHiddenCombinationSecond = 0x80;

// Branch triple flags.
inline constexpr std::uint32_t kTripleThreeHarmony = 0x1;
inline constexpr std::uint32_t kTripleDirectional = 0x2;
inline constexpr std::uint32_t kTriplePunishment = 0x4;

// Most relations one chart collection can hold.
inline constexpr int kMaxChartRelations = 512;

// One relation among chart positions: bit i of pillar_mask is position i (0-3 the pillars year, month, day, hour;
// 4-7 ming gong, shen gong, tai yuan, tai xi). Element ids as in the pillar tables; 255 when the relation has none.
struct ChartRelation {
  std::int32_t kind;
  std::uint32_t pillar_mask;
  std::uint8_t combined_element_id;
};

// The branch pair flags of branches a and b (both 0-11).
std::uint32_t branch_pair_relation(std::uint8_t a, std::uint8_t b);

// Flags of stems a and b (0-9): combination, clash, control in either direction; the element is a's combination
// element when they combine, else 255. -1 (outputs untouched) for a stem above 9 or a null output.
StatusCode bazi_calc_stem_relation(std::uint8_t a, std::uint8_t b, std::uint32_t* flags, std::uint8_t* element);
// Pair flags of branches a and b (0-11); the element is the six-combination element when they combine, else 255.
// -1 (outputs untouched) for a branch above 11 or a null output.
StatusCode bazi_calc_branch_relation(std::uint8_t a, std::uint8_t b, std::uint32_t* flags, std::uint8_t* element);
// Triple flags of three pairwise different branches that form a full triple; the element is the group element of
// a three-harmony or directional triple, else 255. -1 (outputs untouched) for a branch above 11 or a null output.
StatusCode bazi_calc_branch_triple_relation(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint32_t* flags,
                                            std::uint8_t* element);

// Every relation among the chart positions selected by pillar_mask (1-255) whose kind is enabled in relation_mask
// (at most 0xFFFF), relations of one kind and element that share a stem or branch merged into one entry.
// Count-then-fill: *count is set to 0 first; -1 for a null chart or count, a null buffer with a non-zero capacity,
// a mask out of range or an invalid code at a selected position (count stays 0); -2 when more than 512 relations
// are found (count stays 0); then the count is stored; a null buffer with capacity 0 returns 0 there; a capacity
// below the count returns -2; otherwise the buffer is filled and 0 returned.
StatusCode bazi_collect_chart_relations(const BaziChart* chart, std::uint32_t pillar_mask,
                                        std::uint32_t relation_mask, ChartRelation* buffer, std::uint64_t capacity,
                                        std::uint64_t* count);

}  // namespace velmor
