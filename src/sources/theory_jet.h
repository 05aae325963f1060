#pragma once

namespace velmor {

// One coordinate with its first and second time derivatives (time in days).
struct ScalarJet {
  double value = 0.0;
  double d1 = 0.0;
  double d2 = 0.0;
};

// Output of every built-in theory: one ScalarJet per axis of the mean ecliptic and equinox of J2000, in km, km/day
// and km/day^2. The per-axis order (x, x', x'', y, ...) differs from StateVector's position/velocity/acceleration.
struct EclipticJet {
  ScalarJet x;
  ScalarJet y;
  ScalarJet z;
};

}  // namespace velmor
