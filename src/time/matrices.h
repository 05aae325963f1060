#pragma once
#include "time/split_date.h"
#include "time/vectors.h"

namespace velmor {

// Nine doubles in row-major order; applying M to v gives M v with v as a column.
struct Matrix3 {
  double m[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
};

// Fills *out with the model's matrix at t (time scale as the model defines); false when it cannot.
using MatrixModelFunction = bool (*)(const SplitJulianDate& t, void* user, Matrix3* out);

Matrix3 matrix_identity();
Matrix3 matrix_multiply(const Matrix3& a, const Matrix3& b);
// M v.
Vector3 matrix_times_vector(const Vector3& v, const Matrix3& m);

// Frame rotations (a positive angle turns the axes, so a fixed vector's coordinates turn the other way), radians:
// R1 about x, R2 about y, R3 about z.
Matrix3 rotation_x(double angle);
Matrix3 rotation_y(double angle);
Matrix3 rotation_z(double angle);

// Central-difference first derivative (M(t + h) - M(t - h)) / 2h, per day, h in days. False, output untouched, for
// a null function or output, h <= 0, an instant t +- h that cannot be formed, or a failing evaluation.
bool matrix_rate(MatrixModelFunction function, void* user, const SplitJulianDate& t, Matrix3* out, double h);
// Central-difference second derivative (M(t - h) - 2 M(t) + M(t + h)) / h^2; refuses as matrix_rate does.
bool matrix_second_rate(MatrixModelFunction function, void* user, const SplitJulianDate& t, Matrix3* out, double h);

// Velocity through the rotation M(t) with rate dm: M v + M' p.
Vector3 transform_velocity(const Vector3& p, const Vector3& v, const Matrix3& m, const Matrix3& dm);
// Acceleration through M(t) with rates dm, ddm: M a + (2 M' v + M'' p).
Vector3 transform_acceleration(const Vector3& p, const Vector3& v, const Vector3& a, const Matrix3& m,
                               const Matrix3& dm, const Matrix3& ddm);

}  // namespace velmor
