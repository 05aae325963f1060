/*
 * Builds the ten-year (dayun) and yearly (xiaoyun) luck pillar lists from a chart and a computed
 * start of luck. Dayun item i, counted from 0, takes the month pillar stepped i + 1 places in the
 * luck direction. It spans 10 i to 10 (i + 1) years after the start, as placed by dayun_boundary,
 * so each item ends where the next one begins. Xiaoyun items step the hour pillar by their own
 * age. Both fill entries check their arguments and publish the count before writing, so a caller
 * can pass a null buffer first to learn the count.
 */
#include "bazi/luck_pillars.h"

#include <cmath>

namespace velmor {

namespace {

// Counts must stay below this so that item.index = i + 1 still fits a uint32.
constexpr std::uint64_t kMaxDayunCount = std::uint64_t{1} << 32;
constexpr std::uint64_t kMaxXiaoyunCount = std::uint64_t{1} << 31;
constexpr std::int64_t kInt32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kYearsPerPillar = 10;

// One boundary `years` after the start of luck: its instant and its civil time in the frame of the qiyun's civil
// start. Model 0 moves the civil start by calendar years; models 1 and 2 add fixed years of days.
bool dayun_boundary(std::int32_t model, const QiyunResult& qiyun, std::int64_t years, SplitJulianDate* instant,
                    CalendarDateTime* civil) {
  // Calendar years: the civil start moves by whole years with no extra days, and the elapsed days
  // between the two civil times are added to the instant so the two stay in step.
  if (model == 0) {
    double day_difference = 0.0;
    return add_years_months_to_civil(qiyun.start_civil_time, years, 0, civil, &day_difference, 0.0) &&
           sjd_try_add_days(qiyun.start_jd_ut, instant, day_difference);
  }
  if (model != 1 && model != 2) return false;
  // Fixed years: e.g. 10 years in model 1 add 3652.5 days, applied alike to the instant and to the
  // civil start before that is converted back.
  const double days = static_cast<double>(years) * (model == 1 ? 365.25 : 365.2422);
  SplitJulianDate civil_instant;
  return sjd_try_add_days(qiyun.start_jd_ut, instant, days) &&
         calendar_to_sjd(qiyun.start_civil_time, &civil_instant) &&
         sjd_try_add_days(civil_instant, &civil_instant, days) && sjd_to_calendar(civil_instant, civil);
}

}  // namespace

void init_dayun_item(DayunItem* out) { *out = DayunItem{}; }

void init_xiaoyun_item(XiaoyunItem* out) { *out = XiaoyunItem{}; }

bool dayun_pillar(GanzhiCode month, std::int32_t direction, std::uint64_t n, GanzhiCode* out) {
  // n 0 is refused because the first pillar is n = 1; n mod 60 fits int32, so the product with +-1
  // cannot overflow.
  if (out == nullptr || (direction != 1 && direction != -1) || n == 0) return false;
  return step_pillar(month, direction * static_cast<std::int32_t>(n % 60), out);
}

StatusCode bazi_fill_dayun(const BaziContext* context, const CalendarDateTime& birth_civil, const BaziChart* chart,
                           const QiyunResult* qiyun, std::uint64_t count, DayunItem* buffer, std::uint64_t capacity,
                           std::uint64_t* out_count) {
  // Zeroed before any check so that every early -1 leaves a count of 0.
  if (out_count != nullptr) *out_count = 0;
  if (context == nullptr || chart == nullptr || qiyun == nullptr || out_count == nullptr ||
      (buffer == nullptr && capacity != 0) || !is_valid_civil_date_time(birth_civil) ||
      !is_valid_civil_date_time(qiyun->start_civil_time) || !sjd_is_valid(qiyun->start_jd_ut) ||
      (qiyun->direction != 1 && qiyun->direction != -1) || qiyun->time_model != context->qiyun_time_model ||
      count >= kMaxDayunCount) {
    return kStatusInvalidArgument;
  }
  *out_count = count;
  if (buffer == nullptr) return kStatusOk;
  // The count stays published so the caller can retry with a large enough buffer.
  if (capacity < count) return kStatusOutOfMemory;
  for (std::uint64_t i = 0; i < count; ++i) {
    DayunItem item;
    item.index = static_cast<std::uint32_t>(i + 1);
    // Pillar i runs from 10 i to 10 i + 10 years after the start of luck; e.g. i 2 spans years 20
    // to 30.
    const auto first_year = static_cast<std::int64_t>(i) * kYearsPerPillar;
    if (!dayun_pillar(chart->pillars.month, qiyun->direction, i + 1, &item.ganzhi) ||
        !dayun_boundary(context->dayun_boundary_model, *qiyun, first_year, &item.start_jd_ut,
                        &item.start_civil_time) ||
        !dayun_boundary(context->dayun_boundary_model, *qiyun, first_year + kYearsPerPillar, &item.end_jd_ut,
                        &item.end_civil_time)) {
      return kStatusInvalidArgument;
    }
    // The civil start comes from a caller's record: its year may lie anywhere in int32.
    const std::int64_t start_age = static_cast<std::int64_t>(item.start_civil_time.year) - birth_civil.year + 1;
    // Example: birth year 1990 and start year 1997 give ages 8 to 17; both ends are checked in
    // int64 before narrowing.
    if (start_age < kInt32Min || start_age + 9 > kInt32Max) return kStatusInvalidArgument;
    item.start_virtual_age = static_cast<std::int32_t>(start_age);
    item.end_virtual_age = static_cast<std::int32_t>(start_age + 9);
    buffer[i] = item;
  }
  return kStatusOk;
}

StatusCode bazi_calc_xiaoyun(const BaziChart* chart, std::int32_t direction, std::int32_t age, GanzhiCode* out) {
  if (chart == nullptr || out == nullptr || (direction != 1 && direction != -1) || age <= 0) {
    return kStatusInvalidArgument;
  }
  *out = kNoPillar;
  return step_pillar(chart->pillars.hour, direction * age, out) ? kStatusOk : kStatusInvalidArgument;
}

StatusCode bazi_fill_xiaoyun(const BaziChart* chart, std::int32_t direction, std::int32_t first_age,
                             std::uint64_t count, XiaoyunItem* buffer, std::uint64_t capacity,
                             std::uint64_t* out_count) {
  if (out_count != nullptr) *out_count = 0;
  // The last age first_age + count - 1 is tested in int64 so that no age in the loop overflows
  // int32; a count of 0 skips that test.
  if (chart == nullptr || out_count == nullptr || (buffer == nullptr && capacity != 0) ||
      (direction != 1 && direction != -1) || first_age <= 0 || count >= kMaxXiaoyunCount ||
      (count != 0 && static_cast<std::int64_t>(first_age) + static_cast<std::int64_t>(count) - 1 > kInt32Max)) {
    return kStatusInvalidArgument;
  }
  *out_count = count;
  if (buffer == nullptr) return kStatusOk;
  if (capacity < count) return kStatusOutOfMemory;
  for (std::uint64_t i = 0; i < count; ++i) {
    // Fits int32 by the last-age check above.
    const auto age = static_cast<std::int32_t>(first_age + static_cast<std::int64_t>(i));
    XiaoyunItem item{age, kNoPillar};
    // age is at most INT32_MAX and direction is +-1, so the product cannot overflow; unlike the
    // dayun fill, a failure here clears the count.
    if (!step_pillar(chart->pillars.hour, direction * age, &item.ganzhi)) {
      *out_count = 0;
      return kStatusInvalidArgument;
    }
    buffer[i] = item;
  }
  return kStatusOk;
}

}  // namespace velmor
