#pragma once
#include <cstdint>
#include <vector>

#include "observe/model_registry.h"
#include "observe/query_context.h"
#include "runtime/route_query.h"
#include "sources/state_vector.h"
#include "time/split_date.h"
#include "time/status.h"

namespace velmor {

// Flags of a body-state call; any bit above 0x7FF is refused with -4.
using BodyStateFlags = std::uint32_t;
inline constexpr BodyStateFlags kBodyStateRates = 0x001;        // outputs 3 to 5
inline constexpr BodyStateFlags kBodyStateCartesian = 0x002;    // x, y, z (AU) instead of lon, lat, distance
inline constexpr BodyStateFlags kBodyStateEquatorial = 0x004;   // true (or with 0x100 mean) equator of date
inline constexpr BodyStateFlags kBodyStateRadians = 0x008;      // angles in radians, else degrees
inline constexpr BodyStateFlags kBodyStateGeometric = 0x010;    // no light time, aberration, deflection, offsets
inline constexpr BodyStateFlags kBodyStateNoAberration = 0x020;
inline constexpr BodyStateFlags kBodyStateNoDeflection = 0x040;
inline constexpr BodyStateFlags kBodyStateLightTimeOnly = 0x080;
inline constexpr BodyStateFlags kBodyStateMeanOfDate = 0x100;
inline constexpr BodyStateFlags kBodyStateTopocentric = 0x200;  // observer offsets; observer 399 only
inline constexpr BodyStateFlags kBodyStateBarycentreFallback = 0x400;

// The per-call copy of a context's observation settings that the pipeline works from.
struct ObserveRequest {
  ObserveSettings settings;  // model-selection and deflector pointers cleared
  std::vector<std::uint8_t> set_bits;
  ModelSelection models;
  ModelEntry<PrecessionProvider> precession;  // resolved (-1 replaced by the first registered id)
  ModelEntry<NutationProvider> nutation;
  std::vector<DeflectorEntry> deflectors;
  std::int32_t deflector_index = -1;
};

// The apparent (or geometric) place of `body` seen from the context's observer, at a UT instant: TT = UT + delta T
// of the context's delta-T model, TDB = TT + TDB-TT of its model. out[6]: longitude in [0, 2 pi) (radians, or
// degrees without 0x008), latitude, distance (AU), then with 0x001 their rates per day; with 0x002 x, y, z and vx,
// vy, vz in AU and AU/day instead. Frame per the context's frame kind and the flags. Returns 0 or a failure status
// (outputs zeroed): -1 bad arguments or deflector list, -2 memory exhausted, -3 a custom provider refused by the
// re-entry guard, -4 refused flags, frame or models, route-query statuses of the first failing provider, -1004
// non-finite results. The diagnostic (may be null) tells how the answer was obtained or why it failed.
StatusCode compute_body_state_ut(const QueryContext* context, std::int32_t body, const SplitJulianDate& ut,
                                 BodyStateFlags flags, double* out, EphemerisDiagnostic* diagnostic);
// The same with delta T given in seconds.
StatusCode compute_body_state_ut_offset(const QueryContext* context, std::int32_t body, const SplitJulianDate& ut,
                                        BodyStateFlags flags, double* out, EphemerisDiagnostic* diagnostic,
                                        double delta_t_seconds);
// The same at a TDB instant, with TT for the frames ({0, 0.0} or an invalid TT: the TDB instant serves). Negative
// bodies go to a registered custom provider; with 0x400 a planet that no route serves is retried as its system
// barycentre.
StatusCode compute_body_state(const QueryContext* context, std::int32_t body, const SplitJulianDate& tdb,
                              const SplitJulianDate& tt, BodyStateFlags flags, double* out,
                              EphemerisDiagnostic* diagnostic);
// The core of compute_body_state; `state` (may be null) receives the final position, velocity and acceleration.
StatusCode compute_body_state_core(const QueryContext* context, std::int32_t body, const SplitJulianDate& tdb,
                                   const SplitJulianDate& tt, BodyStateFlags flags, double* out,
                                   EphemerisDiagnostic* diagnostic, StateVector* state);

// Fills the request from the context: 0; -1 a null request; -4 option bits outside 0x1FD or a precession or
// nutation id that does not resolve; -1 or -2 from copy_deflector_list.
StatusCode build_observe_request(const QueryContext* context, ObserveRequest* request);
// Copies `count` entries into `out`: -1 for a null out, null entries with a positive count, or a non-negative index
// not below count; -2 (out emptied) when memory runs out.
StatusCode copy_deflector_list(const DeflectorEntry* entries, std::uint64_t count, std::int32_t index,
                               std::vector<DeflectorEntry>* out);

// A custom body provider: the arguments and statuses of compute_body_state.
using CustomBodyProvider = StatusCode (*)(const QueryContext* context, std::int32_t body, const SplitJulianDate& tdb,
                                          const SplitJulianDate& tt, BodyStateFlags flags, double* out,
                                          EphemerisDiagnostic* diagnostic);
struct CustomBodyProviderEntry {
  CustomBodyProvider function = nullptr;
  std::uintptr_t user = 0;  // carried, not passed
};
// Registers (or with a null function removes) the provider of a negative body id; false for other ids or when
// memory runs out.
bool register_custom_body_provider(std::int32_t body, CustomBodyProvider function, std::uintptr_t user);
CustomBodyProviderEntry find_custom_body_provider(std::int32_t body);
// 4 to 9 for the planets 499 to 999; 0 (no retry) for every other id.
std::int32_t planet_system_barycentre(std::int32_t body);
// Admits `body` to this thread's list of running custom providers: false when it is listed already or 16 are.
bool enter_body_guard(std::int32_t body);
// Removes the last admitted body.
void leave_body_guard();

// Zeroes the record, then sets status, target, center, frame 1 and the instant. Null-safe.
void diagnostic_init(EphemerisDiagnostic* diagnostic, StatusCode status, std::int32_t body, std::int32_t center,
                     const SplitJulianDate& instant);
// Zeroes the six outputs (when given), fills the diagnostic (when given) and returns the status.
StatusCode fail_body_state(double* out, EphemerisDiagnostic* diagnostic, StatusCode status, std::int32_t body,
                           std::int32_t center, const SplitJulianDate& instant);
StatusCode fail_body_state_full(StateVector* state, EphemerisDiagnostic* diagnostic, StatusCode status,
                                std::int32_t body, std::int32_t center, const SplitJulianDate& instant);
void clear_body_state(StateVector* state);

}  // namespace velmor
