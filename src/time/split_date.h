#pragma once
#include <cstdint>
#include <limits>

namespace velmor {

// An instant as a whole Julian day plus a fraction of a day (days begin at noon). Normalised records keep the
// fraction in [0, 1) and never store -0.0. The time scale (UT, TT or TDB) is given by context, never stored.
struct SplitJulianDate {
  std::int64_t day = 0;
  double fraction = std::numeric_limits<double>::quiet_NaN();
};

// Civil date and time, astronomical year numbering (year 0 exists). Inputs roll over; outputs are in range.
struct CalendarDateTime {
  std::int32_t year = 0;
  std::int32_t month = 0;
  std::int32_t day = 0;
  std::int32_t hour = 0;
  std::int32_t minute = 0;
  double second = 0.0;
};

inline constexpr SplitJulianDate kJ2000{2451545, 0.0};

// The unset instant {0, NaN}.
inline SplitJulianDate sjd_unset() { return SplitJulianDate{}; }

// Normalises {day, fraction}: fraction to [0, 1), the whole part carried into the day. False (out untouched) for a
// non-finite fraction, a floor beyond the signed 64-bit range or a day that would overflow.
bool sjd_normalize(std::int64_t day, double fraction, SplitJulianDate* out);
// True when the fraction is finite and the record normalises.
bool sjd_is_valid(const SplitJulianDate& t);
// day = floor(jd), fraction = jd - floor(jd); false for a non-finite jd or a floor outside int64.
bool sjd_from_jd(double jd, SplitJulianDate* out);
// day + fraction of the normalised record; NaN when it cannot be normalised.
double sjd_to_jd(const SplitJulianDate& t);

// -1, 0 or 1 for a < b, a = b, a > b (days first, then fractions). False, nothing written, when either record fails
// to normalise or out is null.
bool sjd_compare(const SplitJulianDate& a, const SplitJulianDate& b, int* out);
// Relations by sjd_compare; for records that cannot be compared all are false except sjd_not_equal.
bool sjd_equal(const SplitJulianDate& a, const SplitJulianDate& b);
bool sjd_not_equal(const SplitJulianDate& a, const SplitJulianDate& b);
bool sjd_less(const SplitJulianDate& a, const SplitJulianDate& b);
bool sjd_less_equal(const SplitJulianDate& a, const SplitJulianDate& b);
bool sjd_greater(const SplitJulianDate& a, const SplitJulianDate& b);
bool sjd_greater_equal(const SplitJulianDate& a, const SplitJulianDate& b);

// b - a in days; the day part is exact for any day difference. NaN when either record cannot be normalised.
double sjd_diff_days(const SplitJulianDate& a, const SplitJulianDate& b);
// a - b in days.
double sjd_minus(const SplitJulianDate& a, const SplitJulianDate& b);
// jd - a in days; NaN when jd is not finite or either record fails.
double sjd_diff_days_jd(const SplitJulianDate& a, double jd);

// t + days (t - days); {0, NaN} when days is not finite or a normalisation fails.
SplitJulianDate sjd_add_days(const SplitJulianDate& t, double days);
SplitJulianDate sjd_sub_days(const SplitJulianDate& t, double days);
// t + days into out; false for a null out, non-finite days or a failed normalisation.
bool sjd_try_add_days(const SplitJulianDate& t, SplitJulianDate* out, double days);
// t + seconds / 86400 into out; false for a null out, non-finite seconds or quotient, or a failed normalisation.
bool sjd_add_seconds(const SplitJulianDate& t, SplitJulianDate* out, double seconds);
bool sjd_add_seconds_copy(const SplitJulianDate& t, SplitJulianDate* out, double seconds);

// Seconds from J2000 (JD 2451545) to t: t's exact seconds rounded once, to half an ulp of the result (1.5e-5 s at
// 1.6e11 s from J2000, 2.8e-17 s at 0.3 s), for a day within 1e11 days of J2000, whose seconds are exact.
// Non-decreasing in t. NaN when t cannot be normalised.
double sjd_seconds_since_j2000(const SplitJulianDate& t);
// The split date nearest the instant `seconds` past J2000: the whole days exact, the fraction the exact remainder
// over 86400 correctly rounded (ties to even), for times within 2^53 days of J2000 (beyond, a few ulps off), so that
// two times in seconds keep their order (or become equal). Where a split date's step (2^-53 day, 9.6e-12 s) is
// coarser than the seconds' ulp (within a day of J2000), the split date is that rounding of the time, not the time.
// False for a null out, non-finite seconds or a day beyond the signed 64-bit range.
bool sjd_from_seconds_since_j2000(double seconds, SplitJulianDate* out);

// Julian centuries of 36525 days since J2000 (NaN when t cannot be normalised).
double julian_centuries_since_j2000(const SplitJulianDate& t);
double julian_centuries_from_jd(double jd);

// Civil date and time to an instant (Meeus, Gregorian from 1582-10-15, Julian before). Month, day, hour and minute
// roll over. False for a null out, a non-finite second or a day number beyond int64.
bool calendar_to_sjd(const CalendarDateTime& c, SplitJulianDate* out);
// Instant to civil date and time, no rounding (a second just below 60 stays). False when the record does not
// normalise, the civil day lies outside +-7.8e11 or the year does not fit int32.
bool sjd_to_calendar(const SplitJulianDate& t, CalendarDateTime* out);

// Year plus the elapsed fraction of its civil length; NaN when a conversion fails.
double sjd_decimal_year(const SplitJulianDate& t);

}  // namespace velmor
