#include "time/visibility.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velmor {
namespace {

constexpr double kDeg = 0.017453292519943295;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

VisibilityInput sighting(double magnitude, double altitude_deg, double sun_deg, double elongation_deg, double k) {
  VisibilityInput in{};
  in.magnitude = magnitude;
  in.object_altitude = altitude_deg * kDeg;
  in.object_azimuth = 1.0;
  in.sun_altitude = sun_deg * kDeg;
  in.sun_azimuth = 3.0;
  in.elongation = elongation_deg * kDeg;
  in.extinction_coefficient = k;
  in.sky_brightness = kNaN;
  in.dark_sky_brightness = kNaN;
  in.moon_altitude = kNaN;
  in.moon_azimuth = kNaN;
  in.moon_phase_angle = kNaN;
  in.moon_data_present = 0;
  return in;
}

using Model = bool (*)(const VisibilityInput*, VisibilityResult*);
constexpr Model kModels[] = {evaluate_visibility_arcus_visionis, evaluate_visibility_sky_brightness};

void expect_initial(const VisibilityResult& r) {
  EXPECT_EQ(r.visible, 0);
  for (const auto v : r.reserved) EXPECT_EQ(v, -1);
  EXPECT_TRUE(std::isnan(r.magnitude));
  EXPECT_TRUE(std::isnan(r.margin));
  EXPECT_TRUE(std::isnan(r.altitude_margin));
}

TEST(Visibility, CommonRefusalsLeaveTheInitialResult) {
  struct Case { const char* label; VisibilityInput in; };
  VisibilityInput no_k = sighting(1, 20, -10, 90, 0);
  VisibilityInput nan_k = sighting(1, 20, -10, 90, kNaN);
  VisibilityInput nan_magnitude = sighting(kNaN, 20, -10, 90, 0.25);
  VisibilityInput inf_azimuth = sighting(1, 20, -10, 90, 0.25);
  inf_azimuth.sun_azimuth = std::numeric_limits<double>::infinity();
  const Case cases[] = {{"k = 0", no_k}, {"k NaN", nan_k}, {"NaN magnitude", nan_magnitude},
                        {"infinite Sun azimuth", inf_azimuth}};
  for (const Model model : kModels) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.label);
      VisibilityResult r{};
      r.visible = 1;
      EXPECT_FALSE(model(&c.in, &r));
      expect_initial(r);
    }
    VisibilityResult r{};
    EXPECT_FALSE(model(nullptr, &r));
    expect_initial(r);
    const VisibilityInput ok = sighting(1, 20, -10, 90, 0.25);
    EXPECT_FALSE(model(&ok, nullptr));
  }
}

TEST(ArcusVisionis, PublishedRule) {
  VisibilityResult r{};
  // Magnitude 1 at 20 degrees, k = 0.25, Sun at -10: extinction (X - 1) k with X = 2.919 gives x = 1.480 and a
  // critical altitude of -2.47 - 1.23 x = -4.29 degrees, well above the Sun.
  const VisibilityInput bright = sighting(1, 20, -10, 90, 0.25);
  ASSERT_TRUE(evaluate_visibility_arcus_visionis(&bright, &r));
  EXPECT_EQ(r.visible, 1);
  EXPECT_NEAR(r.airmass, 1 / (std::sin(20 * kDeg) + 0.025 * std::exp(-11 * std::sin(20 * kDeg))), 1e-12);
  EXPECT_NEAR(r.critical_sun_altitude / kDeg, -2.47 - 1.23 * (1 + (r.airmass - 1) * 0.25), 1e-12);
  EXPECT_NEAR(r.critical_sun_altitude / kDeg, -4.29, 0.005);
  EXPECT_NEAR(r.altitude_margin / kDeg, r.critical_sun_altitude / kDeg + 10, 1e-12);
  EXPECT_NEAR(r.limiting_magnitude, (15.62 + 10) / 6.61 - r.extinction, 1e-12);
  EXPECT_TRUE(std::isnan(r.sky_brightness));  // not this model's field
  EXPECT_TRUE(std::isnan(r.threshold_illuminance));

  // With the Sun at -0.5 degrees nothing is visible, whatever the margin.
  const VisibilityInput day = sighting(-4, 40, -0.5, 90, 0.25);
  ASSERT_TRUE(evaluate_visibility_arcus_visionis(&day, &r));
  EXPECT_EQ(r.visible, 0);
  EXPECT_EQ(r.critical_sun_altitude / kDeg, -0.85);

  // The rule jumps at x = 4.2: -7.636 degrees on the first branch, -12.14 just above (object at the zenith,
  // k = 0.25, so x = magnitude to 1e-7).
  struct Jump { double magnitude; double critical_deg; };
  for (const auto& j : {Jump{4.2 - 1e-5, -7.636}, Jump{4.2 + 1e-5, -12.142}}) {
    SCOPED_TRACE(j.magnitude);
    const VisibilityInput in = sighting(j.magnitude, 90, -20, 90, 0.25);
    ASSERT_TRUE(evaluate_visibility_arcus_visionis(&in, &r));
    EXPECT_NEAR(r.critical_sun_altitude / kDeg, j.critical_deg, 1e-3);
  }
  // Small elongations lower the critical altitude by 0.0338 degree per degree below 58.
  const VisibilityInput close = sighting(1, 20, -10, 38, 0.25);
  ASSERT_TRUE(evaluate_visibility_arcus_visionis(&close, &r));
  EXPECT_NEAR(r.critical_sun_altitude / kDeg, -4.29 - 20 * 0.0338, 0.005);
}

