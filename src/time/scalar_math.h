#pragma once
#include <cstdint>

namespace velmor {

// a * b + c with the product rounded before the addition (never a fused multiply-add).
double multiply_add(double a, double b, double c);

// (a - b) c / (a c + 1), the rate of the light time with c the inverse speed of light. False, nothing written, for a
// null out or |a c + 1| <= 1e-15.
bool light_time_rate(double* out, double a, double b, double c);

// a / b rounded towards minus infinity; b must not be 0 and the quotient must fit.
std::int64_t floor_div(std::int64_t a, std::int64_t b);

}  // namespace velmor
