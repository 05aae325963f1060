#pragma once
#include <cstdint>

namespace velmor {

// What every refraction model receives.
struct RefractionInput {
  double altitude;           // geometric (unrefracted) altitude, radians
  double pressure;           // hPa
  double temperature;        // degrees Celsius
  double relative_humidity;  // percent, 0-100
  double wavelength;         // micrometres
  std::int32_t iterations;   // maximum count, models 1 and 3
  double tolerance;          // convergence limit: degrees for model 1, radians for model 3
};

// Each model returns the refraction in radians, the amount to add to a geometric altitude to get the apparent one.
// Inputs a model cannot use give 0, never an error: an altitude more than 1 degree below the horizon, a pressure
// <= 0, an absolute temperature <= 0 (T + 273 in models 0-3), and any non-finite altitude, pressure, temperature or
// tolerance that the model reads.

// Saemundsson (1986): 1.02 / tan(h + 10.3 / (h + 5.11)) arcminutes, scaled by (283 / (T + 273)) (P / 1010).
double refraction_saemundsson(double altitude, double pressure, double temperature);
// Bennett (1982), whose argument is the apparent altitude, inverted by fixed-point iteration on the apparent
// altitude from the geometric one; stops when a step moves at most `tolerance` degrees or after `iterations`
// evaluations. Also 0 above 89.9 degrees, for iterations <= 0 or tolerance <= 0.
double refraction_bennett_iterated(std::int32_t iterations, double altitude, double pressure, double temperature,
                                   double tolerance);
// Saemundsson's formula up to 14 degrees, the A tan z + B tan^3 z series of the Astronomical Almanac from 16 degrees,
// blended linearly between; weather scaling as Saemundsson.
double refraction_blended(double altitude, double pressure, double temperature);
// Numerical ray tracing through a troposphere of constant lapse rate and an isothermal stratosphere (after Hohenkerk
// & Sinclair, 1985), iterated on the apparent altitude until a pass moves less than `tolerance` radians or
// `iterations` passes ran. Also 0 for iterations < 1 or tolerance <= 0.
double refraction_ray_traced(std::int32_t iterations, double altitude, double pressure, double temperature,
                             double tolerance);
// Refraction constants A, B of Green (1987) from pressure, temperature, relative humidity (a fraction, 0-1) and
// wavelength (micrometres; above 100 counts as radio), as in the IAU SOFA routine refco, applied in the vector form
// that stays finite down to the horizon. Inputs are clamped to the routine's ranges; only an altitude more than
// 1 degree below the horizon or a non-finite altitude gives 0.
double refraction_humidity_wavelength(double altitude, double pressure, double temperature, double humidity,
                                      double wavelength);

}  // namespace velmor
