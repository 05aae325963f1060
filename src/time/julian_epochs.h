#pragma once

namespace velmor {

// The fundamental epoch J2000.0 (TT) as a Julian date, and the Julian century in days.
inline constexpr double kJ2000JulianDate = 2451545.0;
inline constexpr double kDaysPerJulianCentury = 36525.0;
// The day in SI seconds (the day of the Julian date scales).
inline constexpr double kSecondsPerDay = 86400.0;

}  // namespace velmor
