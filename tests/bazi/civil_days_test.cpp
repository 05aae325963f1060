#include "bazi/civil_days.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <fstream>
#include <limits>
#include <string>

namespace velmor {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(CivilDays, ZoneValidity) {
  struct Case { ZoneConfig zone; bool valid; };
  const Case kCases[] = {
      {{0, 0, 480, 0, 120.0}, true},  {{0, 0, 540, 0, 0.0}, false},  {{0, 1, 480, 0, 120.0}, false},
      {{1, 0, 840, 0, 0.0}, true},    {{1, 0, 841, 0, 0.0}, false},  {{1, 0, -840, 0, 0.0}, true},
      {{1, 0, -841, 0, 0.0}, false},  {{1, 1, 0, 0, 180.0}, true},   {{1, 1, 0, 0, kNaN}, false},
      {{1, 1, 0, 0, -180.5}, false},  {{-1, 0, 480, 0, 120.0}, false}, {{2, 0, 480, 0, 120.0}, false},
      {{1, -1, 480, 0, 120.0}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.zone.mode << " " << c.zone.offset_kind << " " << c.zone.utc_offset_minutes
                                    << " " << c.zone.longitude_degrees);
    EXPECT_EQ(is_valid_zone_config(c.zone), c.valid);
  }
  const ZoneConfig d = default_zone_config();
  EXPECT_TRUE(d.mode == 0 && d.offset_kind == 0 && d.utc_offset_minutes == 480 && d.longitude_degrees == 120.0);
  const ZoneConfig m = make_zone_config_minutes(-330);
  EXPECT_TRUE(m.mode == 1 && m.offset_kind == 0 && m.utc_offset_minutes == -330 && m.longitude_degrees == -82.5);
  EXPECT_DOUBLE_EQ(zone_offset_days(make_zone_config_minutes(480)), 1.0 / 3.0);
  EXPECT_DOUBLE_EQ(zone_offset_days(ZoneConfig{1, 1, 0, 0, 90.0}), 0.25);
}

TEST(CivilDays, DayNumberFollowsTheZone) {
  // 2000-01-01 17:00 UT is 01:00 on 2000-01-02 at UTC+8 (civil day 2451546) and 12:00 on 2000-01-01 at UTC-5.
  const SplitJulianDate t{2451545, 5.0 / 24.0};
  EXPECT_EQ(civil_day_number(t, zone_offset_days(make_zone_config_minutes(480))), 2451546);
  EXPECT_EQ(civil_day_number(t, zone_offset_days(make_zone_config_minutes(-300))), 2451545);
  EXPECT_EQ(civil_day_number(SplitJulianDate{2451545, 0.5 - 1e-12}, 0.0), 2451545);
  EXPECT_EQ(civil_day_number(SplitJulianDate{2451545, 0.5}, 0.0), 2451546);
  EXPECT_EQ(civil_day_number(SplitJulianDate{2451545, kNaN}, 0.0), 0);
}

// Oracle: lunar-python 1.4.8 ShouXingUtil.calcQi / calcShuo (tools/make_civil_days_fixture.py): the first and last
// event of every linear piece, every corrected tail entry and every 61st event. Days are integers: exact match.
TEST(CivilDays, HistoricalTablesMatchLunarPython) {
  std::ifstream in(std::string(VELMOR_SOURCE_DIR) + "/tests/bazi/fixtures/historical_event_days.txt");
  ASSERT_TRUE(in.good());
  std::string line;
  int rows = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    int kind = 0;
    std::uint32_t x = 0;
    long long day = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "%d %u %lld", &kind, &x, &day), 3);
    SCOPED_TRACE(line);
    const HistoricalEventTable& table = kind == 1 ? kHistoricalSolarTerms : kHistoricalNewMoons;
    std::int64_t got = 0;
    ASSERT_TRUE(historical_table_day(table, x, &got));
    EXPECT_EQ(got, day);
    // The instant of the event's own day maps back to the event; the zone offset does not enter the table value.
    const double jd = static_cast<double>(day);
    EXPECT_EQ(historical_event_day(kind == 1 ? kEventSolarTerm : 0, SplitJulianDate{day, 0.0}, jd, 0.7), day);
    ++rows;
  }
  EXPECT_GT(rows, 6000);
}

