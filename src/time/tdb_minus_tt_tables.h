#pragma once

namespace velmor {

// One term a sin(f t + p) of the Fairhead & Bretagnon TDB-TT series, t in Julian millennia from J2000 (TDB).
struct FairheadTerm {
  double amplitude;  // seconds
  double frequency;  // radians per Julian millennium
  double phase;      // radians
};

// The terms in published order: groups multiplied by t^0 to t^4 start at the indices below.
inline constexpr int kFairheadTermCount = 787;
inline constexpr int kFairheadGroupStart[6] = {0, 474, 679, 764, 784, 787};
extern const FairheadTerm kFairheadTerms[kFairheadTermCount];

}  // namespace velmor
