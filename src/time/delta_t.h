#pragma once
#include "time/split_date.h"

namespace velmor {

// Delta T = TT - UT in seconds for a decimal (civil) year: a piecewise cubic table for [-720, 1953), yearly values
// with Hermite interpolation for [1953, 2050), the long-term parabola 32 u^2 - 20 (u = (y - 1820) / 100) outside
// [-720, 2150], and the parabola blended linearly onto the last yearly value over [2050, 2150]. A non-finite year is
// returned unchanged.
double delta_t_for_year(double year);
// Delta T in seconds at a UT instant, through its decimal year; NaN when the instant has no civil date.
double delta_t_at(const SplitJulianDate& ut);

// Cubic Hermite value at x on the interval [x1, x2], with tangents from the neighbouring points (x0, y0) and
// (x3, y3). False when out is null or x2 = x1, x2 = x0 or x3 = x1; otherwise the value is written and the result
// tells whether it is finite.
bool hermite4(double* out, double x0, double x1, double x2, double x3, double y0, double y1, double y2, double y3,
              double x);
// ((d t + c) t + b) t + a.
double cubic_polynomial(double a, double b, double c, double d, double t);
// Straight line through (x0, y0) and (x1, y1) at x; y0 when x1 = x0.
double linear_interpolate(double x0, double x1, double y0, double y1, double x);

}  // namespace velmor
