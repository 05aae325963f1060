#pragma once
#include <cstdint>

namespace velmor {

// Positions and sky of one naked-eye sighting. Angles in radians, altitudes above the horizon, azimuths in any one
// convention.
struct VisibilityInput {
  double magnitude;               // the object's visual magnitude
  double object_altitude;
  double object_azimuth;
  double sun_altitude;
  double sun_azimuth;
  double elongation;              // angle between object and Sun
  double extinction_coefficient;  // k, magnitudes per airmass, positive
  double sky_brightness;          // nanolamberts; NaN: computed (sky-brightness model)
  double dark_sky_brightness;     // nanolamberts at the zenith; NaN: 180
  double moon_altitude;
  double moon_azimuth;
  double moon_phase_angle;        // 0 at full Moon
  std::int32_t moon_data_present;  // 0 or 1
};

// What a visibility model found. Every real starts as NaN and every integer but `visible` as -1; a model fills the
// fields it computes and leaves the rest.
struct VisibilityResult {
  std::int32_t visible;      // 0 or 1
  std::int32_t reserved[5];  // always -1
  double magnitude;
  double limiting_magnitude;
  double object_altitude;
  double object_azimuth;
  double sun_altitude;
  double sun_azimuth;
  double elongation;
  double airmass;
  double extinction_coefficient;
  double extinction;             // magnitudes
  double sky_brightness;         // nanolamberts
  double moonlight;              // nanolamberts
  double threshold_illuminance;  // lux
  double object_illuminance;     // lux
  double margin;                 // limiting magnitude - magnitude
  double critical_sun_altitude;  // radians
  double altitude_margin;        // critical Sun altitude - Sun altitude, radians
};

// Arcus-visionis rule: the object is visible when it is above the horizon, the Sun is at least 0.85 degrees below it,
// and the Sun lies below the critical altitude for the object's extincted magnitude (corrected for elongations below
// 58 degrees). Fills magnitude to extinction, margin, critical Sun altitude and altitude margin. False, with the
// result at its initial values, for null arguments, non-finite positions or magnitude, k <= 0 or NaN, or a
// non-finite intermediate.
bool evaluate_visibility_arcus_visionis(const VisibilityInput* input, VisibilityResult* result);
// Schaefer's (1990, 1993) limiting magnitude: sky brightness from twilight or daylight, the dark sky and moonlight,
// the threshold illuminance of night or day vision at that brightness, and the extincted object. Fills magnitude to
// margin. False as above, and also for a Moon flag other than 0 or 1, missing Moon data, an override or dark-sky
// brightness that is not positive, or any non-finite or non-positive intermediate.
bool evaluate_visibility_sky_brightness(const VisibilityInput* input, VisibilityResult* result);

// Moonlight at the object, nanolamberts (Krisciunas & Schaefer 1991); 0 without Moon data or with the Moon down.
double moonlight_brightness(const VisibilityInput* input);
// Sky brightness at the object without moonlight, nanolamberts: the override when finite, else the night sky plus
// twilight or daylight.
double sky_brightness(const VisibilityInput* input);

}  // namespace velmor
