#pragma once

#include "time/vectors.h"

namespace velmor {

// Relativistic aberration (after the IAU SOFA routine iauAb) with its exact first time derivative, renormalised to
// the input length. p, dp: apparent position of the target relative to the observer and its rate (AU, AU/day);
// e, de: the observer relative to the central body, whose gravitational potential enters through mu / |e| (mu its
// Schwarzschild radius in AU); v, a: the observer's velocity and acceleration (AU/day, AU/day^2); k: inverse speed
// of light, days per AU. out = the aberrated direction times |p|, out_rate its derivative. False, outputs
// unspecified, for a missing output, a zero |p| or |e|, or a speed of at least that of light.
bool apply_aberration(const Vector3& p, const Vector3& dp, const Vector3& e, const Vector3& de, const Vector3& v,
                      const Vector3& a, Vector3* out, Vector3* out_rate, double k, double mu);

// The same with the second derivative out_second, the central difference of out_rate over +-1e-4 day (p and e carried
// by their rates and second rates, v by a, a kept). False when any evaluation fails or the result is not finite.
bool apply_aberration_with_acceleration(const Vector3& p, const Vector3& dp, const Vector3& ddp, const Vector3& e,
                                        const Vector3& de, const Vector3& dde, const Vector3& v, const Vector3& a,
                                        double k, double mu, Vector3* out, Vector3* out_rate, Vector3* out_second);

}  // namespace velmor
