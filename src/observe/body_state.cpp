/*
 * Computes where a body appears from a query context's observer. The UT entry points derive TT and
 * TDB and hand over to compute_body_state. That function sends negative ids with a registered
 * custom provider to that provider, under a per-thread re-entry guard; every other id goes to the
 * core. The core copies the context into an ObserveRequest, turns the flags into pipeline option
 * bits and a frame kind, and builds route providers for the target, the observer and each
 * deflector before calling observe. With the fallback flag, a planet whose route fails is retried
 * once at its system barycentre. Custom providers live in one process-wide map behind a mutex.
 */
#include "observe/body_state.h"

#include <cmath>
#include <limits>
#include <mutex>
#include <new>
#include <unordered_map>

#include "observe/observe_pipeline.h"
#include "observe/route_provider.h"
#include "runtime/composition.h"
#include "runtime/ephemeris_runtime.h"
#include "sources/ephemeris_evaluator.h"
#include "time/angles.h"

namespace velmor {
namespace {

// Option bits the pipeline call may carry. Any other set bit is refused with kStatusUnsupported,
// whether it came from the context settings or was derived from the flags. 0x1FD excludes 0x02 and
// every bit above 0x100.
constexpr std::uint32_t kAllowedOptions = 0x1FD;
// Bounds how deeply custom providers may nest on one thread; entering a seventeenth distinct body
// fails.
constexpr int kGuardCapacity = 16;

// A stack of the body ids whose custom providers are running on this thread; count is the current
// depth.
struct ProviderReentryGuard {
  std::int32_t count = 0;
  std::int32_t bodies[kGuardCapacity] = {};
};
// Thread-local, so a body running on one thread does not block the same body on another thread.
thread_local ProviderReentryGuard reentry_guard;

// Pops this thread's last guard entry on every exit of a custom provider call, exceptions included.
struct GuardScope {
  GuardScope() = default;
  ~GuardScope() { leave_body_guard(); }
  GuardScope(const GuardScope&) = delete;
  GuardScope& operator=(const GuardScope&) = delete;
};

// Registration and lookup both take the mutex before touching entries.
struct CustomProviders {
  std::mutex mutex;
  std::unordered_map<std::int32_t, CustomBodyProviderEntry, BodyIdHash> entries;
};
// Function-local static: built on first use, with thread-safe initialisation.
CustomProviders& custom_providers() {
  static CustomProviders instance;
  return instance;
}

// Tolerates null, so failure paths can call it unconditionally; it always writes exactly six
// doubles.
void zero_outputs(double* out) {
  if (out == nullptr) return;
  for (int i = 0; i < 6; ++i) out[i] = 0.0;
}

std::int32_t observer_of(const QueryContext* context) { return context == nullptr ? 0 : context->observer_body; }

// Example: tt = {0, 0.0} or any invalid tt gives tdb, so the frames are then computed at the TDB
// instant.
SplitJulianDate tt_used(const SplitJulianDate& tdb, const SplitJulianDate& tt) {
  return sjd_is_valid(tt) && sjd_not_equal(tt, SplitJulianDate{0, 0.0}) ? tt : tdb;
}

// 0x40 is tested first, so both bits give 7. A state request sets 0x60 and gets 7; rates without a
// state start from 0x24 and get 3; otherwise 1.
std::uint32_t capability_of(std::uint32_t options) {
  if ((options & 0x40u) != 0) return 7;
  if ((options & 0x20u) != 0) return 3;
  return 1;
}

// run_core later reads each context's queried and last_status fields after observe to pick the
// failing provider.
void prepare_provider(const QueryContext& context, std::int32_t body, std::uint32_t bits,
                      RouteProviderContext* provider_context, BodyProvider* provider) {
  route_provider_context_init(provider_context);
  provider_context->use_runtime = 1;
  provider_context->policy_key = context.policy_key;
  provider_context->policy = context.policy;
  provider_context->body = body;
  provider_context->center = context.route_center_body;
  provider_context->capability_bits = bits;
  make_route_provider(provider, provider_context);
}

// Steps 7 onwards of the core, which may throw std::bad_alloc.
StatusCode run_core(const QueryContext& context, std::int32_t body, const SplitJulianDate& tdb,
                    const SplitJulianDate& tt, BodyStateFlags flags, double* out, EphemerisDiagnostic* diagnostic,
                    StateVector* state) {
  const std::int32_t observer = context.observer_body;
  ObserveRequest request;
  // A request-building failure, such as bad deflectors or unresolved models, is returned with its
  // own status.
  const StatusCode built = build_observe_request(&context, &request);
  if (built != kStatusOk) return fail_body_state(out, diagnostic, built, body, observer, tdb);

  // Bits 0x20 and 0x40 are masked out of the context options, so only the rates flag and a state
  // request can set them. Example: rates with context options 0x18 gives 0x24 | 0x18 = 0x3C.
  std::uint32_t options = (flags & kBodyStateRates) != 0 ? 0x24u : 0x04u;
  options |= request.settings.options & ~std::uint32_t{0x60};
  if ((flags & kBodyStateTopocentric) != 0) options |= 0x100u;
  // Geometric is tested first and clears 0x199, which includes the 0x100 just added for
  // topocentric and 0x01. Light-time-only clears 0x98 and forces 0x01. The two "no" flags apply
  // only when neither mode is set.
  if ((flags & kBodyStateGeometric) != 0) {
    options &= ~std::uint32_t{0x199};
  } else if ((flags & kBodyStateLightTimeOnly) != 0) {
    options &= ~std::uint32_t{0x98};
    options |= 0x01u;
  } else {
    if ((flags & kBodyStateNoAberration) != 0) options &= ~std::uint32_t{0x08};
    if ((flags & kBodyStateNoDeflection) != 0) options &= ~std::uint32_t{0x10};
  }
  // A state request needs the full capability 7 from every provider (see capability_of).
  if (state != nullptr) options |= 0x60u;

  // The equatorial flag overrides the context frame. Otherwise the context frame is kept, and
  // MeanOfDate swaps a true frame for its mean one. The intermediate frame has no mean form and is
  // refused.
  const bool mean = (flags & kBodyStateMeanOfDate) != 0;
  FrameKind kind = 0;
  if ((flags & kBodyStateEquatorial) != 0) {
    kind = mean ? kFrameMeanEquator : kFrameTrueEquator;
  } else {
    kind = request.settings.frame_kind;
    if (mean) {
      if (kind == kFrameTrueEquator) {
        kind = kFrameMeanEquator;
      } else if (kind == kFrameTrueEcliptic) {
        kind = kFrameMeanEcliptic;
      } else if (kind == kFrameIntermediate) {
        return fail_body_state(out, diagnostic, kStatusUnsupported, body, observer, tdb);
      }
    }
  }
  // Checked again after merging, since the context options can still carry disallowed bits.
  if ((options & ~kAllowedOptions) != 0) return fail_body_state(out, diagnostic, kStatusUnsupported, body, observer, tdb);
  // 0x80 without 0x01 can only come from the context options in the default branch, because both
  // modes clear 0x80.
  if ((options & 0x80u) != 0 && (options & 0x01u) == 0) {
    return fail_body_state(out, diagnostic, kStatusInvalidArgument, body, observer, tdb);
  }
  const std::vector<DeflectorEntry>& list = request.deflectors;
  // Any of 0x98 needs a deflector index inside the copied list; geometric and light-time-only runs
  // clear these bits and skip the check.
  if ((options & 0x98u) != 0) {
    if (list.empty() || request.deflector_index < 0 ||
        static_cast<std::uint64_t>(request.deflector_index) >= list.size()) {
      return fail_body_state(out, diagnostic, kStatusInvalidArgument, body, observer, tdb);
    }
  }
  // The count is later narrowed to the int32 deflector_count.
  if (list.size() > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
    return fail_body_state(out, diagnostic, kStatusInvalidArgument, body, observer, tdb);
  }
  Vector3 offsets[3];
  // Bit 0x100 may come from the flag or from the context options. Either way the first set_bits
  // byte must carry 0x04 and all nine values must be finite. The nine values fill position,
  // velocity and acceleration rows in that order.
  if ((options & 0x100u) != 0) {
    bool finite = true;
    for (const double v : request.settings.observer_offsets) finite = finite && std::isfinite(v);
    bool bit2 = request.set_bits.size() > 0 && (request.set_bits[0] & 0x04u) != 0;
    if (!bit2 || !finite) return fail_body_state(out, diagnostic, kStatusInvalidArgument, body, observer, tdb);
    const double* o = request.settings.observer_offsets;
    offsets[0] = {o[0], o[1], o[2]};
    offsets[1] = {o[3], o[4], o[5]};
    offsets[2] = {o[6], o[7], o[8]};
  }

  // Providers: target, observer, then one per deflector.
  const std::uint32_t target_bits = capability_of(options);
  std::uint32_t observer_bits = target_bits;
  // With 0x08 the observer needs more than the target: 7 when 0x20 is set, else target_bits | 2.
  // Example: no rates and no state gives target 1 and observer 3.
  if ((options & 0x08u) != 0) observer_bits = (options & 0x20u) != 0 ? 7u : (target_bits | 2u);
  RouteProviderContext target_context, observer_context;
  BodyProvider target_provider, observer_provider;
  prepare_provider(context, body, target_bits, &target_context, &target_provider);
  prepare_provider(context, observer, observer_bits, &observer_context, &observer_provider);
  const std::size_t count = list.size();
  // These vectors run parallel to list and are sized once; `in` stores their data pointers, so
  // they must not be resized before observe returns.
  std::vector<RouteProviderContext> deflector_contexts(count);
  std::vector<BodyProvider> deflector_providers(count);
  std::vector<std::int32_t> bodies(count);
  std::vector<double> radii(count), limiters(count);
  for (std::size_t i = 0; i < count; ++i) {
    prepare_provider(context, list[i].body, target_bits, &deflector_contexts[i], &deflector_providers[i]);
    bodies[i] = list[i].body;
    radii[i] = list[i].schwarzschild_radius_au;
    limiters[i] = list[i].deflection_limiter;
  }

  ObserveInput in;
  in.tdb = tdb;
  in.tt = tt;
  in.target_body = body;
  in.target = &target_provider;
  in.observer_body = observer;
  in.observer = &observer_provider;
  // All three offset pointers are passed even when 0x100 is off and the rows were not filled.
  in.offset_position = &offsets[0];
  in.offset_velocity = &offsets[1];
  in.offset_acceleration = &offsets[2];
  const ObserveSettings& s = request.settings;
  in.pole_offset_dx = s.pole_offset_dx;
  in.pole_offset_dy = s.pole_offset_dy;
  in.pole_offset_dx_rate = s.pole_offset_dx_rate;
  in.pole_offset_dy_rate = s.pole_offset_dy_rate;
  in.light_time_tolerance = s.light_time_tolerance;
  in.derivative_step = s.derivative_step;
  in.deflector_count = static_cast<std::int32_t>(count);
  in.deflector_index = request.deflector_index;
  in.deflector_bodies = bodies.data();
  in.deflector_providers = deflector_providers.data();
  in.deflector_radii = radii.data();
  in.deflector_limiters = limiters.data();
  in.options = options;
  in.frame_kind = kind;
  in.reserved[0] = s.reserved[0];
  in.reserved[1] = s.reserved[1];
  in.aberration_model = s.aberration_model;
  in.deflection_variant = s.deflection_variant;
  in.precession_model = request.precession.id;
  in.nutation_model = request.nutation.id;
  in.selection_reserved = request.models.reserved;
  in.frame_matrix_model = request.models.frame_matrix_model;
  in.light_time_iterations = s.light_time_iterations;
  in.frame_callback = s.frame_callback;
  in.frame_callback_data = reinterpret_cast<void*>(s.frame_callback_data);

  ObserveOutput result;
  // Contexts are checked in the order target, observer, deflectors; the first one that was queried
  // and reports a non-OK status supplies both status and diagnostic. If none qualifies,
  // kStatusBlockEvalFailed is returned with a fresh diagnostic.
  if (!observe(in, &result)) {
    const RouteProviderContext* failing = nullptr;
    auto consider = [&failing](const RouteProviderContext& c) {
      if (failing == nullptr && c.queried != 0 && c.last_status != kStatusOk) failing = &c;
    };
    consider(target_context);
    consider(observer_context);
    for (const auto& c : deflector_contexts) consider(c);
    zero_outputs(out);
    clear_body_state(state);
    if (failing == nullptr) return fail_body_state(out, diagnostic, kStatusBlockEvalFailed, body, observer, tdb);
    if (diagnostic != nullptr) *diagnostic = failing->last_diagnostic;
    return failing->last_status;
  }

  const StateVector& final_state = result.final_state;
  // All nine state components must be finite. fail_body_state_full leaves out alone, which is
  // still zeroed from the core's entry.
  if (state != nullptr) {
    *state = final_state;
    if (!state9_is_finite(*state)) {
      clear_body_state(state);
      return fail_body_state_full(state, diagnostic, kStatusBlockEvalFailed, body, observer, tdb);
    }
  }
  const bool rates = (flags & kBodyStateRates) != 0;
  // Slots 3 to 5 stay zero without the rates flag. Distance and its rate are never scaled.
  // Example: spherical[0] = pi gives 180 in degrees.
  if ((flags & kBodyStateCartesian) != 0) {
    out[0] = final_state.position.x;
    out[1] = final_state.position.y;
    out[2] = final_state.position.z;
    if (rates) {
      out[3] = final_state.velocity.x;
      out[4] = final_state.velocity.y;
      out[5] = final_state.velocity.z;
    }
  } else {
    const double factor = (flags & kBodyStateRadians) != 0 ? 1.0 : kRadianToDegree;
    out[0] = result.spherical[0] * factor;
    out[1] = result.spherical[1] * factor;
    out[2] = result.spherical[2];
    if (rates) {
      out[3] = result.spherical[3] * factor;
      out[4] = result.spherical[4] * factor;
      out[5] = result.spherical[5];
    }
  }
  // Only the first three outputs are checked; non-finite rates pass.
  if (!std::isfinite(out[0]) || !std::isfinite(out[1]) || !std::isfinite(out[2])) {
    clear_body_state(state);
    return fail_body_state(out, diagnostic, kStatusBlockEvalFailed, body, observer, tdb);
  }
  // On success the diagnostic is reset to a plain OK record, discarding any provider detail.
  diagnostic_init(diagnostic, kStatusOk, body, observer, tdb);
  return kStatusOk;
}

}  // namespace

void diagnostic_init(EphemerisDiagnostic* diagnostic, StatusCode status, std::int32_t body, std::int32_t center,
                     const SplitJulianDate& instant) {
  if (diagnostic == nullptr) return;
  *diagnostic = EphemerisDiagnostic{};
  diagnostic->status = status;
  diagnostic->target_id = body;
  diagnostic->center_id = center;
  // Every diagnostic built here reports frame 1, whatever frame kind was used.
  diagnostic->frame = 1;
  diagnostic->jd_tdb = instant;
}

StatusCode fail_body_state(double* out, EphemerisDiagnostic* diagnostic, StatusCode status, std::int32_t body,
                           std::int32_t center, const SplitJulianDate& instant) {
  zero_outputs(out);
  diagnostic_init(diagnostic, status, body, center, instant);
  return status;
}

// Unlike fail_body_state, leaves the six outputs untouched.
StatusCode fail_body_state_full(StateVector* state, EphemerisDiagnostic* diagnostic, StatusCode status,
                                std::int32_t body, std::int32_t center, const SplitJulianDate& instant) {
  clear_body_state(state);
  diagnostic_init(diagnostic, status, body, center, instant);
  return status;
}

void clear_body_state(StateVector* state) {
  if (state != nullptr) *state = StateVector{};
}

StatusCode copy_deflector_list(const DeflectorEntry* entries, std::uint64_t count, std::int32_t index,
                               std::vector<DeflectorEntry>* out) {
  // A negative index means no selection and always passes; a null list with count 0 gives an empty
  // vector. Example: count 3 with index 3 is refused with -1.
  if (out == nullptr || (entries == nullptr && count > 0) ||
      (index >= 0 && static_cast<std::uint64_t>(index) >= count)) {
    return kStatusInvalidArgument;
  }
  // Clearing first means an allocation failure leaves the vector empty rather than partly filled.
  out->clear();
  try {
    out->assign(entries, entries + count);
  } catch (...) {
    out->clear();
    return kStatusOutOfMemory;
  }
  return kStatusOk;
}

StatusCode build_observe_request(const QueryContext* context, ObserveRequest* request) {
  if (request == nullptr) return kStatusInvalidArgument;
  *request = ObserveRequest{};
  if (context == nullptr) return kStatusInvalidArgument;
  request->models = context->models;
  request->set_bits = context->set_bits;
  request->settings = context->settings;
  request->settings.model_selection = nullptr;
  // Deflectors are copied only when set bit 5 is on. The raw pointer, count and index are then
  // always cleared, so only the owned vector is used afterwards.
  if (set_bits_test(context, 5)) {
    request->deflector_index = context->settings.deflector_index;
    const StatusCode status = copy_deflector_list(context->settings.deflectors, context->settings.deflector_count,
                                                  context->settings.deflector_index, &request->deflectors);
    if (status != kStatusOk) return status;
  }
  request->settings.deflectors = nullptr;
  request->settings.deflector_count = 0;
  request->settings.deflector_index = -1;
  if ((request->settings.options & ~kAllowedOptions) != 0) return kStatusUnsupported;
  if (!find_precession_model(request->models.precession_model, &request->precession) ||
      !find_nutation_model(request->models.nutation_model, &request->nutation)) {
    return kStatusUnsupported;
  }
  return kStatusOk;
}

bool register_custom_body_provider(std::int32_t body, CustomBodyProvider function, std::uintptr_t user) {
  // Non-negative ids are reserved for routed bodies and are refused.
  if (body >= 0) return false;
  try {
    CustomProviders& r = custom_providers();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (function == nullptr) {
      r.entries.erase(body);
    } else {
      // Replaces any existing entry for the same id; map insertion may throw, which becomes false.
      r.entries[body] = CustomBodyProviderEntry{function, user};
    }
    return true;
  } catch (...) {
    return false;
  }
}

CustomBodyProviderEntry find_custom_body_provider(std::int32_t body) {
  try {
    CustomProviders& r = custom_providers();
    std::lock_guard<std::mutex> lock(r.mutex);
    const auto it = r.entries.find(body);
    // A missing id or a failed lock yields an entry with a null function, which compute_body_state
    // treats as having no provider.
    if (it != r.entries.end()) return it->second;
  } catch (...) {
  }
  return CustomBodyProviderEntry{};
}

std::int32_t planet_system_barycentre(std::int32_t body) {
  // Mercury and Venus have no satellites: their centres are their barycentres, and no retry can help.
  if (body == 199 || body == 299) return 0;
  return planet_barycentre(body);
}

bool enter_body_guard(std::int32_t body) {
  ProviderReentryGuard& g = reentry_guard;
  for (std::int32_t i = 0; i < g.count; ++i) {
    // A body already running on this thread is refused, which stops a provider from recursing into
    // itself.
    if (g.bodies[i] == body) return false;
  }
  if (g.count >= kGuardCapacity) return false;
  g.bodies[g.count++] = body;
  return true;
}

void leave_body_guard() {
  ProviderReentryGuard& g = reentry_guard;
  // Pops in LIFO order and does nothing at depth zero.
  if (g.count > 0) --g.count;
}

StatusCode compute_body_state_ut(const QueryContext* context, std::int32_t body, const SplitJulianDate& ut,
                                 BodyStateFlags flags, double* out, EphemerisDiagnostic* diagnostic) {
  zero_outputs(out);
  if (context == nullptr) return fail_body_state(out, diagnostic, kStatusInvalidArgument, body, 0, ut);
  if (out == nullptr || !sjd_is_valid(ut)) {
    return fail_body_state(out, diagnostic, kStatusInvalidArgument, body, context->observer_body, ut);
  }
  // A non-finite delta T is rejected by the offset variant with kStatusInvalidArgument.
  const double delta_t = registry_delta_t(context->delta_t_model, context->delta_t_ephemeris, ut, nullptr, nullptr);
  return compute_body_state_ut_offset(context, body, ut, flags, out, diagnostic, delta_t);
}

StatusCode compute_body_state_ut_offset(const QueryContext* context, std::int32_t body, const SplitJulianDate& ut,
                                        BodyStateFlags flags, double* out, EphemerisDiagnostic* diagnostic,
                                        double delta_t_seconds) {
  zero_outputs(out);
  if (context == nullptr) return fail_body_state(out, diagnostic, kStatusInvalidArgument, body, 0, ut);
  const std::int32_t observer = context->observer_body;
  if (out == nullptr || !sjd_is_valid(ut) || !std::isfinite(delta_t_seconds)) {
    return fail_body_state(out, diagnostic, kStatusInvalidArgument, body, observer, ut);
  }
  SplitJulianDate tt;
  // TT = UT + delta T; an unconvertible or invalid TT is a bad argument, while a failing TDB-TT
  // model below is kStatusUnsupported. Diagnostics on these early failures carry the UT instant;
  // later ones carry TDB.
  if (!sjd_add_seconds_copy(ut, &tt, delta_t_seconds) || !sjd_is_valid(tt)) {
    return fail_body_state(out, diagnostic, kStatusInvalidArgument, body, observer, ut);
  }
  const double tdb_minus_tt = registry_tdb_minus_tt(context->models.tt_to_tdb_model, tt, nullptr);
  SplitJulianDate tdb;
  if (!std::isfinite(tdb_minus_tt) || !sjd_add_seconds(tt, &tdb, tdb_minus_tt)) {
    return fail_body_state(out, diagnostic, kStatusUnsupported, body, observer, ut);
  }
  return compute_body_state(context, body, tdb, tt, flags, out, diagnostic);
}

StatusCode compute_body_state(const QueryContext* context, std::int32_t body, const SplitJulianDate& tdb,
                              const SplitJulianDate& tt, BodyStateFlags flags, double* out,
                              EphemerisDiagnostic* diagnostic) {
  // Without outputs only the diagnostic is filled.
  if (out == nullptr) {
    diagnostic_init(diagnostic, kStatusInvalidArgument, body, observer_of(context), tdb);
    return kStatusInvalidArgument;
  }
  if (context == nullptr) return fail_body_state(out, diagnostic, kStatusInvalidArgument, body, 0, tdb);
  if (!sjd_is_valid(tdb)) {
    return fail_body_state(out, diagnostic, kStatusInvalidArgument, body, context->observer_body, tdb);
  }
  const SplitJulianDate tt_frames = tt_used(tdb, tt);
  // A negative id with no registered function is not refused; it falls through to the core like
  // any routed body.
  if (body < 0) {
    const CustomBodyProviderEntry entry = find_custom_body_provider(body);
    if (entry.function != nullptr) {
      if (!enter_body_guard(body)) {
        // A guard refusal returns kStatusInternalError.
        return fail_body_state(out, diagnostic, kStatusInternalError, body, context->observer_body, tdb);
      }
      GuardScope scope;
      try {
        return entry.function(context, body, tdb, tt_frames, flags, out, diagnostic);
      } catch (const std::bad_alloc&) {
        return fail_body_state(out, diagnostic, kStatusOutOfMemory, body, context->observer_body, tdb);
      } catch (...) {
        // Any exception from the provider, not only bad_alloc, is reported as kStatusOutOfMemory.
        return fail_body_state(out, diagnostic, kStatusOutOfMemory, body, context->observer_body, tdb);
      }
    }
  }
  const StatusCode status = compute_body_state_core(context, body, tdb, tt_frames, flags, out, diagnostic, nullptr);
  const std::int32_t barycentre = planet_system_barycentre(body);
  // The retry drops the fallback flag, so it cannot chain. On success the retry's diagnostic is
  // kept but relabelled with the requested body, plus the barycentre as component. On failure the
  // outputs are zeroed and the first status returns with its own diagnostic, because the retry
  // wrote only to a local record.
  if ((flags & kBodyStateBarycentreFallback) != 0 && is_route_failure(status) && barycentre != 0) {
    EphemerisDiagnostic retry;
    const StatusCode second = compute_body_state_core(context, barycentre, tdb, tt_frames,
                                                      flags & ~kBodyStateBarycentreFallback, out, &retry, nullptr);
    if (second == kStatusOk) {
      if (diagnostic != nullptr) {
        *diagnostic = retry;
        diagnostic->target_id = body;
        diagnostic->component_target_id = barycentre;
      }
      return kStatusOk;
    }
    zero_outputs(out);
  }
  return status;
}

StatusCode compute_body_state_core(const QueryContext* context, std::int32_t body, const SplitJulianDate& tdb,
                                   const SplitJulianDate& tt, BodyStateFlags flags, double* out,
                                   EphemerisDiagnostic* diagnostic, StateVector* state) {
  zero_outputs(out);
  clear_body_state(state);
  if (context == nullptr) return fail_body_state(out, diagnostic, kStatusInvalidArgument, body, 0, tdb);
  const SplitJulianDate tt_frames = tt_used(tdb, tt);
  const std::int32_t observer = context->observer_body;
  // Filled before any check, so every later return starts from a populated record.
  diagnostic_init(diagnostic, kStatusOk, body, observer, tdb);
  if (out == nullptr || !sjd_is_valid(tdb) || !sjd_is_valid(tt_frames)) {
    return fail_body_state(out, diagnostic, kStatusInvalidArgument, body, observer, tdb);
  }
  // Any flag bit above the eleven declared ones is refused.
  if (flags > 0x7FFu) return fail_body_state(out, diagnostic, kStatusUnsupported, body, observer, tdb);
  // Topocentric needs observer 399, whether requested by flag or by the context's 0x100 option.
  if (observer != 399 && ((flags & kBodyStateTopocentric) != 0 || (context->settings.options & 0x100u) != 0)) {
    return fail_body_state(out, diagnostic, kStatusUnsupported, body, observer, tdb);
  }
  try {
    return run_core(*context, body, tdb, tt_frames, flags, out, diagnostic, state);
  } catch (...) {
    clear_body_state(state);
    return fail_body_state(out, diagnostic, kStatusOutOfMemory, body, observer, tdb);
  }
}

}  // namespace velmor
