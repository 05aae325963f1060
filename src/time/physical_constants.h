#pragma once

namespace velmor {

// The astronomical unit in km, exact by definition (IAU 2012 Resolution B2).
inline constexpr double kAuKm = 149597870.7;
// One kilometre in astronomical units, 1 / kAuKm (6.6845871222684464e-9).
inline constexpr double kKilometreInAu = 1.0 / kAuKm;

}  // namespace velmor
