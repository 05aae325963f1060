#include "time/refraction.h"

#include "time/angles.h"

#include <algorithm>
#include <cmath>

namespace velmor {
namespace {

constexpr double kArcminToRad = 0.0002908882086657216;
constexpr double kLowestAltitude = -0.017453292519943295;  // one degree below the horizon

bool weather_usable(double altitude, double pressure, double temperature) {
  return std::isfinite(altitude) && std::isfinite(pressure) && std::isfinite(temperature) && pressure > 0.0 &&
         temperature + 273.0 > 0.0 && altitude >= kLowestAltitude;
}

// Meeus, Astronomical Algorithms ch. 16: density relative to 1010 hPa and 10 degrees C.
double weather_factor(double pressure, double temperature) {
  return (283.0 / (temperature + 273.0)) * (pressure / 1010.0);
}

// Saemundsson's refraction in arcminutes for geometric altitude h in degrees (before the weather factor).
double saemundsson_arcmin(double h) { return 1.02 / std::tan((h + 10.3 / (h + 5.11)) * kDegreeToRadian); }

// --- Ray tracing -----------------------------------------------------------------------------------------------
// Model atmosphere of Hohenkerk & Sinclair (1985, NAO Technical Note 63), simplified to dry air.
constexpr double kEarthRadius = 6378390.0;      // m, the observer's radius and the scale of the gravity terms
constexpr double kTropopauseRadius = 6389409.0;  // m, 11019 m above the observer
constexpr double kGasConstant = 287.053;        // J / (kg K)
constexpr double kGravityTimesRadius = 62550000.4545;
constexpr double kRefractivityPerDensity = 2.9241e-4;  // n - 1 at unit density ratio
constexpr double kPolytropicExponent = 5.0;
constexpr double kTropopauseDepth = 0.0017245726482684187;  // 1 - kEarthRadius / kTropopauseRadius
constexpr int kSimpsonIntervals = 400;

struct Atmosphere {
  double density0;     // density ratio at the observer
  double k;            // troposphere coefficient
  double density_t;    // density ratio at the tropopause
  double k_t;          // stratosphere coefficient
  double n0;           // refractive index at the observer
};

Atmosphere make_atmosphere(double pressure, double temperature) {
  Atmosphere a{};
  const double t0 = temperature + 273.15;
  a.density0 = pressure * 760.0 / 1013.25 / 760.0 * (273.15 / t0);
  a.k = kGravityTimesRadius / (t0 * kGasConstant * (kPolytropicExponent + 1.0));
  const double u_t = 1.0 - a.k * kTropopauseDepth;
  a.density_t = std::pow(std::max(0.0, u_t), kPolytropicExponent) * a.density0;
  a.k_t = kGravityTimesRadius / (u_t * t0 * kGasConstant);
  a.n0 = 1.0 + kRefractivityPerDensity * a.density0;
  return a;
}

// Refractive index n and dn/dr (per metre) at radius r.
void refractive_index(const Atmosphere& a, double r, double* n, double* dndr) {
  if (r <= kTropopauseRadius) {
    const double u = 1.0 + a.k * (kEarthRadius / r - 1.0);
    if (u <= 0.0) {
      *n = 1.0;
      *dndr = 0.0;
      return;
    }
    const double u4 = u * u * u * u;
    *n = 1.0 + kRefractivityPerDensity * a.density0 * u4 * u;
    *dndr = kRefractivityPerDensity * a.density0 * kPolytropicExponent * u4 * a.k * (-kEarthRadius / (r * r));
    return;
  }
  const double v = (kEarthRadius / r - kEarthRadius / kTropopauseRadius) * a.k_t;
  if (v < -50.0) {
    *n = 1.0;
    *dndr = 0.0;
    return;
  }
  const double e = kRefractivityPerDensity * a.density_t * std::exp(v);
  *n = 1.0 + e;
  *dndr = e * a.k_t * (-kEarthRadius / (r * r));
}

// d(refraction)/dz along the ray at zenith distance z, for the ray invariant q = n r sin z.
double ray_trace_integrand(const Atmosphere& a, double z, double q) {
  const double sin_z = std::sin(z);
  if (sin_z < 1e-15) return 0.0;
  double r = q / sin_z;
  double n = 0.0;
  double dndr = 0.0;
  for (int i = 0; i < 10; ++i) {
    refractive_index(a, r, &n, &dndr);
    const double slope = (n + r * dndr) * sin_z;
    if (std::fabs(slope) < 1e-30) break;
    const double step = -(n * r * sin_z - q) / slope;
    r += step;
    if (std::fabs(step) < 1e-12 * r) break;
  }
  refractive_index(a, r, &n, &dndr);
  const double ratio = r * dndr / n;
  if (std::fabs(1.0 + ratio) < 1e-15) return 0.0;
  return -ratio / (1.0 + ratio);
}

// Refraction for an apparent altitude: the integrand from the zenith to the observer's zenith distance, with
// z = z0 - s^2 to remove the square-root behaviour at the horizon, by Simpson's rule.
double ray_traced_for_apparent(const Atmosphere& a, double apparent) {
  const double z0 = std::min(kHalfPi, kHalfPi - apparent);
  const double m = std::sqrt(z0) / kSimpsonIntervals;
  if (!(m > 0.0)) return 0.0;
  const double q = a.n0 * kEarthRadius * std::sin(z0);
  double sum = 0.0;
  for (int j = 0; j <= kSimpsonIntervals; ++j) {
    const double s = j * m;
    const double weight = (j == 0 || j == kSimpsonIntervals) ? 1.0 : (j % 2 == 1 ? 4.0 : 2.0);
    sum += weight * 2.0 * s * ray_trace_integrand(a, z0 - s * s, q);
  }
  return sum * m / 3.0;
}

}  // namespace

double refraction_saemundsson(double altitude, double pressure, double temperature) {
  if (!weather_usable(altitude, pressure, temperature)) return 0.0;
  const double degrees = altitude * kRadianToDegree;
  const double d = std::tan((degrees + 10.3 / (degrees + 5.11)) * kDegreeToRadian);
  if (d <= 0.0) return 0.0;
  return weather_factor(pressure, temperature) * (1.02 / d) * kArcminToRad;
}

double refraction_bennett_iterated(std::int32_t iterations, double altitude, double pressure, double temperature,
                                   double tolerance) {
  if (!weather_usable(altitude, pressure, temperature) || !std::isfinite(tolerance)) return 0.0;
  if (altitude > 89.9 * kDegreeToRadian || iterations <= 0 || tolerance <= 0.0) return 0.0;
  const double h = altitude * kRadianToDegree;
  const double weather = 0.28 * pressure / (temperature + 273.0);
  double apparent = h;
  double r = 0.0;
  for (std::int32_t i = 1;; ++i) {
    r = 0.016667 / std::tan((apparent + 7.31 / (apparent + 4.4)) * kDegreeToRadian) * weather;
    const double next = h + r;
    if (std::fabs(next - apparent) <= tolerance || i >= iterations) break;
    apparent = next;
  }
  return r * kDegreeToRadian;
}

double refraction_blended(double altitude, double pressure, double temperature) {
  if (!weather_usable(altitude, pressure, temperature)) return 0.0;
  const double h = altitude * kRadianToDegree;
  const auto high = [h] {
    const double tan_z = std::tan((90.0 - h) * kDegreeToRadian);
    return (58.276 * tan_z - 0.0824 * tan_z * tan_z * tan_z) / 60.0;
  };
  double arcmin;
  if (h >= 16.0) {
    arcmin = high();
  } else if (h <= 14.0) {
    arcmin = saemundsson_arcmin(h);
  } else {
    const double w = (h - 14.0) * 0.5;
    arcmin = (1.0 - w) * saemundsson_arcmin(h) + w * high();
  }
  if (arcmin <= 0.0) return 0.0;
  return weather_factor(pressure, temperature) * arcmin * kArcminToRad;
}

double refraction_ray_traced(std::int32_t iterations, double altitude, double pressure, double temperature,
                             double tolerance) {
  if (!std::isfinite(altitude) || !std::isfinite(pressure) || !std::isfinite(temperature) ||
      !std::isfinite(tolerance)) {
    return 0.0;
  }
  if (pressure <= 0.0 || temperature + 273.0 <= 0.0 || altitude < kLowestAltitude || iterations < 1 ||
      tolerance <= 0.0) {
    return 0.0;
  }
  const Atmosphere a = make_atmosphere(pressure, temperature);
  double apparent = altitude < 0.1 ? altitude + 0.01 : altitude;
  for (std::int32_t pass = 1;; ++pass) {
    const double r = ray_traced_for_apparent(a, apparent);
    const double next = r + altitude;
    if (std::fabs(next - apparent) < tolerance) return r;
    if (pass >= iterations) return next - altitude;
    apparent = next;
  }
}

double refraction_humidity_wavelength(double altitude, double pressure, double temperature, double humidity,
                                      double wavelength) {
  if (!std::isfinite(altitude) || altitude < kLowestAltitude) return 0.0;
  const bool optical = wavelength <= 100.0;
  const double t = std::clamp(temperature, -150.0, 200.0);
  const double p = std::clamp(pressure, 0.0, 10000.0);
  const double f = std::clamp(humidity, 0.0, 1.0);
  const double w = std::clamp(wavelength, 0.1, 1e6);

  // Water-vapour pressure at the observer (Gill 1982, with the enhancement factor of Crane 1976).
  double pw = 0.0;
  if (p > 0.0) {
    const double ps = std::pow(10.0, (0.7859 + 0.03477 * t) / (1.0 + 0.00412 * t)) * (1.0 + p * (4.5e-6 + 6e-10 * t * t));
    pw = f * ps / (1.0 - (1.0 - f) * ps / p);
  }
  const double tk = t + 273.15;
  double beta = 4.4474e-6 * tk;
  double gamma;
  if (optical) {
    const double wlsq = w * w;
    gamma = ((77.53484e-6 + (4.39108e-7 + 3.666e-9 / wlsq) / wlsq) * p - 11.2684e-6 * pw) / tk;
  } else {
    beta -= 0.0074 * pw * beta;
    gamma = (77.6890e-6 * p - (6.3938e-6 - 0.375463 / tk) * pw) / tk;
  }
  const double refa = gamma * (1.0 - beta);
  const double refb = -gamma * (beta - gamma / 2.0);

  // Vector form of the A tan z + B tan^3 z correction, with the zenith-distance floors that keep it finite.
  const double r = std::cos(altitude);
  const double s = std::sin(altitude);
  const double rr = std::max(r, 1e-6);
  const double zz = std::max(s, 0.05);
  const double tz = rr / zz;
  const double wb = refb * tz * tz;
  const double delta = tz * (refa + wb) / (1.0 + (refa + 3.0 * wb) / (zz * zz));
  const double c = 1.0 - delta * delta / 2.0;
  return std::atan2(delta * rr + c * s, (c - delta * zz / rr) * r) - altitude;
}

}  // namespace velmor
