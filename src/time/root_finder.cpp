/*
 * Finds a zero of a caller-supplied function inside a sign bracket by mixing Newton steps with
 * bisection. Each pass calls the callback once through the user pointer, records the sample in the
 * output pointers and narrows the bracket on the sign of f. It then picks the next abscissa. The
 * search ends on a small enough |f|, a failed or non-finite evaluation, a stalled or non-finite
 * candidate, or the iteration limit.
 */
#include "time/root_finder.h"

#include <cmath>

namespace velmor {

bool find_root_newton_bisect(RootFunction function, void* user, std::int32_t max_iterations, double* sample_x,
                             double* sample_f, double* sample_df, double* last_x, double* result_x, double lo,
                             double f_lo, double hi, double f_hi, double guess, double tolerance,
                             double derivative_floor, double step_cap, std::int32_t* iterations_out,
                             std::int32_t* evaluations_out) {
  if (function == nullptr || sample_x == nullptr || sample_f == nullptr || sample_df == nullptr ||
      last_x == nullptr || result_x == nullptr || iterations_out == nullptr || evaluations_out == nullptr) {
    return false;
  }
  if (max_iterations <= 0 || tolerance < 0.0) return false;
  if (!std::isfinite(lo) || !std::isfinite(f_lo) || !std::isfinite(hi) || !std::isfinite(f_hi)) return false;
  if (!(lo < hi) || f_lo > 0.0 || f_hi < 0.0) return false;

  *sample_x = *sample_f = *sample_df = *last_x = *result_x = 0.0;
  *iterations_out = 0;
  *evaluations_out = 0;

  const bool clamp = step_cap > 0.0 && std::isfinite(step_cap);
  // A guess on or outside the open bracket falls back to the midpoint; for example, lo 0, hi 4 and
  // guess 5 start at 2.
  double x = (lo < guess && guess < hi) ? guess : (lo + hi) * 0.5;
  for (std::int32_t i = 0;;) {
    double values[2] = {0.0, 0.0};
    if (!function(user, values, x) || !std::isfinite(values[0]) || !std::isfinite(values[1])) {
      *result_x = x;
      return false;
    }
    const double f = values[0];
    const double df = values[1];
    ++i;
    *sample_x = x;
    *last_x = x;
    *sample_f = f;
    *sample_df = df;
    *iterations_out = i;
    ++*evaluations_out;
    if (std::fabs(f) <= tolerance) {
      *result_x = x;
      return true;
    }

    // For an increasing function, a negative f puts x left of the root, so x becomes lo. This
    // keeps f(lo) <= 0 <= f(hi).
    if (f < 0.0) {
      lo = x;
    } else {
      hi = x;
    }
    double candidate = (lo + hi) * 0.5;
    if (std::fabs(df) >= derivative_floor) {
      double step = f / df;
      if (clamp) {
        if (step > step_cap) step = step_cap;
        if (step < -step_cap) step = -step_cap;
      }
      const double newton = x - step;
      // A Newton point that is not strictly inside the narrowed bracket is dropped for the
      // midpoint, so the bracket keeps shrinking.
      if (std::isfinite(newton) && lo < newton && newton < hi) candidate = newton;
    }

    *result_x = candidate;
    // A candidate equal to x means no progress in double precision, so the search stops instead of
    // evaluating the same point again.
    if (!std::isfinite(candidate) || candidate == x) return false;
    x = candidate;
    if (i >= max_iterations) return false;
  }
}

}  // namespace velmor
