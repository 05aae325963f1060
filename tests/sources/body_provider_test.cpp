/*
 * Tests the body-provider layer against a fake body with quadratic motion whose callbacks count
 * their calls. provider_with chooses which optional slots are filled, always keeping position. The
 * tests check which slots query_body_state calls for each bitmask of parts, and that central
 * differences recover velocity and acceleration. They check that unusable providers fail before
 * any callback runs and that callback failures propagate. They also cover how select_body_provider
 * maps an evaluator's blobs to bodies, how reset, release and destroy treat blobs and shared route
 * data, and StateVector arithmetic.
 */
#include "sources/body_provider.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

namespace velmor {
namespace {

// A body moving as p(u) = a + b u + c u^2 with u = t - epoch in days, counting each call it receives.
struct QuadraticBody {
  SplitJulianDate epoch{2451545, 0.25};
  Vector3 a{1.5, -0.75, 0.125};
  Vector3 b{0.01, 0.02, -0.005};
  Vector3 c{1e-4, -2e-4, 3e-5};
  // These are mutable because the callbacks reach the body only through a const void pointer but
  // must still count.
  mutable int position_calls = 0;
  mutable int velocity_calls = 0;
  mutable int position_velocity_calls = 0;
  mutable int acceleration_calls = 0;
  mutable int state_calls = 0;
};

// The provider's data pointer is the QuadraticBody itself; each fake callback recovers it here.
const QuadraticBody& body_of(const void* blob) { return *static_cast<const QuadraticBody*>(blob); }

Vector3 exact_position(const QuadraticBody& q, double u) {
  return {q.a.x + q.b.x * u + q.c.x * u * u, q.a.y + q.b.y * u + q.c.y * u * u,
          q.a.z + q.b.z * u + q.c.z * u * u};
}
Vector3 exact_velocity(const QuadraticBody& q, double u) {
  return {q.b.x + 2 * q.c.x * u, q.b.y + 2 * q.c.y * u, q.b.z + 2 * q.c.z * u};
}
Vector3 exact_acceleration(const QuadraticBody& q) { return {2 * q.c.x, 2 * q.c.y, 2 * q.c.z}; }

// Each fake bumps its own counter, then returns the exact value at u = sjd_minus(t, epoch) days,
// so results can be compared against the closed form.
bool fake_position(const SplitJulianDate& t, const void* blob, Vector3* out) {
  const auto& q = body_of(blob);
  ++q.position_calls;
  *out = exact_position(q, sjd_minus(t, q.epoch));
  return true;
}
bool fake_velocity(const SplitJulianDate& t, const void* blob, Vector3* out) {
  const auto& q = body_of(blob);
  ++q.velocity_calls;
  *out = exact_velocity(q, sjd_minus(t, q.epoch));
  return true;
}
bool fake_position_velocity(const SplitJulianDate& t, const void* blob, Vector3* p, Vector3* v) {
  const auto& q = body_of(blob);
  ++q.position_velocity_calls;
  *p = exact_position(q, sjd_minus(t, q.epoch));
  *v = exact_velocity(q, sjd_minus(t, q.epoch));
  return true;
}
bool fake_acceleration(const SplitJulianDate&, const void* blob, Vector3* out) {
  const auto& q = body_of(blob);
  ++q.acceleration_calls;
  *out = exact_acceleration(q);
  return true;
}
bool fake_state(const SplitJulianDate& t, const void* blob, StateVector* s) {
  const auto& q = body_of(blob);
  ++q.state_calls;
  s->position = exact_position(q, sjd_minus(t, q.epoch));
  s->velocity = exact_velocity(q, sjd_minus(t, q.epoch));
  s->acceleration = exact_acceleration(q);
  return true;
}
bool failing_position(const SplitJulianDate&, const void*, Vector3*) { return false; }

// These are bit flags for the optional slots only; position is set in every provider built by
// provider_with.
enum Slots : unsigned { kVel = 1, kPosVel = 2, kAcc = 4, kState = 8 };

BodyProvider provider_with(const QuadraticBody* q, unsigned slots) {
  BodyProvider p;
  p.data = q;
  p.position = fake_position;
  if (slots & kVel) p.velocity = fake_velocity;
  if (slots & kPosVel) p.position_velocity = fake_position_velocity;
  if (slots & kAcc) p.acceleration = fake_acceleration;
  if (slots & kState) p.state = fake_state;
  return p;
}

bool is_zero(const Vector3& v) { return v.x == 0.0 && v.y == 0.0 && v.z == 0.0; }

void expect_near(const Vector3& got, const Vector3& want, double tol) {
  EXPECT_NEAR(got.x, want.x, tol);
  EXPECT_NEAR(got.y, want.y, tol);
  EXPECT_NEAR(got.z, want.z, tol);
}

// parts is the bitmask passed to query_body_state. The five counts are the calls each slot must
// receive. The three flags say which parts must hold the exact value and which must be zero.
struct StateCase {
  const char* name;
  unsigned slots;
  std::uint64_t parts;
  int position_calls, velocity_calls, position_velocity_calls, acceleration_calls, state_calls;
  bool has_position, has_velocity, has_acceleration;
};

// From these rows, bit 1 is position, bit 2 velocity and bit 4 acceleration, while 0 and 8 act as
// position only. With no optional slots, parts 7 costs 1 + 2 + 3 = 6 position calls, so the
// difference estimates share no samples with each other or with the position part.
constexpr StateCase kStateCases[] = {
    {"bits 0 mean position only", kVel | kPosVel | kAcc | kState, 0, 1, 0, 0, 0, 0, true, false, false},
    {"bit 8 alone is position only", kVel | kPosVel | kAcc | kState, 8, 1, 0, 0, 0, 0, true, false, false},
    {"position and velocity in one call", kPosVel | kState, 3, 0, 0, 1, 0, 0, true, true, false},
    {"velocity alone leaves position zero", kPosVel, 2, 0, 0, 1, 0, 0, false, true, false},
    {"all parts skip position_velocity for state", kPosVel | kState, 7, 0, 0, 0, 0, 1, true, true, true},
    {"acceleration alone through state", kState, 4, 0, 0, 0, 0, 1, false, false, true},
    {"separate slots when no combined one", kVel | kAcc, 7, 1, 1, 0, 1, 0, true, true, true},
    {"position only never calls state", kState, 1, 1, 0, 0, 0, 0, true, false, false},
    // Differences: velocity costs two positions, acceleration three.
    {"velocity by differences", 0, 3, 3, 0, 0, 0, 0, true, true, false},
    {"acceleration by differences", 0, 4, 3, 0, 0, 0, 0, false, false, true},
    {"all by differences", 0, 7, 6, 0, 0, 0, 0, true, true, true},
};

TEST(BodyProvider, StateQueryCallsTheCheapestSlots) {
  const SplitJulianDate t{2451600, 0.5};
  for (const auto& c : kStateCases) {
    SCOPED_TRACE(c.name);
    QuadraticBody q;
    const BodyProvider p = provider_with(&q, c.slots);
    StateVector s;
    // Preset to nonzero so that a part left unrequested must be cleared by the query, not merely
    // left untouched.
    s.position = {9, 9, 9};
    ASSERT_TRUE(query_body_state(t, &p, c.parts, &s));
    EXPECT_EQ(q.position_calls, c.position_calls);
    EXPECT_EQ(q.velocity_calls, c.velocity_calls);
    EXPECT_EQ(q.position_velocity_calls, c.position_velocity_calls);
    EXPECT_EQ(q.acceleration_calls, c.acceleration_calls);
    EXPECT_EQ(q.state_calls, c.state_calls);
    const double u = sjd_minus(t, q.epoch);
    // Tolerances widen from position to acceleration so the rows that use differences pass with
    // the same checks as the exact slots.
    if (c.has_position) expect_near(s.position, exact_position(q, u), 1e-15);
    else EXPECT_TRUE(is_zero(s.position));
    if (c.has_velocity) expect_near(s.velocity, exact_velocity(q, u), 1e-10);
    else EXPECT_TRUE(is_zero(s.velocity));
    if (c.has_acceleration) expect_near(s.acceleration, exact_acceleration(q), 1e-6);
    else EXPECT_TRUE(is_zero(s.acceleration));
  }
}

TEST(BodyProvider, DifferencesRecoverQuadraticMotion) {
  // Central differences are exact for a quadratic, so only rounding remains: a few ulps of the largest position
  // component, divided by 2h for the velocity and by h^2 for the acceleration.
  QuadraticBody q;
  const BodyProvider p = provider_with(&q, 0);
  for (const SplitJulianDate t : {SplitJulianDate{2451545, 0.0}, SplitJulianDate{2451545, 0.9995},
                                   SplitJulianDate{2455000, 0.0005}, SplitJulianDate{2440000, 0.5}}) {
    SCOPED_TRACE(testing::Message() << t.day << "+" << t.fraction);
    const double u = sjd_minus(t, q.epoch);
    const Vector3 p0 = exact_position(q, u);
    // The bound is about eight ulps of the largest position component, and never below one. For t
    // = 2440000.5, u = -11544.75 days, and y ≈ -0.75 - 230.9 - 26656.3 ≈ -26888, so scale ≈ 26888
    // × 8 × 2.3e-16 ≈ 4.9e-11.
    const double scale = std::max({std::abs(p0.x), std::abs(p0.y), std::abs(p0.z), 1.0}) * 8 * 2.3e-16;
    Vector3 v;
    Vector3 a;
    ASSERT_TRUE(query_body_velocity(t, &p, &v));
    ASSERT_TRUE(query_body_acceleration(t, &p, &a));
    expect_near(v, exact_velocity(q, u), scale / (2 * kDifferenceStepDays));
    // The second difference sums three samples with weights 1, -2, 1, whose magnitudes add to 4,
    // hence 4 × scale over h squared.
    expect_near(a, exact_acceleration(q), 4 * scale / (kDifferenceStepDays * kDifferenceStepDays));
  }
}

// Covers a null provider, null data and a null position slot. The zero call total afterwards shows
// each case is rejected before any callback runs.
TEST(BodyProvider, UnusableProvidersFailEveryQuery) {
  QuadraticBody q;
  BodyProvider no_data = provider_with(&q, kVel | kPosVel | kAcc | kState);
  no_data.data = nullptr;
  BodyProvider no_position = provider_with(&q, kVel | kPosVel | kAcc | kState);
  no_position.position = nullptr;
  const SplitJulianDate t{2451545, 0.0};
  const BodyProvider* const providers[] = {nullptr, &no_data, &no_position};
  for (const BodyProvider* p : providers) {
    Vector3 v;
    StateVector s;
    EXPECT_FALSE(query_body_position(t, p, &v));
    EXPECT_FALSE(query_body_velocity(t, p, &v));
    EXPECT_FALSE(query_body_acceleration(t, p, &v));
    EXPECT_FALSE(estimate_velocity_by_difference(t, p, &v));
    EXPECT_FALSE(estimate_acceleration_by_difference(t, p, &v));
    for (std::uint64_t parts : {1u, 3u, 7u}) EXPECT_FALSE(query_body_state(t, p, parts, &s));
  }
  EXPECT_EQ(q.position_calls + q.velocity_calls + q.position_velocity_calls + q.acceleration_calls + q.state_calls,
            0);
  const BodyProvider good = provider_with(&q, 0);
  // A usable provider still fails when the output pointer is null.
  EXPECT_FALSE(query_body_position(t, &good, nullptr));
  EXPECT_FALSE(query_body_state(t, &good, 7, nullptr));
}

TEST(BodyProvider, FailuresPassThroughAndUnshiftableInstantsFail) {
  QuadraticBody q;
  BodyProvider failing = provider_with(&q, 0);
  // With no velocity or state slot, both queries must go through the failing position source, so
  // its false return has to reach the caller.
  failing.position = failing_position;
  Vector3 v;
  StateVector s;
  const SplitJulianDate t{2451545, 0.0};
  EXPECT_FALSE(query_body_velocity(t, &failing, &v));
  EXPECT_FALSE(query_body_state(t, &failing, 7, &s));
  // The last representable day cannot be shifted forward by h.
  const BodyProvider p = provider_with(&q, 0);
  const SplitJulianDate edge{std::numeric_limits<std::int64_t>::max(), 0.9999999};
  EXPECT_FALSE(estimate_velocity_by_difference(edge, &p, &v));
  EXPECT_FALSE(estimate_acceleration_by_difference(edge, &p, &v));
}

void count_release(void* blob) { ++*static_cast<int*>(blob); }

TEST(BodyProvider, SelectionFromEvaluators) {
  QuadraticBody q;
  EphemerisEvaluator e;
  init_ephemeris_evaluator(&e);
  BodyProvider p;
  // A freshly initialised evaluator holds no blob, so there is nothing to select.
  EXPECT_FALSE(select_body_provider(&e, 10, &p));  // no blob
  EXPECT_FALSE(select_body_provider(nullptr, 10, &p));
  EXPECT_FALSE(select_body_provider(&e, 10, nullptr));

  e.method_kind = kMethodOpm2;
  e.position = fake_position;
  e.state = fake_state;
  e.data_size = 96;
  e.blobs.push_back(&q);
  // With one blob and no body_blob_index entry, every body id, including negative ones and zero,
  // selects blob 0 with the evaluator's slots and kind.
  for (std::int32_t body : {10, -7, 0}) {
    ASSERT_TRUE(select_body_provider(&e, body, &p));
    EXPECT_EQ(p.data, &q);
    EXPECT_EQ(p.data_size, 96u);
    EXPECT_EQ(p.position, &fake_position);
    EXPECT_EQ(p.state, &fake_state);
    EXPECT_EQ(p.velocity, nullptr);
    EXPECT_EQ(p.kind, kMethodOpm2);
  }

  QuadraticBody second;
  e.blobs.push_back(&second);
  e.body_blob_index[301] = 1;
  e.body_blob_index[399] = 5;  // index beyond the blob list
  ASSERT_TRUE(select_body_provider(&e, 301, &p));
  EXPECT_EQ(p.data, &second);
  // With two blobs, the expected size halves from the 96 set on the evaluator to 48. Body 10 now
  // fails because it has no index entry, and 399 fails because its index 5 is past the two blobs.
  EXPECT_EQ(p.data_size, 48u);
  EXPECT_FALSE(select_body_provider(&e, 399, &p));
  EXPECT_FALSE(select_body_provider(&e, 10, &p));
  EXPECT_EQ(p.data, nullptr);  // cleared on failure
  e.blobs.clear();
  destroy_ephemeris_evaluator(&e);
}

TEST(EphemerisEvaluator, ResetReleasesEachBlobOnce) {
  int first = 0;
  int second = 0;
  EphemerisEvaluator* e = new_ephemeris_evaluator();
  ASSERT_NE(e, nullptr);
  e->release = count_release;
  // A null entry gets no release call. Because the first reset empties the list, the second reset
  // releases nothing again, and a null evaluator is ignored.
  e->blobs = {&first, nullptr, &second};
  e->data_size = 12;
  auto shared = std::make_shared<int>(5);
  e->route_data = shared;
  reset_ephemeris_evaluator(e);
  reset_ephemeris_evaluator(e);
  reset_ephemeris_evaluator(nullptr);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
  EXPECT_TRUE(e->blobs.empty());
  EXPECT_EQ(e->data_size, 0u);
  // A use count back to 1 shows the reset dropped the evaluator's reference to route_data.
  EXPECT_EQ(shared.use_count(), 1);
  EXPECT_EQ(e->release, &count_release);  // slots survive a reset

  e->blobs = {&first};
  e->route_data = shared;
  release_evaluator(e);  // releases the blob and frees the record
  release_evaluator(nullptr);
  EXPECT_EQ(first, 2);
  EXPECT_EQ(shared.use_count(), 1);
}

// Destroy empties the blob list without calling release, so whoever set the blobs must release
// them.
TEST(EphemerisEvaluator, DestroyDoesNotReleaseBlobs) {
  int blob = 0;
  EphemerisEvaluator e;
  init_ephemeris_evaluator(&e);
  e.release = count_release;
  e.blobs = {&blob};
  destroy_ephemeris_evaluator(&e);
  EXPECT_EQ(blob, 0);
  EXPECT_TRUE(e.blobs.empty());
}

TEST(StateVector, ArithmeticActsOnAllParts) {
  // The members are position, velocity and acceleration in that order. For example, sum.velocity.x
  // = 4 + (-4) = 0, diff.position.y = 2 - 0.25 = 1.75, and half.acceleration.y = 8 × 0.5 = 4.
  const StateVector a{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
  const StateVector b{{0.5, 0.25, -1}, {-4, 0, 1}, {1, 1, 1}};
  const StateVector sum = add_states(a, b);
  const StateVector diff = subtract_states(a, b);
  const StateVector neg = negate_state(a);
  const StateVector half = scale_state(a, 0.5);
  EXPECT_EQ(sum.velocity.x, 0.0);
  EXPECT_EQ(sum.acceleration.z, 10.0);
  EXPECT_EQ(diff.position.y, 1.75);
  EXPECT_EQ(diff.acceleration.x, 6.0);
  EXPECT_EQ(neg.velocity.y, -5.0);
  EXPECT_EQ(half.acceleration.y, 4.0);
  EXPECT_EQ(half.position.z, 1.5);
}

}  // namespace
}  // namespace velmor
