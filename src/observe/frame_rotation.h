#pragma once
#include <cstdint>

#include "time/matrices.h"
#include "time/nutation.h"
#include "time/split_date.h"

namespace velmor {

// Output frames of the observation pipeline. P: precession matrix of the precession model at the instant, with its
// mean obliquity eps_A; N: nutation matrix of the nutation model's angles with eps_true = eps_A + deps.
using FrameKind = std::int32_t;
inline constexpr FrameKind kFrameOfStates = 0;            // identity
inline constexpr FrameKind kFrameTrueEquator = 1;         // N P
inline constexpr FrameKind kFrameTrueEcliptic = 2;        // R1(eps_true) N P
inline constexpr FrameKind kFrameJ2000Equator = 3;        // P at J2000.0
inline constexpr FrameKind kFrameJ2000Ecliptic = 4;       // R1(eps0) P at J2000.0
inline constexpr FrameKind kFrameMeanEquator = 5;         // P
inline constexpr FrameKind kFrameMeanEcliptic = 6;        // R1(eps_A) P
inline constexpr FrameKind kFrameIntermediate = 7;        // R3(gmst polynomial + dpsi cos eps_true) N P, or a model
inline constexpr FrameKind kFrameCallback = 8;            // the caller's matrix function

// Everything that fixes the matrix of a frame kind, for frame_matrix_at.
struct FrameRecord {
  FrameKind kind = 0;
  std::int32_t precession_model = 1;
  std::int32_t nutation_model = 0;
  std::int32_t reserved = 0;
  std::int32_t frame_matrix_model = 0;
  SplitJulianDate reference;
  double pole_offset_dx = 0.0;
  double pole_offset_dy = 0.0;
  double pole_offset_dx_rate = 0.0;
  double pole_offset_dy_rate = 0.0;
  MatrixModelFunction callback = nullptr;
  void* callback_data = nullptr;
};

// The matrix of a frame kind at the TT instant, from vectors in the frame of the states (the GCRS for the default
// models). Models come from the registry by id; a kind 7 frame-matrix model other than 0 is the registry's, given the
// pole offsets dX + dt dX_rate, dY + dt dY_rate with dt = instant - reference in days. The precession and nutation
// outputs (optional) receive P and N where the kind uses them, else the identity; the angles output (optional)
// receives {0, 0, eps_A, eps_A}, or the nutation angles for kinds 1, 2 and 7. False for an invalid instant or
// reference, a null frame output, a kind above 8, a non-zero reserved field, a non-finite pole offset or rate, a
// failing or unregistered model, a missing or failing callback or a non-finite callback value.
bool frame_rotation(const SplitJulianDate& tt, FrameKind kind, std::int32_t precession_model,
                    std::int32_t nutation_model, std::int32_t reserved, std::int32_t frame_matrix_model,
                    const SplitJulianDate& reference, MatrixModelFunction callback, double dx, double dy,
                    double dx_rate, double dy_rate, void* callback_data, Matrix3* precession_out,
                    Matrix3* nutation_out, Matrix3* frame_out, NutationAngles* angles_out);

// frame_rotation of the record (a const FrameRecord*) at tt; the MatrixModelFunction form used for the frame's
// numeric derivatives. False for a null record or output.
bool frame_matrix_at(const SplitJulianDate& tt, void* record, Matrix3* out);

}  // namespace velmor
