/*
 * Judges whether a naked-eye object can be seen, by two models that share one entry path. Each
 * model first calls common_checks, which resets the result to NaN and -1 and refuses bad inputs.
 * It then derives airmass and extinction from the object's zenith distance and copies the inputs
 * and derived values into the result through copy_inputs. The arcus-visionis model compares the
 * Sun's altitude with a critical altitude found from the extincted magnitude. The sky-brightness
 * model adds sky_brightness and moonlight_brightness, turns that total into a threshold
 * illuminance and then into a limiting magnitude. Nothing is written until every intermediate has
 * passed its finiteness checks, so a false return leaves the reset values.
 */
#include "time/visibility.h"

#include "time/angles.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velmor {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The Sun must be this far down before anything counts as a naked-eye sighting (degrees).
constexpr double kSunMaxAltitudeDeg = -0.85;
// Used by sky_brightness whenever dark_sky_brightness is NaN.
constexpr double kDefaultDarkSky = 180.0;  // nanolamberts at the zenith
// Schaefer (1990): vision switches from rods to cones at this brightness (nanolamberts), and the threshold
// constants of each.
constexpr double kNightVisionLimit = 1479.1;
// The threshold illuminance is c1 (1 + sqrt(c2 B))^2 for sky brightness B, so c1 scales the whole
// threshold and c2 sets how fast it grows with B.
constexpr double kNightC1 = 1.5848931924611e-10;
constexpr double kNightC2 = 0.012589254117942;
constexpr double kDayC1 = 4.4668359215096e-9;
constexpr double kDayC2 = 1.2589254117942e-6;
constexpr double kMagnitudeZeroLux = 16.57;  // a zero-magnitude star gives 10^(-0.4 x 16.57) lux
// sky_brightness divides its twilight or daylight term by this so that the term can be added to
// the night sky in nanolamberts.
constexpr double kNanolambertsPerUnit = 1.02e-15;

double zenith_distance(double altitude) { return std::clamp(kHalfPi - altitude, 0.0, kHalfPi); }

// Airmass for extinction, with the horizon term that keeps it finite (Schaefer 1990).
double extinction_airmass(double z) {
  const double c = std::cos(z);
  // At the zenith cos z = 1 and the exponential term is negligible, giving about 1; at the horizon
  // cos z = 0 and the airmass stops at 1 / 0.025 = 40 instead of growing without bound.
  return 1.0 / (c + 0.025 * std::exp(-11.0 * c));
}

// Relative airmass of the scattering terms (Krisciunas & Schaefer 1991), z in radians.
double scattering_airmass(double z) {
  const double s = std::sin(z);
  // Runs from 1 at the zenith to 1 / sqrt(0.04) = 5 at the horizon.
  return 1.0 / std::sqrt(1.0 - 0.96 * s * s);
}

double pow10(double x) { return std::pow(10.0, x); }

// The pointer list must name every double of VisibilityResult, or that field would keep whatever
// the caller left in it.
void reset(VisibilityResult* r) {
  r->visible = 0;
  for (auto& v : r->reserved) v = -1;
  double* reals[] = {&r->magnitude,      &r->limiting_magnitude,     &r->object_altitude, &r->object_azimuth,
                     &r->sun_altitude,   &r->sun_azimuth,            &r->elongation,      &r->airmass,
                     &r->extinction_coefficient, &r->extinction,     &r->sky_brightness,  &r->moonlight,
                     &r->threshold_illuminance,  &r->object_illuminance, &r->margin,      &r->critical_sun_altitude,
                     &r->altitude_margin};
  for (double* p : reals) *p = kNaN;
}

// The common refusals of both models; the result is reset first whenever it exists.
bool common_checks(const VisibilityInput* in, VisibilityResult* result) {
  if (result != nullptr) reset(result);
  if (in == nullptr || result == nullptr) return false;
  const double values[] = {in->magnitude,    in->object_altitude, in->object_azimuth,
                           in->sun_altitude, in->sun_azimuth,     in->elongation};
  for (const double v : values) {
    if (!std::isfinite(v)) return false;
  }
  return in->extinction_coefficient > 0.0;
}

