#pragma once
#include <cstdint>

#include "time/vectors.h"

namespace velmor {

// Bending of light by one gravitating body (after the IAU SOFA routine iauLd), carried to the first time derivative
// and renormalised to the length of the input. Vectors in AU and AU/day:
//   p, dp: apparent position of the target relative to the observer (the input being corrected);
//   o, d_o: the observer; b, db: the deflecting body (both relative to one origin);
//   t, dt: the light-time-corrected target position relative to the observer.
// mu: the body's Schwarzschild radius in AU; limiter: lower bound of the denominator q . (q + e). Variant 1, for the
// Sun's radius only, raises the limiter to alpha^2 / 2 and tapers the bending inside the solar disk (alpha its
// angular radius); any other variant or radius is the plain formula. out gets the direction of the bent ray times
// |p|, out_rate its exact derivative. False, outputs unspecified, for a missing output, a zero length, a zero
// denominator or a non-finite taper.
bool apply_light_deflection(const Vector3& p, const Vector3& dp, const Vector3& o, const Vector3& d_o, const Vector3& b,
                            const Vector3& db, const Vector3& t, const Vector3& dt, double mu, double limiter,
                            std::int32_t variant, Vector3* out, Vector3* out_rate);

// The same with second derivatives: out_second is the central difference of out_rate over +-1e-4 day of the states
// carried by their rates and second rates. False when any of the three evaluations fails or the result is not
// finite.
bool apply_light_deflection_with_acceleration(const Vector3& p, const Vector3& dp, const Vector3& ddp,
                                              const Vector3& o, const Vector3& d_o, const Vector3& dd_o,
                                              const Vector3& b, const Vector3& db, double mu, double limiter,
                                              const Vector3& ddb, const Vector3& t, const Vector3& dt,
                                              const Vector3& ddt, std::int32_t variant, Vector3* out,
                                              Vector3* out_rate, Vector3* out_second);

// x + v dt + a dt^2 / 2, evaluated as (x + v dt) + a (dt 0.5 dt).
Vector3 taylor_step(const Vector3& x, const Vector3& v, const Vector3& a, double dt);

}  // namespace velmor
