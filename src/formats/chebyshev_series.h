#pragma once

namespace velmor {

// Value of sum_k c[k] T_k(x) (c[0] at full weight) by Clenshaw's recurrence. 0 for a null list or count <= 0.
double evaluate_chebyshev_series(const double* c, int count, double x);
// The same with its first derivative in x (both 0 for a null list or count <= 0).
void evaluate_chebyshev_series_d1(const double* c, int count, double x, double* value, double* d1);
// The same with its first and second derivatives in x.
void evaluate_chebyshev_series_d1_d2(const double* c, int count, double x, double* value, double* d1, double* d2);

}  // namespace velmor
