#pragma once
#include <cstddef>
#include <cstdint>

#include "theories/theory_jet.h"
#include "time/split_date.h"

namespace velmor {

// One periodic term: amplitude times cos or sin of (phase + frequency tau), tau in days since JD 2433282.5.
struct GalileanTerm {
  double amplitude;
  double phase;      // rad
  double frequency;  // rad/day
};

struct GalileanSeries {
  const GalileanTerm* terms;
  std::size_t count;
};

// Equinoctial-element series of one Galilean satellite, relative to Jupiter's centre.
struct GalileanSatelliteRecord {
  double mean_longitude_at_epoch;  // L0, rad
  double mean_motion;              // n, rad/day
  GalileanSeries a_series;         // semi-major axis, AU (cosine terms)
  GalileanSeries l_series;         // mean longitude, rad (sine terms)
  GalileanSeries z_series;         // eccentricity vector (k from cosines, h from sines)
  GalileanSeries zeta_series;      // inclination vector (q from cosines, p from sines)
};

// Record of Io (501) to Callisto (504); null for any other id.
const GalileanSatelliteRecord* find_galilean_record(std::int32_t id);

// Jovicentric state of satellite 501..504 at TDB instant t, in km in the mean ecliptic and equinox of J2000, with
// exact first and second derivatives. False for a null output, another id or t outside [2305456.5, 2524602.5].
bool galilean_satellite_state(std::int32_t id, const SplitJulianDate& t, EclipticJet* out);

}  // namespace velmor
