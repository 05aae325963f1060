#pragma once
#include "observe/model_registry.h"

namespace velmor {

// Built-in models of the registry (registered by ensure_builtin_models):
//   refraction 0-4: Saemundsson, iterated Bennett, blended, ray traced, humidity and wavelength (humidity in percent);
//   precession 0-3: long-term, IAU 2006, IAU 1976, tropical millennia; order [1, 0];
//   nutation 0-1: IAU 2000B, IAU 2006A; order [0, 1];
//   TT to TDB 0-1 and TDB to TT 0-1: the short and the full TDB - TT series;
//   frame matrix 0: equinox_frame_matrix; 1: the CIO-based matrix with the params' pole offsets;
//   delta T 0 with correction model 0 (none) for ephemerides 441 and 431;
//   aberration 0: builtin_aberration_model; order [0];
//   shadow enlargement 1, 0, 2, 3 with order [1, 0, 2, 3]; lunar radius 0 and 1; visibility 0 and 1.

// N P at the second date with the params' precession and nutation ids (-1 allowed), the nutation matrix built with
// the precession model's obliquity. False for null params or output or a failing model.
bool equinox_frame_matrix(const SplitJulianDate& first, const SplitJulianDate& second,
                          const FrameModelParams* params, Matrix3* out);

// Aberration model 0: apply_aberration (or, when the second rate is asked, apply_aberration_with_acceleration) on
// the request's vectors with its inverse light speed and Schwarzschild radius. The second-rate output is written
// only when asked. False for a null request or output, else the routine's result.
bool builtin_aberration_model(const AberrationRequest* request, Vector3* direction, Vector3* rate,
                              Vector3* second_rate);

}  // namespace velmor
