#pragma once
#include "time/vectors.h"

namespace velmor {

// Rate of the unit vector u = a / |a| given the rate da of a and |a| = length: (da - u (u . da)) / length.
inline Vector3 direction_rate(const Vector3& u, const Vector3& da, double length) {
  return vector_scale(vector_sub(da, vector_scale(u, vector_dot(u, da))), 1.0 / length);
}

// u = a / |a|, its rate du given da, and length = |a|; false (outputs unspecified) when |a| is 0.
inline bool unit_and_rate(const Vector3& a, const Vector3& da, Vector3* u, Vector3* du, double* length) {
  *length = vector_norm(a);
  if (*length == 0.0) return false;
  *u = vector_scale(a, 1.0 / *length);
  *du = direction_rate(*u, da, *length);
  return true;
}

}  // namespace velmor
