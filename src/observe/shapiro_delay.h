#pragma once
#include <cstdint>

#include "time/split_date.h"
#include "time/vectors.h"

namespace velmor {

// Vector of listed body `index` relative to the central body at a TDB instant (AU, AU/day or AU/day^2); true on
// success. `context` is the caller's.
using RelativeBodyFunction = bool (*)(const SplitJulianDate& tdb, const void* context, std::int32_t index,
                                      Vector3* out);

// Shapiro delay of the light from the target at P to the observer at O (both relative to the central body,
// r = P - O), summed over the `count` listed bodies taken at t: rho_j k ln((U + R) / (U - R)) with U = |O - B_j| +
// |P - B_j|, R = |r|, rho_j the body's Schwarzschild radius (AU) and k the inverse speed of light (days per AU).
// The sum in days goes to *out. False for a count of 0, a missing array, function or output, a failing or non-finite
// body vector, a negative or non-finite radius, a zero distance, a logarithm argument that is not positive or a
// non-finite sum.
bool shapiro_delay(const SplitJulianDate& t, const Vector3& o, const Vector3& p, const Vector3& r,
                   std::int32_t count, const double* radii, RelativeBodyFunction body_position,
                   const void* context, double k, double* out);

// Pieces of the delay's rate at the emission instant t: out[0] = T = sum c_j (d1' + d2'), out[1] = S2 = sum c_j d2',
// out[2] = SR = sum 2 rho_j k U / N_j with c_j = -2 rho_j k R / N_j, N_j = U^2 - R^2, d1 = |O - B|, d2 = |P - B|.
// Refuses as shapiro_delay does.
bool shapiro_delay_rate(const SplitJulianDate& t, const Vector3& o, const Vector3& d_o, const Vector3& p,
                        const Vector3& dp, const Vector3& r, std::int32_t count, const double* radii, double k,
                        RelativeBodyFunction body_position, RelativeBodyFunction body_velocity,
                        const void* context, double* out);

// Pieces of the delay's second derivative at the emission instant: out = {Q0, Q1, Q2, Q3} with s = 1 - tau' and
// dr = R' (the rate of |r|). Refuses as shapiro_delay does, and also for U or R not positive.
bool shapiro_delay_second_derivative(const SplitJulianDate& t, const Vector3& o, const Vector3& d_o,
                                     const Vector3& dd_o, const Vector3& p, const Vector3& dp, const Vector3& ddp,
                                     const Vector3& r, double s, double dr, double k, std::int32_t count,
                                     const double* radii, RelativeBodyFunction body_position,
                                     RelativeBodyFunction body_velocity, RelativeBodyFunction body_acceleration,
                                     const void* context, double* out);

}  // namespace velmor
