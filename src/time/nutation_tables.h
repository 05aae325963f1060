#pragma once
#include <cstdint>

namespace velmor {

// A luni-solar nutation term in units of 0.1 microarcsecond (rates per Julian century).
struct LuniSolarNutationTerm {
  std::int32_t l, l_prime, f, d, omega;
  double dpsi_sin, dpsi_sin_rate, dpsi_cos;
  double deps_cos, deps_cos_rate, deps_sin;
};

// A planetary nutation term: multipliers of l, F, D, Omega, Mercury ... Neptune and the general precession, then
// the coefficients in units of 0.1 microarcsecond.
struct PlanetaryNutationTerm {
  std::int32_t multipliers[13];
  std::int32_t dpsi_sin, dpsi_cos, deps_sin, deps_cos;
};

extern const LuniSolarNutationTerm kNutation2000BLuniSolar[77];
extern const LuniSolarNutationTerm kNutation2000ALuniSolar[678];
extern const PlanetaryNutationTerm kNutation2000APlanetary[687];

}  // namespace velmor
