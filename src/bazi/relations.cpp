/*
 * Finds the relations between heavenly stems (0-9) and earthly branches (0-11), for single pairs
 * or triples and across the positions of a chart. Pair and triple queries read fixed partner
 * tables and group triples directly. The chart collection gathers the stem and branch of each
 * selected position into PositionItems and runs the stem rules, then the branch rules. The branch
 * rules first mark the position pairs used by full triples, so half harmonies and punishment pairs
 * inside a triple are dropped. Every hit goes through RelationList::add, which merges overlapping
 * hits of one kind and element before the entries are copied out.
 */
#include "bazi/relations.h"

namespace velmor {

namespace {

// Indexed by the first stem; a pair combines when the entry equals the second stem. The entries
// pair s with s + 5 both ways, so the order of the two stems does not matter.
const std::uint8_t kStemCombinationPartner[10] = {5, 6, 7, 8, 9, 0, 1, 2, 3, 4};
// Read at the first stem's index; both stems of a pair hold the same element, e.g. indices 0 and 5
// both hold 3.
const std::uint8_t kStemCombinationElement[10] = {3, 2, 0, 1, 4, 3, 2, 0, 1, 4};
// 255 never equals a stem 0-9, so stems 4 and 5 have no clash partner; every other stem pairs with
// the stem six places away, in both directions.
const std::uint8_t kStemClashPartner[10] = {6, 7, 8, 9, 255, 255, 0, 1, 2, 3};

// Read at the first branch of a six-combination pair, both in the chart loop and in
// bazi_calc_branch_relation.
const std::uint8_t kSixCombinationElement[12] = {3, 3, 1, 4, 2, 0, 3, 3, 0, 2, 4, 1};
// Branch b clashes with b + 6 mod 12, e.g. 2 with 8 and 8 with 2.
const std::uint8_t kBranchClashPartner[12] = {6, 7, 8, 9, 10, 11, 0, 1, 2, 3, 4, 5};
// Each listed pair appears at both of its branches here and in the destruction and
// hidden-combination rows, so lookups by the first branch alone work in either order.
const std::uint8_t kBranchHarmPartner[12] = {7, 6, 5, 4, 3, 2, 1, 0, 11, 10, 9, 8};
const std::uint8_t kBranchDestructionPartner[12] = {9, 4, 11, 6, 1, 8, 3, 10, 5, 0, 7, 2};
// A 255 entry never matches a branch 0-11, so those branches have no partner of that kind.
const std::uint8_t kHiddenCombinationFirst[12] = {5, 2, 1, 8, 255, 0, 11, 255, 3, 255, 255, 6};
const std::uint8_t kHiddenCombinationSecond[12] = {5, 255, 9, 8, 255, 0, 11, 255, 3, 2, 255, 6};

// Row g of kThreeHarmony and kDirectional shares the element kGroupElement[g].
constexpr int kGroupCount = 4;
const std::uint8_t kGroupElement[kGroupCount] = {0, 1, 4, 2};
// Three-harmony triples as first, middle, last.
const std::uint8_t kThreeHarmony[kGroupCount][3] = {{8, 0, 4}, {11, 3, 7}, {2, 6, 10}, {5, 9, 1}};
// Directional triples, in the same group order as the three-harmony triples.
const std::uint8_t kDirectional[kGroupCount][3] = {{11, 0, 1}, {2, 3, 4}, {5, 6, 7}, {8, 9, 10}};
// The pairs inside these two triples also appear in kPunishmentPairs, which adds the single pair 0
// and 3.
const std::uint8_t kPunishmentTriples[2][3] = {{2, 5, 8}, {1, 10, 7}};
const std::uint8_t kPunishmentPairs[7][2] = {{0, 3}, {2, 5}, {2, 8}, {5, 8}, {1, 10}, {1, 7}, {10, 7}};
// A chart needs the same branch at two positions for these to count.
const std::uint8_t kSelfPunishing[4] = {4, 6, 9, 11};

// Values up to 11 fit the 16-bit set.
std::uint16_t member_bit(std::uint8_t value) { return static_cast<std::uint16_t>(1u << value); }

// Order-free form of a triple, so chart branches match a table triple in whatever order they came.
std::uint16_t triple_set(const std::uint8_t triple[3]) {
  return static_cast<std::uint16_t>(member_bit(triple[0]) | member_bit(triple[1]) | member_bit(triple[2]));
}

bool is_self_punishing(std::uint8_t branch) {
  for (std::uint8_t b : kSelfPunishing) {
    if (b == branch) return true;
  }
  return false;
}

// Unordered test: either order of a and b matches a listed pair.
bool is_punishment_pair(std::uint8_t a, std::uint8_t b) {
  for (const auto& pair : kPunishmentPairs) {
    if ((pair[0] == a && pair[1] == b) || (pair[0] == b && pair[1] == a)) return true;
  }
  return false;
}

// mask is the position's bit (1 << position), ready to OR into a pillar mask.
struct PositionItem {
  std::uint8_t value;
  std::uint8_t position;
  std::int32_t mask;
};

// member_set holds a bit per stem or branch value in the relation; pillar_mask the bits of the
// positions where they were found.
struct RelationEntry {
  std::int32_t kind;
  std::int32_t pillar_mask;
  std::uint16_t member_set;
  std::uint8_t element;
};

// The working list of one collection: relations of one kind and element that share a member merge.
struct RelationList {
  RelationEntry entries[kMaxChartRelations];
  int size = 0;
  std::uint32_t relation_mask = 0;
  bool overflow = false;

