/*
 * Exercises the shen sha collector, which fills a two-word bit set for one target pillar judged
 * against a four-pillar chart, with or without a gender. Hand-worked cases pin single bits. A
 * sweep over many charts checks how the plain, day-kind, male and female results relate. A last
 * test covers the sizing call, argument checks and capacity. words_of routes every call, choosing
 * the call without gender when given kNoGender and the gendered call otherwise, always with
 * capacity 2.
 */
#include <gtest/gtest.h>

#include "bazi/shen_sha.h"

namespace velmor {
namespace {

// This value never reaches the library; a negative gender makes words_of pick the call that takes
// no gender.
constexpr std::int32_t kNoGender = -1;

// Only the four pillars are set; the extras stay as init_bazi_chart leaves them.
BaziChart chart_of(GanzhiCode year, GanzhiCode month, GanzhiCode day, GanzhiCode hour) {
  BaziChart chart;
  init_bazi_chart(&chart);
  chart.pillars = BaziPillars{year, month, day, hour};
  return chart;
}

StatusCode words_of(const BaziChart& chart, GanzhiCode target, std::int32_t kind, std::int32_t gender,
                    std::uint64_t words[2]) {
  // The returned count is dropped; callers look only at the status and the words.
  std::uint64_t count = 0;
  if (gender == kNoGender) return bazi_collect_target_shen_sha(&chart, target, kind, words, 2, &count);
  return bazi_collect_target_shen_sha_gender(&chart, target, kind, static_cast<std::uint32_t>(gender), words, 2,
                                             &count);
}

bool bit_of(const std::uint64_t words[2], int word, int bit) { return ((words[word] >> bit) & 1u) != 0; }

// Single rules worked out by hand from the rule tables.
TEST(ShenSha, HandWorkedRules) {
  struct Case {
    const char* name;
    GanzhiCode year, month, day, hour, target;
    std::int32_t kind, gender;
    int word, bit;
    bool set;
  };
  // kind is the target's kind argument: 0 in most rows, 2 where a rule needs a day target, and 3
  // for the hour rule. Each row checks one bit and ignores all others. Rows come in pairs that
  // change one input, for example bit 25 is set for kind 3 with gender 0 but not without a gender
  // or with kind 2.
  constexpr Case kCases[] = {
      {"noble of the year stem", 0x00, 0x22, 0x00, 0x00, 0x11, 0, kNoGender, 0, 0, true},
      {"heavenly virtue of month 2 is stem 3", 0x00, 0x22, 0x00, 0x00, 0x33, 0, kNoGender, 0, 55, true},
      {"heavenly virtue of month 0 is branch 5", 0x00, 0x00, 0x00, 0x00, 0x55, 0, kNoGender, 0, 55, true},
      {"monthly virtue of month 2 is stem 2", 0x00, 0x22, 0x00, 0x00, 0x20, 0, kNoGender, 0, 56, true},
      {"heavenly pardon needs a day target", 0x00, 0x22, 0x00, 0x00, 0x42, 0, kNoGender, 0, 26, false},
      {"heavenly pardon of spring", 0x00, 0x22, 0x00, 0x00, 0x42, 2, kNoGender, 0, 26, true},
      {"void branch of the year", 0x00, 0x22, 0x00, 0x00, 0x0A, 0, kNoGender, 0, 11, true},
      {"same decade, stem two on", 0x00, 0x22, 0x00, 0x00, 0x22, 0, kNoGender, 0, 12, true},
      {"same decade, other stem", 0x00, 0x22, 0x66, 0x00, 0x44, 0, kNoGender, 0, 12, false},
      {"hour rule with gender", 0x00, 0x22, 0x00, 0x00, 0x11, 3, 0, 0, 25, true},
      {"hour rule needs a gender", 0x00, 0x22, 0x00, 0x00, 0x11, 3, kNoGender, 0, 25, false},
      {"hour rule needs kind 3", 0x00, 0x22, 0x00, 0x00, 0x11, 2, 0, 0, 25, false},
      {"stems 0, 4 and 6 on a day", 0x00, 0x44, 0x66, 0x00, 0x00, 2, 1, 0, 33, true},
      {"stems 0, 4 and 6 off a day", 0x00, 0x44, 0x66, 0x00, 0x00, 1, 1, 0, 33, false},
      {"day and hour 9 on branches 11 and 1", 0x00, 0x22, 0x9B, 0x91, 0x00, 2, 0, 0, 48, true},
      {"male rule of a fire year", 0x22, 0x22, 0x00, 0x3B, 0x0A, 0, 1, 0, 45, true},
      {"male rule is not female", 0x22, 0x22, 0x00, 0x3B, 0x0A, 0, 0, 0, 45, false},
      {"forward from a yang year, male", 0x00, 0x22, 0x00, 0x00, 0x33, 0, 1, 0, 18, true},
      {"backward from a yang year, female", 0x00, 0x22, 0x00, 0x00, 0x33, 0, 0, 0, 19, true},
      {"same nayin element at its stage 0", 0x00, 0x22, 0x00, 0x00, 0x75, 0, kNoGender, 0, 60, true},
      {"stage 0 of the day element and its controlling stem", 0x00, 0x22, 0x00, 0x00, 0x7B, 0, kNoGender, 1, 0,
       true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::uint64_t words[2] = {0, 0};
    ASSERT_EQ(words_of(chart_of(c.year, c.month, c.day, c.hour), c.target, c.kind, c.gender, words), kStatusOk);
    EXPECT_EQ(bit_of(words, c.word, c.bit), c.set);
  }
}

// Over many charts and every target: the invariants that hold for every input.
TEST(ShenSha, InvariantsOverManyCharts) {
  // Word-0 bits that the sweep treats as gender-dependent: they must be clear without a gender,
  // and masking them out of a gendered result must leave the plain result.
  constexpr std::uint64_t kGenderBits = (1ull << 18) | (1ull << 19) | (1ull << 20) | (1ull << 25) | (1ull << 31) |
                                        (1ull << 33) | (1ull << 34) | (1ull << 35) | (1ull << 45) | (1ull << 48) |
                                        (1ull << 49);
  // 0x7Full << 38 covers bits 38-44; together with bits 26, 46 and 47, these are the only bits
  // kind 2 may add over kind 0.
  constexpr std::uint64_t kDayBits = (1ull << 26) | (0x7Full << 38) | (1ull << 46) | (1ull << 47);
  // Nine charts (indices 0, 7, ..., 56), each with four differently derived pillars, are tested
  // against all 60 targets.
  for (int chart_index = 0; chart_index < 60; chart_index += 7) {
    const BaziChart chart = chart_of(pillar_from_index(chart_index), pillar_from_index(chart_index * 5 + 2),
                                     pillar_from_index(chart_index * 11 + 3), pillar_from_index(chart_index + 30));
    for (int t = 0; t < 60; ++t) {
      const GanzhiCode target = pillar_from_index(t);
      SCOPED_TRACE(testing::Message() << "chart " << chart_index << " target " << t);
      std::uint64_t plain[2], kind1[2], day[2], male[2], female[2];
      ASSERT_EQ(words_of(chart, target, 0, kNoGender, plain), kStatusOk);
      ASSERT_EQ(words_of(chart, target, 2, kNoGender, day), kStatusOk);
      ASSERT_EQ(words_of(chart, target, 0, 1, male), kStatusOk);
      ASSERT_EQ(words_of(chart, target, 0, 0, female), kStatusOk);
      // Word 1 may only ever hold its two low bits.
      EXPECT_EQ(plain[1] >> 2, 0u);
      // Bits 57 and 59 are always set or clear together.
      EXPECT_EQ(bit_of(plain, 0, 57), bit_of(plain, 0, 59));
      EXPECT_EQ(plain[0] & kGenderBits, 0u);
      EXPECT_EQ(male[0] & ~kGenderBits, plain[0]);
      EXPECT_EQ(female[0] & ~kGenderBits, plain[0]);
      EXPECT_EQ(day[0] & ~kDayBits, plain[0]);
      // Kinds 1, 4, 7 and 12 with gender 1 must match the kind-0 male words exactly in both words,
      // so none of these kinds adds bits of its own.
      for (std::int32_t kind : {1, 4, 7, 12}) {
        ASSERT_EQ(words_of(chart, target, kind, 1, kind1), kStatusOk);
        EXPECT_EQ(kind1[0], male[0]) << "kind " << kind;
        EXPECT_EQ(kind1[1], male[1]) << "kind " << kind;
      }
    }
  }
}

TEST(ShenSha, CountThenFillAndValidation) {
  struct Case {
    const char* name;
    GanzhiCode day, hour, target;
    std::int32_t kind;
    std::int64_t gender;  // -1 selects the entry without gender
    bool null_buffer;
    std::uint64_t capacity;
    StatusCode status;
    std::uint64_t count;
  };
  // gender is 64-bit so that -1 can select the call without gender while 0, 1 and the invalid 2
  // are cast for the gendered call. Failures report count 0, while success and out-of-memory
  // report the 2 words needed. Hour 0xFF passes without a gender but fails with one.
  constexpr Case kCases[] = {
      {"sizing call", 0x00, 0x00, 0x11, 0, -1, true, 0, kStatusOk, 2},
      {"sizing call, invalid day", 0x01, 0x00, 0x11, 0, -1, true, 0, kStatusInvalidArgument, 0},
      {"no gender ignores the hour", 0x00, 0xFF, 0x11, 0, -1, false, 2, kStatusOk, 2},
      {"gender needs the hour", 0x00, 0xFF, 0x11, 0, 0, false, 2, kStatusInvalidArgument, 0},
      {"gender 2", 0x00, 0x00, 0x11, 0, 2, false, 2, kStatusInvalidArgument, 0},
      {"kind 13", 0x00, 0x00, 0x11, 13, -1, false, 2, kStatusInvalidArgument, 0},
      {"kind -1", 0x00, 0x00, 0x11, -1, 1, false, 2, kStatusInvalidArgument, 0},
      {"invalid target", 0x00, 0x00, 0x01, 0, -1, false, 2, kStatusInvalidArgument, 0},
      {"null buffer with capacity", 0x00, 0x00, 0x11, 0, -1, true, 2, kStatusInvalidArgument, 0},
      {"capacity 1", 0x00, 0x00, 0x11, 0, 1, false, 1, kStatusOutOfMemory, 2},
      {"capacity 3", 0x00, 0x00, 0x11, 0, 1, false, 3, kStatusOk, 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const BaziChart chart = chart_of(0x00, 0x22, c.day, c.hour);
    std::uint64_t buffer[3] = {0, 0, 0};
    std::uint64_t* out = c.null_buffer ? nullptr : buffer;
    std::uint64_t count = 99;
    const StatusCode status =
        c.gender < 0 ? bazi_collect_target_shen_sha(&chart, c.target, c.kind, out, c.capacity, &count)
                     : bazi_collect_target_shen_sha_gender(&chart, c.target, c.kind,
                                                           static_cast<std::uint32_t>(c.gender), out, c.capacity,
                                                           &count);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(count, c.count);
    // The third slot must stay 0 in every case, even with capacity 3, so the collector writes at
    // most two words.
    EXPECT_EQ(buffer[2], 0u) << "only two words are written";
  }
  std::uint64_t words[2];
  std::uint64_t count = 0;
  // A null chart and a null count pointer are each rejected on their own.
  EXPECT_EQ(bazi_collect_target_shen_sha(nullptr, 0x11, 0, words, 2, &count), kStatusInvalidArgument);
  const BaziChart chart = chart_of(0x00, 0x22, 0x00, 0x00);
  EXPECT_EQ(bazi_collect_target_shen_sha_gender(&chart, 0x11, 0, 0, words, 2, nullptr), kStatusInvalidArgument);
}

}  // namespace
}  // namespace velmor