// Fills only the fields that both models share; visible, margin and the model-specific fields are
// written by each caller.
void copy_inputs(const VisibilityInput& in, double limiting, double airmass, double extinction,
                 VisibilityResult* r) {
  r->magnitude = in.magnitude;
  r->limiting_magnitude = limiting;
  r->object_altitude = in.object_altitude;
  r->object_azimuth = in.object_azimuth;
  r->sun_altitude = in.sun_altitude;
  r->sun_azimuth = in.sun_azimuth;
  r->elongation = in.elongation;
  r->airmass = airmass;
  r->extinction_coefficient = in.extinction_coefficient;
  r->extinction = extinction;
}

}  // namespace

// Both the critical Sun altitude and the limiting magnitude come from the same two straight lines
// in the extincted magnitude x, one for x <= 4.2 and one above it. The limiting magnitude is those
// lines solved for x at the corrected Sun altitude.
bool evaluate_visibility_arcus_visionis(const VisibilityInput* input, VisibilityResult* result) {
  if (!common_checks(input, result)) return false;
  const VisibilityInput& in = *input;
  const double k = in.extinction_coefficient;
  const double airmass = extinction_airmass(zenith_distance(in.object_altitude));
  // Extinction beyond the 0.25 magnitude at the zenith that the rule already contains.
  const double extinction = (airmass - 1.0) * k + (k - 0.25);
  const double elongation_deg = in.elongation * kRadianToDegree;
  // Example: an elongation of 40 degrees gives (58 - 40) x -0.0338 = -0.6084 degrees. At 58
  // degrees or more there is no correction.
  const double correction = elongation_deg < 58.0 ? (58.0 - elongation_deg) * -0.0338 : 0.0;
  const double x = in.magnitude + extinction;
  // Example: x = 1 gives -2.47 - 1.23 = -3.70 degrees before the correction.
  double critical_deg = (x <= 4.2 ? -2.47 - 1.23 * x : 15.62 - 6.61 * x) + correction;
  // A very bright object would otherwise need only a barely set Sun. For example, x = -2 gives
  // -0.01 degrees, which is capped to -0.85.
  critical_deg = std::min(critical_deg, kSunMaxAltitudeDeg);
  const double sun_deg = in.sun_altitude * kRadianToDegree;
  const double s = sun_deg - correction;
  // s is the Sun altitude with the elongation correction removed. Solving s = -2.47 - 1.23x or s =
  // 15.62 - 6.61x for x gives the extincted magnitude just visible, and subtracting the extinction
  // gives the catalogue magnitude.
  const double limiting = (s >= -7.7 ? (-2.47 - s) / 1.23 : (15.62 - s) / 6.61) - extinction;
  // Positive when the Sun lies below the critical altitude.
  const double altitude_margin = (critical_deg - sun_deg) * kDegreeToRadian;
  if (!std::isfinite(airmass) || !std::isfinite(extinction) || !std::isfinite(critical_deg) ||
      !std::isfinite(limiting) || !std::isfinite(altitude_margin)) {
    return false;
  }
  result->visible = in.object_altitude > 0.0 && sun_deg <= kSunMaxAltitudeDeg && altitude_margin >= 0.0 ? 1 : 0;
  copy_inputs(in, limiting, airmass, extinction, result);
  result->margin = limiting - in.magnitude;
  result->critical_sun_altitude = critical_deg * kDegreeToRadian;
  result->altitude_margin = altitude_margin;
  return true;
}

