#pragma once
#include <cstddef>
#include <cstdint>

#include "sources/ephemeris_evaluator.h"
#include "time/split_date.h"
#include "time/vectors.h"

namespace velmor {

// One osculating element set of an elliptic two-body orbit, valid over [jd_tdb_start, jd_tdb_end] (TDB Julian
// dates). The angles refer to the route's reference frame; positions come out in that frame, relative to `center`.
struct KeplerElements {
  std::int32_t target = 0;
  std::int32_t center = 0;
  double jd_tdb_start = 0.0;
  double jd_tdb_end = 0.0;
  double epoch_jd_tdb = 0.0;
  double mu_au3_day2 = 0.0;
  double semi_major_axis_au = 0.0;
  double eccentricity = 0.0;
  double inclination_rad = 0.0;
  double longitude_ascending_node_rad = 0.0;
  double argument_periapsis_rad = 0.0;
  double mean_anomaly_at_epoch_rad = 0.0;
};

// The data blob of a Kepler evaluator: the element sets that serve one evaluation window [start, end] (TDB Julian
// dates), sorted by jd_tdb_start, then jd_tdb_end, sets equal in both keys in input order. Allocated as one block by
// build_kepler_product; the sets follow the header in the same block.
struct KeplerProduct {
  std::int32_t target = 0;
  std::int32_t center = 0;
  double start = 0.0;
  double end = 0.0;
  std::int32_t iteration_limit = 0;
  double tolerance = 0.0;
  std::uint64_t count = 0;

  const KeplerElements* sets() const { return reinterpret_cast<const KeplerElements*>(this + 1); }
  KeplerElements* sets() { return reinterpret_cast<KeplerElements*>(this + 1); }
};

// Byte footprint an evaluator reports for a product of `count` sets: 48 + 88 x count.
std::uint64_t kepler_product_data_size(std::uint64_t count);

// True when all ten doubles are finite, jd_tdb_start < jd_tdb_end, mu > 0, a > 0 and 0 <= e < 1.
bool is_valid_kepler_elements(const KeplerElements& set);

// Fills *out and returns true when the values form a valid set; false (out untouched) for a null out or an invalid
// set. Dates are TDB Julian dates, mu in AU^3/day^2, a in AU, angles in radians.
bool make_kepler_elements(std::int32_t target, std::int32_t center, KeplerElements* out, double jd_tdb_start,
                          double jd_tdb_end, double epoch_jd_tdb, double mu_au3_day2, double semi_major_axis_au,
                          double eccentricity, double inclination_rad, double longitude_ascending_node_rad,
                          double argument_periapsis_rad, double mean_anomaly_at_epoch_rad);

// Selects the valid sets of `sets` that overlap [start, end] (both inclusive), sorts them and checks that they cover
// the window without a gap above 1e-9 day. Invalid sets are skipped; a selected set of another target or center
// than the first, an empty selection, a gap or an allocation failure gives false. On success *out owns a new product
// (free it with free_kepler_product); on failure *out is null.
bool build_kepler_product(const KeplerElements* sets, std::size_t count, KeplerProduct** out, double start,
                          double end);

// Overwrites *out (releasing the blobs it held) with a fresh evaluator of method kind 3 over a new product of `sets` for [start, end]: position,
// velocity and acceleration slots, one blob, data_size 48 + 88 per selected set. False for a null out or a failed
// product build (no blob is then held).
bool build_kepler_evaluator(const KeplerElements* sets, std::size_t count, EphemerisEvaluator* out, double start,
                            double end);

// Frees a product from build_kepler_product; null-safe. Matches the evaluator's release signature.
void free_kepler_product(void* product);

// Solves E - e sin E = M by Newton's method (start at M for e < 0.8, else at +-pi), at most `limit` corrections, to
// |correction| < tol. False for a null out, limit <= 0, tol <= 0 or a vanishing derivative; after `limit` corrections
// without convergence, true exactly when E is finite. Radians.
bool solve_kepler_equation(std::int32_t limit, double* out, double mean_anomaly, double eccentricity, double tol);

// x reduced to [-pi, pi] through fmod (a remainder of exactly +-pi is kept).
double wrap_angle_pi(double x);

// Rotates the perifocal coordinates (p toward periapsis, q 90 degrees ahead in the orbit plane) into the reference
// frame by Omega, i and omega of the set.
void perifocal_to_reference(const KeplerElements& set, double p, double q, Vector3* out);

// t minus the Julian date jd, in days; NaN when jd cannot be converted or t is not valid.
double days_since_jd(const SplitJulianDate& t, double jd);

// The first set in product order whose closed window contains t; null when none does.
const KeplerElements* find_kepler_element_set(const SplitJulianDate& t, const KeplerProduct& product);

// Two-body state at TDB instant t from a KeplerProduct blob: position (AU), velocity (AU/day) and acceleration
// (AU/day^2) relative to the center. False outside the product's closed window [start, end], in a gap between sets,
// for an invalid instant, a failed Kepler solution or a result that is not finite (an orbit so large that its
// squares overflow); the output is untouched then.
bool kepler_position(const SplitJulianDate& t, const void* product, Vector3* out);
bool kepler_velocity(const SplitJulianDate& t, const void* product, Vector3* out);
bool kepler_acceleration(const SplitJulianDate& t, const void* product, Vector3* out);

}  // namespace velmor
