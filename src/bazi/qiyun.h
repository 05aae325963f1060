#pragma once
// Start of luck (qiyun): the direction of luck and the age and instant at which the first ten-year pillar begins,
// from the interval between the birth and a jie scaled at 120 days of life per day (three days make one year).
#include <cstdint>
#include <limits>

#include "bazi/chart.h"
#include "bazi/chinese_calendar.h"
#include "bazi/pillars.h"
#include "bazi/solar_term.h"
#include "time/split_date.h"

namespace velmor {

struct QiyunResult {
  std::int32_t direction = 0;          // +1 forward, -1 backward
  std::int32_t time_model = 0;         // the context's qiyun_time_model used
  std::uint8_t reference_jie_index = kNone;
  double jie_interval_days = std::numeric_limits<double>::quiet_NaN();  // g, never negative
  double start_age_years = std::numeric_limits<double>::quiet_NaN();    // g / 3
  std::int32_t offset_years = 0;
  std::int32_t offset_months = 0;      // 0-11
  std::int32_t offset_days = 0;        // 0-29
  std::int32_t offset_hours = 0;
  std::int32_t offset_minutes = 0;
  double offset_seconds = std::numeric_limits<double>::quiet_NaN();
  SplitJulianDate reference_jie_jd_ut;
  SplitJulianDate start_jd_ut;
  CalendarDateTime start_civil_time{0, 0, 0, 0, 0, std::numeric_limits<double>::quiet_NaN()};
};

void init_qiyun_result(QiyunResult* out);

// +1 when the year stem is yang (even) and the gender 1, or yin (odd) and the gender 0; -1 otherwise. -1 as the
// status for an invalid year pillar, a gender above 1 or a direction mode other than 0 (out untouched).
StatusCode qiyun_direction(GanzhiCode year, std::int32_t gender, std::int32_t direction_mode, std::int32_t* out);

// The second is finite and the civil date converts.
bool is_valid_civil_date_time(const CalendarDateTime& c);

// c moved by years and months, counted from the first of the target month with c's day of month and then days added
// back (31 January plus one month is 3 March in a common year). Months outside 1-12 in c are folded into its year by
// floor division. Writes the moved civil time and its distance from c in days. False for a null output, a
// non-finite second, a c that does not convert, negative years or months, a non-finite or negative days, a target
// year beyond int32 or a failed conversion.
bool add_years_months_to_civil(const CalendarDateTime& c, std::int64_t years, std::int64_t months,
                               CalendarDateTime* out, double* day_difference, double days);

// Whether a forward start of luck needs the next jie: the direction is forward and the birth lies outside the
// coincidence window of the previous jie.
bool qiyun_needs_next_jie(std::int32_t direction, const SplitJulianDate& birth, const SolarTermResult& previous);

// The start of luck from the jie around the birth: measured from the previous jie when the direction is backward
// or the birth lies within the coincidence window of it, otherwise forward to next (which must then be given).
// The interval becomes the age offset and, by the context's qiyun_time_model, the start instant (UT) and the
// start in the civil frame of birth_civil. Returns 0, -1 (bad arguments, a missing next jie, a failed conversion)
// or -3 (a non-finite interval or one below -kSolarTermCoincidenceDays); out keeps its contents on failure.
StatusCode qiyun_from_jie_terms(const BaziContext& context, const SplitJulianDate& birth,
                                const CalendarDateTime& birth_civil, std::int32_t direction,
                                const SolarTermResult& previous, const SolarTermResult* next, QiyunResult* out);

// The start of luck of a birth (UT instant and civil time in the frame the start is wanted in), from the chart's
// year pillar and the gender (0 or 1) by the context's direction mode and time model, measured from the previous
// or next jie of the calendar context. Returns 0; -1 for bad arguments (null pointers, an invalid instant or civil
// time, a gender of 2 or more, an invalid year pillar, a failed conversion); -3 for an interval that is not finite
// or negative; the statuses of the jie searches, with their diagnostic (may be null). The output is reset first and
// keeps its defaults on failure.
StatusCode bazi_calc_qiyun(const BaziContext* context, const ChineseCalendarContext* calendar,
                           const SplitJulianDate& birth, const CalendarDateTime& birth_civil, const BaziChart* chart,
                           std::int32_t gender, QiyunResult* out, EphemerisDiagnostic* diagnostic);

}  // namespace velmor
