/*
 * Evaluates a Chebyshev series by Clenshaw's backward recurrence, optionally with its first and
 * second derivatives. Each variant runs from the highest coefficient down to index 1 and ends with
 * a c[0] step.
 */
#include "formats/chebyshev_series.h"

namespace velmor {

double evaluate_chebyshev_series(const double* c, int count, double x) {
  if (c == nullptr || count <= 0) return 0.0;
  const double two_x = 2.0 * x;
  double b1 = 0.0;
  double b2 = 0.0;
  for (int i = count - 1; i >= 1; --i) {
    const double b = two_x * b1 - b2 + c[i];
    b2 = b1;
    b1 = b;
  }
  // The final step uses x rather than 2x. For c = {1, 2} and x = 0.5, the loop gives b1 = 2, and
  // 0.5·2 − 0 + 1 = 2 = 1 + 2·0.5.
  return x * b1 - b2 + c[0];
}

void evaluate_chebyshev_series_d1(const double* c, int count, double x, double* value, double* d1) {
  *value = 0.0;
  *d1 = 0.0;
  if (c == nullptr || count <= 0) return;
  const double two_x = 2.0 * x;
  double b1 = 0.0, b2 = 0.0;
  double e1 = 0.0, e2 = 0.0;  // derivatives of b
  for (int i = count - 1; i >= 1; --i) {
    // Differentiating b = 2x·b1 − b2 + c[i] adds 2·b1. e is computed before b1 is overwritten
    // because it needs the old value.
    const double e = two_x * e1 - e2 + 2.0 * b1;
    const double b = two_x * b1 - b2 + c[i];
    e2 = e1;
    e1 = e;
    b2 = b1;
    b1 = b;
  }
  *value = x * b1 - b2 + c[0];
  *d1 = x * e1 - e2 + b1;
}

void evaluate_chebyshev_series_d1_d2(const double* c, int count, double x, double* value, double* d1, double* d2) {
  *value = 0.0;
  *d1 = 0.0;
  *d2 = 0.0;
  if (c == nullptr || count <= 0) return;
  const double two_x = 2.0 * x;
  double b1 = 0.0, b2 = 0.0;
  double e1 = 0.0, e2 = 0.0;  // first derivatives of b
  double g1 = 0.0, g2 = 0.0;  // second derivatives of b
  for (int i = count - 1; i >= 1; --i) {
    // The second derivative picks up 4·e1, twice the derivative of the 2·b1 term. The order g,
    // then e, then b keeps each reading the previous iteration's values.
    const double g = two_x * g1 - g2 + 4.0 * e1;
    const double e = two_x * e1 - e2 + 2.0 * b1;
    const double b = two_x * b1 - b2 + c[i];
    g2 = g1;
    g1 = g;
    e2 = e1;
    e1 = e;
    b2 = b1;
    b1 = b;
  }
  *value = x * b1 - b2 + c[0];
  *d1 = x * e1 - e2 + b1;
  *d2 = x * g1 - g2 + 2.0 * e1;
}

}  // namespace velmor
