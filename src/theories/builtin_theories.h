#pragma once
#include <cstdint>

#include "sources/ephemeris_evaluator.h"
#include "theories/theory_jet.h"
#include "time/split_date.h"

namespace velmor {

// The one blob of a built-in evaluator: the pair it answers and its closed window in Julian dates TDB.
struct BuiltinTheoryParams {
  std::int32_t target;
  std::int32_t center;
  double start;
  double end;
};

// State of one of the 28 built-in pairs at TDB instant t, in km in the mean ecliptic and equinox of J2000, with exact
// first and second derivatives per day. False for a null output, any other pair, or a failing theory.
bool builtin_body_state(std::int32_t target, std::int32_t center, const SplitJulianDate& t, EclipticJet* out);
// The Sun relative to the solar-system barycentre from the nine planetary-system barycentres and their GMs.
bool sun_barycentric_state(const SplitJulianDate& t, EclipticJet* out);
// Closed coverage window [start, end] (Julian dates TDB) of a supported pair; false for any other pair or a null out.
bool get_builtin_coverage(std::int32_t target, std::int32_t center, double* start, double* end);
// The lunar theory's window.
bool get_lunar_coverage(double* start, double* end);

// Overwrites `out` (releasing the blobs it held) with a method-kind-4 evaluator answering the pair over [start, min(end, coverage end)]. False for
// a null out, a non-finite or reversed window, an unsupported pair, a start before the coverage, an end more than
// one ulp past the coverage end, or exhausted memory (out is then a freshly constructed evaluator).
bool build_builtin_evaluator(std::int32_t target, std::int32_t center, EphemerisEvaluator* out, double start,
                             double end);

// Evaluation functions of a built-in evaluator, in the equatorial J2000 frame in AU, AU/day and AU/day^2. False
// outside the blob's closed window, for an invalid instant, or when any number is not finite.
bool builtin_state(const SplitJulianDate& t, const void* blob, StateVector* out);
bool builtin_position(const SplitJulianDate& t, const void* blob, Vector3* out);
bool builtin_velocity(const SplitJulianDate& t, const void* blob, Vector3* out);
bool builtin_acceleration(const SplitJulianDate& t, const void* blob, Vector3* out);
void free_builtin_params(void* blob);

}  // namespace velmor
