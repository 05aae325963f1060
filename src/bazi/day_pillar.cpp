#include "bazi/day_pillar.h"

#include <cmath>

namespace velmor {

bool day_pillar_of_civil_date(const CalendarDateTime& date, GanzhiCode* out) {
  SplitJulianDate instant;
  if (out == nullptr || !std::isfinite(date.second) || !calendar_to_sjd(date, &instant)) return false;
  const CalendarDateTime noon{date.year, date.month, date.day, 12, 0, 0.0};
  SplitJulianDate noon_instant;
  if (!calendar_to_sjd(noon, &noon_instant)) return false;
  const double d = sjd_diff_days(kJ2000, noon_instant);
  if (!std::isfinite(d)) return false;
  // JD 2451545 (2000-01-01) is sexagenary day 54; the remainder is taken before the offset so that any day count
  // a double holds stays exact.
  int index = static_cast<int>(std::fmod(std::floor(d), 60.0));
  index = (index - 6) % 60;
  if (index < 0) index += 60;
  *out = pillar_from_index(index);
  return true;
}

StatusCode bazi_calc_liuri(const CalendarDateTime& date, GanzhiCode* out) {
  return day_pillar_of_civil_date(date, out) ? kStatusOk : kStatusInvalidArgument;
}

}  // namespace velmor
