/*
 * Provides 3x3 row-major matrix algebra, the three frame rotations, and numerical rates of a
 * time-dependent rotation model. matrix_rate and matrix_second_rate evaluate a caller's
 * MatrixModelFunction at t - h and t + h (and at t for the second rate) and difference the
 * results. transform_velocity and transform_acceleration combine those rates with the matrix
 * itself to carry velocity and acceleration through the rotation.
 */
#include "time/matrices.h"

#include <cmath>

namespace velmor {

Matrix3 matrix_identity() { return Matrix3{{1, 0, 0, 0, 1, 0, 0, 0, 1}}; }

Matrix3 matrix_multiply(const Matrix3& a, const Matrix3& b) {
  Matrix3 r;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      // r[i][j] is the sum over k of a[i][k] b[k][j]. Row i of a lies at 3i..3i+2, and column j of
      // b lies at j, 3+j and 6+j.
      r.m[3 * i + j] = a.m[3 * i] * b.m[j] + a.m[3 * i + 1] * b.m[3 + j] + a.m[3 * i + 2] * b.m[6 + j];
    }
  }
  return r;
}

// The vector comes first among the arguments. Each output component is one row of m dotted with v.
Vector3 matrix_times_vector(const Vector3& v, const Matrix3& m) {
  return {m.m[0] * v.x + m.m[1] * v.y + m.m[2] * v.z, m.m[3] * v.x + m.m[4] * v.y + m.m[5] * v.z,
          m.m[6] * v.x + m.m[7] * v.y + m.m[8] * v.z};
}

Matrix3 rotation_x(double angle) {
  const double c = std::cos(angle);
  const double s = std::sin(angle);
  // For example, with angle pi/2 (c = 0, s = 1), the vector (0, 1, 0) comes out as (0, 0, -1).
  return Matrix3{{1, 0, 0, 0, c, s, 0, -s, c}};
}

Matrix3 rotation_y(double angle) {
  const double c = std::cos(angle);
  const double s = std::sin(angle);
  return Matrix3{{c, 0, -s, 0, 1, 0, s, 0, c}};
}

Matrix3 rotation_z(double angle) {
  const double c = std::cos(angle);
  const double s = std::sin(angle);
  return Matrix3{{c, s, 0, -s, c, 0, 0, 0, 1}};
}

namespace {

// Checks the preconditions shared by both rates and forms both neighbouring instants before any
// evaluation. The test !(h > 0.0) also rejects a NaN h.
bool neighbours(MatrixModelFunction function, const Matrix3* out, double h, const SplitJulianDate& t,
                SplitJulianDate* before, SplitJulianDate* after) {
  if (function == nullptr || out == nullptr || !(h > 0.0)) return false;
  return sjd_try_add_days(t, before, -h) && sjd_try_add_days(t, after, h);
}

}  // namespace

bool matrix_rate(MatrixModelFunction function, void* user, const SplitJulianDate& t, Matrix3* out, double h) {
  SplitJulianDate before, after;
  if (!neighbours(function, out, h, t, &before, &after)) return false;
  Matrix3 lo, hi;
  // If either evaluation fails, the function returns before *out is written, so it keeps its
  // earlier value.
  if (!function(before, user, &lo) || !function(after, user, &hi)) return false;
  const double scale = 1.0 / (2.0 * h);
  // Because h is in days, the rate is per day.
  for (int k = 0; k < 9; ++k) out->m[k] = (hi.m[k] - lo.m[k]) * scale;
  return true;
}

bool matrix_second_rate(MatrixModelFunction function, void* user, const SplitJulianDate& t, Matrix3* out, double h) {
  SplitJulianDate before, after;
  if (!neighbours(function, out, h, t, &before, &after)) return false;
  Matrix3 lo, mid, hi;
  // The second difference needs the value at t as well as at both neighbours.
  if (!function(before, user, &lo) || !function(t, user, &mid) || !function(after, user, &hi)) return false;
  const double scale = 1.0 / (h * h);
  for (int k = 0; k < 9; ++k) out->m[k] = (lo.m[k] - 2.0 * mid.m[k] + hi.m[k]) * scale;
  return true;
}

Vector3 transform_velocity(const Vector3& p, const Vector3& v, const Matrix3& m, const Matrix3& dm) {
  return vector_add(matrix_times_vector(v, m), matrix_times_vector(p, dm));
}

Vector3 transform_acceleration(const Vector3& p, const Vector3& v, const Vector3& a, const Matrix3& m,
                               const Matrix3& dm, const Matrix3& ddm) {
  // The Coriolis term 2 M' v.
  const Vector3 coriolis = vector_scale(matrix_times_vector(v, dm), 2.0);
  return vector_add(matrix_times_vector(a, m), vector_add(coriolis, matrix_times_vector(p, ddm)));
}

}  // namespace velmor
