#pragma once
#include "time/split_date.h"

namespace velmor {

// The polynomial part of the IAU 2006 Greenwich mean sidereal time (Capitaine et al. 2003), without the Earth
// rotation angle, in radians. tt: instant in TT. NaN when tt cannot be normalised.
double gmst_polynomial(const SplitJulianDate& tt);

}  // namespace velmor
