#include "time/angles.h"

#include <cmath>

namespace velmor {

double arcseconds_in_turn_to_radians(double arcseconds) {
  constexpr double kArcsecondsPerTurn = 1296000.0;
  return std::fmod(arcseconds, kArcsecondsPerTurn) * kArcsecondToRadian;
}

double normalize_angle(double a) {
  double r = std::fmod(a, kTwoPi);
  if (r < 0.0) {
    r += kTwoPi;
    // -1e-17 + 2 pi rounds to 2 pi itself, which lies outside the half-open turn.
    if (r >= kTwoPi) r = 0.0;
  }
  return r == 0.0 ? 0.0 : r;
}

double angle_diff_wrapped(double a, double b) {
  double r = std::fmod(a - b + kPi, kTwoPi);
  if (r < 0.0) {
    r += kTwoPi;
    if (r >= kTwoPi) r = 0.0;
  }
  return r - kPi;
}

}  // namespace velmor
