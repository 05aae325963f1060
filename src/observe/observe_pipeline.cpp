/*
 * Runs one observation of a target from an observer as a fixed chain of stages. The stages are
 * observer and target states, their geometric difference, light time (plain, or relativistic with
 * the body list's Shapiro delay), deflection by each listed body, aberration through a registered
 * model, rotation into a frame, and spherical coordinates. Wanted, derived from the option word,
 * decides which derivative parts are queried, kept and checked at every stage, and each stage
 * writes its field of ObserveOutput before the next begins. observe builds the frame matrix and
 * its numeric derivatives and hands them to observe_core. The relative_* functions are the
 * callbacks the body-list light-time solvers use through a BodyListContext.
 */
#include "observe/observe_pipeline.h"

#include <cmath>
#include <vector>

#include "observe/aberration.h"
#include "observe/light_deflection.h"
#include "observe/light_time.h"
#include "observe/model_registry.h"
#include "observe/observe_constants.h"
#include "time/spherical.h"
#include "time/vectors.h"

namespace velmor {
namespace {

// The derivative orders one observation carries. acceleration implies velocity, because every
// derivative step needs the first rate as well; parts() turns this into the part mask for
// query_body_state, always including position.
struct Wanted {
  bool velocity = false;
  bool acceleration = false;
  std::uint64_t parts() const {
    return kStatePosition | (velocity ? kStateVelocity : 0) | (acceleration ? kStateAcceleration : 0);
  }
};

// Example: options 0x40 alone gives {velocity true, acceleration true}, 0x20 gives {true, false},
// and 0 gives position only.
Wanted wanted_of(ObserveOptions options) {
  return {(options & (kObserveVelocity | kObserveAcceleration)) != 0, (options & kObserveAcceleration) != 0};
}

// A provider can serve w when it has data, a position function and a function for each wanted
// derivative; with Wanted{} only data and position are required.
bool usable(const BodyProvider* p, const Wanted& w) {
  return p != nullptr && p->data != nullptr && p->position != nullptr && (!w.velocity || p->velocity != nullptr) &&
         (!w.acceleration || p->acceleration != nullptr);
}

// Only the wanted parts are tested, so unwanted parts left unset by a provider never cause a
// failure.
bool finite_parts(const StateVector& s, const Wanted& w) {
  return vector_is_finite(s.position) && (!w.velocity || vector_is_finite(s.velocity)) && (!w.acceleration || vector_is_finite(s.acceleration));
}

// The parts of a state that are wanted; the others zero.
StateVector keep_parts(const StateVector& s, const Wanted& w) {
  StateVector out;
  out.position = s.position;
  if (w.velocity) out.velocity = s.velocity;
  if (w.acceleration) out.acceleration = s.acceleration;
  return out;
}

// The output is zeroed first so unqueried parts read as zero. The call fails when the query fails
// or any wanted part is not finite.
bool query_state(const SplitJulianDate& tdb, const BodyProvider* p, const Wanted& w, StateVector* out) {
  *out = StateVector{};
  return query_body_state(tdb, p, w.parts(), out) && finite_parts(*out, w);
}

using ProviderQuery = bool (*)(const SplitJulianDate&, const BodyProvider*, Vector3*);

// Target minus central body at tdb, using whichever query (position, velocity or acceleration) is
// passed; context must point to a BodyListContext.
bool relative_target(const SplitJulianDate& tdb, const void* context, Vector3* out, ProviderQuery query) {
  const auto* c = static_cast<const BodyListContext*>(context);
  if (c == nullptr || out == nullptr) return false;
  Vector3 target, central;
  if (!query(tdb, c->target, &target) || !query(tdb, c->central, &central)) return false;
  const Vector3 r = vector_sub(target, central);
  if (!vector_is_finite(r)) return false;
  *out = r;
  return true;
}

bool relative_body(const SplitJulianDate& tdb, const void* context, std::int32_t j, Vector3* out,
                   ProviderQuery query) {
  const auto* c = static_cast<const BodyListContext*>(context);
  // j indexes the parallel deflector arrays, so anything outside [0, count) is refused instead of
  // read.
  if (c == nullptr || out == nullptr || j < 0 || j >= c->count) return false;
  // The central body itself (j == index) and any entry naming the target get the zero vector
  // without a query; relative to the central body the former is zero by definition.
  if (j == c->index || (c->bodies != nullptr && c->bodies[j] == c->target_body)) {
    *out = Vector3{};
    return true;
  }
  Vector3 body, central;
  if (!query(tdb, &c->providers[j], &body) || !query(tdb, c->central, &central)) return false;
  const Vector3 r = vector_sub(body, central);
  if (!vector_is_finite(r)) return false;
  *out = r;
  return true;
}

}  // namespace

// Thin wrappers binding the query kind, matching the callback signatures RelativisticAccess
// expects.
bool relative_target_position(const SplitJulianDate& tdb, const void* context, Vector3* out) {
  return relative_target(tdb, context, out, query_body_position);
}
bool relative_target_velocity(const SplitJulianDate& tdb, const void* context, Vector3* out) {
  return relative_target(tdb, context, out, query_body_velocity);
}
bool relative_target_acceleration(const SplitJulianDate& tdb, const void* context, Vector3* out) {
  return relative_target(tdb, context, out, query_body_acceleration);
}
bool relative_body_position(const SplitJulianDate& tdb, const void* context, std::int32_t j, Vector3* out) {
  return relative_body(tdb, context, j, out, query_body_position);
}
bool relative_body_velocity(const SplitJulianDate& tdb, const void* context, std::int32_t j, Vector3* out) {
  return relative_body(tdb, context, j, out, query_body_velocity);
}
bool relative_body_acceleration(const SplitJulianDate& tdb, const void* context, std::int32_t j, Vector3* out) {
  return relative_body(tdb, context, j, out, query_body_acceleration);
}

bool validate_observe_arguments(std::int32_t count, std::int32_t index, const BodyProvider* providers,
                                const double* radii, const double* limiters, ObserveOptions options) {
  // index -1 (no central body) passes here; only the modes below that need a central body refuse
  // it. Example: count 0, index -1 is valid when none of deflection, body list or aberration is
  // set.
  if (count < 0 || index < -1 || index >= count) return false;
  if (count > 0 && providers == nullptr) return false;
  const Wanted w = wanted_of(options);
  if ((options & kObserveDeflection) != 0) {
    // Deflection visits every entry, so every provider must serve the wanted parts and every
    // radius and limiter must be finite.
    if (count < 1 || providers == nullptr || radii == nullptr || limiters == nullptr) return false;
    for (std::int32_t i = 0; i < count; ++i) {
      if (!usable(&providers[i], w) || !std::isfinite(radii[i]) || !std::isfinite(limiters[i])) return false;
    }
  }
  if ((options & kObserveBodyList) != 0) {
    // Body-list mode needs a central index and non-negative radii; limiters are not read there, so
    // they may be null.
    if (index < 0 || count < 1 || providers == nullptr || radii == nullptr) return false;
    for (std::int32_t i = 0; i < count; ++i) {
      if (!usable(&providers[i], w) || !std::isfinite(radii[i]) || radii[i] < 0.0) return false;
    }
  }
  if ((options & kObserveAberration) != 0) {
    // Aberration reads only the central entry, so only that provider and its radius are checked.
    if (index < 0 || count < 1 || providers == nullptr || radii == nullptr) return false;
    if (!usable(&providers[index], w) || !std::isfinite(radii[index])) return false;
  }
  return true;
}

bool observe_core(const ObserveInput& in, const Matrix3* m, const Matrix3* dm, const Matrix3* ddm,
                  ObserveOutput* out) {
  if (out == nullptr) return false;
  const ObserveOptions options = in.options;
  const Wanted w = wanted_of(options);
  const bool aberration = (options & kObserveAberration) != 0;
  // 1-4: arguments.
  if (in.deflector_count > 0 && in.deflector_bodies == nullptr) return false;
  // Aberration needs the observer's velocity even for a position-only request, and its
  // acceleration when rates are wanted. Example: 0x08|0x20 queries the observer with velocity and
  // acceleration while the target is queried with velocity only.
  const Wanted wo = wanted_of(options | (aberration ? kObserveVelocity : 0) |
                              (aberration && w.velocity ? kObserveAcceleration : 0));
  if (!sjd_is_valid(in.tdb) || !usable(in.target, w) || !usable(in.observer, wo)) return false;
  // The reserved words must be zero and the deflection variant must be 0 or 1.
  if (in.reserved[0] != 0 || in.reserved[1] != 0 || in.deflection_variant < 0 || in.deflection_variant > 1) {
    return false;
  }
  if (!validate_observe_arguments(in.deflector_count, in.deflector_index, in.deflector_providers, in.deflector_radii,
                                  in.deflector_limiters, options)) {
    return false;
  }
  const bool rotation = (options & kObserveRotation) != 0;
  // Rotation needs a matrix for every wanted order: m always, dm with velocity, ddm with
  // acceleration.
  if (rotation && (m == nullptr || (w.velocity && dm == nullptr) || (w.acceleration && ddm == nullptr))) return false;

  // 5. Observer.
  StateVector observer;
  if (!query_state(in.tdb, in.observer, wo, &observer)) return false;
  // Offsets are added only to parts the observer carries; a null offset leaves that part
  // unchanged.
  if ((options & kObserveOffsets) != 0) {
    if (in.offset_position != nullptr) observer.position = vector_add(observer.position, *in.offset_position);
    if (wo.velocity && in.offset_velocity != nullptr) {
      observer.velocity = vector_add(observer.velocity, *in.offset_velocity);
    }
    if (wo.acceleration && in.offset_acceleration != nullptr) {
      observer.acceleration = vector_add(observer.acceleration, *in.offset_acceleration);
    }
  }
  // 6. Target.
  StateVector target;
  if (!query_state(in.tdb, in.target, w, &target)) return false;
  // 7. Geometric.
  const StateVector geometric = keep_parts(subtract_states(target, observer), w);
  const double distance = vector_norm(geometric.position);
  if (!std::isfinite(distance) || distance == 0.0) return false;
  out->geometric = geometric;

  // 8. Light time.
  const bool body_list = (options & kObserveBodyList) != 0;
  StateVector corrected = geometric;
  double tau[3] = {0.0, 0.0, 0.0};
  // Body-list mode is a kind of light-time correction, so 0x80 without 0x01 fails instead of being
  // ignored.
  if ((options & (kObserveLightTime | kObserveBodyList)) != 0) {
    if ((options & kObserveLightTime) == 0) return false;
    LightTimeSolution solution;
    bool solved = false;
    const double k = kInverseLightSpeedDaysPerAu;
    if (body_list) {
      const BodyProvider* central = &in.deflector_providers[in.deflector_index];
      if (!usable(central, Wanted{})) return false;
      StateVector central_state;
      if (!query_state(in.tdb, central, w, &central_state)) return false;
      // The relativistic solvers work around the central body, so the observer is made relative to
      // it.
      const StateVector o = keep_parts(subtract_states(observer, central_state), w);
      std::vector<double> radii_copy;
      try {
        // A copy of the radii lets the target's entry be zeroed without touching the caller's
        // array; an allocation failure becomes false instead of an exception.
        radii_copy.assign(in.deflector_radii, in.deflector_radii + in.deflector_count);
      } catch (...) {
        return false;
      }
      for (std::int32_t i = 0; i < in.deflector_count; ++i) {
        // A zero radius removes the target's own mass from the Shapiro delay of its light.
        if (in.deflector_bodies[i] == in.target_body) radii_copy[i] = 0.0;
      }
      const BodyListContext context{in.target,         central,        in.deflector_providers, in.deflector_count,
                                    in.deflector_index, in.target_body, in.deflector_bodies};
      const RelativisticAccess access{relative_target_position, relative_target_velocity,
                                      relative_target_acceleration, relative_body_position,
                                      relative_body_velocity, relative_body_acceleration,
                                      &context, in.deflector_count, radii_copy.data()};
      // Each branch picks the solver that returns exactly the highest wanted derivative order,
      // here and in the plain branch.
      if (w.acceleration) {
        solved = astrometric_state_relativistic_with_acceleration(in.tdb, o.position, o.velocity, o.acceleration,
                                                                  access, k, in.light_time_tolerance,
                                                                  in.light_time_iterations, &solution);
      } else if (w.velocity) {
        solved = astrometric_state_relativistic(in.tdb, o.position, o.velocity, access, k, in.light_time_tolerance,
                                                in.light_time_iterations, &solution);
      } else {
        solved = solve_light_time_relativistic(in.tdb, o.position, access, k, in.light_time_tolerance,
                                               in.light_time_iterations, &solution);
      }
    } else {
      // Plain light time uses the target's own functions and the observer's state as queried, with
      // no central body.
      const TargetFunctions functions{in.target->position, in.target->velocity, in.target->acceleration,
                                      in.target->data};
      if (w.acceleration) {
        solved = astrometric_state_with_acceleration(in.tdb, observer.position, observer.velocity,
                                                     observer.acceleration, functions, k, in.light_time_tolerance,
                                                     in.light_time_iterations, &solution);
      } else if (w.velocity) {
        solved = astrometric_state(in.tdb, observer.position, observer.velocity, functions, k,
                                   in.light_time_tolerance, in.light_time_iterations, &solution);
      } else {
        solved = solve_light_time(in.tdb, observer.position, functions, k, in.light_time_tolerance,
                                  in.light_time_iterations, &solution);
      }
    }
    if (!solved) return false;
    // With light time off, corrected stays equal to geometric and tau stays zero. Rates of tau not
    // wanted are zeroed so the output matches Wanted.
    corrected = keep_parts(solution.relative, w);
    tau[0] = solution.tau;
    tau[1] = w.velocity ? solution.tau_rate : 0.0;
    tau[2] = w.acceleration ? solution.tau_second_rate : 0.0;
  }
  out->light_time_corrected = corrected;
  for (int i = 0; i < 3; ++i) out->light_time[i] = tau[i];
  out->light_time_flag = (options & kObserveLightTime) != 0 ? 0xFFFFFFFFu : 0u;

  // 9. Deflection.
  StateVector apparent = corrected;
  // Bodies are applied in list order, each bending the result of the previous one; the
  // light-time-corrected state is passed to every call as well.
  if ((options & kObserveDeflection) != 0) {
    for (std::int32_t i = 0; i < in.deflector_count; ++i) {
      // The target is never deflected by itself.
      if (in.deflector_bodies[i] == in.target_body) continue;
      const BodyProvider* provider = &in.deflector_providers[i];
      if (!usable(provider, Wanted{})) return false;
      StateVector body;
      if (!query_state(in.tdb, provider, w, &body)) return false;
      StateVector bent;
      bool ok = false;
      if (w.acceleration) {
        ok = apply_light_deflection_with_acceleration(
            apparent.position, apparent.velocity, apparent.acceleration, observer.position, observer.velocity,
            observer.acceleration, body.position, body.velocity, in.deflector_radii[i], in.deflector_limiters[i],
            body.acceleration, corrected.position, corrected.velocity, corrected.acceleration,
            in.deflection_variant, &bent.position, &bent.velocity, &bent.acceleration);
      } else {
        ok = apply_light_deflection(apparent.position, apparent.velocity, observer.position, observer.velocity,
                                    body.position, body.velocity, corrected.position, corrected.velocity,
                                    in.deflector_radii[i], in.deflector_limiters[i], in.deflection_variant,
                                    &bent.position, &bent.velocity);
      }
      if (!ok) return false;
      apparent = keep_parts(bent, w);
    }
    // The per-body results are trimmed but not checked, so finiteness is tested once after the
    // last body.
    if (!finite_parts(apparent, w)) return false;
  }
  out->deflected = apparent;

  // 10. Aberration.
  if (aberration) {
    const std::int32_t index = in.deflector_index;
    // When the central entry is the target itself, the target's state already queried serves as
    // the central state instead of a second query.
    StateVector central = target;
    if (in.deflector_bodies[index] != in.target_body) {
      const BodyProvider* provider = &in.deflector_providers[index];
      if (!usable(provider, Wanted{})) return false;
      if (!query_state(in.tdb, provider, w, &central)) return false;
    }
    AberrationRequest request;
    request.body_position = apparent.position;
    request.body_velocity = apparent.velocity;
    request.body_acceleration = apparent.acceleration;
    const StateVector relative = keep_parts(subtract_states(observer, central), w);
    request.observer_position = relative.position;
    request.observer_velocity = relative.velocity;
    request.observer_acceleration = relative.acceleration;
    // The route velocity is the observer's state as queried, not relative to the central body.
    request.observer_route_velocity = observer.velocity;
    // The observer's acceleration was queried exactly when aberration is on and velocity is wanted
    // (see wo), and it is zero otherwise.
    request.observer_route_acceleration = w.velocity ? observer.acceleration : Vector3{};
    request.inverse_light_speed = kInverseLightSpeedDaysPerAu;
    request.schwarzschild_radius = in.deflector_radii[index];
    request.second_rate = w.acceleration ? 1 : 0;
    StateVector aberrated;
    // The model id resolves through the registry, so -1 takes the first registered model of the
    // aberration preference order.
    if (!call_aberration_model(in.aberration_model, &request, &aberrated.position, &aberrated.velocity,
                               &aberrated.acceleration)) {
      return false;
    }
    apparent = keep_parts(aberrated, w);
    if (!finite_parts(apparent, w)) return false;
  }
  out->aberrated = apparent;

  // 11. Rotation.
  StateVector final_state = apparent;
  // Position is rotated by m; velocity and acceleration also take the rotating frame's dm and ddm
  // terms, which the transform functions combine with the position and velocity.
  if (rotation) {
    final_state.position = matrix_times_vector(apparent.position, *m);
    if (w.velocity) final_state.velocity = transform_velocity(apparent.position, apparent.velocity, *m, *dm);
    if (w.acceleration) {
      final_state.acceleration =
          transform_acceleration(apparent.position, apparent.velocity, apparent.acceleration, *m, *dm, *ddm);
    }
  }
  out->final_state = final_state;

  // 12. Spherical.
  if ((options & kObserveSpherical) != 0) {
    // Layout: longitude, latitude, distance, then their rates, then second rates; entries not
    // computed stay zero. The position-only conversion returns no status and cannot fail here.
    double values[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
    if (w.acceleration) {
      if (!to_spherical_with_second_rates(final_state.position, final_state.velocity, final_state.acceleration,
                                          values)) {
        return false;
      }
    } else if (w.velocity) {
      if (!to_spherical_with_rates(final_state.position, final_state.velocity, values)) return false;
    } else {
      to_spherical(final_state.position, &values[0], &values[1], &values[2]);
    }
    for (int i = 0; i < 9; ++i) out->spherical[i] = values[i];
  }
  return true;
}

bool observe(const ObserveInput& in, ObserveOutput* out) {
  // Kinds outside 0..kFrameCallback are refused before any matrix is built.
  if (in.frame_kind < 0 || in.frame_kind > kFrameCallback) return false;
  Matrix3 m = matrix_identity(), dm, ddm;
  ObserveInput core = in;
  const Wanted w = wanted_of(in.options);
  // Every kind other than kFrameOfStates builds its rotation matrix at TT with the selected
  // precession, nutation and frame-matrix models or the callback.
  if (in.frame_kind != kFrameOfStates) {
    if (!frame_rotation(in.tt, in.frame_kind, in.precession_model, in.nutation_model, in.selection_reserved,
                        in.frame_matrix_model, in.tt, in.frame_callback, in.pole_offset_dx, in.pole_offset_dy,
                        in.pole_offset_dx_rate, in.pole_offset_dy_rate, in.frame_callback_data, nullptr, nullptr, &m,
                        nullptr)) {
      return false;
    }
    // The J2000 kinds skip the numeric derivatives, and dm and ddm are left as constructed. All
    // other kinds need them whenever velocity is wanted.
    if (in.frame_kind != kFrameJ2000Equator && in.frame_kind != kFrameJ2000Ecliptic && w.velocity) {
      // Written as !(step > 0) so that a NaN step fails too.
      if (!(in.derivative_step > 0.0)) return false;
      // The record lets matrix_rate re-evaluate frame_matrix_at at instants around in.tt spaced by
      // derivative_step.
      FrameRecord record;
      record.kind = in.frame_kind;
      record.precession_model = in.precession_model;
      record.nutation_model = in.nutation_model;
      record.reserved = in.selection_reserved;
      record.frame_matrix_model = in.frame_matrix_model;
      record.reference = in.tt;
      record.pole_offset_dx = in.pole_offset_dx;
      record.pole_offset_dy = in.pole_offset_dy;
      record.pole_offset_dx_rate = in.pole_offset_dx_rate;
      record.pole_offset_dy_rate = in.pole_offset_dy_rate;
      record.callback = in.frame_callback;
      record.callback_data = in.frame_callback_data;
      if (!matrix_rate(frame_matrix_at, &record, in.tt, &dm, in.derivative_step)) return false;
      if (w.acceleration && !matrix_second_rate(frame_matrix_at, &record, in.tt, &ddm, in.derivative_step)) {
        return false;
      }
    }
    // The rotation bit follows the frame kind and overrides whatever the caller set in options.
    core.options |= kObserveRotation;
  } else {
    // kFrameOfStates builds no matrix, but the reserved selection word must still be zero.
    if (in.selection_reserved != 0) return false;
    core.options &= ~kObserveRotation;
  }
  return observe_core(core, &m, &dm, &ddm, out);
}

}  // namespace velmor