  // Bit k of relation_mask enables RelationKind k.
  bool enabled(std::int32_t kind) const { return (relation_mask >> kind) & 1u; }

  // The first earlier entry of the same kind and element that shares a value bit absorbs the hit.
  // Example: branch 0 at year and day and 6 at month give two clash pairs with members {0, 6}; the
  // second merges, leaving one entry whose mask holds year, month and day.
  void add(std::int32_t kind, std::uint8_t element, std::uint16_t members, std::int32_t mask) {
    for (int i = 0; i < size; ++i) {
      RelationEntry& entry = entries[i];
      if (entry.kind == kind && entry.element == element && (entry.member_set & members) != 0) {
        entry.pillar_mask |= mask;
        entry.member_set = static_cast<std::uint16_t>(entry.member_set | members);
        return;
      }
    }
    // Once full, new entries are dropped and only the flag records it, while merges into existing
    // entries still go through.
    if (size == kMaxChartRelations) {
      overflow = true;
      return;
    }
    // Aggregate order follows the declaration: kind, pillar_mask, member_set, element.
    entries[size++] = RelationEntry{kind, mask, members, element};
  }
};

struct PositionItems {
  PositionItem items[kChartPositionCount];
  int size = 0;
};

// Adds `kind` when both values occur among the stems; the entry takes the masks of every stem holding either value.
void add_stem_pair(RelationList* list, const PositionItems& stems, std::int32_t kind, std::uint8_t element,
                   std::uint8_t first, std::uint8_t second) {
  bool has_first = false;
  bool has_second = false;
  std::int32_t mask = 0;
  // Each call scans every stem, so a value repeated at several positions lands in one entry.
  for (int i = 0; i < stems.size; ++i) {
    const PositionItem& item = stems.items[i];
    if (item.value != first && item.value != second) continue;
    has_first = has_first || item.value == first;
    has_second = has_second || item.value == second;
    mask |= item.mask;
  }
  if (has_first && has_second) {
    list->add(kind, element, static_cast<std::uint16_t>(member_bit(first) | member_bit(second)), mask);
  }
}

// Combination pairs s with s + 5 for s 0-4, clash j with j + 6 for j 0-3 (stems 4 and 5 have no
// clash), control k with (k + 4) mod 10 for every k, e.g. 8 with 2.
void collect_stem_relations(RelationList* list, const PositionItems& stems) {
  if (list->enabled(kRelationStemCombination)) {
    for (std::uint8_t s = 0; s < 5; ++s) {
      add_stem_pair(list, stems, kRelationStemCombination, kStemCombinationElement[s], s,
                    static_cast<std::uint8_t>(s + 5));
    }
  }
  if (list->enabled(kRelationStemClash)) {
    for (std::uint8_t j = 0; j < 4; ++j) {
      add_stem_pair(list, stems, kRelationStemClash, kNone, j, static_cast<std::uint8_t>(j + 6));
    }
  }
  if (list->enabled(kRelationStemControl)) {
    for (std::uint8_t k = 0; k < 10; ++k) {
      add_stem_pair(list, stems, kRelationStemControl, kNone, k, static_cast<std::uint8_t>((k + 4) % 10));
    }
  }
}

void collect_branch_relations(RelationList* list, const PositionItems& branches) {
  // Indexed by chart position (0-7), not by value, so two positions holding the same branch stay
  // distinct.
  bool covered[kChartPositionCount][kChartPositionCount] = {};
  const auto cover = [&covered](const PositionItem& a, const PositionItem& b) {
    covered[a.position][b.position] = true;
    covered[b.position][a.position] = true;
  };

  // Full triples; a match covers its three position pairs even when its kind is not enabled.
  for (int i = 0; i < branches.size; ++i) {
    for (int j = i + 1; j < branches.size; ++j) {
      for (int k = j + 1; k < branches.size; ++k) {
        const PositionItem& a = branches.items[i];
        const PositionItem& b = branches.items[j];
        const PositionItem& c = branches.items[k];
        // Table triples have distinct members, so a triple with a repeated value can never match.
        if (a.value == b.value || a.value == c.value || b.value == c.value) continue;
        const auto members =
            static_cast<std::uint16_t>(member_bit(a.value) | member_bit(b.value) | member_bit(c.value));
        const std::int32_t mask = a.mask | b.mask | c.mask;
        // Set on a table match even when the kind is disabled, so the coverage below does not
        // depend on relation_mask.
        bool matched = false;
        for (int g = 0; g < kGroupCount; ++g) {
          if (members == triple_set(kDirectional[g])) {
            if (list->enabled(kRelationDirectional)) list->add(kRelationDirectional, kGroupElement[g], members, mask);
            matched = true;
          }
          if (members == triple_set(kThreeHarmony[g])) {
            if (list->enabled(kRelationThreeHarmony)) {
              list->add(kRelationThreeHarmony, kGroupElement[g], members, mask);
            }
            matched = true;
          }
        }
        for (const auto& triple : kPunishmentTriples) {
          if (members == triple_set(triple)) {
            if (list->enabled(kRelationTriplePunishment)) list->add(kRelationTriplePunishment, kNone, members, mask);
            matched = true;
          }
        }
        if (matched) {
          cover(a, b);
          cover(a, c);
          cover(b, c);
        }
      }
    }
  }

  // Pairs: half harmonies and punishment pairs only outside a full triple, the other pair kinds always.
  static constexpr struct {
    std::uint32_t flag;
    std::int32_t kind;
  } kPairKinds[] = {
      {kBranchPunishment, kRelationPunishmentPair},
      {kBranchSixCombination, kRelationSixCombination},
      {kBranchClash, kRelationBranchClash},
      {kBranchHarm, kRelationBranchHarm},
      {kBranchDestruction, kRelationBranchDestruction},
      {kBranchHiddenCombinationFirst, kRelationHiddenCombinationFirst},
      {kBranchHiddenCombinationSecond, kRelationHiddenCombinationSecond},
  };
  // Every position pair is visited once. Equal values reach only the pair kinds; the
  // self-punishment flag has no row in kPairKinds, so self punishment comes from the count below.
  for (int i = 0; i < branches.size; ++i) {
    for (int j = i + 1; j < branches.size; ++j) {
      const PositionItem& a = branches.items[i];
      const PositionItem& b = branches.items[j];
      const bool is_covered = covered[a.position][b.position];
      const auto members = static_cast<std::uint16_t>(member_bit(a.value) | member_bit(b.value));
      const std::int32_t mask = a.mask | b.mask;
      if (!is_covered && a.value != b.value) {
        for (int g = 0; g < kGroupCount; ++g) {
          // Example: 8 and 0 both lie in {8, 0, 4} and include its middle 0, giving a middle half
          // harmony; 8 and 4 give an outer one.
          const std::uint16_t triple = triple_set(kThreeHarmony[g]);
          if ((triple & members) != members) continue;
          const bool has_middle = a.value == kThreeHarmony[g][1] || b.value == kThreeHarmony[g][1];
          const std::int32_t kind = has_middle ? kRelationHalfHarmonyMiddle : kRelationHalfHarmonyOuter;
          if (list->enabled(kind)) list->add(kind, kGroupElement[g], members, mask);
        }
      }
      const std::uint32_t flags = branch_pair_relation(a.value, b.value);
      for (const auto& pair_kind : kPairKinds) {
        if ((flags & pair_kind.flag) == 0 || !list->enabled(pair_kind.kind)) continue;
        // A punishment pair inside a matched triple is already reported by that triple.
        if (pair_kind.kind == kRelationPunishmentPair && is_covered) continue;
        // Six-combination element read at the first branch, as in bazi_calc_branch_relation.
        const std::uint8_t element =
            pair_kind.kind == kRelationSixCombination ? kSixCombinationElement[a.value] : kNone;
        list->add(pair_kind.kind, element, members, mask);
      }
    }
  }

  // Counts the positions holding each self-punishing branch; branch 4 at day and hour gives found
  // 2 and one entry with both position bits.
  if (list->enabled(kRelationSelfPunishment)) {
    for (std::uint8_t branch : kSelfPunishing) {
      int found = 0;
      std::int32_t mask = 0;
      for (int i = 0; i < branches.size; ++i) {
        if (branches.items[i].value != branch) continue;
        ++found;
        mask |= branches.items[i].mask;
      }
      if (found >= 2) list->add(kRelationSelfPunishment, kNone, member_bit(branch), mask);
    }
  }
}

}  // namespace

// No range check here; both branches must be 0-11 because they index the 12-entry tables. Every
// flag is read from a's row.
std::uint32_t branch_pair_relation(std::uint8_t a, std::uint8_t b) {
  std::uint32_t flags = 0;
  if (kSixCombinationPartner[a] == b) flags |= kBranchSixCombination;
  if (kBranchClashPartner[a] == b) flags |= kBranchClash;
  if (kBranchHarmPartner[a] == b) flags |= kBranchHarm;
  if (kBranchDestructionPartner[a] == b) flags |= kBranchDestruction;
  // Punishment needs distinct branches and self punishment equal ones, so the two flags never both
  // hold.
  if (a != b && is_punishment_pair(a, b)) flags |= kBranchPunishment;
  if (a == b && is_self_punishing(a)) flags |= kBranchSelfPunishment;
  if (kHiddenCombinationFirst[a] == b) flags |= kBranchHiddenCombinationFirst;
  if (kHiddenCombinationSecond[a] == b) flags |= kBranchHiddenCombinationSecond;
  return flags;
}

StatusCode bazi_calc_stem_relation(std::uint8_t a, std::uint8_t b, std::uint32_t* flags, std::uint8_t* element) {
  if (a > 9 || b > 9 || flags == nullptr || element == nullptr) return kStatusInvalidArgument;
  std::uint32_t result = 0;
  if (kStemCombinationPartner[a] == b) result |= kStemCombination;
  if (kStemClashPartner[a] == b) result |= kStemClash;
  // Control is tested both ways, so stems 8 and 2 flag it whichever comes first.
  if ((a + 4) % 10 == b || (b + 4) % 10 == a) result |= kStemControl;
  *flags = result;
  *element = (result & kStemCombination) != 0 ? kStemCombinationElement[a] : kNone;
  return kStatusOk;
}

StatusCode bazi_calc_branch_relation(std::uint8_t a, std::uint8_t b, std::uint32_t* flags, std::uint8_t* element) {
  if (a > 11 || b > 11 || flags == nullptr || element == nullptr) return kStatusInvalidArgument;
  *flags = branch_pair_relation(a, b);
  *element = (*flags & kBranchSixCombination) != 0 ? kSixCombinationElement[a] : kNone;
  return kStatusOk;
}

StatusCode bazi_calc_branch_triple_relation(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint32_t* flags,
                                            std::uint8_t* element) {
  if (a > 11 || b > 11 || c > 11 || flags == nullptr || element == nullptr) return kStatusInvalidArgument;
  std::uint32_t result = 0;
  std::uint8_t group_element = kNone;
  // With a repeated branch nothing matches, and flags 0, element 255 and status 0 are written.
  if (a != b && a != c && b != c) {
    const auto members = static_cast<std::uint16_t>(member_bit(a) | member_bit(b) | member_bit(c));
    for (int g = 0; g < kGroupCount; ++g) {
      if (members == triple_set(kThreeHarmony[g])) {
        result |= kTripleThreeHarmony;
        group_element = kGroupElement[g];
      }
      if (members == triple_set(kDirectional[g])) {
        result |= kTripleDirectional;
        group_element = kGroupElement[g];
      }
    }
    for (const auto& triple : kPunishmentTriples) {
      if (members == triple_set(triple)) result |= kTriplePunishment;
    }
  }
  *flags = result;
  *element = group_element;
  return kStatusOk;
}

StatusCode bazi_collect_chart_relations(const BaziChart* chart, std::uint32_t pillar_mask,
                                        std::uint32_t relation_mask, ChartRelation* buffer, std::uint64_t capacity,
                                        std::uint64_t* count) {
  // Zeroed before any check, so every failure leaves 0 when count is non-null.
  if (count != nullptr) *count = 0;
  if (chart == nullptr || count == nullptr || (buffer == nullptr && capacity != 0)) return kStatusInvalidArgument;
  // Above 0xFF would select positions past the eight chart positions; above 0xFFFF, kinds past the
  // sixteen RelationKinds.
  if (pillar_mask == 0 || pillar_mask > 0xFF || relation_mask > 0xFFFF) return kStatusInvalidArgument;

  PositionItems stems;
  PositionItems branches;
  for (int position = 0; position < kChartPositionCount; ++position) {
    if (((pillar_mask >> position) & 1u) == 0) continue;
    const GanzhiCode code = chart_position_code(*chart, position);
    // One invalid code at a selected position fails the call before any relation is collected.
    if (!is_valid_pillar(code)) return kStatusInvalidArgument;
    const auto pos = static_cast<std::uint8_t>(position);
    // Items go in position order; the triple and pair loops use i < j < k so each combination of
    // positions is visited once.
    stems.items[stems.size++] = PositionItem{pillar_stem(code), pos, 1 << position};
    branches.items[branches.size++] = PositionItem{pillar_branch(code), pos, 1 << position};
  }

  RelationList list;
  list.relation_mask = relation_mask;
  collect_stem_relations(&list, stems);
  collect_branch_relations(&list, branches);
  // Checked before the count is stored, so an overflow leaves *count at 0.
  if (list.overflow) return kStatusOutOfMemory;

  *count = static_cast<std::uint64_t>(list.size);
  if (buffer == nullptr) return kStatusOk;
  if (capacity < *count) return kStatusOutOfMemory;
  // Entries come out in discovery order: stem relations, then triples, pairs and self punishments.
  for (int i = 0; i < list.size; ++i) {
    const RelationEntry& entry = list.entries[i];
    buffer[i] = ChartRelation{entry.kind, static_cast<std::uint32_t>(entry.pillar_mask), entry.element};
  }
  return kStatusOk;
}

}  // namespace velmor
