#pragma once
#include "bazi/pillars.h"
#include "time/split_date.h"

namespace velmor {

// Day pillar of a civil date (the time of day is ignored; days change at civil midnight; Julian calendar before
// 1582-10-15). False for a non-finite second or a date that does not convert.
bool day_pillar_of_civil_date(const CalendarDateTime& date, GanzhiCode* out);
// Entry form: 0, or -1 with out untouched.
StatusCode bazi_calc_liuri(const CalendarDateTime& date, GanzhiCode* out);

}  // namespace velmor
