#pragma once

namespace velmor {

// One periodic term of the long-term precession: {period in Julian centuries, cosine coefficient of the first
// coordinate, cosine coefficient of the second, sine coefficient of the first, sine of the second}, arcseconds.
struct LongTermPrecessionTerm {
  double period;
  double cos_first;
  double cos_second;
  double sin_first;
  double sin_second;
};

extern const LongTermPrecessionTerm kLongTermEclipticTerms[8];
extern const LongTermPrecessionTerm kLongTermEquatorTerms[14];

}  // namespace velmor
