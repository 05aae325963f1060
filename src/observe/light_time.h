#pragma once
#include <cstdint>

#include "observe/shapiro_delay.h"
#include "sources/ephemeris_evaluator.h"
#include "sources/state_vector.h"
#include "time/split_date.h"
#include "time/vectors.h"

namespace velmor {

// Light time by fixed-point iteration: the target P is taken at the emission instant t - tau, and
// r = P(t - tau) - O(t) is its position relative to the observer O. Instants are TDB; AU, AU/day, AU/day^2; tau in
// days, tau' dimensionless, tau'' per day. k is the inverse speed of light in days per AU. An iteration count below
// 1 means 8, a tolerance not above 0 means 1e-13 days; convergence is |tau_new - tau| <= tolerance. Every solver
// returns true on success and writes its outputs only then; it fails for a missing output or function, an invalid
// instant, a non-finite value, a zero distance, a failing function, a denominator at its threshold or no
// convergence within the iteration count.

// What a solver found. The solvers fill the parts they compute and leave the others as they were.
struct LightTimeSolution {
  StateVector relative;  // r, r', r''
  StateVector emitted;   // P, P', P'' at the emission instant
  double tau = 0.0;
  double tau_rate = 0.0;
  double tau_second_rate = 0.0;
};

// Newtonian light time, tau = |r| k. The target's functions are those of a body provider, with its data.
struct TargetFunctions {
  PositionFunction position = nullptr;
  VelocityFunction velocity = nullptr;
  AccelerationFunction acceleration = nullptr;
  const void* data = nullptr;
};

// r, tau and P. At most iterations + 1 position evaluations.
bool solve_light_time(const SplitJulianDate& t, const Vector3& o, const TargetFunctions& target, double k,
                      double tolerance, std::int32_t iterations, LightTimeSolution* out);
// r, r', tau, tau', P, P': the above, then one velocity evaluation at the emission instant.
bool astrometric_state(const SplitJulianDate& t, const Vector3& o, const Vector3& d_o, const TargetFunctions& target,
                       double k, double tolerance, std::int32_t iterations, LightTimeSolution* out);
// Everything, with one acceleration evaluation more.
bool astrometric_state_with_acceleration(const SplitJulianDate& t, const Vector3& o, const Vector3& d_o,
                                         const Vector3& dd_o, const TargetFunctions& target, double k,
                                         double tolerance, std::int32_t iterations, LightTimeSolution* out);

// Light time with the Shapiro delay of listed bodies, tau = |r| k + sum of the delays; positions relative to a
// central body. The target's vectors relative to the central body come from the target functions, the bodies'
// from the body functions; radii holds one Schwarzschild radius (AU) per body, the target's own set to 0.
using RelativeTargetFunction = bool (*)(const SplitJulianDate& tdb, const void* context, Vector3* out);

struct RelativisticAccess {
  RelativeTargetFunction target_position = nullptr;
  RelativeTargetFunction target_velocity = nullptr;
  RelativeTargetFunction target_acceleration = nullptr;
  RelativeBodyFunction body_position = nullptr;
  RelativeBodyFunction body_velocity = nullptr;
  RelativeBodyFunction body_acceleration = nullptr;
  const void* context = nullptr;
  std::int32_t count = 0;
  const double* radii = nullptr;
};

bool solve_light_time_relativistic(const SplitJulianDate& t, const Vector3& o, const RelativisticAccess& access,
                                   double k, double tolerance, std::int32_t iterations, LightTimeSolution* out);
bool astrometric_state_relativistic(const SplitJulianDate& t, const Vector3& o, const Vector3& d_o,
                                    const RelativisticAccess& access, double k, double tolerance,
                                    std::int32_t iterations, LightTimeSolution* out);
bool astrometric_state_relativistic_with_acceleration(const SplitJulianDate& t, const Vector3& o, const Vector3& d_o,
                                                      const Vector3& dd_o, const RelativisticAccess& access,
                                                      double k, double tolerance, std::int32_t iterations,
                                                      LightTimeSolution* out);

}  // namespace velmor