// A NaN or non-positive Moon altitude fails the test and gives 0, as does a missing Moon flag.
double moonlight_brightness(const VisibilityInput* input) {
  if (input == nullptr || input->moon_data_present != 1 || !(input->moon_altitude > 0.0)) return 0.0;
  const VisibilityInput& in = *input;
  const double alpha = std::clamp(std::fabs(in.moon_phase_angle * kRadianToDegree), 0.0, 180.0);
  // The cosine of the object-Moon separation, by the spherical law of cosines on altitude and
  // azimuth, clamped so that rounding cannot push acos out of its domain.
  const double cos_rho = std::clamp(std::cos(in.object_azimuth - in.moon_azimuth) * std::cos(in.object_altitude) *
                                            std::cos(in.moon_altitude) +
                                        std::sin(in.object_altitude) * std::sin(in.moon_altitude),
                                    -1.0, 1.0);
  // The 0.1-degree floor keeps 6.2e7 / rho^2 finite when the object sits on the Moon.
  const double rho = std::max(std::acos(cos_rho) * kRadianToDegree, 0.1);
  const double cos_r = std::cos(rho * kDegreeToRadian);
  // Scattering function: Rayleigh plus Mie, with the forward-scattering form of Krisciunas & Schaefer near the Moon.
  const double scattering =
      pow10(5.36) * (1.06 + cos_r * cos_r) + (rho < 10.0 ? 6.2e7 / (rho * rho) : pow10(6.15 - rho / 40.0));
  // Fades with phase angle: at full Moon, alpha = 0 leaves 10^(-0.4 x 3.84).
  const double moon_illuminance = pow10(-0.4 * (3.84 + 0.026 * alpha + 4e-9 * std::pow(alpha, 4)));
  const double k = in.extinction_coefficient;
  // Scattered moonlight is the Moon's light dimmed along its own path, times the fraction of light
  // scattered along the line of sight to the object.
  return scattering * moon_illuminance * pow10(-0.4 * k * scattering_airmass(zenith_distance(in.moon_altitude))) *
         (1.0 - pow10(-0.4 * k * scattering_airmass(zenith_distance(in.object_altitude))));
}

double sky_brightness(const VisibilityInput* input) {
  if (input == nullptr) return kNaN;
  const VisibilityInput& in = *input;
  // An override is returned as is, and moonlight is not added here either.
  if (std::isfinite(in.sky_brightness)) return in.sky_brightness;
  const double k = in.extinction_coefficient;
  const double z = zenith_distance(in.object_altitude);
  const double e_object = pow10(-0.4 * k * extinction_airmass(z));
  const double e_sun = pow10(-0.4 * k * extinction_airmass(zenith_distance(in.sun_altitude)));
  const double z_deg = std::clamp(z * kRadianToDegree, 0.0, 90.0);
  const double sun_deg = in.sun_altitude * kRadianToDegree;
  const double sun_zenith_deg = std::clamp(90.0 - sun_deg, 0.0, 180.0);
  const double rho = std::max(in.elongation * kRadianToDegree, 0.1);
  const double cos_rho = std::cos(rho * kDegreeToRadian);

  // Unlike moonlight_brightness, both forward-scattering terms are added for every rho, with no
  // switch at 10 degrees.
  const double scattering = pow10(5.36) * (1.06 + cos_rho * cos_rho) + pow10(6.15 - rho / 40.0) + 6.2e7 / (rho * rho);
  const double daylight = pow10(-11.032000000000004) * (1.0 - e_object) * (scattering * e_sun + 440000.0 * (1.0 - e_sun));
  // Example: with the Sun 10 degrees down, the Sun's zenith distance is 100, so the exponent
  // starts from 100 - 73.19 = 26.81. The divisor 360k needs k > 0, which
  // evaluate_visibility_sky_brightness ensures.
  const double twilight =
      100.0 / rho * pow10(-0.4 * (sun_zenith_deg - 73.19 - z_deg / (360.0 * k))) * (1.0 - e_object);
  double sun_term;
  // Below -3 degrees only twilight counts, above 4 degrees only daylight, and in between the
  // smaller of the two.
  if (sun_deg < -3.0) {
    sun_term = twilight;
  } else if (sun_deg > 4.0) {
    sun_term = daylight;
  } else {
    sun_term = std::min(twilight, daylight);
  }
  const double dark = std::isfinite(in.dark_sky_brightness) ? in.dark_sky_brightness : kDefaultDarkSky;
  // The dark sky brightens toward the horizon by the scattering airmass, from 1.0 at the zenith to
  // 0.4 + 0.6 x 5 = 3.4 at the horizon, and is then dimmed by the object's extinction.
  const double night = dark * (0.4 + 0.6 * scattering_airmass(z_deg * kDegreeToRadian)) * e_object;
  return night + sun_term / kNanolambertsPerUnit;
}

