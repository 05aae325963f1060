#pragma once

namespace velmor {

// Three doubles in whatever unit the caller uses (AU, AU/day, AU/day^2, or a unitless direction).
struct Vector3 {
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
};

}  // namespace velmor