TEST(SkyBrightness, DarkSkyAtZenithByHand) {
  // Schaefer's formulas by hand for a star at the zenith, k = 0.2, Sun at -30 (negligible twilight): night sky
  // 180 x 10^(-0.4 x 0.2) = 149.72 nL, threshold 1.5849e-10 (1 + sqrt(0.012589 x 149.72))^2 = 8.9239e-10 lux,
  // limiting magnitude -16.57 - 2.5 log10(I) - 0.2 = 5.8536.
  const VisibilityInput in = sighting(5.5, 90, -30, 90, 0.2);
  VisibilityResult r{};
  ASSERT_TRUE(evaluate_visibility_sky_brightness(&in, &r));
  EXPECT_NEAR(r.sky_brightness, 149.7175, 1e-3);
  EXPECT_NEAR(r.threshold_illuminance, 8.923924e-10, 1e-15);
  EXPECT_NEAR(r.limiting_magnitude, 5.85361, 1e-4);
  EXPECT_EQ(r.visible, 1);
  EXPECT_EQ(r.moonlight, 0.0);
  EXPECT_TRUE(std::isnan(r.critical_sun_altitude));
  const VisibilityInput faint = sighting(6.0, 90, -30, 90, 0.2);
  ASSERT_TRUE(evaluate_visibility_sky_brightness(&faint, &r));
  EXPECT_EQ(r.visible, 0);
}

TEST(SkyBrightness, SunAndMoonBrightenTheSky) {
  // Twilight and daylight dominate as the Sun rises; the term used between -3 and 4 degrees is the smaller one.
  double previous = 0;
  for (const double sun : {-18.0, -12.0, -6.0, 0.0, 10.0}) {
    SCOPED_TRACE(sun);
    const VisibilityInput in = sighting(0, 30, sun, 60, 0.25);
    const double b = sky_brightness(&in);
    EXPECT_GT(b, previous);
    previous = b;
  }
  VisibilityInput moonlit = sighting(3, 45, -30, 120, 0.2);
  const double dark = sky_brightness(&moonlit);
  moonlit.moon_data_present = 1;
  moonlit.moon_altitude = 40 * kDeg;
  moonlit.moon_azimuth = 1.5;
  moonlit.moon_phase_angle = 0.0;
  const double full = moonlight_brightness(&moonlit);
  EXPECT_GT(full, 10 * dark);  // a full Moon outshines the night sky many times
  moonlit.moon_phase_angle = 90 * kDeg;
  const double quarter = moonlight_brightness(&moonlit);
  EXPECT_LT(quarter, full / 5);  // 10^(-0.4 (0.026 x 90 + 4e-9 x 90^4)) = 0.095
  EXPECT_NEAR(quarter / full, std::pow(10, -0.4 * (0.026 * 90 + 4e-9 * std::pow(90, 4))), 1e-12);
  moonlit.moon_altitude = -1 * kDeg;
  EXPECT_EQ(moonlight_brightness(&moonlit), 0.0);
}

TEST(SkyBrightness, OverridesAndRefusals) {
  VisibilityResult a{}, b{};
  VisibilityInput night = sighting(2, 40, -30, 90, 0.25);
  VisibilityInput noon = sighting(2, 40, 50, 20, 0.25);
  night.sky_brightness = noon.sky_brightness = 100;
  noon.moon_data_present = 1;  // Moon data may be absent when the brightness is given
  ASSERT_TRUE(evaluate_visibility_sky_brightness(&night, &a));
  ASSERT_TRUE(evaluate_visibility_sky_brightness(&noon, &b));
  EXPECT_EQ(a.limiting_magnitude, b.limiting_magnitude);
  EXPECT_EQ(a.sky_brightness, 100);

  // 1479.1 nL is day vision.
  VisibilityInput edge = sighting(2, 40, -30, 90, 0.25);
  edge.sky_brightness = 1479.1;
  ASSERT_TRUE(evaluate_visibility_sky_brightness(&edge, &a));
  EXPECT_DOUBLE_EQ(a.threshold_illuminance, 4.4668359215096e-9 * std::pow(1 + std::sqrt(1.2589254117942e-6 * 1479.1), 2));

  struct Case { const char* label; VisibilityInput in; };
  VisibilityInput zero_override = sighting(2, 40, -30, 90, 0.25);
  zero_override.sky_brightness = 0;
  VisibilityInput flag_two = sighting(2, 40, -30, 90, 0.25);
  flag_two.moon_data_present = 2;
  VisibilityInput moon_missing = sighting(2, 40, -30, 90, 0.25);
  moon_missing.moon_data_present = 1;
  VisibilityInput dark_negative = sighting(2, 40, -30, 90, 0.25);
  dark_negative.dark_sky_brightness = -5;
  const Case cases[] = {{"override 0", zero_override}, {"Moon flag 2", flag_two},
                        {"Moon flag without Moon data", moon_missing}, {"negative dark sky", dark_negative}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    VisibilityResult r{};
    EXPECT_FALSE(evaluate_visibility_sky_brightness(&c.in, &r));
    expect_initial(r);
  }
}

}  // namespace
}  // namespace velmor
