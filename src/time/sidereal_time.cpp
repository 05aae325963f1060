/*
 * Evaluates a fifth-degree polynomial in Julian centuries of TT since J2000 in nested form, then
 * converts arcseconds to radians.
 */
#include "time/sidereal_time.h"

#include "time/angles.h"

namespace velmor {

double gmst_polynomial(const SplitJulianDate& tt) {
  const double t = julian_centuries_since_j2000(tt);
  const double arcseconds =
      0.014506 + (4612.156534 + (1.3915817 + (-0.00000044 + (-0.000029956 + (-0.0000000368) * t) * t) * t) * t) * t;
  return arcseconds * kArcsecondToRadian;
}

}  // namespace velmor
