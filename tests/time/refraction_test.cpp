#include "time/refraction.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

namespace velmor {
namespace {

constexpr double kDeg = 0.017453292519943295;
constexpr double kArcmin = kDeg / 60.0;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

double saemundsson(double a, double p, double t) { return refraction_saemundsson(a, p, t); }
double bennett(double a, double p, double t) { return refraction_bennett_iterated(20, a, p, t, 1e-9); }
double blended(double a, double p, double t) { return refraction_blended(a, p, t); }
double traced(double a, double p, double t) { return refraction_ray_traced(10, a, p, t, 1e-12); }
double green(double a, double p, double t) { return refraction_humidity_wavelength(a, p, t, 0.5, 0.55); }

struct Model { const char* name; double (*fn)(double, double, double); };
constexpr Model kModels[] = {
    {"saemundsson", saemundsson}, {"bennett", bennett}, {"blended", blended}, {"ray traced", traced},
    {"green", green},
};

TEST(Refraction, RefusedInputsGiveZero) {
  struct Case { const char* label; double altitude, pressure, temperature; bool green_refuses; };
  const Case cases[] = {
      {"1.5 degrees below the horizon", -1.5 * kDeg, 1010, 10, true},
      {"NaN altitude", kNaN, 1010, 10, true},
      {"zero pressure", 10 * kDeg, 0, 10, true},  // model 4: A = B = 0
      {"absolute zero (T + 273)", 10 * kDeg, 1010, -273, false},
      {"NaN pressure", 10 * kDeg, kNaN, 10, false},
      {"NaN temperature", 10 * kDeg, 1010, kNaN, false},
      {"infinite pressure", 10 * kDeg, kInf, 10, false},
  };
  for (const auto& c : cases) {
    for (const auto& m : kModels) {
      SCOPED_TRACE(testing::Message() << c.label << ", " << m.name);
      if (std::string(m.name) == "green" && !c.green_refuses) continue;
      EXPECT_EQ(m.fn(c.altitude, c.pressure, c.temperature), 0.0);
    }
  }
  // The iterated models also refuse bad iteration settings, a NaN tolerance included (it would otherwise run every
  // one of the caller's iterations).
  for (const double tol : {0.0, -1.0, kNaN, kInf}) {
    SCOPED_TRACE(tol);
    EXPECT_EQ(refraction_bennett_iterated(5, 10 * kDeg, 1010, 10, tol), 0.0);
    EXPECT_EQ(refraction_ray_traced(5, 10 * kDeg, 1010, 10, tol), 0.0);
  }
  EXPECT_EQ(refraction_bennett_iterated(0, 10 * kDeg, 1010, 10, 1e-6), 0.0);
  EXPECT_EQ(refraction_ray_traced(0, 10 * kDeg, 1010, 10, 1e-6), 0.0);
  EXPECT_EQ(refraction_bennett_iterated(5, 89.95 * kDeg, 1010, 10, 1e-6), 0.0);
}

// Hand-computed from the published formulas at 1010 hPa and 10 C, where the weather factors are 1 (Saemundsson)
// and 0.28 x 1010 / 283 (Bennett).
TEST(Refraction, PublishedFormulaValues) {
  // Saemundsson at the horizon: 1.02 / tan(10.3 / 5.11 degrees) = 28.98 arcminutes.
  EXPECT_NEAR(refraction_saemundsson(0, 1010, 10) / kArcmin, 1.02 / std::tan(2.0156555772994 * kDeg), 1e-9);
  EXPECT_NEAR(refraction_saemundsson(0, 1010, 10) / kArcmin, 28.98, 0.01);
  // Bennett with one evaluation is Bennett's value at the geometric altitude: 34.45 arcminutes at the horizon.
  EXPECT_NEAR(refraction_bennett_iterated(1, 0, 1010, 10, 1e-9) / kDeg,
              0.016667 / std::tan(7.31 / 4.4 * kDeg) * (0.28 * 1010 / 283), 1e-12);
  EXPECT_NEAR(refraction_bennett_iterated(1, 0, 1010, 10, 1e-9) / kArcmin, 34.45, 0.02);
  // Blended at 15 degrees is the mean of the almanac series and Saemundsson's formula.
  const double tan_z = std::tan(75 * kDeg);
  const double high = (58.276 * tan_z - 0.0824 * tan_z * tan_z * tan_z) / 60;
  const double low = 1.02 / std::tan((15 + 10.3 / 20.11) * kDeg);
  EXPECT_NEAR(refraction_blended(15 * kDeg, 1010, 10) / kArcmin, 0.5 * (high + low), 1e-12);
  EXPECT_EQ(refraction_blended(20 * kDeg, 1010, 10), refraction_blended(20 * kDeg, 1010, 10));
  // Weather scaling: twice the pressure, twice the refraction.
  EXPECT_NEAR(refraction_saemundsson(5 * kDeg, 2020, 10), 2 * refraction_saemundsson(5 * kDeg, 1010, 10), 1e-15);
  // The ray tracer ends at the zenith.
  EXPECT_EQ(refraction_ray_traced(10, 90 * kDeg, 1010, 10, 1e-12), 0.0);
}

// Independent models of one standard atmosphere, compared with the ray tracer at 1010 hPa and 10 C. Saemundsson's
// formula is fitted as the inverse of Bennett's (Meeus: agreement to about 0.1 arcminute near the horizon); both
// are low-altitude fits that run a few percent high towards the zenith. The almanac series and Green's constants
// are high-altitude forms, close to the ray tracer from 10-16 degrees up. Tolerances in arcminutes.
TEST(Refraction, ModelsAgreeWithEachOther) {
  struct Case { double altitude_deg, saemundsson_vs_ray, bennett_vs_saemundsson, blended_vs_ray, green_vs_ray; };
  const Case cases[] = {
      {0.5, 0.3, 0.1, 0.3, -1},    {2, 0.1, 0.05, 0.1, -1},         {5, 0.15, 0.07, 0.15, -1},
      {10, 0.2, 0.1, 0.2, 0.05},   {20, 0.2, 0.07, 0.04, 0.02},     {45, 0.08, 0.03, 0.012, 0.004},
      {80, 0.012, 0.005, 0.002, 0.0005},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.altitude_deg);
    const double a = c.altitude_deg * kDeg;
    const double ray = refraction_ray_traced(10, a, 1010, 10, 1e-12) / kArcmin;
    const double sae = refraction_saemundsson(a, 1010, 10) / kArcmin;
    EXPECT_NEAR(sae, ray, c.saemundsson_vs_ray);
    EXPECT_NEAR(refraction_bennett_iterated(50, a, 1010, 10, 1e-10) / kArcmin, sae, c.bennett_vs_saemundsson);
    EXPECT_NEAR(refraction_blended(a, 1010, 10) / kArcmin, ray, c.blended_vs_ray);
    if (c.green_vs_ray > 0) {
      EXPECT_NEAR(refraction_humidity_wavelength(a, 1010, 10, 0.0, 0.574) / kArcmin, ray, c.green_vs_ray);
    }
  }
}

// Oracle: ERFA refco constants applied by atioq (tools/make_refraction_fixture.py), which uses the same vector form;
// rounding in atioq's coordinate chain stays below 1e-13 rad.
TEST(Refraction, GreenModelMatchesErfa) {
  std::ifstream in(std::string(VELMOR_SOURCE_DIR) + "/tests/time/fixtures/refraction_erfa.txt");
  std::string line;
  int rows = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream s(line);
    double p, t, rh, wl, altitude, expected;
    s >> p >> t >> rh >> wl >> altitude >> expected;
    SCOPED_TRACE(line);
    EXPECT_NEAR(refraction_humidity_wavelength(altitude, p, t, rh, wl), expected, 1e-13);
    ++rows;
  }
  EXPECT_EQ(rows, 54);
  // A longer optical wavelength refracts slightly less; 150 micrometres is radio, which refracts more in humid air.
  const double a = 30 * kDeg;
  EXPECT_LT(refraction_humidity_wavelength(a, 1013.25, 15, 0.5, 0.8), refraction_humidity_wavelength(a, 1013.25, 15, 0.5, 0.4));
  EXPECT_EQ(refraction_humidity_wavelength(a, 1013.25, 15, 0.5, 150), refraction_humidity_wavelength(a, 1013.25, 15, 0.5, 1e4));
  EXPECT_EQ(refraction_humidity_wavelength(a, 1013.25, 15, 0.5, kNaN), refraction_humidity_wavelength(a, 1013.25, 15, 0.5, 1e4));
}

TEST(Refraction, IterationCountsBoundTheWork) {
  // With one pass the ray tracer returns the refraction at its first apparent-altitude guess.
  const double one = refraction_ray_traced(1, 10 * kDeg, 1010, 10, 1e-15);
  const double many = refraction_ray_traced(20, 10 * kDeg, 1010, 10, 1e-15);
  EXPECT_GT(one, many);  // the guess is the geometric altitude, lower than the apparent one: more refraction
  EXPECT_NEAR(one, many, 0.2 * kArcmin);
  const double loose = refraction_bennett_iterated(20, 10 * kDeg, 1010, 10, 10.0);
  EXPECT_EQ(loose, refraction_bennett_iterated(1, 10 * kDeg, 1010, 10, 1e-9));
}

}  // namespace
}  // namespace velmor
