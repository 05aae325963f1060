/*
 * Finds which hidden stem of a month branch is in command on a given day after the previous jie,
 * using two fixed tables of (stem, days) segments per branch. siling_segment_at is the single
 * accessor into the tables. siling_segment_for_day and bazi_get_renyuan_siling_segments both walk
 * it from index 0, adding up days into half-open [start, end) bounds. bazi_calc_renyuan_siling
 * finds the previous jie, and siling_from_previous_jie turns the birth-to-jie interval into a day
 * count by one of two time models, then copies the matching segment into the result.
 */
#include "bazi/siling.h"

#include <cmath>

#include "bazi/civil_days.h"

namespace velmor {

namespace {

struct SilingSegmentDef {
  std::uint8_t stem;
  std::uint8_t days;
};

// count tells how many of the three slots are used; a two-segment branch leaves its third slot
// zeroed and never read.
struct SilingBranch {
  std::uint8_t count;
  SilingSegmentDef segments[3];
};

// Segments of each month branch (stem, days), in order from the jie; each branch's days add up to 30.
constexpr SilingBranch kSilingTables[2][12] = {
    {
        {2, {{8, 7}, {9, 23}}},
        {3, {{9, 7}, {6, 5}, {5, 18}}},
        {3, {{4, 5}, {2, 5}, {0, 20}}},
        {2, {{0, 7}, {1, 23}}},
        {3, {{1, 7}, {8, 5}, {4, 18}}},
        {3, {{4, 7}, {6, 5}, {2, 18}}},
        {2, {{2, 7}, {3, 23}}},
        {3, {{3, 7}, {0, 5}, {5, 18}}},
        {3, {{4, 5}, {8, 5}, {6, 20}}},
        {2, {{6, 7}, {7, 23}}},
        {3, {{7, 7}, {2, 5}, {4, 18}}},
        {3, {{4, 5}, {0, 5}, {8, 20}}},
    },
    {
        {2, {{8, 10}, {9, 20}}},
        {3, {{9, 9}, {7, 3}, {5, 18}}},
        {3, {{4, 7}, {2, 7}, {0, 16}}},
        {2, {{0, 10}, {1, 20}}},
        {3, {{1, 9}, {9, 3}, {4, 18}}},
        {3, {{4, 5}, {6, 9}, {2, 16}}},
        {3, {{2, 10}, {5, 9}, {3, 11}}},
        {3, {{3, 9}, {1, 3}, {5, 18}}},
        {3, {{4, 10}, {8, 3}, {6, 17}}},
        {2, {{6, 10}, {7, 20}}},
        {3, {{7, 9}, {3, 3}, {4, 18}}},
        {3, {{4, 7}, {0, 5}, {8, 18}}},
    },
};

// Casting to unsigned makes a negative model wrap to a huge value, so one comparison rejects both
// negative models and models above 1 (-1 becomes 4294967295).
bool valid_table(std::int32_t table_model, std::uint8_t branch) {
  return static_cast<std::uint32_t>(table_model) <= 1 && branch <= 11;
}

// Snaps interval counts that miss a whole day only by rounding error. 6.99999999999 becomes 7, so
// in table 0, branch 0 it falls in the second segment (days 7 to 30) rather than the first.
constexpr double kWholeDayTolerance = 1e-10;

}  // namespace

void init_renyuan_siling_segment(RenyuanSilingSegment* out) { *out = RenyuanSilingSegment{}; }

void init_renyuan_siling_result(RenyuanSilingResult* out) { *out = RenyuanSilingResult{}; }

// Only the first segment of branches 2 and 8 in table 0 has a non-zero kind; table 1 always gives
// 0.
std::uint8_t siling_origin_kind(std::int32_t table_model, std::uint8_t branch, std::uint8_t segment) {
  if (table_model != 0 || segment != 0) return 0;
  if (branch == 2) return 1;
  if (branch == 8) return 2;
  return 0;
}

bool siling_segment_at(std::int32_t table_model, std::uint8_t branch, std::uint8_t i, std::uint8_t* count,
                       std::uint8_t* stem, std::uint8_t* origin_kind, std::uint8_t* days) {
  if (!valid_table(table_model, branch)) return false;
  const SilingBranch& b = kSilingTables[table_model][branch];
  if (count != nullptr) *count = b.count;
  // count is written before the index test, so a caller looping on i still learns the count when
  // the loop ends.
  if (i >= b.count) return false;
  if (stem != nullptr) *stem = b.segments[i].stem;
  if (origin_kind != nullptr) *origin_kind = siling_origin_kind(table_model, branch, i);
  if (days != nullptr) *days = b.segments[i].days;
  return true;
}

bool siling_segment_for_day(std::int32_t table_model, std::uint8_t branch, double d, RenyuanSilingSegment* out) {
  if (out == nullptr || !valid_table(table_model, branch) || !std::isfinite(d) || d < 0.0) return false;
  std::uint8_t count = 0, stem = 0, origin = 0, days = 0;
  double start = 0.0;
  for (std::uint8_t i = 0; siling_segment_at(table_model, branch, i, &count, &stem, &origin, &days); ++i) {
    const double end = start + days;
    // Bounds are half-open: in table 1, branch 3 ({0,10},{1,20}), d = 10 goes to segment 1. The
    // last segment also absorbs any d past the month's 30 days, for example d = 31.5 in table 0,
    // branch 0 gives segment 1 with bounds 7 to 30.
    if (d < end || i + 1 == count) {
      *out = RenyuanSilingSegment{stem, origin, i, start, end};
      return true;
    }
    start = end;
  }
  return false;
}

StatusCode bazi_get_renyuan_siling_segments(std::uint8_t month_branch, std::int32_t table_model,
                                            RenyuanSilingSegment* buffer, std::uint64_t capacity,
                                            std::uint64_t* out_count) {
  // A null count returns before anything is written; later failures leave it at 0.
  if (out_count == nullptr) return kStatusInvalidArgument;
  *out_count = 0;
  if ((buffer == nullptr && capacity != 0) || !valid_table(table_model, month_branch)) return kStatusInvalidArgument;
  std::uint8_t count = 0;
  // Only the count is wanted here; index 0 is below every branch's count, so the call always
  // succeeds.
  siling_segment_at(table_model, month_branch, 0, &count, nullptr, nullptr, nullptr);
  *out_count = count;
  if (buffer == nullptr) return kStatusOk;
  // The count is already written, so a caller can resize and call again.
  if (capacity < count) return kStatusOutOfMemory;
  std::uint8_t stem = 0, origin = 0, days = 0;
  double start = 0.0;
  // Accumulates bounds exactly as siling_segment_for_day does, so listed bounds match the bounds
  // of a looked-up segment.
  for (std::uint8_t i = 0; siling_segment_at(table_model, month_branch, i, nullptr, &stem, &origin, &days); ++i) {
    buffer[i] = RenyuanSilingSegment{stem, origin, i, start, start + days};
    start += days;
  }
  return kStatusOk;
}

StatusCode siling_from_previous_jie(const SplitJulianDate& birth, const BaziChart& chart, std::int32_t table_model,
                                    std::int32_t time_model, double zone_offset_days, const SolarTermResult& previous,
                                    RenyuanSilingResult* out) {
  if (out == nullptr || static_cast<std::uint32_t>(table_model) >= 2 || static_cast<std::uint32_t>(time_model) >= 2) {
    return kStatusInvalidArgument;
  }
  const double interval = sjd_minus(birth, previous.jd_ut);
  if (!std::isfinite(interval)) return kStatusInternalError;
  double d = 0.0;
  if (std::fabs(interval) <= kSolarTermCoincidenceDays) {
    // The jie at the birth itself, possibly a hair after it: day 0, never a negative count.
    d = 0.0;
  } else if (time_model == 0) {
    d = interval;
    const double whole = std::round(d);
    if (std::fabs(d - whole) <= kWholeDayTolerance) d = whole;
  } else {
    // Counts midnights crossed in the zone, not elapsed time: a birth minutes after local midnight
    // following the jie counts 1 day.
    d = static_cast<double>(civil_day_number(birth, zone_offset_days) -
                            civil_day_number(previous.jd_ut, zone_offset_days));
  }
  // A negative count would mean the birth precedes its previous jie.
  if (!std::isfinite(d) || d < 0.0) return kStatusInternalError;
  const std::uint8_t branch = pillar_branch(chart.pillars.month);
  RenyuanSilingSegment segment;
  // An unusable month branch fails here and is reported as -1.
  if (!siling_segment_for_day(table_model, branch, d, &segment)) return kStatusInvalidArgument;
  // out is written only after every check has passed, so a failure leaves it as it was.
  out->table_model = table_model;
  out->time_model = time_model;
  out->month_branch_id = branch;
  out->stem_id = segment.stem_id;
  out->origin_kind = segment.origin_kind;
  out->segment_index = segment.segment_index;
  out->previous_jie_index = previous.term_index;
  out->days_since_jie = d;
  out->segment_start_day = segment.start_day;
  out->segment_end_day = segment.end_day;
  out->previous_jie_jd_ut = previous.jd_ut;
  return kStatusOk;
}

StatusCode bazi_calc_renyuan_siling(const ChineseCalendarContext* calendar, const SplitJulianDate& birth,
                                    const BaziChart* chart, std::int32_t table_model, std::int32_t time_model,
                                    RenyuanSilingResult* out, EphemerisDiagnostic* diagnostic) {
  // Resetting before validation means every failure, including bad arguments, leaves out at its
  // defaults.
  if (out != nullptr) init_renyuan_siling_result(out);
  if (calendar == nullptr || chart == nullptr || out == nullptr || !sjd_is_valid(birth) ||
      static_cast<std::uint32_t>(table_model) >= 2 || static_cast<std::uint32_t>(time_model) >= 2) {
    return kStatusInvalidArgument;
  }
  SolarTermResult previous;
  // The jie search's status is passed through unchanged.
  const StatusCode status = find_previous_jie(calendar, birth, &previous, diagnostic);
  if (status != kStatusOk) return status;
  return siling_from_previous_jie(birth, *chart, table_model, time_model, zone_offset_days(calendar->zone), previous,
                                  out);
}

}  // namespace velmor
