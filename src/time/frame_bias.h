#pragma once
#include "time/matrices.h"

namespace velmor {

// The fixed GCRS-to-J2000 mean-equator frame bias B = R1(-eta0) R2(xi0) R3(dalpha0), exact rotations
// (IERS Conventions 2003: dalpha0 = -0.0146", xi0 = -0.016617", eta0 = -0.0068192").
Matrix3 frame_bias_matrix();

}  // namespace velmor
