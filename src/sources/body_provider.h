#pragma once
#include <cstdint>

#include "sources/ephemeris_evaluator.h"
#include "sources/state_vector.h"
#include "time/split_date.h"
#include "time/vectors.h"

namespace velmor {

// One body's view of an evaluator (or a provider of another kind). Borrows the blob and the functions: valid only
// while the evaluator lives. A provider with a null `data` or a null `position` is unusable.
struct BodyProvider {
  const void* data = nullptr;
  std::uint64_t data_size = 0;
  PositionFunction position = nullptr;
  VelocityFunction velocity = nullptr;
  PositionVelocityFunction position_velocity = nullptr;
  AccelerationFunction acceleration = nullptr;
  StateFunction state = nullptr;
  std::int32_t kind = 0;  // the evaluator's method kind; informational
};

// Part bits of a state query; only the low three bits count, and none of them means position only.
inline constexpr std::uint64_t kStatePosition = 1;
inline constexpr std::uint64_t kStateVelocity = 2;
inline constexpr std::uint64_t kStateAcceleration = 4;

// Step h of the numeric differences, days, and the factors 1 / (2h) and 1 / h^2 of the central differences
// (exactly 500 and 1e6 in double arithmetic).
inline constexpr double kDifferenceStepDays = 0.001;
inline constexpr double kCentralDifferenceFactor = 1.0 / (2.0 * kDifferenceStepDays);
inline constexpr double kSecondDifferenceFactor = 1.0 / (kDifferenceStepDays * kDifferenceStepDays);

// The provider for `body`: an evaluator with one blob serves any body; otherwise the body is looked up in
// body_blob_index. False (out cleared when non-null) for a null argument, no blob, or an unknown body.
bool select_body_provider(const EphemerisEvaluator* e, std::int32_t body, BodyProvider* out);

// Provider queries at a TDB instant (AU, AU/day, AU/day^2). Each is false, without calling anything, for a null
// provider or output or a provider without data or position function; a false evaluation passes through. Velocity
// and acceleration fall back on the differences below when the provider lacks them.
bool query_body_position(const SplitJulianDate& tdb, const BodyProvider* p, Vector3* out);
bool query_body_velocity(const SplitJulianDate& tdb, const BodyProvider* p, Vector3* out);
bool query_body_acceleration(const SplitJulianDate& tdb, const BodyProvider* p, Vector3* out);
// The parts asked for by `parts`, the others zero; one position_velocity or state call is preferred to several
// separate ones. On a false result, parts already computed may have been written.
bool query_body_state(const SplitJulianDate& tdb, const BodyProvider* p, std::uint64_t parts, StateVector* out);

// Central differences of the position with step kDifferenceStepDays; false when a shifted instant cannot be formed
// or a position evaluation fails.
bool estimate_velocity_by_difference(const SplitJulianDate& tdb, const BodyProvider* p, Vector3* out);
bool estimate_acceleration_by_difference(const SplitJulianDate& tdb, const BodyProvider* p, Vector3* out);

}  // namespace velmor
