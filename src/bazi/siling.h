#pragma once
// Commanding stem of the month (renyuan siling): within each month, from one jie to the next, the hidden stems of
// the month branch take command in turn for fixed numbers of days, by one of two tables.
#include <cstdint>
#include <limits>

#include "bazi/chart.h"
#include "bazi/chinese_calendar.h"
#include "bazi/solar_term.h"
#include "time/split_date.h"

namespace velmor {

struct RenyuanSilingSegment {
  std::uint8_t stem_id = kNone;
  std::uint8_t origin_kind = 0;
  std::uint8_t segment_index = kNone;
  double start_day = std::numeric_limits<double>::quiet_NaN();  // cumulative days from the jie
  double end_day = std::numeric_limits<double>::quiet_NaN();
};

struct RenyuanSilingResult {
  std::int32_t table_model = 0;
  std::int32_t time_model = 0;
  std::uint8_t month_branch_id = kNone;
  std::uint8_t stem_id = kNone;
  std::uint8_t origin_kind = 0;
  std::uint8_t segment_index = kNone;
  std::uint8_t previous_jie_index = kNone;
  double days_since_jie = std::numeric_limits<double>::quiet_NaN();
  double segment_start_day = std::numeric_limits<double>::quiet_NaN();
  double segment_end_day = std::numeric_limits<double>::quiet_NaN();
  SplitJulianDate previous_jie_jd_ut;
};

void init_renyuan_siling_segment(RenyuanSilingSegment* out);
void init_renyuan_siling_result(RenyuanSilingResult* out);

// 1 for table 0, branch 2, segment 0; 2 for table 0, branch 8, segment 0; 0 otherwise.
std::uint8_t siling_origin_kind(std::int32_t table_model, std::uint8_t branch, std::uint8_t segment);

// Segment i of a branch in a table: the branch's segment count, the stem, the origin kind and the days. False for a
// table model above 1, a branch above 11 or i not below the count (count still written for a valid branch).
bool siling_segment_at(std::int32_t table_model, std::uint8_t branch, std::uint8_t i, std::uint8_t* count,
                       std::uint8_t* stem, std::uint8_t* origin_kind, std::uint8_t* days);

// The segment holding day count d (>= 0): the first whose cumulative end exceeds d, the last one for any d beyond
// the month. False for a bad table model or branch, or a non-finite or negative d.
bool siling_segment_for_day(std::int32_t table_model, std::uint8_t branch, double d, RenyuanSilingSegment* out);

// The segments of a branch with their cumulative day bounds. Count-then-fill: -1 for a null count (nothing
// written), a null buffer with capacity, a branch of 12 or more or a table model of 2 or more (count 0); a null
// buffer returns 0 with the count, a capacity below it -2.
StatusCode bazi_get_renyuan_siling_segments(std::uint8_t month_branch, std::int32_t table_model,
                                            RenyuanSilingSegment* buffer, std::uint64_t capacity,
                                            std::uint64_t* out_count);

// The commanding stem for a birth measured from its previous jie. Time model 0 counts the interval in days (a
// count within 1e-10 of a whole number is that number); time model 1 counts civil days in the zone of
// zone_offset_days. A birth within the coincidence window of the jie counts 0 days in both models. Returns 0, -1 for
// bad arguments (models of 2 or more, an invalid month pillar) or -3 for a non-finite or negative count; out keeps
// its contents on failure.
StatusCode siling_from_previous_jie(const SplitJulianDate& birth, const BaziChart& chart, std::int32_t table_model,
                                    std::int32_t time_model, double zone_offset_days, const SolarTermResult& previous,
                                    RenyuanSilingResult* out);

// The commanding stem for a birth instant (UT) measured from its previous jie in the calendar context (time model 1
// counts civil days in the context's zone). Returns 0; -1 for null pointers, an invalid instant, models of 2 or more
// or an invalid month pillar; -3 for a negative or non-finite day count; the statuses of the jie search with its
// diagnostic (may be null). The output is reset first and keeps its defaults on failure.
StatusCode bazi_calc_renyuan_siling(const ChineseCalendarContext* calendar, const SplitJulianDate& birth,
                                    const BaziChart* chart, std::int32_t table_model, std::int32_t time_model,
                                    RenyuanSilingResult* out, EphemerisDiagnostic* diagnostic);

}  // namespace velmor
