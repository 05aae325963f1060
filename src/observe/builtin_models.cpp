/*
 * Supplies the built-in implementations for the model registries (refraction, precession,
 * nutation, TT/TDB conversion, frame matrices, delta T, aberration, shadow enlargement, lunar
 * radius and visibility) and registers them once per process. ensure_builtin_models runs the
 * registration groups in table order under a mutex. It records per group whether that group
 * succeeded, so a failed group is retried on a later call while finished groups are never rerun.
 * Completion is published through an atomic flag, after which calls return without locking. Most
 * adapters simply forward registry arguments to the underlying series and ignore the registry's
 * user-data pointer.
 */
#include "observe/builtin_models.h"

#include <atomic>
#include <mutex>

#include "observe/aberration.h"
#include "time/delta_t.h"
#include "time/intermediate_frame.h"
#include "time/precession.h"
#include "time/tdb_minus_tt.h"

namespace velmor {
namespace {

// A null input yields a zero correction rather than a failure; the same holds for every refraction
// adapter below.
double refraction_model_0(const RefractionInput* in) {
  return in == nullptr ? 0.0 : refraction_saemundsson(in->altitude, in->pressure, in->temperature);
}
double refraction_model_1(const RefractionInput* in) {
  return in == nullptr ? 0.0
                       : refraction_bennett_iterated(in->iterations, in->altitude, in->pressure, in->temperature,
                                                     in->tolerance);
}
double refraction_model_2(const RefractionInput* in) {
  return in == nullptr ? 0.0 : refraction_blended(in->altitude, in->pressure, in->temperature);
}
double refraction_model_3(const RefractionInput* in) {
  return in == nullptr ? 0.0
                       : refraction_ray_traced(in->iterations, in->altitude, in->pressure, in->temperature,
                                               in->tolerance);
}
// Relative humidity arrives in percent and is passed as a fraction: 50 becomes 0.5.
double refraction_model_4(const RefractionInput* in) {
  return in == nullptr ? 0.0
                       : refraction_humidity_wavelength(in->altitude, in->pressure, in->temperature,
                                                        in->relative_humidity / 100.0, in->wavelength);
}

bool precession_model_0(const SplitJulianDate& tt, const void*, Matrix3* out, double* obliquity) {
  return precession_long_term(tt, out, obliquity);
}
bool precession_model_1(const SplitJulianDate& tt, const void*, Matrix3* out, double* obliquity) {
  return precession_iau2006(tt, out, obliquity);
}
bool precession_model_2(const SplitJulianDate& tt, const void*, Matrix3* out, double* obliquity) {
  return precession_iau1976(tt, out, obliquity);
}
bool precession_model_3(const SplitJulianDate& tt, const void*, Matrix3* out, double* obliquity) {
  return precession_tropical_millennia(tt, out, obliquity);
}

bool nutation_model_0(const SplitJulianDate& tt, const void*, NutationAngles* out) {
  return nutation_iau2000b(tt, out);
}
bool nutation_model_1(const SplitJulianDate& tt, const void*, NutationAngles* out) {
  return nutation_iau2006a(tt, out);
}

double tt_to_tdb_model_0(const SplitJulianDate& tt, const void*) { return tdb_minus_tt_short(tt); }
double tt_to_tdb_model_1(const SplitJulianDate& tt, const void*) { return tdb_minus_tt_full(tt); }

// Without options 4 iterations and tolerance 0; with options their iteration count when positive and their
// tolerance when it is 0 or more (NaN gives 0).
bool tdb_to_tt(const SplitJulianDate& tdb, const TdbToTtOptions* options, SplitJulianDate* tt, std::int32_t series) {
  std::int32_t iterations = 4;
  double tolerance = 0.0;
  if (options != nullptr) {
    if (options->iterations > 0) iterations = options->iterations;
    if (options->tolerance >= 0.0) tolerance = options->tolerance;
  }
  // series selects the TDB-TT series: 0 for model 0, 1 for model 1.
  return tt_from_tdb(tdb, series, iterations, tt, tolerance);
}
bool tdb_to_tt_model_0(const SplitJulianDate& tdb, const TdbToTtOptions* options, SplitJulianDate* tt) {
  return tdb_to_tt(tdb, options, tt, 0);
}
bool tdb_to_tt_model_1(const SplitJulianDate& tdb, const TdbToTtOptions* options, SplitJulianDate* tt) {
  return tdb_to_tt(tdb, options, tt, 1);
}

// Only the second instant and the pole offsets are used; the first instant is ignored.
bool cio_frame_matrix(const SplitJulianDate&, const SplitJulianDate& second, const FrameModelParams* params,
                      Matrix3* out) {
  if (params == nullptr) return false;
  return cio_matrix_with_pole_offsets(second, out, params->pole_offset_dx, params->pole_offset_dy);
}

double delta_t_model_0(const SplitJulianDate& ut, const void*) { return delta_t_at(ut); }
// Returns zero for every pair, so the pairs registered with it add no correction.
double no_delta_t_correction(const SplitJulianDate&, std::int32_t, std::int32_t, const void*) { return 0.0; }

// This thread is running the built-in registration: the registry's checked operations that it calls must not wait
// for it. Thread-local, so that other threads keep waiting until the registration has finished.
thread_local bool registering_here = false;

// Clears the flag on every exit, exceptions included, so a throwing group cannot leave this thread
// bypassing the lock forever.
struct RegisteringScope {
  RegisteringScope() { registering_here = true; }
  ~RegisteringScope() { registering_here = false; }
  RegisteringScope(const RegisteringScope&) = delete;
  RegisteringScope& operator=(const RegisteringScope&) = delete;
};

// One group per family; each runs until it has succeeded once.
bool register_refraction() {
  // The individual register results are ignored; the group counts as done only when the final
  // lookup of id 4 succeeds.
  register_refraction_model(0, refraction_model_0);
  register_refraction_model(1, refraction_model_1);
  register_refraction_model(2, refraction_model_2);
  register_refraction_model(3, refraction_model_3);
  register_refraction_model(4, refraction_model_4);
  RefractionProvider check = nullptr;
  return find_refraction_model(4, &check);
}

bool register_precession() {
  register_precession_model(0, precession_model_0);
  register_precession_model(1, precession_model_1);
  register_precession_model(2, precession_model_2);
  register_precession_model(3, precession_model_3);
  // Only ids 1 and 0 are placed in the order, in that sequence; ids 2 and 3 are registered but
  // left out of it.
  const std::int32_t order[] = {1, 0};
  return set_precession_model_order(order, 2);
}

bool register_nutation() {
  register_nutation_model(0, nutation_model_0);
  register_nutation_model(1, nutation_model_1);
  const std::int32_t order[] = {0, 1};
  return set_nutation_model_order(order, 2);
}

bool register_time_scales() {
  register_tt_to_tdb_model(0, tt_to_tdb_model_0);
  register_tt_to_tdb_model(1, tt_to_tdb_model_1);
  register_tdb_to_tt_model(0, tdb_to_tt_model_0);
  register_tdb_to_tt_model(1, tdb_to_tt_model_1);
  TtToTdbProvider forward = nullptr;
  TdbToTtProvider backward = nullptr;
  return find_tt_to_tdb_model(1, &forward) && find_tdb_to_tt_model(1, &backward);
}

bool register_frame_matrices() {
  register_frame_matrix_model(0, equinox_frame_matrix);
  register_frame_matrix_model(1, cio_frame_matrix);
  FrameMatrixProvider check = nullptr;
  return find_frame_matrix_model(1, &check);
}

bool register_delta_t() {
  register_delta_t_model(0, delta_t_model_0);
  register_delta_t_correction_model(0, no_delta_t_correction);
  DeltaTProvider check = nullptr;
  // Short-circuits: the two correction pairs are registered only once model 0 is found, and both
  // must succeed.
  return find_delta_t_model(0, &check) && register_delta_t_correction_pair(0, 441, 0) &&
         register_delta_t_correction_pair(0, 431, 0);
}

bool register_aberration() {
  register_aberration_model(0, builtin_aberration_model);
  const std::int32_t order[] = {0};
  return set_aberration_model_order(order, 1);
}

bool register_shadows() {
  const ShadowEnlargementRecord records[] = {
      {1, 1.0183068, 1.02, 1.02},
      {0, 1.01, 1.0, 1.0},
      {2, 1.0, 1.0, 1.0},
      {3, 1.0 + 1.0 / 85.0, 1.0, 1.0},
  };
  // Stops at the first record the registry refuses, so the order is not set unless all four
  // registered.
  for (const auto& record : records) {
    if (!register_shadow_enlargement(record)) return false;
  }
  const std::int32_t order[] = {1, 0, 2, 3};
  return set_shadow_enlargement_order(order, 4);
}

bool register_lunar_radii() {
  // Short-circuits: id 1 is attempted only after id 0 registered.
  return register_lunar_radius({0, 1738.09069733816}) && register_lunar_radius({1, 1737.4});
}

bool register_visibility() {
  register_visibility_model({0, evaluate_visibility_arcus_visionis, {0, 0, 0, 0}, 0.25});
  register_visibility_model({1, evaluate_visibility_sky_brightness, {1, 1, 1, 1}, 0.25});
  VisibilityModelRecord check;
  return find_visibility_model(1, &check);
}

using Group = bool (*)();
// Groups run in this order, and each index matches its group_done slot.
constexpr Group kGroups[] = {register_refraction,     register_precession, register_nutation,
                             register_time_scales,    register_frame_matrices, register_delta_t,
                             register_aberration,     register_shadows,    register_lunar_radii,
                             register_visibility};
constexpr int kGroupCount = sizeof(kGroups) / sizeof(kGroups[0]);

std::atomic<bool> all_registered{false};

}  // namespace

bool equinox_frame_matrix(const SplitJulianDate&, const SplitJulianDate& second, const FrameModelParams* params,
                          Matrix3* out) {
  if (params == nullptr || out == nullptr) return false;
  Matrix3 p;
  double obliquity = 0.0;
  // Precession and nutation are both evaluated at the second instant. The obliquity returned by
  // the precession model overrides the mean obliquity in the angles, and true obliquity = mean +
  // deps. The result is the nutation matrix times the precession matrix.
  if (!call_precession_model(params->precession_model, second, params, &p, &obliquity)) return false;
  NutationAngles angles;
  if (!call_nutation_model(params->nutation_model, second, params, &angles)) return false;
  angles.mean_obliquity = obliquity;
  angles.true_obliquity = obliquity + angles.deps;
  *out = matrix_multiply(nutation_matrix(angles), p);
  return true;
}

bool builtin_aberration_model(const AberrationRequest* request, Vector3* direction, Vector3* rate,
                              Vector3* second_rate) {
  if (request == nullptr) return false;
  const AberrationRequest& q = *request;
  // A nonzero second_rate picks the variant that also yields second derivatives. Note the
  // differing argument order of the two calls: here k, mu come before the outputs, while the
  // rate-only variant takes them last.
  if (q.second_rate != 0) {
    return apply_aberration_with_acceleration(q.body_position, q.body_velocity, q.body_acceleration,
                                              q.observer_position, q.observer_velocity, q.observer_acceleration,
                                              q.observer_route_velocity, q.observer_route_acceleration,
                                              q.inverse_light_speed, q.schwarzschild_radius, direction, rate,
                                              second_rate);
  }
  return apply_aberration(q.body_position, q.body_velocity, q.observer_position, q.observer_velocity,
                          q.observer_route_velocity, q.observer_route_acceleration, direction, rate,
                          q.inverse_light_speed, q.schwarzschild_radius);
}

void ensure_builtin_models() {
  // Fast path with no lock: the acquire load pairs with the release store below, so a caller that
  // sees true also sees every registration. registering_here stops re-entry from this thread's own
  // registry calls.
  if (registering_here || all_registered.load(std::memory_order_acquire)) return;
  static std::mutex registration_mutex;
  static bool group_done[kGroupCount] = {};
  try {
    std::lock_guard<std::mutex> lock(registration_mutex);
    // Checked again under the lock, since another thread may have finished while this one waited.
    if (all_registered.load(std::memory_order_relaxed)) return;
    RegisteringScope scope;
    bool complete = true;
    for (int i = 0; i < kGroupCount; ++i) {
      // A group that returns false is rerun on the next call; one that throws also stops the later
      // groups for this call.
      if (!group_done[i]) group_done[i] = kGroups[i]();
      complete = complete && group_done[i];
    }
    if (complete) all_registered.store(true, std::memory_order_release);
  } catch (...) {
    // A failed lock leaves the registration to the next call.
  }
}

}  // namespace velmor
