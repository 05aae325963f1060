#pragma once
#include <cstddef>
#include <cstdint>

#include "sources/state_vector.h"
#include "time/julian_epochs.h"
#include "time/physical_constants.h"

// Evaluation of one SPK data record of types 2, 3, 20 and 21 as NAIF's SPK format defines them, at the time argument
// the caller formed from the instant (the record's tau, or type 21's seconds from its reference epoch). Records hold
// km and km/s over TDB seconds past J2000; results are converted to AU, AU/day and AU/day^2. Nothing here allocates
// or throws; every failed check is a false result with the output untouched, among them a result with a non-finite
// part (from a non-finite coefficient, or sums that overflow).
namespace velmor::internal {

inline constexpr std::int32_t kSpkMaxChebyshevCoefficients = 128;
// Largest difference-line dimension of type 21 (NAIF's MAXTRM).
inline constexpr std::int32_t kSpkType21MaxDimension = 25;

// How far apart two times of about `magnitude` seconds may lie by rounding alone: four units in the last place of
// the magnitude. Such times are formed in doubles from split dates, Julian dates and a writer's sums (an instant's
// seconds past J2000, a segment's init, a record's midpoint, a window's end made seconds), each within an ulp or two
// of its exact value, so times closer than this are not told apart: an instant on a record's boundary may land that
// far past the span of the record its floor chose, and a window's end made of a segment's bound that far past the
// segment.
double spk_time_rounding(double magnitude);
// The largest rounding, in units of a record's half-span, that an init lying beyond the instant and the record's
// MID may add to the judgement of whether the record covers the instant.
inline constexpr double kSpkMaxTauRounding = 0.01;

// Type 20 segment constants: DSCALE in km, TSCALE in seconds and the record length in s.
struct SpkType20Parameters {
  double distance_scale = 0.0;
  double time_scale = 0.0;
  double interval = 0.0;
};

// 1-based index of the first of `count` epochs greater than x; count when none is; 0 for an empty list. A binary
// search that stays inside the list whatever order the epochs are in.
std::uint64_t spk_epoch_index(const double* epochs, std::uint64_t count, double x);

// Types 2 and 3 at `tau`, the instant's seconds from MID over RADIUS (finite): MID, RADIUS, then n Chebyshev
// coefficients per component (3 position components for type 2, 6 position and velocity components for type 3),
// lowest order first; n from 1 to 128. The velocity is zero when `with_velocity` is false; the acceleration is always
// filled.
bool eval_spk_chebyshev_record(std::int32_t data_type, const double* record, std::size_t length, double tau,
                               bool with_velocity, StateVector* out);
// Type 20 at `tau`, the instant's seconds from the record's midpoint over half the record length (finite): per axis n
// velocity coefficients followed by that axis's position at the midpoint (NAIF's layout: x coefficients, x position,
// y coefficients, ...), RSIZE = 3n + 3, n from 1 to 128.
bool eval_spk_type20_record(const double* record, std::size_t length, const SpkType20Parameters& parameters,
                            double tau, bool with_velocity, StateVector* out);
// Type 21 at `offset` seconds from the record's reference epoch (finite): one extended modified-difference-array
// record of 4 MAXDIM + 11 values; position and velocity, zero acceleration. Refuses MAXDIM outside 1..25, KQMAX1
// outside 2..MAXDIM + 2, any KQ outside 1..min(MAXDIM, KQMAX1 - 1), so that no step size, difference or weight
// outside the record is read, and a zero step size.
bool eval_spk_type21_record(const double* record, std::size_t length, std::int32_t max_dimension, double offset,
                            StateVector* out);

}  // namespace velmor::internal
