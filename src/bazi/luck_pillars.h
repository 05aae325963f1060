#pragma once
// Ten-year luck pillars (dayun), stepping the month pillar once per decade from the start of luck, and yearly small
// luck pillars (xiaoyun), stepping the hour pillar once per year of age. No ephemeris is needed.
#include <cstdint>
#include <limits>

#include "bazi/chart.h"
#include "bazi/qiyun.h"
#include "time/split_date.h"

namespace velmor {

struct DayunItem {
  std::uint32_t index = 0;                 // 1 for the first ten-year pillar
  GanzhiCode ganzhi = kNoPillar;
  std::int32_t start_virtual_age = 0;      // civil year of the start - civil birth year + 1
  std::int32_t end_virtual_age = 0;        // start_virtual_age + 9
  SplitJulianDate start_jd_ut;
  SplitJulianDate end_jd_ut;
  CalendarDateTime start_civil_time{0, 0, 0, 0, 0, std::numeric_limits<double>::quiet_NaN()};
  CalendarDateTime end_civil_time{0, 0, 0, 0, 0, std::numeric_limits<double>::quiet_NaN()};
};

struct XiaoyunItem {
  std::int32_t age = 0;
  GanzhiCode ganzhi = kNoPillar;
};

void init_dayun_item(DayunItem* out);
void init_xiaoyun_item(XiaoyunItem* out);

// The month pillar stepped by direction * (n mod 60). False for an invalid code, a direction other than +-1 or n 0.
bool dayun_pillar(GanzhiCode month, std::int32_t direction, std::uint64_t n, GanzhiCode* out);

// count ten-year pillars from a start of luck. Boundaries by the context's dayun_boundary_model: 0 calendar years
// from the qiyun's civil start, 1 and 2 fixed years of 365.25 and 365.2422 days. Count-then-fill: the count is 0
// on a bad argument (-1: null pointers, a null buffer with capacity, an invalid birth civil time, an invalid start
// of luck, a direction other than +-1, a time model other than the context's, a count of 2^32 or more), then the
// requested count; a null buffer returns 0, a capacity below the count -2. A failed conversion or a virtual age
// beyond int32 inside the loop returns -1 with the items before it written and the count kept.
StatusCode bazi_fill_dayun(const BaziContext* context, const CalendarDateTime& birth_civil, const BaziChart* chart,
                           const QiyunResult* qiyun, std::uint64_t count, DayunItem* buffer, std::uint64_t capacity,
                           std::uint64_t* out_count);

// The hour pillar stepped by +age (direction +1) or -age (-1). -1 for null pointers, another direction, an age of
// 0 or less (out untouched) or an invalid hour pillar (out 255).
StatusCode bazi_calc_xiaoyun(const BaziChart* chart, std::int32_t direction, std::int32_t age, GanzhiCode* out);

// count yearly pillars for the ages first_age, first_age + 1, ... Count-then-fill as above; -1 also for a first age
// of 0 or less, a count of 2^31 or more or a last age beyond int32. An invalid hour pillar resets the count to 0.
StatusCode bazi_fill_xiaoyun(const BaziChart* chart, std::int32_t direction, std::int32_t first_age,
                             std::uint64_t count, XiaoyunItem* buffer, std::uint64_t capacity,
                             std::uint64_t* out_count);

}  // namespace velmor
