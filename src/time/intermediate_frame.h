#pragma once
#include "time/matrices.h"
#include "time/split_date.h"

namespace velmor {

// CIP coordinates X, Y and the CIO locator s of IAU 2006/2000A, radians, at the TT instant tt. Not checked for
// finiteness: an instant that cannot be normalised gives NaN.
void cip_xys_iau2006(const SplitJulianDate& tt, double* x, double* y, double* s);

// The CIO locator s (IERS Conventions 2003 series for s + XY/2) for the TT Julian date jd1 + jd2 and the CIP
// coordinates X, Y, radians.
double cio_locator_s(double jd1, double jd2, double x, double y);

// The celestial-to-intermediate matrix R3(-(E + s)) R2(d) R3(E) of the CIP at X, Y with CIO locator s.
Matrix3 cip_matrix_from_xys(double x, double y, double s);

// The celestial-to-intermediate matrix at tt with the celestial pole offsets dX, dY (radians) added to the series X,
// Y; s is adjusted so that s + XY/2 keeps its series value. False for a null output.
bool cio_matrix_with_pole_offsets(const SplitJulianDate& tt, Matrix3* out, double dx, double dy);

}  // namespace velmor
