#pragma once
#include <cstdint>

#include "observe/frame_rotation.h"
#include "sources/body_provider.h"
#include "sources/state_vector.h"
#include "time/matrices.h"
#include "time/split_date.h"

namespace velmor {

// Observation option bits.
using ObserveOptions = std::uint32_t;
inline constexpr ObserveOptions kObserveLightTime = 0x01;      // target at the emission instant
inline constexpr ObserveOptions kObserveRotation = 0x02;       // set by observe exactly when the frame kind is not 0
inline constexpr ObserveOptions kObserveSpherical = 0x04;      // longitude, latitude, distance
inline constexpr ObserveOptions kObserveAberration = 0x08;
inline constexpr ObserveOptions kObserveDeflection = 0x10;     // by every listed body other than the target
inline constexpr ObserveOptions kObserveVelocity = 0x20;       // first time derivatives through every step
inline constexpr ObserveOptions kObserveAcceleration = 0x40;   // second time derivatives through every step
inline constexpr ObserveOptions kObserveBodyList = 0x80;       // light time with the Shapiro delay of the list
inline constexpr ObserveOptions kObserveOffsets = 0x100;       // offsets added to the observer's state

// Everything one observation needs. Instants are TDB (states) and TT (frames). The deflector list is four
// parallel arrays; `deflector_index` names the central body of aberration and of body-list mode (-1 none).
struct ObserveInput {
  SplitJulianDate tdb;
  SplitJulianDate tt;
  std::int32_t target_body = 0;
  const BodyProvider* target = nullptr;
  std::int32_t observer_body = 0;
  const BodyProvider* observer = nullptr;
  const Vector3* offset_position = nullptr;  // option 0x100; a null offset counts as zero
  const Vector3* offset_velocity = nullptr;
  const Vector3* offset_acceleration = nullptr;
  double pole_offset_dx = 0.0;
  double pole_offset_dy = 0.0;
  double pole_offset_dx_rate = 0.0;
  double pole_offset_dy_rate = 0.0;
  double light_time_tolerance = 0.0;  // days; not above 0 means 1e-13
  double derivative_step = 0.0;       // days, of the numeric frame derivatives
  std::int32_t deflector_count = 0;
  std::int32_t deflector_index = -1;
  const std::int32_t* deflector_bodies = nullptr;
  const BodyProvider* deflector_providers = nullptr;
  const double* deflector_radii = nullptr;     // Schwarzschild radii, AU
  const double* deflector_limiters = nullptr;  // lower bounds of the deflection denominator
  ObserveOptions options = 0;
  FrameKind frame_kind = 0;
  std::int32_t reserved[2] = {0, 0};  // must be 0
  std::int32_t aberration_model = 0;
  std::int32_t deflection_variant = 0;  // 0 plain, 1 solar-limb treatment
  std::int32_t precession_model = 1;    // registered ids (already resolved from -1)
  std::int32_t nutation_model = 0;
  std::int32_t selection_reserved = 0;  // must be 0
  std::int32_t frame_matrix_model = 0;
  std::int32_t light_time_iterations = 0;  // below 1 means 8
  MatrixModelFunction frame_callback = nullptr;
  void* frame_callback_data = nullptr;
};

// What an observation found, each stage relative to the observer: velocities only when velocity is wanted
// (0x20 or 0x40), accelerations only when acceleration is wanted (0x40), zero otherwise. A stage that is switched
// off passes its input on unchanged.
struct ObserveOutput {
  StateVector geometric;
  StateVector light_time_corrected;
  StateVector deflected;
  StateVector aberrated;
  StateVector final_state;  // rotated into the frame kind
  double spherical[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};  // lon [0, 2 pi), lat, distance, their rates, second rates
  double light_time[3] = {0, 0, 0};                   // tau (days), tau', tau''
  std::uint32_t light_time_flag = 0;                  // all bits set when light time was applied
};

// Builds the frame matrix of the kind at TT with its numeric derivatives (step derivative_step; kinds 3 and 4 keep
// zero derivatives) and runs observe_core. False on any failed check or step; the outputs written so far stay.
bool observe(const ObserveInput& in, ObserveOutput* out);

// The observation proper with a given frame matrix and its first and second derivatives (needed with option 0x02,
// and with velocity or acceleration wanted respectively). `in.options` is the word used as given.
bool observe_core(const ObserveInput& in, const Matrix3* m, const Matrix3* dm, const Matrix3* ddm,
                  ObserveOutput* out);

// True when the deflector list fits the option word (see the observation's requirements for deflection,
// body-list mode and aberration).
bool validate_observe_arguments(std::int32_t count, std::int32_t index, const BodyProvider* providers,
                                const double* radii, const double* limiters, ObserveOptions options);

// Target and listed bodies relative to the central body, for the light-time solvers of body-list mode.
struct BodyListContext {
  const BodyProvider* target = nullptr;
  const BodyProvider* central = nullptr;
  const BodyProvider* providers = nullptr;
  std::int32_t count = 0;
  std::int32_t index = -1;
  std::int32_t target_body = 0;
  const std::int32_t* bodies = nullptr;
};

// The target's position (velocity, acceleration) minus the central body's; true when both succeed and the result is
// finite. `context` is a BodyListContext.
bool relative_target_position(const SplitJulianDate& tdb, const void* context, Vector3* out);
bool relative_target_velocity(const SplitJulianDate& tdb, const void* context, Vector3* out);
bool relative_target_acceleration(const SplitJulianDate& tdb, const void* context, Vector3* out);
// Listed body j minus the central body; the zero vector for the list index itself and for an entry whose body is
// the target; false for j outside the list.
bool relative_body_position(const SplitJulianDate& tdb, const void* context, std::int32_t j, Vector3* out);
bool relative_body_velocity(const SplitJulianDate& tdb, const void* context, std::int32_t j, Vector3* out);
bool relative_body_acceleration(const SplitJulianDate& tdb, const void* context, std::int32_t j, Vector3* out);

}  // namespace velmor
