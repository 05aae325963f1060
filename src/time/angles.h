#pragma once

namespace velmor {

inline constexpr double kPi = 3.141592653589793;
inline constexpr double kTwoPi = 6.283185307179586;
inline constexpr double kHalfPi = 1.5707963267948966;
inline constexpr double kDegreeToRadian = kPi / 180.0;
inline constexpr double kRadianToDegree = 180.0 / kPi;
// pi / 648000 as a double.
inline constexpr double kArcsecondToRadian = 4.84813681109536e-6;

// An angle given in arcseconds, reduced with fmod into (-1296000, 1296000) and converted to radians.
double arcseconds_in_turn_to_radians(double arcseconds);
// a reduced into [0, 2 pi) radians. A tiny negative a, whose shifted remainder rounds up to 2 pi, folds to 0.
// NaN stays NaN.
double normalize_angle(double a);
// a - b reduced into [-pi, pi) radians; a difference of exactly pi comes out as -pi.
double angle_diff_wrapped(double a, double b);

}  // namespace velmor
