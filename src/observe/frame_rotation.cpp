/*
 * Builds the rotation from the frame of the states to a chosen output frame at a TT instant.
 * frame_rotation checks its inputs and fills the optional outputs with identity matrices or zero
 * angles. It then goes through precession, nutation and the intermediate-frame step only as far as
 * the kind needs, and returns as soon as that kind is done. frame_matrix_at unpacks a FrameRecord,
 * so a record can be passed where a MatrixModelFunction is expected.
 */
#include "observe/frame_rotation.h"

#include <cmath>

#include "observe/model_registry.h"
#include "time/sidereal_time.h"

namespace velmor {

bool frame_rotation(const SplitJulianDate& tt, FrameKind kind, std::int32_t precession_model,
                    std::int32_t nutation_model, std::int32_t reserved, std::int32_t frame_matrix_model,
                    const SplitJulianDate& reference, MatrixModelFunction callback, double dx, double dy,
                    double dx_rate, double dy_rate, void* callback_data, Matrix3* precession_out,
                    Matrix3* nutation_out, Matrix3* frame_out, NutationAngles* angles_out) {
  if (!sjd_is_valid(tt) || frame_out == nullptr || kind < 0 || kind > kFrameCallback || reserved != 0 ||
      !sjd_is_valid(reference) || !std::isfinite(dx) || !std::isfinite(dy) || !std::isfinite(dx_rate) ||
      !std::isfinite(dy_rate)) {
    return false;
  }
  // Outputs are reset before any model runs. Kind 0 therefore returns the identity, and any output
  // not yet filled still holds the identity or zero angles when a later step fails.
  const Matrix3 identity = matrix_identity();
  if (precession_out != nullptr) *precession_out = identity;
  if (nutation_out != nullptr) *nutation_out = identity;
  *frame_out = identity;
  if (angles_out != nullptr) *angles_out = NutationAngles{};
  if (kind == kFrameOfStates) return true;

  // Any exception thrown by a model or by the callback becomes false.
  try {
    if (kind == kFrameCallback) {
      Matrix3 buffer;
      if (callback == nullptr || !callback(tt, callback_data, &buffer)) return false;
      // The buffer reaches frame_out only after every entry is checked to be finite, so a rejected
      // matrix leaves the identity in place.
      for (const double v : buffer.m) {
        if (!std::isfinite(v)) return false;
      }
      *frame_out = buffer;
      return true;
    }

    Matrix3 p;
    double obliquity = 0.0;
    // Kinds 3 and 4 evaluate precession at J2000.0, so their matrix and obliquity do not move with
    // the instant.
    const bool fixed_epoch = kind == kFrameJ2000Equator || kind == kFrameJ2000Ecliptic;
    if (!call_precession_model(precession_model, fixed_epoch ? kJ2000 : tt, nullptr, &p, &obliquity)) return false;
    if (precession_out != nullptr) *precession_out = p;
    if (angles_out != nullptr) *angles_out = NutationAngles{0.0, 0.0, obliquity, obliquity};
    switch (kind) {
      case kFrameJ2000Equator:
      case kFrameMeanEquator:
        *frame_out = p;
        return true;
      case kFrameJ2000Ecliptic:
      case kFrameMeanEcliptic:
        *frame_out = matrix_multiply(rotation_x(obliquity), p);
        return true;
      default:
        break;
    }

    NutationAngles angles{0.0, 0.0, obliquity, obliquity};
    if (!call_nutation_model(nutation_model, tt, nullptr, &angles)) return false;
    // The mean obliquity comes from the precession model whatever the nutation model wrote, so N
    // is built with eps_A + deps from the precession model's eps_A.
    angles.mean_obliquity = obliquity;
    angles.true_obliquity = obliquity + angles.deps;
    if (angles_out != nullptr) *angles_out = angles;
    const Matrix3 n = nutation_matrix(angles);
    const Matrix3 np = matrix_multiply(n, p);
    if (kind == kFrameTrueEquator || kind == kFrameTrueEcliptic) {
      if (nutation_out != nullptr) *nutation_out = n;
      *frame_out = kind == kFrameTrueEquator ? np : matrix_multiply(rotation_x(angles.true_obliquity), np);
      return true;
    }
    // Intermediate frame.
    if (frame_matrix_model == 0) {
      // Model 0 adds the equation-of-equinoxes term dpsi cos eps_true to the GMST polynomial and
      // rotates N P about z by that angle.
      const double s = gmst_polynomial(tt) + angles.dpsi * std::cos(angles.true_obliquity);
      *frame_out = matrix_multiply(rotation_z(s), np);
      return true;
    }
    const double dt = sjd_diff_days(reference, tt);
    FrameModelParams params;
    // Pole offsets move linearly from the reference: dx = 0.1, dx_rate = 0.01 and dt = 10 days
    // give 0.1 + 10 * 0.01 = 0.2.
    params.pole_offset_dx = dx + dt * dx_rate;
    params.pole_offset_dy = dy + dt * dy_rate;
    params.precession_model = precession_model;
    params.nutation_model = nutation_model;
    // Both dates passed to the registry are the instant.
    return registry_frame_matrix(frame_matrix_model, tt, tt, &params, frame_out);
  } catch (...) {
    return false;
  }
}

// Only the record and output are checked here; frame_rotation checks the rest, and the other
// outputs are not requested.
bool frame_matrix_at(const SplitJulianDate& tt, void* record, Matrix3* out) {
  if (record == nullptr || out == nullptr) return false;
  const FrameRecord& f = *static_cast<const FrameRecord*>(record);
  return frame_rotation(tt, f.kind, f.precession_model, f.nutation_model, f.reserved, f.frame_matrix_model,
                        f.reference, f.callback, f.pole_offset_dx, f.pole_offset_dy, f.pole_offset_dx_rate,
                        f.pole_offset_dy_rate, f.callback_data, nullptr, nullptr, out, nullptr);
}

}  // namespace velmor
