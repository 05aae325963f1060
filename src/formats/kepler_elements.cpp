/*
 * Builds and evaluates two-body ephemerides from osculating element sets. build_kepler_product
 * keeps the valid sets that overlap a window, sorts them, checks that they cover it, and copies
 * them behind a KeplerProduct header in one raw allocation. build_kepler_evaluator gives that
 * block to an EphemerisEvaluator as its only blob, with free_kepler_product as its release
 * function. At evaluation, kepler_point checks the window, picks the first set containing t,
 * derives the mean motion and solves Kepler's equation. The position, velocity and acceleration
 * functions each start from that point and rotate perifocal coordinates into the reference frame.
 */
#include "formats/kepler_elements.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "time/angles.h"

namespace velmor {
namespace {

// Newton iteration budget and convergence threshold (radians) written into every product.
constexpr std::int32_t kKeplerIterationLimit = 32;
constexpr double kKeplerTolerance = 1e-14;
// Sets that abut within this many days count as contiguous.
constexpr double kCoverageSlackDays = 1e-9;

// sets() addresses the elements at this + 1, so the header size must be a multiple of the
// elements' alignment or the sets would be misaligned.
static_assert(sizeof(KeplerProduct) % alignof(KeplerElements) == 0, "sets follow the header unpadded");

// Ordering used by stable_sort: the earlier start comes first, and ties go to the earlier end.
bool set_before(const KeplerElements& a, const KeplerElements& b) {
  if (a.jd_tdb_start != b.jd_tdb_start) return a.jd_tdb_start < b.jd_tdb_start;
  return a.jd_tdb_end < b.jd_tdb_end;
}

// Eccentric anomaly and mean motion of the set serving t; the common start of the three evaluation functions.
struct KeplerPoint {
  const KeplerElements* set = nullptr;
  double mean_motion = 0.0;
  double eccentric_anomaly = 0.0;
};

bool kepler_point(const SplitJulianDate& t, const void* blob, KeplerPoint* out) {
  if (blob == nullptr || !sjd_is_valid(t)) return false;
  const auto& product = *static_cast<const KeplerProduct*>(blob);
  // Written as negated ">=" so that a NaN difference fails the window test.
  if (!(days_since_jd(t, product.start) >= 0.0) || !(days_since_jd(t, product.end) <= 0.0)) return false;
  const KeplerElements* set = find_kepler_element_set(t, product);
  if (set == nullptr) return false;
  const double a = set->semi_major_axis_au;
  // Mean motion is n = sqrt(mu / a^3) in rad/day. For example, mu = 2.959e-4 AU^3/day^2 and a = 1
  // AU give about 0.0172 rad/day.
  const double n = std::sqrt(set->mu_au3_day2 / (a * a * a));
  // The mean anomaly is advanced from the set's epoch and wrapped to [-pi, pi], because the Newton
  // solve starts from it.
  const double m = wrap_angle_pi(set->mean_anomaly_at_epoch_rad + days_since_jd(t, set->epoch_jd_tdb) * n);
  double e_anomaly = 0.0;
  if (!solve_kepler_equation(product.iteration_limit, &e_anomaly, m, set->eccentricity, product.tolerance)) {
    return false;
  }
  // The radius factor 1 - e cos E must be positive, since the velocity divides by it; the negated
  // test also rejects a NaN.
  if (!(1.0 - set->eccentricity * std::cos(e_anomaly) > 0.0)) return false;
  out->set = set;
  out->mean_motion = n;
  out->eccentric_anomaly = e_anomaly;
  return true;
}

// Position (AU) at the point k; false, leaving `out` untouched, when it is not finite.
bool point_position(const KeplerPoint& k, Vector3* out) {
  const double a = k.set->semi_major_axis_au;
  const double e = k.set->eccentricity;
  // Perifocal position is p = a(cos E - e) and q = a sqrt(1 - e^2) sin E. For example, E = 0 gives
  // p = a(1 - e) and q = 0, which is periapsis.
  const double p = a * (std::cos(k.eccentric_anomaly) - e);
  const double q = a * std::sqrt(1.0 - e * e) * std::sin(k.eccentric_anomaly);
  Vector3 r;
  perifocal_to_reference(*k.set, p, q, &r);
  if (!vector_is_finite(r)) return false;
  *out = r;
  return true;
}

}  // namespace

// For example, 3 sets report 48 + 264 = 312 bytes.
std::uint64_t kepler_product_data_size(std::uint64_t count) { return 48 + 88 * count; }

bool is_valid_kepler_elements(const KeplerElements& s) {
  const double values[] = {s.jd_tdb_start,       s.jd_tdb_end,      s.epoch_jd_tdb,
                           s.mu_au3_day2,        s.semi_major_axis_au, s.eccentricity,
                           s.inclination_rad,    s.longitude_ascending_node_rad,
                           s.argument_periapsis_rad, s.mean_anomaly_at_epoch_rad};
  for (double v : values) {
    if (!std::isfinite(v)) return false;
  }
  // Only elliptic orbits pass. e in [0, 1) keeps sqrt(1 - e^2) real, and positive a and mu keep
  // the mean motion finite and non-zero.
  return s.jd_tdb_start < s.jd_tdb_end && s.mu_au3_day2 > 0.0 && s.semi_major_axis_au > 0.0 &&
         s.eccentricity >= 0.0 && s.eccentricity < 1.0;
}

bool make_kepler_elements(std::int32_t target, std::int32_t center, KeplerElements* out, double jd_tdb_start,
                          double jd_tdb_end, double epoch_jd_tdb, double mu_au3_day2, double semi_major_axis_au,
                          double eccentricity, double inclination_rad, double longitude_ascending_node_rad,
                          double argument_periapsis_rad, double mean_anomaly_at_epoch_rad) {
  if (out == nullptr) return false;
  const KeplerElements set{target,
                           center,
                           jd_tdb_start,
                           jd_tdb_end,
                           epoch_jd_tdb,
                           mu_au3_day2,
                           semi_major_axis_au,
                           eccentricity,
                           inclination_rad,
                           longitude_ascending_node_rad,
                           argument_periapsis_rad,
                           mean_anomaly_at_epoch_rad};
  if (!is_valid_kepler_elements(set)) return false;
  *out = set;
  return true;
}

bool build_kepler_product(const KeplerElements* sets, std::size_t count, KeplerProduct** out, double start,
                          double end) {
  if (out == nullptr) return false;
  *out = nullptr;
  // *out is nulled before this point so that every later false return leaves it null.
  if (sets == nullptr || count == 0 || !std::isfinite(start) || !std::isfinite(end) || end < start) return false;
  try {
    std::vector<KeplerElements> selected;
    for (std::size_t i = 0; i < count; ++i) {
      const KeplerElements& s = sets[i];
      // The overlap test is inclusive at both ends, so a set ending exactly at start is still
      // selected.
      if (!is_valid_kepler_elements(s) || !(s.jd_tdb_end >= start && s.jd_tdb_start <= end)) continue;
      // Each selected set is compared with the first one selected, in input order. A second body
      // inside the window fails the whole build, while sets of other bodies that are invalid or
      // outside the window are skipped.
      if (!selected.empty() && (s.target != selected.front().target || s.center != selected.front().center)) {
        return false;
      }
      selected.push_back(s);
    }
    if (selected.empty()) return false;
    // Stable, so that sets equal in both keys keep the file's order and evaluation is reproducible.
    std::stable_sort(selected.begin(), selected.end(), set_before);

    // In the coverage walk, the earliest set must begin by start, and each later set must begin by
    // the furthest end so far, within the slack. For example, window [0, 10] with sets [0,4] and
    // [4,10] passes, but [0,4] and [5,10] fails at the second set.
    if (selected.front().jd_tdb_start > start + kCoverageSlackDays) return false;
    double covered = selected.front().jd_tdb_end;
    for (std::size_t i = 1; i < selected.size() && covered < end - kCoverageSlackDays; ++i) {
      if (selected[i].jd_tdb_start > covered + kCoverageSlackDays) return false;
      covered = std::max(covered, selected[i].jd_tdb_end);
    }
    if (covered < end - kCoverageSlackDays) return false;

    const std::size_t n = selected.size();
    // Keeps the single block's byte count from overflowing size_t.
    if (n > (std::numeric_limits<std::size_t>::max() - sizeof(KeplerProduct)) / sizeof(KeplerElements)) return false;
    // The nothrow allocation returns null instead of throwing. The header is placement-constructed
    // and the sets are copied into the raw storage after it, all released by the single ::operator
    // delete in free_kepler_product.
    void* block = ::operator new(sizeof(KeplerProduct) + n * sizeof(KeplerElements), std::nothrow);
    if (block == nullptr) return false;
    auto* product = new (block) KeplerProduct{};
    product->target = selected.front().target;
    product->center = selected.front().center;
    product->start = start;
    product->end = end;
    product->iteration_limit = kKeplerIterationLimit;
    product->tolerance = kKeplerTolerance;
    product->count = n;
    std::uninitialized_copy(selected.begin(), selected.end(), product->sets());
    *out = product;
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool build_kepler_evaluator(const KeplerElements* sets, std::size_t count, EphemerisEvaluator* out, double start,
                            double end) {
  if (out == nullptr) return false;
  init_ephemeris_evaluator(out);
  KeplerProduct* product = nullptr;
  if (!build_kepler_product(sets, count, &product, start, end)) return false;
  try {
    // If storing the blob fails, the product is freed here because the evaluator does not hold it
    // yet.
    out->blobs.push_back(product);
  } catch (const std::bad_alloc&) {
    free_kepler_product(product);
    return false;
  }
  out->reserved = 0;
  out->method_kind = kMethodKeplerElements;
  out->position = kepler_position;
  out->velocity = kepler_velocity;
  out->acceleration = kepler_acceleration;
  out->release = free_kepler_product;
  // data_size counts the selected sets, not the count passed in.
  out->data_size = kepler_product_data_size(product->count);
  return true;
}

void free_kepler_product(void* product) { ::operator delete(product); }

bool solve_kepler_equation(std::int32_t limit, double* out, double mean_anomaly, double eccentricity, double tol) {
  if (out == nullptr || limit <= 0 || !(tol > 0.0)) return false;
  // For e >= 0.8 the starting guess is pi with the sign of M. For example, M = -0.1 and e = 0.9
  // start at -pi.
  double e_anomaly = eccentricity < 0.8 ? mean_anomaly : (mean_anomaly >= 0.0 ? kPi : -kPi);
  for (std::int32_t i = 0; i < limit; ++i) {
    const double d = 1.0 - eccentricity * std::cos(e_anomaly);
    if (d == 0.0) return false;
    const double delta = (e_anomaly - eccentricity * std::sin(e_anomaly) - mean_anomaly) / d;
    e_anomaly -= delta;
    if (std::fabs(delta) < tol) {
      *out = e_anomaly;
      return true;
    }
  }
  *out = e_anomaly;
  // Once the budget is spent, the last iterate is still written and accepted when finite, so a
  // slow solve returns its latest estimate rather than failing.
  return std::isfinite(e_anomaly);
}

double wrap_angle_pi(double x) {
  // fmod keeps the sign of x, so the remainder lies in (-2pi, 2pi) and one shift by 2pi brings it
  // into range. For example, 4 rad becomes 4 - 2pi, about -2.283.
  const double y = std::fmod(x, kTwoPi);
  if (y > kPi) return y - kTwoPi;
  if (y < -kPi) return y + kTwoPi;
  return y;
}

void perifocal_to_reference(const KeplerElements& set, double p, double q, Vector3* out) {
  const double c_node = std::cos(set.longitude_ascending_node_rad);
  const double s_node = std::sin(set.longitude_ascending_node_rad);
  const double c_inc = std::cos(set.inclination_rad);
  const double s_inc = std::sin(set.inclination_rad);
  const double c_peri = std::cos(set.argument_periapsis_rad);
  const double s_peri = std::sin(set.argument_periapsis_rad);
  // The rows are the rotation R3(-Omega) R1(-i) R3(-omega) applied to (p, q, 0); the perifocal z
  // is zero, so only two columns appear.
  out->x = (c_node * c_peri - s_node * c_inc * s_peri) * p + (-c_node * s_peri - s_node * c_inc * c_peri) * q;
  out->y = (s_node * c_peri + c_node * c_inc * s_peri) * p + (c_node * c_inc * c_peri - s_node * s_peri) * q;
  out->z = (s_inc * s_peri) * p + (s_inc * c_peri) * q;
}

double days_since_jd(const SplitJulianDate& t, double jd) {
  SplitJulianDate date;
  // A NaN makes every comparison false, so the window tests in the callers fail for an
  // unconvertible date.
  if (!sjd_from_jd(jd, &date)) return std::numeric_limits<double>::quiet_NaN();
  return sjd_diff_days(date, t);
}

const KeplerElements* find_kepler_element_set(const SplitJulianDate& t, const KeplerProduct& product) {
  const KeplerElements* sets = product.sets();
  // The scan runs in sorted order, so where sets overlap the earlier-starting one serves t. An
  // instant inside a gap within the coverage slack finds no set and returns null.
  for (std::uint64_t i = 0; i < product.count; ++i) {
    if (days_since_jd(t, sets[i].jd_tdb_start) >= 0.0 && days_since_jd(t, sets[i].jd_tdb_end) <= 0.0) {
      return &sets[i];
    }
  }
  return nullptr;
}

bool kepler_position(const SplitJulianDate& t, const void* product, Vector3* out) {
  KeplerPoint k;
  return out != nullptr && kepler_point(t, product, &k) && point_position(k, out);
}

bool kepler_velocity(const SplitJulianDate& t, const void* product, Vector3* out) {
  KeplerPoint k;
  if (out == nullptr || !kepler_point(t, product, &k)) return false;
  const double a = k.set->semi_major_axis_au;
  const double e = k.set->eccentricity;
  // dE/dt = n / (1 - e cos E), from differentiating Kepler's equation; kepler_point already
  // checked that the denominator is positive.
  const double e_dot = k.mean_motion / (1.0 - e * std::cos(k.eccentric_anomaly));
  const double p = -a * std::sin(k.eccentric_anomaly) * e_dot;
  const double q = a * std::sqrt(1.0 - e * e) * std::cos(k.eccentric_anomaly) * e_dot;
  Vector3 v;
  perifocal_to_reference(*k.set, p, q, &v);
  if (!vector_is_finite(v)) return false;
  *out = v;
  return true;
}

bool kepler_acceleration(const SplitJulianDate& t, const void* product, Vector3* out) {
  KeplerPoint k;
  Vector3 r;
  if (out == nullptr || !kepler_point(t, product, &k) || !point_position(k, &r)) return false;
  const double r2 = r.x * r.x + r.y * r.y + r.z * r.z;
  if (!(r2 > 0.0)) return false;
  // The two-body acceleration is -mu r / |r|^3, with |r|^3 formed as r^2 sqrt(r^2).
  const double scale = -k.set->mu_au3_day2 / (r2 * std::sqrt(r2));
  const Vector3 acceleration{scale * r.x, scale * r.y, scale * r.z};
  // Valid elements of a huge orbit square to infinity here; an infinite r^2 gives 0 x infinity.
  if (!vector_is_finite(acceleration)) return false;
  *out = acceleration;
  return true;
}

}  // namespace velmor
