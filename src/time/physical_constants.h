#pragma once

namespace velmor {

// The astronomical unit in km, exact by definition (IAU 2012 Resolution B2).
inline constexpr double kAuKm = 149597870.7;
// One kilometre in astronomical units, 1 / kAuKm (6.6845871222684464e-9).
inline constexpr double kKilometreInAu = 1.0 / kAuKm;

// Mass fractions of the Earth-Moon system: the Moon's share mu and 1 - mu (Earth = EMB - mu x Moon-from-Earth,
// Moon = EMB + (1 - mu) x Moon-from-Earth). mu = 1 / (1 + EMRAT) with DE440's Earth-Moon mass ratio
// EMRAT = 81.3005682214972154 (Park et al. 2021, AJ 161, 105); DE430's 81.30056907419062 and DE421's 81.3005690699
// give a mu 1.3e-10 smaller.
inline constexpr double kMoonMassFraction = 0.012150584395829193;
inline constexpr double kEarthMassFraction = 0.9878494156041708;

}  // namespace velmor
