#include "time/scalar_math.h"

#include <cmath>

namespace velmor {

double multiply_add(double a, double b, double c) {
  // The build disables contraction, so the product is rounded on its own.
  const double product = a * b;
  return product + c;
}

bool light_time_rate(double* out, double a, double b, double c) {
  if (out == nullptr) return false;
  const double denominator = a * c + 1.0;
  if (!(std::fabs(denominator) > 1e-15)) return false;
  *out = (a - b) * c / denominator;
  return true;
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace velmor
