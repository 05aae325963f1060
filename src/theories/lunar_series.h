#pragma once

#include <cstdint>

#include "theories/theory_jet.h"
#include "time/split_date.h"

namespace velmor {

// Geocentric Moon from the built-in lunar theory: a truncated ELP/MPP02 series on the mean ecliptic of date, rotated
// to the J2000 ecliptic with Laskar's P and Q, plus fitted corrections to longitude, latitude and log distance.
// tdb: instant in TDB, accepted over [625306.8400000001, 2816794.84] (both ends inclusive). Writes position in km and
// its first and second derivatives per day, mean ecliptic and equinox of J2000. False, with `out` untouched, for a
// null output, an instant outside the window or a correction record naming an unknown coordinate. A corrupt count in
// a correction record gives a non-finite state (and true).
bool moon_geocentric_state(const SplitJulianDate& tdb, EclipticJet* out);

namespace internal {

// One term: amplitude * sin(phase + nu1 T + nu2 T^2 + nu3 T^3 + nu4 T^4), T in Julian centuries from J2000.
// Amplitude in radians (longitude, latitude) or km (distance); frequencies in radians per century^n.
struct LunarSeriesTerm {
  double amplitude;
  double phase;
  double nu1;
  double nu2;
  double nu3;
  double nu4;
};

// A fitted correction: a Chebyshev series in x plus periodic terms, added to coordinate 0 (longitude, rad),
// 1 (latitude, rad) or 2 (log distance).
struct LunarCorrectionSeries {
  std::uint8_t coordinate;
  std::uint8_t chebyshev_order;
  std::uint32_t coef_first;
  std::uint8_t coef_count;
  std::uint32_t term_first;
  std::uint16_t term_count;
};

// T^power (A(x) cos(theta) + B(x) sin(theta)), theta a polynomial in T as for the series terms and A, B Chebyshev
// series in x whose coefficients are read from the shared coefficient table.
struct LunarCorrectionTerm {
  std::uint8_t power;
  double phase;
  double nu1;
  double nu2;
  double nu3;
  double nu4;
  std::uint32_t cos_first;
  std::uint8_t cos_count;
  std::uint32_t sin_first;
  std::uint8_t sin_count;
};

inline constexpr int kLunarSeriesTermCount = 1175;
inline constexpr int kLunarPowerEntryCount = 10;
inline constexpr int kLunarCorrectionSeriesCount = 3;
inline constexpr int kLunarCorrectionTermCount = 45;
inline constexpr int kLunarChebyshevCoefficientCount = 444;

// Generated tables (lunar_series_tables.cpp). Index words pack the first index in the low 32 bits and the count in
// the high 32 bits: a coordinate entry names its power entries, a power entry the terms multiplied by T^k.
extern const LunarSeriesTerm kLunarSeriesTerms[kLunarSeriesTermCount];
extern const std::uint64_t kLunarPowerEntries[kLunarPowerEntryCount];
extern const std::uint64_t kLunarCoordinateEntries[3];
extern const LunarCorrectionSeries kLunarCorrectionSeries[kLunarCorrectionSeriesCount];
extern const LunarCorrectionTerm kLunarCorrectionTerms[kLunarCorrectionTermCount];
extern const double kLunarChebyshevCoefficients[kLunarChebyshevCoefficientCount];

// Mean longitude of the Moon W1 (rad) at T, with derivatives carried from T's.
ScalarJet lunar_mean_longitude(const ScalarJet& t);

// One coordinate's series at T (Julian-century jet): longitude (0, rad, starting from W1), latitude (1, rad) or
// distance (2, km) on the mean ecliptic of date. A coordinate above 2 gives zero.
void lunar_series_sum(int coordinate, const ScalarJet& t, ScalarJet* out);

// Rotates longitude and latitude (rad) from the mean ecliptic of date to the J2000 ecliptic with Laskar's P and Q.
// Derivatives whose atan2 denominator vanishes are set to 0.
void ecliptic_precession_to_j2000(const ScalarJet& t, ScalarJet* longitude, ScalarJet* latitude);

// Value of one correction record at T (centuries) and x (scaled time). Counts beyond the supported orders (Chebyshev
// order above 8, a coefficient count above 9) give NaN in all three numbers.
void lunar_correction_series(const LunarCorrectionSeries& record, const ScalarJet& t, const ScalarJet& x,
                             ScalarJet* out);

}  // namespace internal
}  // namespace velmor
