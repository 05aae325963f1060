/*
 * Component-wise arithmetic on Vector3 values: each function returns a new vector or scalar by
 * value and keeps no state, and vector_unit is built from vector_norm and vector_scale.
 */
#include "time/vectors.h"

#include <cmath>

namespace velmor {

Vector3 vector_add(const Vector3& a, const Vector3& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }

Vector3 vector_sub(const Vector3& a, const Vector3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }

Vector3 vector_scale(const Vector3& v, double s) { return {v.x * s, v.y * s, v.z * s}; }

double vector_dot(const Vector3& a, const Vector3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

Vector3 vector_cross(const Vector3& a, const Vector3& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

bool vector_is_finite(const Vector3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

double vector_norm(const Vector3& v) { return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z); }

Vector3 vector_unit(const Vector3& v) {
  const double length = vector_norm(v);
  // A zero-length vector gives back the zero vector instead of dividing by zero; a NaN length
  // fails this test and yields NaN components.
  if (length == 0.0) return {};
  // Multiplying by one reciprocal, not dividing three times, fixes the rounding that every caller sees.
  return vector_scale(v, 1.0 / length);
}

}  // namespace velmor
