#pragma once
#include "time/matrices.h"
#include "time/split_date.h"

namespace velmor {

// Nutation in longitude and obliquity with the obliquities of date, radians.
struct NutationAngles {
  double dpsi = 0.0;
  double deps = 0.0;
  double mean_obliquity = 0.0;
  double true_obliquity = 0.0;  // mean_obliquity + deps
};

// Model 0, IAU 2000B (77 luni-solar terms plus fixed planetary offsets), with the IAU 2006 mean obliquity. tt: TT.
// False for a null output; the date is not checked (one that cannot be normalised gives NaN angles and true).
bool nutation_iau2000b(const SplitJulianDate& tt, NutationAngles* out);
// Model 1, IAU 2000A with the IAU 2006 adjustment (1365 terms), with the IAU 2006 mean obliquity. As above.
bool nutation_iau2006a(const SplitJulianDate& tt, NutationAngles* out);

// IAU 2000A (MHB2000) dpsi and deps, radians, for the TT Julian date jd1 + jd2.
void nutation_angles_iau2000a(double* dpsi, double* deps, double jd1, double jd2);
// IAU 2000A angles scaled by the IAU 2006 adjustment (Wallace and Capitaine 2006), radians.
void nutation_angles_iau2006a(const SplitJulianDate& tt, double* dpsi, double* deps);

// N = R1(-true obliquity) R3(-dpsi) R1(mean obliquity); deps enters only through the true obliquity.
Matrix3 nutation_matrix(const NutationAngles& angles);

}  // namespace velmor
