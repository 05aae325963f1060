#pragma once
#include "time/vectors.h"

namespace velmor {

// Rate of the unit vector u = a / |a| given the rate da of a and |a| = length: (da - u (u . da)) / length.
inline Vector3 direction_rate(const Vector3& u, const Vector3& da, double length) {
  return vector_scale(vector_sub(da, vector_scale(u, vector_dot(u, da))), 1.0 / length);
}

// All three components finite.
bool finite3(const Vector3& v);

}  // namespace velmor
