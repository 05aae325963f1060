#pragma once
#include <cstddef>
#include <cstdint>

#include "sources/state_vector.h"
#include "time/julian_epochs.h"
#include "time/physical_constants.h"
#include "time/split_date.h"

// Evaluation of one SPK data record of types 2, 3, 20 and 21 as NAIF's SPK format defines them. Records hold km and
// km/s over TDB seconds past J2000; results are converted to AU, AU/day and AU/day^2. An evaluation either has a
// TDB instant (then time offsets are formed with split dates) or only seconds past J2000 (instant null). Nothing
// here allocates or throws; every failed check is a false result with the output untouched, among them a result
// with a non-finite part (from a non-finite coefficient, or sums that overflow).
namespace velmor::internal {

inline constexpr std::int32_t kSpkMaxChebyshevCoefficients = 128;
// Largest |tau| a Chebyshev record is evaluated at: rounding may take an instant at a record's end just past +-1.
inline constexpr double kSpkTauLimit = 1.000000000001;
// Largest difference-line dimension of type 21 (NAIF's MAXTRM).
inline constexpr std::int32_t kSpkType21MaxDimension = 25;

// Type 20 segment constants: DSCALE in km, TSCALE in seconds, the start of record 0 and the record length in s.
struct SpkType20Parameters {
  double distance_scale = 0.0;
  double time_scale = 0.0;
  double init = 0.0;
  double interval = 0.0;
};

// Seconds from `epoch` (seconds past J2000) to the instant; with a null instant, seconds - epoch. NaN when a split
// date cannot be formed.
double seconds_after_epoch(const SplitJulianDate* instant, double epoch, double seconds);
// True when [start, stop] (seconds past J2000) is finite and ordered and holds the instant (both ends included,
// compared as split dates) or, with a null instant, `seconds`.
bool spk_segment_valid_at(const SplitJulianDate* instant, double start, double stop, double seconds);
// 1-based index of the first of `count` epochs greater than x; count when none is; 0 for an empty list. A binary
// search that stays inside the list whatever order the epochs are in.
std::uint64_t spk_epoch_index(const double* epochs, std::uint64_t count, double x);

// Types 2 and 3: MID, RADIUS, then n Chebyshev coefficients per component (3 position components for type 2, 6
// position and velocity components for type 3), lowest order first; n from 1 to 128. The instant's tau is its
// seconds from MID over RADIUS, refused beyond kSpkTauLimit. The velocity is zero when `with_velocity` is false; the
// acceleration is always filled.
bool eval_spk_chebyshev_record(std::int32_t data_type, const double* record, std::size_t length,
                               const SplitJulianDate* instant, bool with_velocity, StateVector* out, double seconds);
// The same record at a given tau (a finite value within kSpkTauLimit of 0, else false).
bool eval_spk_chebyshev_tau(std::int32_t data_type, const double* record, std::size_t length, double tau,
                            bool with_velocity, StateVector* out);
// Type 20: per axis n velocity coefficients followed by that axis's position at the record's midpoint (NAIF's
// layout: x coefficients, x position, y coefficients, ...), RSIZE = 3n + 3; `record_index` is the
// record's index g in its segment (its midpoint is spk_type20_midpoint, its radius interval / 2).
bool eval_spk_type20_record(const double* record, std::size_t length, const SplitJulianDate* instant,
                            const SpkType20Parameters& parameters, std::int64_t record_index, bool with_velocity,
                            StateVector* out, double seconds);
// The same record at a given tau (a finite value within kSpkTauLimit of 0, else false).
bool eval_spk_type20_tau(const double* record, std::size_t length, const SpkType20Parameters& parameters, double tau,
                         bool with_velocity, StateVector* out);
// Midpoint of type 20 record g, seconds past J2000: init + (g + 0.5) interval.
double spk_type20_midpoint(const SpkType20Parameters& parameters, std::int64_t record_index);
// Type 21: one extended modified-difference-array record of 4 MAXDIM + 11 values; position and velocity, zero
// acceleration. Refuses MAXDIM outside 1..25, KQMAX1 outside 2..MAXDIM + 2, any KQ outside 1..min(MAXDIM,
// KQMAX1 - 1), so that no step size, difference or weight outside the record is read, and a zero step size.
bool eval_spk_type21_record(const SplitJulianDate* instant, const double* record, std::size_t length,
                            std::int32_t max_dimension, StateVector* out, double seconds);

}  // namespace velmor::internal
