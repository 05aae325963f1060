/*
 * Evaluates the fixed set of built-in target/centre pairs by chaining planet series, satellite
 * theories and the lunar theory, and packages one pair as an evaluator. builtin_body_state picks
 * one branch per pair and combines theories with mass weights: planet centres come from satellite
 * states, id 10 about 0 from the nine system barycentres, and 399 about 10 from planet 3's series
 * less a scaled lunar state. builtin_state checks the blob's window, rotates from ecliptic to
 * equatorial axes by the J2000 obliquity and converts km to AU. get_builtin_coverage mirrors the
 * same branches to give each pair's window, which build_builtin_evaluator enforces.
 */
#include "theories/builtin_theories.h"

#include <cmath>
#include <limits>
#include <new>

#include "theories/fitted_satellites.h"
#include "theories/galilean_satellites.h"
#include "theories/lunar_series.h"
#include "theories/planet_series.h"
#include "time/physical_constants.h"
#include "time/precession.h"
#include "time/vectors.h"

namespace velmor {
namespace {

// Pairs an id with a GM or, in the fraction tables, with a mass fraction used as a weight.
struct BodyGm {
  std::int32_t id;
  double gm;  // km^3/s^2
};

// GMs of the nine planetary-system barycentres and of the Sun from JPL's DE440/DE441 (Park et al. 2021, AJ 161,
// 105); only their ratios enter the results.
constexpr BodyGm kBuiltinPlanetGm[9] = {
    {1, 22031.868551400003}, {2, 324858.592},          {3, 403503.2356254802},
    {4, 42828.3758157561},   {5, 126712764.09999998},  {6, 37940584.8418},
    {7, 5794556.3999999985}, {8, 6836527.100580399},   {9, 975.5},
};
constexpr double kSunGm = 132712440041.27942;

// Satellite mass over the mass of its whole planetary system.
constexpr BodyGm kMarsFractions[2] = {{401, 1.6548715559013955e-8}, {402, 2.2451399333811296e-9}};
constexpr BodyGm kJupiterFractions[4] = {{501, 4.7034847789350906e-5}, {502, 2.5275371265404858e-5},
                                         {503, 7.803344042877382e-5}, {504, 5.665793483030032e-5}};
constexpr BodyGm kNeptuneFractions[1] = {{801, 2.0895031836891233e-4}};
constexpr BodyGm kPlutoFractions[5] = {{901, 0.10877361223122109}, {902, 1.5338617500490961e-6},
                                       {903, 2.058538993082586e-6}, {904, 6.19054716031158e-8},
                                       {905, 4.147286829548925e-8}};

constexpr double kLunarCenter = 1721050.84;
constexpr double kLunarHalfSpan = 1095744.0;

constexpr double kMarsMoonsWindow[2] = {2305447.5, 2670691.5};
constexpr double kJupiterMoonsWindow[2] = {2305456.5, 2524602.5};
constexpr double kNeptuneMoonWindow[2] = {2378496.5, 2524592.5};
constexpr double kPlutoMoonsWindow[2] = {2378497.5, 2524591.5};

// y += a x on each axis, value and derivatives alike.
void axpy(double a, const EclipticJet& x, EclipticJet* y) {
  y->x = jet_add(y->x, jet_scale(x.x, a));
  y->y = jet_add(y->y, jet_scale(x.y, a));
  y->z = jet_add(y->z, jet_scale(x.z, a));
}

// Ids 501-504 go to the Galilean theory; any other id is tried first as a fitted satellite, then
// as a small moon, and false means neither has a record.
bool satellite_state(std::int32_t id, const SplitJulianDate& t, EclipticJet* out) {
  if (id >= 501 && id <= 504) return galilean_satellite_state(id, t, out);
  if (const FittedSatelliteRecord* r = find_fitted_satellite_record(id)) return fitted_satellite_state(*r, t, out);
  if (const SmallMoonRecord* r = find_small_moon_record(id)) return small_moon_state(*r, t, out);
  return false;
}

// Planet centre relative to its system barycentre: minus the mass-weighted sum of the satellites, in order.
template <std::size_t N>
bool planet_centre(const BodyGm (&fractions)[N], const SplitJulianDate& t, EclipticJet* out) {
  // sum starts as the zero jet from ScalarJet's defaults; any failing satellite aborts with out
  // untouched.
  EclipticJet sum;
  for (const BodyGm& f : fractions) {
    EclipticJet s;
    if (!satellite_state(f.id, t, &s)) return false;
    axpy(f.gm, s, &sum);
  }
  *out = EclipticJet{};
  // From m_p p + sum m_i (p + s_i) = 0 with fractions f_i of the system mass, p = -sum f_i s_i.
  axpy(-1.0, sum, out);
  return true;
}

bool planet_barycentre(std::int32_t id, const SplitJulianDate& t, EclipticJet* out) {
  const PlanetSeriesRecord* r = find_planet_record(id);
  return r != nullptr && planet_series_state(r, t, out);
}

bool planet_window(std::int32_t id, double* start, double* end) {
  const PlanetSeriesRecord* r = find_planet_record(id);
  if (r == nullptr) return false;
  *start = r->start;
  *end = r->end;
  return true;
}

bool small_moon_window(double* start, double* end) {
  *start = kPlutoMoonsWindow[0];
  *end = kPlutoMoonsWindow[1];
  // Intersects the fixed window with the window of each record 902-905; a missing record, or
  // windows that do not overlap, give false.
  for (std::int32_t id = 902; id <= 905; ++id) {
    const SmallMoonRecord* r = find_small_moon_record(id);
    if (r == nullptr) return false;
    *start = std::fmax(*start, r->start);
    *end = std::fmin(*end, r->end);
  }
  return *end >= *start;
}

// rotate_y and rotate_z turn the (y, z) plane about the x axis by the angle whose cosine and sine
// are c and s.
ScalarJet rotate_y(const ScalarJet& y, const ScalarJet& z, double c, double s) {
  return jet_sub(jet_scale(y, c), jet_scale(z, s));
}
ScalarJet rotate_z(const ScalarJet& y, const ScalarJet& z, double c, double s) {
  return jet_add(jet_scale(y, s), jet_scale(z, c));
}

}  // namespace

bool sun_barycentric_state(const SplitJulianDate& t, EclipticJet* out) {
  if (out == nullptr) return false;
  EclipticJet sum;
  // The denominator is the total GM, Sun included, so only mass ratios matter: out = -sum(gm_i
  // b_i) / total.
  double total = kSunGm;
  for (const BodyGm& body : kBuiltinPlanetGm) {
    EclipticJet b;
    if (!planet_barycentre(body.id, t, &b)) return false;
    axpy(body.gm, b, &sum);
    total += body.gm;
  }
  *out = EclipticJet{};
  axpy(-1.0 / total, sum, out);
  return true;
}

bool builtin_body_state(std::int32_t target, std::int32_t center, const SplitJulianDate& t, EclipticJet* out) {
  if (out == nullptr) return false;
  EclipticJet e;
  bool ok = false;
  // The branches are disjoint; a pair that matches none leaves ok false.
  if (center == 10 && target >= 1 && target <= 9) {
    ok = planet_barycentre(target, t, &e);
  } else if (target == 10 && center == 0) {
    ok = sun_barycentric_state(t, &e);
  } else if (target == 399 && center == 10) {
    EclipticJet moon;
    ok = planet_barycentre(3, t, &e) && moon_geocentric_state(t, &moon);
    // Pair 399/10 is planet 3's series state minus the geocentric lunar state times
    // kMoonMassFraction.
    if (ok) axpy(-kMoonMassFraction, moon, &e);
  } else if (target == 301 && center == 399) {
    ok = moon_geocentric_state(t, &e);
  } else if (center == 499 && (target == 401 || target == 402)) {
    ok = satellite_state(target, t, &e);
  } else if (target == 499 && center == 4) {
    ok = planet_centre(kMarsFractions, t, &e);
  } else if (center == 599 && target >= 501 && target <= 504) {
    ok = satellite_state(target, t, &e);
  } else if (target == 599 && center == 5) {
    ok = planet_centre(kJupiterFractions, t, &e);
  } else if (target == 801 && center == 899) {
    ok = satellite_state(target, t, &e);
  } else if (target == 899 && center == 8) {
    ok = planet_centre(kNeptuneFractions, t, &e);
  } else if (center == 999 && target >= 901 && target <= 905) {
    ok = satellite_state(target, t, &e);
  } else if (target == 999 && center == 9) {
    ok = planet_centre(kPlutoFractions, t, &e);
  }
  // e is copied out only on success, so a failing theory leaves *out unchanged.
  if (!ok) return false;
  *out = e;
  return true;
}

bool get_lunar_coverage(double* start, double* end) {
  if (start == nullptr || end == nullptr) return false;
  *start = kLunarCenter - kLunarHalfSpan;
  *end = kLunarCenter + kLunarHalfSpan;
  return true;
}

bool get_builtin_coverage(std::int32_t target, std::int32_t center, double* start, double* end) {
  if (start == nullptr || end == nullptr) return false;
  double s = 0.0, e = 0.0;
  if (center == 10 && target >= 1 && target <= 9) {
    if (!planet_window(target, &s, &e)) return false;
  } else if (target == 10 && center == 0) {
    // Starts from the whole line and narrows to the overlap of all nine planet windows, which must
    // have positive length.
    s = -std::numeric_limits<double>::infinity();
    e = std::numeric_limits<double>::infinity();
    for (const BodyGm& body : kBuiltinPlanetGm) {
      double bs, be;
      if (!planet_window(body.id, &bs, &be)) return false;
      s = std::fmax(s, bs);
      e = std::fmin(e, be);
    }
    if (!(e > s)) return false;
  } else if (target == 399 && center == 10) {
    double ms, me;
    if (!planet_window(3, &s, &e) || !get_lunar_coverage(&ms, &me)) return false;
    s = std::fmax(s, ms);
    e = std::fmin(e, me);
    if (!(e > s)) return false;
  } else if (target == 301 && center == 399) {
    // Cannot fail here, since both pointers are non-null.
    get_lunar_coverage(&s, &e);
  } else if ((center == 499 && (target == 401 || target == 402)) || (target == 499 && center == 4)) {
    s = kMarsMoonsWindow[0];
    e = kMarsMoonsWindow[1];
  } else if ((center == 599 && target >= 501 && target <= 504) || (target == 599 && center == 5)) {
    s = kJupiterMoonsWindow[0];
    e = kJupiterMoonsWindow[1];
  } else if ((target == 801 && center == 899) || (target == 899 && center == 8)) {
    s = kNeptuneMoonWindow[0];
    e = kNeptuneMoonWindow[1];
  } else if (center == 999 && target >= 901 && target <= 905) {
    s = kPlutoMoonsWindow[0];
    e = kPlutoMoonsWindow[1];
  } else if (target == 999 && center == 9) {
    // The 999/9 window is the overlap of the small-moon records with the fixed window, since
    // planet_centre for this pair evaluates those satellites too.
    if (!small_moon_window(&s, &e)) return false;
  } else {
    return false;
  }
  *start = s;
  *end = e;
  return true;
}

bool builtin_state(const SplitJulianDate& t, const void* blob, StateVector* out) {
  const auto* p = static_cast<const BuiltinTheoryParams*>(blob);
  if (p == nullptr || out == nullptr || !sjd_is_valid(t)) return false;
  SplitJulianDate start, end;
  if (!sjd_from_jd(p->start, &start) || !sjd_from_jd(p->end, &end)) return false;
  // Closed window: a t equal to start or end is accepted.
  if (sjd_less(t, start) || sjd_greater(t, end)) return false;
  EclipticJet e;
  if (!builtin_body_state(p->target, p->center, t, &e)) return false;
  // Rotates by the J2000 obliquity about the x axis; x is unchanged.
  const double c = std::cos(kObliquityJ2000), s = std::sin(kObliquityJ2000);
  const ScalarJet y = rotate_y(e.y, e.z, c, s);
  const ScalarJet z = rotate_z(e.y, e.z, c, s);
  out->position = {e.x.value / kAuKm, y.value / kAuKm, z.value / kAuKm};
  out->velocity = {e.x.d1 / kAuKm, y.d1 / kAuKm, z.d1 / kAuKm};
  out->acceleration = {e.x.d2 / kAuKm, y.d2 / kAuKm, z.d2 / kAuKm};
  // out has already been written when this check fails.
  return vector_is_finite(out->position) && vector_is_finite(out->velocity) && vector_is_finite(out->acceleration);
}

// Each single-output function computes the full state and keeps one part, so it costs as much as
// builtin_state.
bool builtin_position(const SplitJulianDate& t, const void* blob, Vector3* out) {
  StateVector s;
  if (out == nullptr || !builtin_state(t, blob, &s)) return false;
  *out = s.position;
  return true;
}

bool builtin_velocity(const SplitJulianDate& t, const void* blob, Vector3* out) {
  StateVector s;
  if (out == nullptr || !builtin_state(t, blob, &s)) return false;
  *out = s.velocity;
  return true;
}

bool builtin_acceleration(const SplitJulianDate& t, const void* blob, Vector3* out) {
  StateVector s;
  if (out == nullptr || !builtin_state(t, blob, &s)) return false;
  *out = s.acceleration;
  return true;
}

void free_builtin_params(void* blob) { delete static_cast<BuiltinTheoryParams*>(blob); }

bool build_builtin_evaluator(std::int32_t target, std::int32_t center, EphemerisEvaluator* out, double start,
                             double end) {
  // These checks run before init, so a null out or a rejected window leaves out as it was; later
  // failures leave a freshly initialised evaluator.
  if (out == nullptr || !std::isfinite(start) || !std::isfinite(end) || !(end > start)) return false;
  init_ephemeris_evaluator(out);
  double cs, ce;
  if (!get_builtin_coverage(target, center, &cs, &ce) || start < cs) return false;
  // The built-in routes store their end as the next double above the coverage end.
  if (end > std::nextafter(ce, std::numeric_limits<double>::infinity())) return false;
  auto* params = new (std::nothrow) BuiltinTheoryParams{target, center, start, std::fmin(ce, end)};
  if (params == nullptr) return false;
  out->reserved = 0;
  out->method_kind = kMethodBuiltinTheory;
  out->position = builtin_position;
  out->velocity = builtin_velocity;
  out->position_velocity = nullptr;
  out->acceleration = builtin_acceleration;
  out->state = builtin_state;
  out->release = free_builtin_params;
  // push_back may throw on exhausted memory; the blob is freed here because the evaluator does not
  // hold it yet.
  try {
    out->blobs.push_back(params);
  } catch (const std::bad_alloc&) {
    free_builtin_params(params);
    init_ephemeris_evaluator(out);
    return false;
  }
  // data_size counts only the parameter struct.
  out->data_size = sizeof(BuiltinTheoryParams);
  return true;
}

}  // namespace velmor
