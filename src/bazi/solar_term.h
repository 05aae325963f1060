#pragma once
// The solar-term record shared by the calendar search and the luck computations that measure from a jie.
#include <cstdint>
#include <limits>

#include "time/split_date.h"

namespace velmor {

// One solar term: index k lies at apparent solar longitude (270 + 15 k) mod 360 degrees; odd k are the jie.
struct SolarTermResult {
  std::uint8_t term_index = 0;
  double target_longitude = std::numeric_limits<double>::quiet_NaN();  // radians
  SplitJulianDate jd_ut;                                                 // instant of the term, UT
  std::int64_t civil_day = 0;                                            // civil day number in the calendar zone
};

// Writes the defaults {0, NaN, {0, NaN}, 0}.
void init_solar_term_result(SolarTermResult* out);

// An instant within this many days of a term counts as the term's own instant: it is the previous term of itself
// (never the next one), and a birth there measures its luck and its day count from that term. The window is wider
// than the crossing search's tolerance (1e-10 rad, about 6e-9 day of solar motion), so a term instant fed back in
// finds itself again.
inline constexpr double kSolarTermCoincidenceDays = 1e-8;

}  // namespace velmor
