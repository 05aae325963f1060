#pragma once

namespace velmor {

// Inverse speed of light, days per AU: 149597870.7 km / 299792.458 km/s / 86400 s (IAU 2012 Resolution B2 au).
inline constexpr double kInverseLightSpeedDaysPerAu = 0.00577551833109;
// Schwarzschild radius of the Sun, 2 G M / c^2, in AU (the IAU SOFA constant SRS).
inline constexpr double kSunSchwarzschildRadiusAu = 1.97412574336e-8;
// Step of the numeric second derivatives of deflection and aberration, days.
inline constexpr double kCorrectionDifferenceStepDays = 1e-4;

}  // namespace velmor
