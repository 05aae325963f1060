#pragma once

namespace velmor {

// Three doubles in whatever unit the caller uses (AU, AU/day, AU/day^2, or a unitless direction).
struct Vector3 {
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
};

// Component-wise arithmetic; no function here fails or allocates.
Vector3 vector_add(const Vector3& a, const Vector3& b);
Vector3 vector_sub(const Vector3& a, const Vector3& b);
Vector3 vector_scale(const Vector3& v, double s);
double vector_dot(const Vector3& a, const Vector3& b);
Vector3 vector_cross(const Vector3& a, const Vector3& b);
double vector_norm(const Vector3& v);
// v times the reciprocal of its length; the zero vector for a vector of length exactly 0.
Vector3 vector_unit(const Vector3& v);
// True when all three components are finite.
bool vector_is_finite(const Vector3& v);

}  // namespace velmor