bool evaluate_visibility_sky_brightness(const VisibilityInput* input, VisibilityResult* result) {
  if (!common_checks(input, result)) return false;
  const VisibilityInput& in = *input;
  if (in.moon_data_present != 0 && in.moon_data_present != 1) return false;
  const bool override_given = std::isfinite(in.sky_brightness);
  // Moon positions are only needed when moonlight will actually be computed, that is with the flag
  // set and no override.
  if (in.moon_data_present == 1 && !override_given &&
      (!std::isfinite(in.moon_altitude) || !std::isfinite(in.moon_azimuth) || !std::isfinite(in.moon_phase_angle))) {
    return false;
  }
  if (override_given && !(in.sky_brightness > 0.0)) return false;
  // NaN means the 180 nL default, so only a finite dark-sky value is checked.
  if (std::isfinite(in.dark_sky_brightness) && !(in.dark_sky_brightness > 0.0)) return false;

  const double airmass = extinction_airmass(zenith_distance(in.object_altitude));
  // The full extinction k times airmass, unlike the arcus-visionis model, which subtracts the 0.25
  // magnitude already in its rule.
  const double extinction = in.extinction_coefficient * airmass;
  // An override stands for the whole sky, so moonlight is not added to it.
  const double moonlight = override_given ? 0.0 : moonlight_brightness(input);
  const double brightness = sky_brightness(input) + moonlight;
  const bool night = brightness < kNightVisionLimit;
  const double c1 = night ? kNightC1 : kDayC1;
  const double c2 = night ? kNightC2 : kDayC2;
  const double root = 1.0 + std::sqrt(c2 * brightness);
  const double threshold = c1 * root * root;
  const double object_lux = pow10(-0.4 * (in.magnitude + kMagnitudeZeroLux + extinction));
  // This is the magnitude m at which object_lux equals the threshold: setting -0.4(m + 16.57 + E)
  // = log10(threshold) and solving gives this line, so a margin >= 0 means object_lux >=
  // threshold.
  const double limiting = -kMagnitudeZeroLux - 2.5 * std::log10(threshold) - extinction;
  const double margin = limiting - in.magnitude;
  if (!std::isfinite(airmass) || !std::isfinite(extinction) || !std::isfinite(brightness) || brightness <= 0.0 ||
      !std::isfinite(moonlight) || moonlight < 0.0 || !std::isfinite(threshold) || threshold <= 0.0 ||
      !std::isfinite(object_lux) || object_lux <= 0.0 || !std::isfinite(limiting) || !std::isfinite(margin)) {
    return false;
  }
  // No Sun condition here, since the Sun enters only through the sky brightness.
  // critical_sun_altitude and altitude_margin stay NaN.
  result->visible = in.object_altitude > 0.0 && margin >= 0.0 ? 1 : 0;
  copy_inputs(in, limiting, airmass, extinction, result);
  result->sky_brightness = brightness;
  result->moonlight = moonlight;
  result->threshold_illuminance = threshold;
  result->object_illuminance = object_lux;
  result->margin = margin;
  return true;
}

}  // namespace velmor
