#pragma once
#include <cstddef>
#include <cstdint>

#include "theories/theory_jet.h"
#include "time/split_date.h"

namespace velmor {

// Segment-fitted satellite theory: global Chebyshev rows with longitude harmonics plus per-segment rows, blended
// across segment boundaries. Coordinates are radius, longitude offset and height in the orbital frame (km, rad).
struct FittedSatelliteRecord {
  double start;           // window, Julian dates TDB, inclusive
  double end;
  double segment_length;  // days
  double blend_width;     // days; 0 or less: no blending
  std::uint64_t segment_count;
  double rotation[9];     // orbital frame to the J2000 ecliptic
  const double* longitude_poly;  // mean longitude lambda(T), ascending powers of T (Julian centuries)
  std::uint64_t longitude_count;
  const double* global_coefs;    // three rows of global_row numbers
  std::uint64_t global_row;
  std::uint64_t global_harmonics;
  std::uint64_t global_degree;   // at most 8
  const double* segment_coefs;   // per segment, three rows of segment_row numbers
  std::uint64_t segment_row;
  std::uint64_t segment_degree;  // at most 8
  std::uint64_t segment_harmonics;
  std::uint64_t amplitude_degree;  // at most 8
};

// Fitted theory of a small moon with two angles: lambda (the moon's mean longitude) and phi.
struct SmallMoonRecord {
  double start;  // window, Julian dates TDB, inclusive
  double end;
  double rotation[9];
  const double* longitude_poly;
  std::uint64_t longitude_count;
  const double* angle_poly;
  std::uint64_t angle_count;
  const std::int16_t* multipliers;  // term_count pairs (m1, m2)
  std::uint64_t term_count;
  std::uint64_t chebyshev_degree;  // at most 8
  const double* coefs;             // three rows of row_length numbers
  std::uint64_t row_length;        // chebyshev_degree + 1 + 2 term_count
};

inline constexpr std::uint64_t kMaxSatelliteChebyshevDegree = 8;

// The built-in records: Phobos (401) and Deimos (402) about the centre of Mars, Triton (801) about Neptune's,
// Charon (901) about Pluto's; null for any other id.
const FittedSatelliteRecord* find_fitted_satellite_record(std::int32_t id);
// The built-in records of Nix (902), Hydra (903), Kerberos (904) and Styx (905) about the centre of Pluto, with
// Charon's mean longitude as the second angle; null for any other id.
const SmallMoonRecord* find_small_moon_record(std::int32_t id);

// T_0..T_n of a Chebyshev variable jet by the three-term recurrence; out holds n + 1 jets.
void chebyshev_basis(const ScalarJet& x, std::uint64_t n, ScalarJet* out);

// Hermite weight a^2 (3 - 2a) with a = (t - blend_start) / blend_width, and its exact rates.
ScalarJet hermite_blend_weight(const FittedSatelliteRecord& r, const SplitJulianDate& t, double blend_start);

// The global part of coordinate c (0..2) at Chebyshev variable x_g and mean longitude lambda; NaN for a degree
// above 8.
ScalarJet fitted_global_series(const FittedSatelliteRecord& r, int c, const ScalarJet& x_global,
                               const ScalarJet& lambda);
// Segment k's part of coordinate c at t (t may lie just outside the segment when blending); NaN for a degree above 8.
ScalarJet fitted_segment_series(const FittedSatelliteRecord& r, std::uint64_t k, int c, const SplitJulianDate& t,
                                const ScalarJet& lambda);
// The segment part of coordinate c, blended with the neighbouring segment within blend_width / 2 of a boundary.
ScalarJet fitted_blended_series(const FittedSatelliteRecord& r, int c, const SplitJulianDate& t,
                                const ScalarJet& lambda);
// Planetocentric state in km in the J2000 ecliptic. False for a null output, a window that does not convert or t
// outside [start, end]; corrupt degrees give NaN numbers.
bool fitted_satellite_state(const FittedSatelliteRecord& r, const SplitJulianDate& t, EclipticJet* out);

// Coordinate c of a small moon; NaN for a degree above 8 or a row length that does not match the terms.
ScalarJet small_moon_component(const SmallMoonRecord& r, int c, const ScalarJet& x, const ScalarJet& lambda,
                               const ScalarJet& phi);
// Planetocentric state in km in the J2000 ecliptic. False for a null output, a window that does not convert, t
// outside [start, end], or an empty angle polynomial.
bool small_moon_state(const SmallMoonRecord& r, const SplitJulianDate& t, EclipticJet* out);

// Built-in records: Phobos (401), Deimos (402), Triton (801) and Charon (901); Pluto's small moons 902 to 905.
// Null for any other id.
const FittedSatelliteRecord* find_fitted_satellite_record(std::int32_t id);
const SmallMoonRecord* find_small_moon_record(std::int32_t id);

}  // namespace velmor
