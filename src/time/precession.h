#pragma once
#include "time/angles.h"
#include "time/matrices.h"
#include "time/split_date.h"

namespace velmor {

// Obliquity of the ecliptic at J2000, IAU 2006 (Capitaine, Wallace and Chapront 2003): 84381.406 arcseconds.
inline constexpr double kObliquityJ2000 = 84381.406 * kArcsecondToRadian;

// Every precession model fills *out with P, v_date = P v_J2000 (mean equator and equinox of J2000, or the GCRS for
// the models that include the frame bias, to the mean equator and equinox of date), and writes the mean obliquity of
// date in radians into *obliquity when it is non-null. tt: instant in TT. A null output matrix gives false.

// Model 0: long-term precession (Vondrak, Capitaine and Wallace 2011) times the frame bias; IAU 2006 obliquity.
// The date is not checked: one that cannot be normalised yields NaN elements and true.
bool precession_long_term(const SplitJulianDate& tt, Matrix3* out, double* obliquity);
// Model 1: IAU 2006 bias-precession from the Fukushima-Williams angles; IAU 2006 obliquity. Date not checked.
bool precession_iau2006(const SplitJulianDate& tt, Matrix3* out, double* obliquity);
// Model 2: IAU 1976 precession (Lieske et al. 1977) without bias; IAU 1980 obliquity. False for a date that cannot
// be normalised.
bool precession_iau1976(const SplitJulianDate& tt, Matrix3* out, double* obliquity);
// Model 3: equatorial angles polynomial in tropical millennia since J2000, with the model's own obliquity. False for
// a date that cannot be normalised.
bool precession_tropical_millennia(const SplitJulianDate& tt, Matrix3* out, double* obliquity);

// IAU 2006 mean obliquity of the ecliptic (Hilton et al. 2006), radians. NaN for a date that cannot be normalised.
double mean_obliquity_iau2006(const SplitJulianDate& tt);

// IAU 2006 Fukushima-Williams angles gamma_bar, phi_bar, psi_bar and epsilon_A, radians, for the TT Julian date
// jd1 + jd2.
void fukushima_williams_angles_iau2006(double* gamma, double* phi, double* psi, double* epsilon, double jd1,
                                       double jd2);
// R1(-epsilon) R3(-psi) R1(phi) R3(gamma).
Matrix3 fukushima_williams_matrix(double gamma, double phi, double psi, double epsilon);

}  // namespace velmor
