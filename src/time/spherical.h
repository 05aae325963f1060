#pragma once
#include "time/vectors.h"

namespace velmor {

// Longitude in [0, 2 pi), latitude asin(z / r) (0 at the origin) and distance of p. Each output is optional.
void to_spherical(const Vector3& p, double* lon_out, double* lat_out, double* dist_out);

// out[6] = lon, lat, r, and their rates per time unit of v. Latitude is atan2(z, rho) here. False, nothing written,
// for a null out or a position on the polar axis (x^2 + y^2 == 0, the origin included).
bool to_spherical_with_rates(const Vector3& p, const Vector3& v, double* out);

// out[9] = the six values above, then the second rates of lon, lat and r from the acceleration acc. Refuses as
// to_spherical_with_rates does.
bool to_spherical_with_second_rates(const Vector3& p, const Vector3& v, const Vector3& acc, double* out);

}  // namespace velmor
