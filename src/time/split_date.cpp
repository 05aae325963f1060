#include "time/split_date.h"

#include <cmath>

#include "time/julian_epochs.h"
#include "time/scalar_math.h"

namespace velmor {
namespace {

constexpr double kTwoPow63 = 9223372036854775808.0;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();

bool in_unit_interval(double x) { return x >= 0.0 && x < 1.0; }

bool normalized_copy(const SplitJulianDate& t, SplitJulianDate* out) {
  if (in_unit_interval(t.fraction)) {
    out->day = t.day;
    out->fraction = t.fraction == 0.0 ? 0.0 : t.fraction;
    return true;
  }
  return sjd_normalize(t.day, t.fraction, out);
}

// b - a for normalised fractions: the day difference is taken as an exact unsigned magnitude before rounding.
double diff_normalized(const SplitJulianDate& a, const SplitJulianDate& b) {
  const bool negative = b.day < a.day;
  const std::uint64_t magnitude = negative
      ? static_cast<std::uint64_t>(a.day) - static_cast<std::uint64_t>(b.day)
      : static_cast<std::uint64_t>(b.day) - static_cast<std::uint64_t>(a.day);
  const double days = static_cast<double>(magnitude);
  return (negative ? -days : days) + (b.fraction - a.fraction);
}

bool add_fraction(const SplitJulianDate& t, double delta, SplitJulianDate* out) {
  SplitJulianDate n;
  if (!normalized_copy(t, &n)) return false;
  return sjd_normalize(n.day, n.fraction + delta, out);
}

}  // namespace

bool sjd_normalize(std::int64_t day, double fraction, SplitJulianDate* out) {
  if (out == nullptr || !std::isfinite(fraction)) return false;
  const double f = std::floor(fraction);
  if (!(f >= -kTwoPow63 && f < kTwoPow63)) return false;
  const std::int64_t whole = static_cast<std::int64_t>(f);
  if ((whole > 0 && day > kInt64Max - whole) || (whole < 0 && day < kInt64Min - whole)) return false;
  std::int64_t d = day + whole;
  double r = fraction - f;
  if (r == 1.0) {
    // A tiny negative fraction rounds to exactly 1.0 above its floor: it belongs to the start of the next day.
    if (d == kInt64Max) return false;
    ++d;
    r = 0.0;
  } else if (!in_unit_interval(r)) {
    return false;
  }
  out->day = d;
  out->fraction = r == 0.0 ? 0.0 : r;
  return true;
}

bool sjd_is_valid(const SplitJulianDate& t) {
  if (in_unit_interval(t.fraction)) return true;
  SplitJulianDate n;
  return sjd_normalize(t.day, t.fraction, &n);
}

bool sjd_from_jd(double jd, SplitJulianDate* out) {
  if (out == nullptr || !std::isfinite(jd)) return false;
  const double f = std::floor(jd);
  if (!(f >= -kTwoPow63 && f < kTwoPow63)) return false;
  return sjd_normalize(static_cast<std::int64_t>(f), jd - f, out);
}

double sjd_to_jd(const SplitJulianDate& t) {
  SplitJulianDate n;
  if (!normalized_copy(t, &n)) return kNaN;
  return static_cast<double>(n.day) + n.fraction;
}

bool sjd_compare(const SplitJulianDate& a, const SplitJulianDate& b, int* out) {
  SplitJulianDate na, nb;
  if (out == nullptr || !normalized_copy(a, &na) || !normalized_copy(b, &nb)) return false;
  if (na.day != nb.day) {
    *out = na.day < nb.day ? -1 : 1;
  } else if (na.fraction != nb.fraction) {
    *out = na.fraction < nb.fraction ? -1 : 1;
  } else {
    *out = 0;
  }
  return true;
}

bool sjd_equal(const SplitJulianDate& a, const SplitJulianDate& b) {
  int c;
  return sjd_compare(a, b, &c) && c == 0;
}
bool sjd_not_equal(const SplitJulianDate& a, const SplitJulianDate& b) {
  int c;
  return !sjd_compare(a, b, &c) || c != 0;
}
bool sjd_less(const SplitJulianDate& a, const SplitJulianDate& b) {
  int c;
  return sjd_compare(a, b, &c) && c < 0;
}
bool sjd_less_equal(const SplitJulianDate& a, const SplitJulianDate& b) {
  int c;
  return sjd_compare(a, b, &c) && c <= 0;
}
bool sjd_greater(const SplitJulianDate& a, const SplitJulianDate& b) {
  int c;
  return sjd_compare(a, b, &c) && c > 0;
}
bool sjd_greater_equal(const SplitJulianDate& a, const SplitJulianDate& b) {
  int c;
  return sjd_compare(a, b, &c) && c >= 0;
}

double sjd_diff_days(const SplitJulianDate& a, const SplitJulianDate& b) {
  if (in_unit_interval(a.fraction) && in_unit_interval(b.fraction)) return diff_normalized(a, b);
  SplitJulianDate na, nb;
  if (!normalized_copy(a, &na) || !normalized_copy(b, &nb)) return kNaN;
  return diff_normalized(na, nb);
}

double sjd_minus(const SplitJulianDate& a, const SplitJulianDate& b) { return sjd_diff_days(b, a); }

double sjd_diff_days_jd(const SplitJulianDate& a, double jd) {
  SplitJulianDate b;
  if (!sjd_from_jd(jd, &b)) return kNaN;
  return sjd_diff_days(a, b);
}

SplitJulianDate sjd_add_days(const SplitJulianDate& t, double days) {
  SplitJulianDate out;
  if (!std::isfinite(days) || !add_fraction(t, days, &out)) return sjd_unset();
  return out;
}

SplitJulianDate sjd_sub_days(const SplitJulianDate& t, double days) {
  SplitJulianDate out;
  if (!std::isfinite(days) || !add_fraction(t, -days, &out)) return sjd_unset();
  return out;
}

bool sjd_try_add_days(const SplitJulianDate& t, SplitJulianDate* out, double days) {
  if (out == nullptr || !std::isfinite(days)) return false;
  return add_fraction(t, days, out);
}

bool sjd_add_seconds(const SplitJulianDate& t, SplitJulianDate* out, double seconds) {
  if (out == nullptr || !std::isfinite(seconds)) return false;
  const double days = seconds / kSecondsPerDay;
  if (!std::isfinite(days)) return false;
  return add_fraction(t, days, out);
}

bool sjd_add_seconds_copy(const SplitJulianDate& t, SplitJulianDate* out, double seconds) {
  return sjd_add_seconds(t, out, seconds);
}

double sjd_seconds_since_j2000(const SplitJulianDate& t) {
  SplitJulianDate n;
  if (!normalized_copy(t, &n)) return kNaN;
  // The whole days' seconds are exact, so the sum is rounded once: apart, the fraction's product would be rounded at
  // the scale of a day's seconds, an error far above the result's ulp within a day before J2000.
  return std::fma(n.fraction, kSecondsPerDay, diff_normalized(kJ2000, SplitJulianDate{n.day, 0.0}) * kSecondsPerDay);
}

bool sjd_from_seconds_since_j2000(double seconds, SplitJulianDate* out) {
  if (out == nullptr || !std::isfinite(seconds)) return false;
  // 2^62 days: the J2000 day added cannot overflow.
  constexpr double kDayLimit = 4611686018427387904.0;
  double days = std::floor(seconds / kSecondsPerDay);
  if (!(days >= -kDayLimit && days <= kDayLimit)) return false;
  // One rounding of the exact remainder, which is a double itself but near J2000, where a tiny negative time's
  // remainder rounds to 86400 (the fraction 1 then carries into the next day). The quotient may round up to the next
  // whole day for a time just before one: the remainder is then negative, and belongs to the day before.
  double rest = std::fma(-days, kSecondsPerDay, seconds);
  if (rest < 0.0) {
    days -= 1.0;
    rest = std::fma(-days, kSecondsPerDay, seconds);
  }
  double fraction = rest / kSecondsPerDay;
  // The remainder is exact, and the quotient correctly rounded, except within half a day before J2000: there the time
  // is finer than a double near 86400 s, the remainder (the time plus a day) is rounded, and the quotient may lie an
  // ulp from the nearest. The exact remainder less 86400 times the fraction, 1 - fraction being exact, rounded once
  // and set against half an ulp of the fraction in seconds (86400 x 2^-54), says whether the neighbour is nearer
  // (even on a tie).
  constexpr double kHalfUlpSeconds = kSecondsPerDay * 0x1p-54;
  if (days == -1.0 && fraction >= 0.5) {
    const double residual = std::fma(1.0 - fraction, kSecondsPerDay, seconds);
    const bool odd = std::fmod(std::ldexp(fraction, 53), 2.0) != 0.0;
    if (std::fabs(residual) > kHalfUlpSeconds || (std::fabs(residual) == kHalfUlpSeconds && odd))
      fraction = std::nextafter(fraction, residual > 0.0 ? 2.0 : 0.0);
  }
  return sjd_normalize(kJ2000.day + static_cast<std::int64_t>(days), fraction, out);
}

double julian_centuries_since_j2000(const SplitJulianDate& t) { return sjd_diff_days(kJ2000, t) / 36525.0; }

double julian_centuries_from_jd(double jd) { return (jd - 2451545.0) / 36525.0; }

bool calendar_to_sjd(const CalendarDateTime& c, SplitJulianDate* out) {
  if (out == nullptr || !std::isfinite(c.second)) return false;
  std::int64_t year = c.year;
  std::int64_t month = c.month;
  // Meeus's shift covers months -9..14 only; fold any other month into the year first so that it lands on the
  // right date. Months in that range are read exactly as before.
  const bool folded = month < -9 || month > 14;
  if (folded) {
    const std::int64_t carry = floor_div(month - 1, 12);
    year += carry;
    month -= 12 * carry;
  }
  std::int64_t y = year;
  std::int64_t m = month;
  bool gregorian_possible = true;
  if (!folded && c.year == std::numeric_limits<std::int32_t>::min()) {
    if (month < 3) return false;
    gregorian_possible = false;
  } else if (month < 3) {
    y = year - 1;
    m = month + 12;
  }
  std::int64_t b = 0;
  const bool after_reform =
      year > 1582 || (year == 1582 && (month > 10 || (month == 10 && c.day >= 15)));
  if (gregorian_possible && after_reform) b = y / 400 - y / 100 + 2;
  const double n = std::floor(static_cast<double>(m + 1) * 30.6001) +
                   std::floor(static_cast<double>(y + 4716) * 365.25) + static_cast<double>(c.day) +
                   static_cast<double>(b) - 1525.0;
  if (!(n >= -kTwoPow63 && n < kTwoPow63)) return false;
  const double day_fraction = ((c.second / 60.0 + c.minute) / 60.0 + c.hour) / 24.0 + 0.5;
  return sjd_normalize(static_cast<std::int64_t>(n), day_fraction, out);
}

bool sjd_to_calendar(const SplitJulianDate& t, CalendarDateTime* out) {
  if (out == nullptr) return false;
  SplitJulianDate n, civil;
  if (!normalized_copy(t, &n) || !sjd_normalize(n.day, n.fraction + 0.5, &civil)) return false;
  const std::int64_t z = civil.day;
  const double time_of_day = civil.fraction;
  if (z < -780000000000LL || z > 780000000000LL) return false;
  std::int64_t a = z;
  if (z > 2299160) {
    const auto alpha = static_cast<std::int64_t>(std::floor((static_cast<double>(z) - 1867216.25) / 36524.25));
    a = z + 1 + alpha - alpha / 4;
  }
  const std::int64_t b = a + 1524;
  const auto q = static_cast<std::int64_t>(std::floor((static_cast<double>(b) - 122.1) / 365.25));
  const std::int64_t d = b - static_cast<std::int64_t>(std::floor(365.25 * static_cast<double>(q)));
  const auto e = static_cast<std::int64_t>(std::floor(static_cast<double>(d) / 30.6001));
  const std::int64_t month = e < 14 ? e - 1 : e - 13;
  const std::int64_t year = month > 2 ? q - 4716 : q - 4715;
  if (year < std::numeric_limits<std::int32_t>::min() || year > std::numeric_limits<std::int32_t>::max()) return false;
  // The day of month comes from the integer part alone: adding a fraction just below 1 to it would round up to
  // the next day (day 32) for instants within an ulp of midnight.
  const std::int64_t day = d - static_cast<std::int64_t>(std::floor(30.6001 * static_cast<double>(e)));
  double s = time_of_day * kSecondsPerDay;
  double hour = std::floor(s / 3600.0);
  if (hour > 23.0) hour = 23.0;
  s -= hour * 3600.0;
  double minute = std::floor(s / 60.0);
  if (minute > 59.0) minute = 59.0;
  s -= minute * 60.0;
  out->year = static_cast<std::int32_t>(year);
  out->month = static_cast<std::int32_t>(month);
  out->day = static_cast<std::int32_t>(day);
  out->hour = static_cast<std::int32_t>(hour);
  out->minute = static_cast<std::int32_t>(minute);
  out->second = s < 0.0 ? 0.0 : s;
  return true;
}

double sjd_decimal_year(const SplitJulianDate& t) {
  CalendarDateTime c;
  if (!sjd_to_calendar(t, &c) || c.year == std::numeric_limits<std::int32_t>::max()) return kNaN;
  SplitJulianDate s0, s1;
  if (!calendar_to_sjd(CalendarDateTime{c.year, 1, 1, 0, 0, 0.0}, &s0) ||
      !calendar_to_sjd(CalendarDateTime{c.year + 1, 1, 1, 0, 0, 0.0}, &s1)) {
    return kNaN;
  }
  const double elapsed = sjd_diff_days(s0, t);
  const double length = sjd_diff_days(s0, s1);
  if (!std::isfinite(elapsed) || !(length > 0.0)) return kNaN;
  return c.year + elapsed / length;
}

}  // namespace velmor