TEST(CivilDays, HistoricalTableShapes) {
  struct Case { const HistoricalEventTable* table; std::uint32_t words, ranks, signs, set; std::uint16_t first[5]; };
  const Case kCases[] = {
      {&kHistoricalNewMoons, 260, 66, 72, 4603, {0, 77, 131, 202, 284}},
      {&kHistoricalSolarTerms, 118, 31, 6, 361, {0, 29, 48, 72, 98}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.words);
    const HistoricalEventTable& t = *c.table;
    EXPECT_EQ(t.correction_word_count, c.words);
    EXPECT_EQ(t.rank_count, c.ranks);
    EXPECT_EQ(t.sign_word_count, c.signs);
    EXPECT_GE(t.correction_word_count * 64u, t.tail_count);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(t.ranks[i], c.first[i]);
    // Every rank entry counts the set bits before its block; the last one counts them all.
    std::uint32_t seen = 0;
    for (std::uint32_t w = 0; w < t.correction_word_count; ++w) {
      if (w % 4 == 0) {
        EXPECT_EQ(t.ranks[w / 4], seen) << "block " << w / 4;
      }
      seen += std::popcount(t.correction_words[w]);
    }
    EXPECT_EQ(t.ranks[t.rank_count - 1], seen);
    EXPECT_EQ(seen, c.set);
    EXPECT_LE(seen, t.sign_word_count * 64u);
    EXPECT_GT(seen, (t.sign_word_count - 1) * 64u);
  }
}

TEST(CivilDays, HistoricalTablesEndIn1960) {
  // The last tabulated solar term (x = 52323, Beijing day 2436925, 1959-12-23): an instant five days before it still
  // maps to it and gets the tabulated day; from JD 2436935 on, plain rounding in the zone.
  const double offset = 1.0 / 3.0;
  const SplitJulianDate early{2436919, 0.25};
  EXPECT_EQ(historical_event_day(kEventSolarTerm, early, sjd_to_jd(early), offset), 2436925);
  const SplitJulianDate late{2436935, 0.0};
  EXPECT_EQ(historical_event_day(kEventSolarTerm, late, 2436935.0, offset), 2436935);
  const SplitJulianDate late_evening{2436935, 0.2};
  EXPECT_EQ(historical_event_day(0, late_evening, sjd_to_jd(late_evening), offset), 2436936);
  // Before the first tabulated event, and for a Julian date that does not compare: plain rounding.
  const SplitJulianDate ancient{1000000, 0.2};
  EXPECT_EQ(historical_event_day(kEventSolarTerm, ancient, 1000000.2, offset), 1000001);
  EXPECT_EQ(historical_event_day(0, ancient, kNaN, offset), 1000001);
}

TEST(CivilDays, HistoricalTableNeverReadsPastItsBitmaps) {
  // A table whose correction bitmap marks more entries than its sign bitmap holds, and one too short for its tail.
  constexpr HistoricalSegment kRow[1] = {{0, 2, 1000000000000, 1000000000}};
  constexpr std::uint64_t kAllSet[2] = {~0ULL, ~0ULL};
  constexpr std::uint16_t kRanks[2] = {0, 128};
  constexpr std::uint64_t kOneSignWord[1] = {~0ULL};
  const HistoricalEventTable short_signs{kRow, 1, 2, 128, 5000000000000, 1000000000, nullptr,
                                         kAllSet, 2, kRanks, 2, kOneSignWord, 1};
  std::int64_t day = 0;
  ASSERT_TRUE(historical_table_day(short_signs, 0, &day));
  EXPECT_EQ(day, 1000);
  ASSERT_TRUE(historical_table_day(short_signs, 2 + 63, &day));
  EXPECT_EQ(day, 5000 + 63 + 1);
  EXPECT_FALSE(historical_table_day(short_signs, 2 + 64, &day));
  EXPECT_FALSE(historical_table_day(short_signs, 2 + 128, &day));
  const HistoricalEventTable short_bitmap{kRow, 1, 2, 200, 5000000000000, 1000000000, nullptr,
                                          kAllSet, 2, kRanks, 2, kOneSignWord, 1};
  EXPECT_FALSE(historical_table_day(short_bitmap, 2 + 150, &day));
}

}  // namespace
}  // namespace velmor
