#include "observe/observe_pipeline.h"

#include <gtest/gtest.h>

#include <cmath>

#include "observe/observe_constants.h"

namespace velmor {
namespace {

// Bodies on circular orbits about the origin (the Sun's neighbourhood), radius in AU, period in days, inclination
// in radians. Radius 0 is a body at rest at `offset`.
struct Circle {
  double radius, period, inclination, phase;
  Vector3 offset;
};
Vector3 circle_at(const Circle& c, const SplitJulianDate& t, int derivative) {
  const double w = 2.0 * 3.141592653589793 / c.period;
  const double a = c.phase + w * sjd_diff_days(SplitJulianDate{2451545, 0.0}, t);
  double x = 0, y = 0;
  switch (derivative) {
    case 0: x = std::cos(a); y = std::sin(a); break;
    case 1: x = -w * std::sin(a); y = w * std::cos(a); break;
    default: x = -w * w * std::cos(a); y = -w * w * std::sin(a); break;
  }
  const Vector3 v{c.radius * x, c.radius * y * std::cos(c.inclination), c.radius * y * std::sin(c.inclination)};
  return derivative == 0 ? vector_add(v, c.offset) : v;
}
bool circle_position(const SplitJulianDate& t, const void* d, Vector3* out) {
  *out = circle_at(*static_cast<const Circle*>(d), t, 0);
  return true;
}
bool circle_velocity(const SplitJulianDate& t, const void* d, Vector3* out) {
  *out = circle_at(*static_cast<const Circle*>(d), t, 1);
  return true;
}
bool circle_acceleration(const SplitJulianDate& t, const void* d, Vector3* out) {
  *out = circle_at(*static_cast<const Circle*>(d), t, 2);
  return true;
}
BodyProvider provider_of(const Circle* c) {
  BodyProvider p;
  p.data = c;
  p.position = circle_position;
  p.velocity = circle_velocity;
  p.acceleration = circle_acceleration;
  return p;
}

const Circle kSun{0.0, 1.0, 0.0, 0.0, {0.002, -0.001, 0.0003}};
const Circle kEarth{1.0, 365.25, 0.0, 0.3, {}};
const Circle kMars{1.52, 687.0, 0.032, 2.1, {}};
const SplitJulianDate kT{2460000, 0.25};

// Earth observing Mars, with the Sun as deflector and central body.
struct Scene {
  BodyProvider earth = provider_of(&kEarth), mars = provider_of(&kMars), sun = provider_of(&kSun);
  std::int32_t bodies[1] = {10};
  double radii[1] = {kSunSchwarzschildRadiusAu};
  double limiters[1] = {0.0};
  ObserveInput in;
  Scene(ObserveOptions options, FrameKind kind) {
    in.tdb = kT;
    in.tt = kT;
    in.target_body = 499;
    in.target = &mars;
    in.observer_body = 399;
    in.observer = &earth;
    in.derivative_step = 0.001;
    in.deflector_count = 1;
    in.deflector_index = 0;
    in.deflector_bodies = bodies;
    in.deflector_providers = &sun;
    in.deflector_radii = radii;
    in.deflector_limiters = limiters;
    in.options = options;
    in.frame_kind = kind;
  }
};

constexpr ObserveOptions kApparent = kObserveLightTime | kObserveSpherical | kObserveAberration | kObserveDeflection;

ObserveOutput observe_at(ObserveOptions options, FrameKind kind, double offset_days, bool* ok = nullptr) {
  Scene s(options, kind);
  s.in.tdb = sjd_add_days(kT, offset_days);
  s.in.tt = s.in.tdb;
  ObserveOutput out;
  const bool result = observe(s.in, &out);
  if (ok != nullptr) *ok = result;
  EXPECT_TRUE(ok != nullptr || result);
  return out;
}

// The rates the pipeline carries through light time, deflection, aberration, rotation and the spherical conversion
// against central differences of whole observations (step 1e-3 day; the angles' third derivatives bound the
// difference error near 1e-12 rad/day, far below any missing term, the smallest being the rate of the deflection,
// about 1e-10 rad/day here). Second rates against second differences (step 0.02 day): the frame's numeric second
// derivative (step 0.001 day) carries rounding of about 1e-9 per day squared, hence 5e-9. The aberration's second
// rate holds the observer's acceleration fixed over its difference step, so it lacks the observer's jerk times k
// (for a circular orbit of 1 AU, (2 pi / 365.25)^3 k = 2.9e-8 rad/day^2); it is checked to that bound.
TEST(ObservePipeline, RatesMatchDifferencesOfObservations) {
  for (const FrameKind kind : {kFrameOfStates, kFrameTrueEcliptic, kFrameTrueEquator, kFrameIntermediate,
                               kFrameJ2000Ecliptic}) {
    for (const ObserveOptions options : {kApparent, kApparent & ~kObserveAberration}) {
      SCOPED_TRACE(testing::Message() << "kind " << kind << " options " << options);
      const ObserveOutput with = observe_at(options | kObserveAcceleration, kind, 0.0);
      const double h = 1e-3;
      const ObserveOutput lo = observe_at(options, kind, -h), hi = observe_at(options, kind, h);
      const ObserveOutput mid = observe_at(options, kind, 0.0);
      for (int i = 0; i < 3; ++i) EXPECT_NEAR(with.spherical[i], mid.spherical[i], 1e-15) << "value " << i;
      for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(with.spherical[3 + i], (hi.spherical[i] - lo.spherical[i]) / (2 * h), 1e-11) << "rate " << i;
      }
      EXPECT_NEAR(with.light_time[1], (hi.light_time[0] - lo.light_time[0]) / (2 * h), 1e-11);
      const double H = 0.02;
      const double tolerance = (options & kObserveAberration) != 0 ? 3.5e-8 : 5e-9;
      const ObserveOutput l2 = observe_at(options, kind, -H), h2 = observe_at(options, kind, H);
      for (int i = 0; i < 3; ++i) {
        const double second = (h2.spherical[i] - 2 * mid.spherical[i] + l2.spherical[i]) / (H * H);
        EXPECT_NEAR(with.spherical[6 + i], second, tolerance) << "second rate " << i;
      }
      EXPECT_NEAR(with.light_time[2], (h2.light_time[0] - 2 * mid.light_time[0] + l2.light_time[0]) / (H * H), 1e-11);
    }
  }
}

TEST(ObservePipeline, StagesPassOnWhatTheyDoNotChange) {
  const ObserveOutput geometric_only = observe_at(kObserveSpherical, kFrameOfStates, 0.0);
  EXPECT_EQ(geometric_only.light_time_flag, 0u);
  EXPECT_EQ(geometric_only.light_time[0], 0.0);
  EXPECT_EQ(geometric_only.final_state.position.x, geometric_only.geometric.position.x);
  const ObserveOutput apparent = observe_at(kApparent | kObserveVelocity, kFrameOfStates, 0.0);
  EXPECT_EQ(apparent.light_time_flag, 0xFFFFFFFFu);
  // Mars about 1.5 to 2.5 AU away: light time near 0.01 day; deflection of some milliarcseconds; aberration near
  // 20 arcseconds.
  EXPECT_GT(apparent.light_time[0], 0.003);
  EXPECT_LT(apparent.light_time[0], 0.02);
  auto angle = [](const Vector3& a, const Vector3& b) {
    return std::atan2(vector_norm(vector_cross(a, b)), vector_dot(a, b)) / 4.8481368110953599e-6;
  };
  const double bending = angle(apparent.deflected.position, apparent.light_time_corrected.position);
  const double aberration = angle(apparent.aberrated.position, apparent.deflected.position);
  EXPECT_GT(bending, 1e-4);
  EXPECT_LT(bending, 0.05);
  EXPECT_GT(aberration, 5.0);
  EXPECT_LT(aberration, 25.0);
  EXPECT_EQ(apparent.final_state.position.x, apparent.aberrated.position.x) << "kind 0 rotates nothing";

  // Kind 0 clears a rotation bit given by the caller; a non-zero reserved selection field fails even there.
  Scene s(kApparent | kObserveRotation, kFrameOfStates);
  ObserveOutput out;
  ASSERT_TRUE(observe(s.in, &out));
  EXPECT_EQ(out.final_state.position.x, out.aberrated.position.x);
  s.in.selection_reserved = 1;
  EXPECT_FALSE(observe(s.in, &out));

  // The target as the only listed body: no deflection.
  Scene self(kObserveLightTime | kObserveDeflection, kFrameOfStates);
  self.bodies[0] = 499;
  self.sun = self.mars;
  ASSERT_TRUE(observe(self.in, &out));
  EXPECT_EQ(out.deflected.position.x, out.light_time_corrected.position.x);
  EXPECT_EQ(out.deflected.position.z, out.light_time_corrected.position.z);
}

// An observer at the route center (its state zero) has no velocity: aberration leaves the direction as it is.
TEST(ObservePipeline, ObserverAtTheRouteCenterHasNoAberration) {
  const Circle origin{0.0, 1.0, 0.0, 0.0, {}};
  Scene s(kObserveSpherical | kObserveAberration | kObserveVelocity, kFrameOfStates);
  s.earth = provider_of(&origin);
  ObserveOutput out;
  ASSERT_TRUE(observe(s.in, &out));
  // Only the renormalisation's rounding remains.
  EXPECT_NEAR(out.aberrated.position.x, out.deflected.position.x, 1e-15);
  EXPECT_NEAR(out.aberrated.position.y, out.deflected.position.y, 1e-15);
  EXPECT_NEAR(out.aberrated.position.z, out.deflected.position.z, 1e-15);
}

TEST(ObservePipeline, DerivativeStepAndFrameKinds) {
  for (FrameKind kind = 1; kind <= 7; ++kind) {
    Scene s(kObserveSpherical | kObserveVelocity, kind);
    s.in.derivative_step = 0.0;
    ObserveOutput out;
    const bool fixed_frame = kind == kFrameJ2000Equator || kind == kFrameJ2000Ecliptic;
    EXPECT_EQ(observe(s.in, &out), fixed_frame) << kind;
    s.in.options = kObserveSpherical;
    EXPECT_TRUE(observe(s.in, &out)) << "no velocity, no step needed: kind " << kind;
  }
  Scene s(kObserveSpherical, 9);
  ObserveOutput out;
  EXPECT_FALSE(observe(s.in, &out));
}

TEST(ObservePipeline, RefusedGeometryAndLists) {
  ObserveOutput out;
  struct Case {
    const char* name;
    void (*change)(Scene*);
  };
  static const Circle at_earth{1.0, 365.25, 0.0, 0.3, {}};
  static const Circle on_axis{0.0, 1.0, 0.0, 0.0, {0.0, 0.0, 3.0}};
  static const Circle earth_at_origin{0.0, 1.0, 0.0, 0.0, {}};
  const Case cases[] = {
      {"target at the observer", [](Scene* s) { s->mars = provider_of(&at_earth); }},
      {"target on the z axis with velocity",
       [](Scene* s) {
         s->earth = provider_of(&earth_at_origin);
         s->mars = provider_of(&on_axis);
         s->in.options = kObserveSpherical | kObserveVelocity;
       }},
      {"body-list mode with the target as central body",
       [](Scene* s) {
         s->in.options = kObserveLightTime | kObserveBodyList;
         s->sun = s->mars;
         s->bodies[0] = 499;
       }},
      {"body-list mode without light time", [](Scene* s) { s->in.options = kObserveBodyList; }},
      {"aberration without a list",
       [](Scene* s) {
         s->in.deflector_count = 0;
         s->in.deflector_index = -1;
       }},
      {"list index beyond the list", [](Scene* s) { s->in.deflector_index = 1; }},
      {"non-finite radius", [](Scene* s) { s->radii[0] = NAN; }},
      {"reserved word", [](Scene* s) { s->in.reserved[1] = 3; }},
      {"deflection variant 2", [](Scene* s) { s->in.deflection_variant = 2; }},
      {"unregistered aberration model", [](Scene* s) { s->in.aberration_model = 99; }},
      {"observer without velocity function under aberration", [](Scene* s) { s->earth.velocity = nullptr; }},
  };
  for (const auto& c : cases) {
    Scene s(kApparent, kFrameOfStates);
    c.change(&s);
    EXPECT_FALSE(observe(s.in, &out)) << c.name;
  }
  // Without velocity the z axis is no obstacle (to_spherical cannot fail).
  Scene s(kObserveSpherical, kFrameOfStates);
  s.earth = provider_of(&earth_at_origin);
  s.mars = provider_of(&on_axis);
  ASSERT_TRUE(observe(s.in, &out));
  EXPECT_NEAR(out.spherical[1], 3.141592653589793 / 2, 1e-15);
}

// Body-list mode: the Shapiro delay by the Sun lengthens the light time by microseconds.
TEST(ObservePipeline, BodyListModeAddsTheShapiroDelay) {
  const ObserveOutput newtonian = observe_at(kObserveLightTime | kObserveSpherical, kFrameOfStates, 0.0);
  const ObserveOutput listed = observe_at(kObserveLightTime | kObserveBodyList | kObserveSpherical | kObserveVelocity,
                                          kFrameOfStates, 0.0);
  const double extra_seconds = (listed.light_time[0] - newtonian.light_time[0]) * 86400.0;
  EXPECT_GT(extra_seconds, 1e-6);
  EXPECT_LT(extra_seconds, 1e-4);
}

}  // namespace
}  // namespace velmor
