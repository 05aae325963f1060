#pragma once
#include <cstdint>

namespace velmor {

// Evaluates f at x: writes f(x) into out[0] and f'(x) into out[1] and returns true; false when f cannot be evaluated.
using RootFunction = bool (*)(void* user, double* out, double x);

// Safeguarded Newton-bisection search for f(x) = 0 on the bracket [lo, hi] of an increasing function
// (f_lo <= 0 <= f_hi, both given by the caller). Each iteration evaluates f once, shrinks the bracket and takes the
// Newton step (clamped to +-step_cap when step_cap is positive and finite) when |f'| >= derivative_floor and the
// Newton point lies strictly inside the bracket, else the midpoint.
//
// Returns true when |f| <= tolerance at result_x. Refuses, writing nothing, for a null function or output,
// max_iterations <= 0, a negative tolerance, a non-finite or empty bracket, or f_lo > 0 or f_hi < 0. Otherwise all
// outputs are zeroed first; a later false leaves in result_x the abscissa f failed at, a stalled candidate equal to
// last_x, or the next untried candidate once max_iterations evaluations were made. sample_* and last_x describe the
// last successful evaluation; iterations_out and evaluations_out count the successful evaluations.
bool find_root_newton_bisect(RootFunction function, void* user, std::int32_t max_iterations, double* sample_x,
                             double* sample_f, double* sample_df, double* last_x, double* result_x, double lo,
                             double f_lo, double hi, double f_hi, double guess, double tolerance,
                             double derivative_floor, double step_cap, std::int32_t* iterations_out,
                             std::int32_t* evaluations_out);

}  // namespace velmor
