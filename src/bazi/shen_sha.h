#pragma once
#include <cstdint>

#include "bazi/chart.h"

namespace velmor {

// The 66 shen sha rule bits of a target pillar: word 0 holds bits 0-63, word 1 bits 0-1 (its other bits stay 0).
inline constexpr int kShenShaWordCount = 2;
struct ShenShaFlags {
  std::uint64_t words[kShenShaWordCount];
};

// Highest target kind; kind 2 switches on the extra day rules, kinds 2 and 3 a few more.
inline constexpr std::int32_t kMaxShenShaTargetKind = 12;

// Shen sha words of `target` against the chart's four pillars (only `pillars` is read), without the rules that
// need a gender; the hour pillar is not read. Count-then-fill with a fixed count of 2: *count is set to 0 first;
// -1 (count still 0) for a null chart or count, a null buffer with a non-zero capacity, a target kind above 12,
// an invalid target or an invalid year, month or day pillar; then the count is set to 2; a null buffer returns 0
// (sizing call); a capacity below 2 returns -2; otherwise both words are written and 0 returned.
StatusCode bazi_collect_target_shen_sha(const BaziChart* chart, GanzhiCode target, std::int32_t target_kind,
                                        std::uint64_t* buffer, std::uint64_t capacity, std::uint64_t* count);

// The same with a gender (0 or 1; 2 or more fails with -1), which switches on the gender rules and requires a
// valid hour pillar as well.
StatusCode bazi_collect_target_shen_sha_gender(const BaziChart* chart, GanzhiCode target, std::int32_t target_kind,
                                               std::uint32_t gender, std::uint64_t* buffer, std::uint64_t capacity,
                                               std::uint64_t* count);

}  // namespace velmor
