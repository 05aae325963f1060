#pragma once
#include <cstdint>

namespace velmor {

// A term of the CIO locator series: multipliers of l, l', F, D, Omega, Venus, Earth and the general precession,
// sine and cosine coefficients in arcseconds.
struct CioLocatorTerm {
  std::int32_t multipliers[8];
  double sin_coefficient;
  double cos_coefficient;
};

// The terms of order t^0, t^1, t^2 and t^3.
extern const CioLocatorTerm kCioLocatorTerms0[33];
extern const CioLocatorTerm kCioLocatorTerms1[3];
extern const CioLocatorTerm kCioLocatorTerms2[25];
extern const CioLocatorTerm kCioLocatorTerms3[4];

}  // namespace velmor
