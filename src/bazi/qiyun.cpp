/*
 * Computes the start of luck (qiyun): the luck direction, the interval in days between birth and
 * the reference jie solar term, and from that interval the age offset and the start instant.
 * bazi_calc_qiyun finds the previous jie, and it finds the next one only when luck runs forward
 * and the birth does not coincide with the previous term. qiyun_from_jie_terms then scales the
 * interval by 120, so three days of interval make one year of life. Time model 0 places the start
 * by calendar arithmetic on the civil birth time, and models 1 and 2 place it by fixed years of
 * days.
 */
#include "bazi/qiyun.h"

#include <cmath>

#include "time/julian_epochs.h"
#include "time/scalar_math.h"

namespace velmor {

namespace {

constexpr std::int64_t kInt32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();
// Years and months beyond these cannot reach an int32 year; refusing them first keeps the sums in range.
constexpr std::int64_t kMaxYearShift = std::int64_t{1} << 33;
constexpr std::int64_t kMaxMonthShift = std::int64_t{1} << 37;

// 120 days of life per day of interval; the age offset counts years of 360 days and months of 30 days.
constexpr double kLifeDaysPerIntervalDay = 120.0;
constexpr double kOffsetYearDays = 360.0;
constexpr double kOffsetMonthDays = 30.0;

// Lengths of the fixed years of time models 1 (Julian) and 2 (tropical).
constexpr double kJulianYearDays = 365.25;
constexpr double kTropicalYearDays = 365.2422;

}  // namespace

void init_qiyun_result(QiyunResult* out) { *out = QiyunResult{}; }

StatusCode qiyun_direction(GanzhiCode year, std::int32_t gender, std::int32_t direction_mode, std::int32_t* out) {
  // The unsigned cast of gender rejects negatives as well as values above 1.
  if (out == nullptr || !is_valid_pillar(year) || static_cast<std::uint32_t>(gender) > 1 || direction_mode != 0) {
    return kStatusInvalidArgument;
  }
  // Forward (1) when a yang (even) year stem meets gender 1 or a yin stem meets gender 0, backward
  // (-1) otherwise.
  const bool yang = pillar_stem(year) % 2 == 0;
  *out = (yang == (gender == 1)) ? 1 : -1;
  return kStatusOk;
}

bool is_valid_civil_date_time(const CalendarDateTime& c) {
  SplitJulianDate t;
  return std::isfinite(c.second) && calendar_to_sjd(c, &t);
}

bool add_years_months_to_civil(const CalendarDateTime& c, std::int64_t years, std::int64_t months,
                               CalendarDateTime* out, double* day_difference, double days) {
  if (out == nullptr || day_difference == nullptr || !std::isfinite(c.second)) return false;
  if (years < 0 || months < 0 || !std::isfinite(days) || days < 0.0) return false;
  if (years > kMaxYearShift || months > kMaxMonthShift) return false;
  SplitJulianDate t1;
  if (!calendar_to_sjd(c, &t1)) return false;
  // Months are made zero-based so that floor_div can carry whole years; e.g. month 11 plus 3
  // months gives total 13, carry 1 and month 2.
  const std::int64_t total = months + (static_cast<std::int64_t>(c.month) - 1);
  const std::int64_t carry = floor_div(total, 12);
  const std::int64_t year = static_cast<std::int64_t>(c.year) + years + carry;
  if (year < kInt32Min || year > kInt32Max) return false;
  const auto month = static_cast<std::int32_t>(total - 12 * carry + 1);
  SplitJulianDate t2;
  // Built from the first of the target month, with the original day added later as an offset, so
  // an overlong day spills into the next month instead of failing: 2001-01-31 plus one month gives
  // Feb 1 + 30 days = 2001-03-03.
  if (!calendar_to_sjd(CalendarDateTime{static_cast<std::int32_t>(year), month, 1, c.hour, c.minute, c.second},
                       &t2)) {
    return false;
  }
  if (!sjd_try_add_days(t2, &t2, static_cast<double>(c.day) - 1.0) || !sjd_try_add_days(t2, &t2, days)) return false;
  CalendarDateTime moved;
  // Difference in days between the moved and the original instant; callers add it to a Julian
  // instant so that it moves in step with the civil time.
  const double difference = sjd_minus(t2, t1);
  if (!sjd_to_calendar(t2, &moved) || !std::isfinite(difference)) return false;
  *out = moved;
  *day_difference = difference;
  return true;
}

bool qiyun_needs_next_jie(std::int32_t direction, const SplitJulianDate& birth, const SolarTermResult& previous) {
  const double x = sjd_minus(birth, previous.jd_ut);
  // Only forward luck measures to the next jie; a birth within kSolarTermCoincidenceDays of the
  // previous term keeps that term, and a non-finite difference does not ask for the next one
  // either.
  return direction == 1 && std::isfinite(x) && !(std::fabs(x) <= kSolarTermCoincidenceDays);
}

StatusCode qiyun_from_jie_terms(const BaziContext& context, const SplitJulianDate& birth,
                                const CalendarDateTime& birth_civil, std::int32_t direction,
                                const SolarTermResult& previous, const SolarTermResult* next, QiyunResult* out) {
  if (out == nullptr || (direction != 1 && direction != -1)) return kStatusInvalidArgument;
  double x = sjd_minus(birth, previous.jd_ut);
  if (!std::isfinite(x)) return kStatusInternalError;
  const SolarTermResult* reference = &previous;
  // A birth on the term itself gives a zero interval in either direction; backward luck keeps
  // birth minus the previous term.
  if (std::fabs(x) <= kSolarTermCoincidenceDays) {
    x = 0.0;
  } else if (direction == 1) {
    if (next == nullptr) return kStatusInvalidArgument;
    x = sjd_minus(next->jd_ut, birth);
    reference = next;
  }
  // Small negatives within the tolerance are clamped to 0 by g; a larger negative means the terms
  // were not on the expected sides of the birth.
  if (!std::isfinite(x) || x < -kSolarTermCoincidenceDays) return kStatusInternalError;
  const double g = x > 0.0 ? x : 0.0;

  // Age offset of the scaled interval, in years of 360 days, months of 30 days, days and time of day.
  const double scaled = kLifeDaysPerIntervalDay * g;
  // Example: g = 3.01 days scales to 361.2, which gives 1 year, 0 months, 1 day and 0.2 day = 4
  // hours 48 minutes 0 seconds.
  const double years = std::floor(scaled / kOffsetYearDays);
  // Written as a negated <= so that a NaN also fails.
  if (!(years <= static_cast<double>(kInt32Max))) return kStatusInvalidArgument;
  double rest = scaled - kOffsetYearDays * years;
  const double months = std::floor(rest / kOffsetMonthDays);
  rest -= kOffsetMonthDays * months;
  const double days = std::floor(rest);
  double seconds = (rest - days) * kSecondsPerDay;
  const double hours = std::floor(seconds / 3600.0);
  seconds -= 3600.0 * hours;
  const double minutes = std::floor(seconds / 60.0);
  seconds -= 60.0 * minutes;

  SplitJulianDate start;
  CalendarDateTime start_civil;
  if (context.qiyun_time_model == 0) {
    double day_difference = 0.0;
    // rest carries the leftover days and time of day: the civil birth time moves by years and
    // months first and then by rest, and the instant moves by the same number of days.
    if (!add_years_months_to_civil(birth_civil, static_cast<std::int64_t>(years), static_cast<std::int64_t>(months),
                                   &start_civil, &day_difference, rest) ||
        !sjd_try_add_days(birth, &start, day_difference)) {
      return kStatusInvalidArgument;
    }
  } else if (context.qiyun_time_model == 1 || context.qiyun_time_model == 2) {
    const double year_days = context.qiyun_time_model == 1 ? kJulianYearDays : kTropicalYearDays;
    // Three days of interval make one year; e.g. g = 4.5 in model 1 gives 1.5 * 365.25 = 547.875
    // days.
    const double advance = year_days * g / 3.0;
    SplitJulianDate civil_instant;
    if (!std::isfinite(advance) || !sjd_try_add_days(birth, &start, advance) ||
        !calendar_to_sjd(birth_civil, &civil_instant) ||
        !sjd_try_add_days(civil_instant, &civil_instant, advance) || !sjd_to_calendar(civil_instant, &start_civil)) {
      return kStatusInvalidArgument;
    }
  } else {
    return kStatusInvalidArgument;
  }

  out->direction = direction;
  out->time_model = context.qiyun_time_model;
  out->reference_jie_index = reference->term_index;
  out->reference_jie_jd_ut = reference->jd_ut;
  out->jie_interval_days = g;
  out->start_age_years = g / 3.0;
  out->offset_years = static_cast<std::int32_t>(years);
  out->offset_months = static_cast<std::int32_t>(months);
  out->offset_days = static_cast<std::int32_t>(days);
  out->offset_hours = static_cast<std::int32_t>(hours);
  out->offset_minutes = static_cast<std::int32_t>(minutes);
  out->offset_seconds = seconds;
  out->start_jd_ut = start;
  out->start_civil_time = start_civil;
  return kStatusOk;
}

StatusCode bazi_calc_qiyun(const BaziContext* context, const ChineseCalendarContext* calendar,
                           const SplitJulianDate& birth, const CalendarDateTime& birth_civil, const BaziChart* chart,
                           std::int32_t gender, QiyunResult* out, EphemerisDiagnostic* diagnostic) {
  // Reset first so that a failure leaves a default result; the real result is built in a local and
  // copied out only on success.
  if (out != nullptr) init_qiyun_result(out);
  if (context == nullptr || calendar == nullptr || chart == nullptr || out == nullptr || !sjd_is_valid(birth) ||
      !is_valid_civil_date_time(birth_civil) || static_cast<std::uint32_t>(gender) >= 2) {
    return kStatusInvalidArgument;
  }
  std::int32_t direction = 0;
  if (qiyun_direction(chart->pillars.year, gender, context->qiyun_direction_mode, &direction) != kStatusOk) {
    return kStatusInvalidArgument;
  }
  // Both look-ups search from the same instant: the second one reuses the first one's samples.
  SolarTermSamples samples;
  SolarTermResult previous;
  StatusCode status = find_solar_term_sampled(calendar, birth, 0, kJieTerm, &previous, diagnostic, &samples);
  if (status != kStatusOk) return status;
  SolarTermResult next;
  // Decided here so that qiyun_from_jie_terms gets next only when it will use it.
  const bool forward = qiyun_needs_next_jie(direction, birth, previous);
  if (forward) {
    status = find_solar_term_sampled(calendar, birth, 1, kJieTerm, &next, diagnostic, &samples);
    if (status != kStatusOk) return status;
  }
  QiyunResult result;
  status = qiyun_from_jie_terms(*context, birth, birth_civil, direction, previous, forward ? &next : nullptr, &result);
  if (status != kStatusOk) return status;
  *out = result;
  return kStatusOk;
}

}  // namespace velmor
