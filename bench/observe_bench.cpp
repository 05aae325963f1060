// Apparent geocentric Sun samples of the Chinese calendar's context (observer and route center the Earth, the Sun
// as deflector) on the built-in routes, and the longitude-crossing search for a target 15 degrees ahead, with the
// counts behind one sample: route queries, theory evaluations, frame evaluations and light-time iterations.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "observe/body_state.h"
#include "observe/longitude_crossing.h"
#include "observe/model_registry.h"
#include "observe/observe_pipeline.h"
#include "observe/route_provider.h"
#include "runtime/ephemeris_runtime.h"
#include "theories/builtin_theories.h"
#include "time/angles.h"
#include "time/precession.h"

namespace {

using namespace velmor;

int precession_calls = 0;
bool counting_precession(const SplitJulianDate& tt, const void*, Matrix3* out, double* obliquity) {
  ++precession_calls;
  return precession_iau2006(tt, out, obliquity);
}

struct CountingTarget {
  const BodyProvider* inner;
  int positions = 0;
};
bool counting_position(const SplitJulianDate& t, const void* data, Vector3* out) {
  auto* c = static_cast<CountingTarget*>(const_cast<void*>(data));
  ++c->positions;
  return c->inner->position(t, c->inner->data, out);
}
bool forward_velocity(const SplitJulianDate& t, const void* data, Vector3* out) {
  const auto* c = static_cast<const CountingTarget*>(data);
  return c->inner->velocity(t, c->inner->data, out);
}

SplitJulianDate sample_instant(int i) { return SplitJulianDate{2451545 + (i * 7919) % 11000, 0.125 + (i % 7) * 0.1}; }

// One sample as the body-state API runs it, with counting providers.
void print_counts(const QueryContext& c) {
  const SplitJulianDate tdb = sample_instant(3);
  RouteProviderContext target_context, observer_context, sun_context;
  BodyProvider target, observer, sun;
  for (auto* rc : {&target_context, &observer_context, &sun_context}) route_provider_context_init(rc);
  target_context.body = 10;
  observer_context.body = 399;
  sun_context.body = 10;
  for (auto* rc : {&target_context, &observer_context, &sun_context}) {
    rc->center = 399;
    rc->capability_bits = 3;
    rc->policy = c.policy;
  }
  make_route_provider(&target, &target_context);
  make_route_provider(&observer, &observer_context);
  make_route_provider(&sun, &sun_context);
  CountingTarget counting{&target};
  BodyProvider counted = target;
  counted.data = &counting;
  counted.position = counting_position;
  counted.velocity = forward_velocity;
  counted.state = nullptr;  // every target access goes through the counting position function
  counted.acceleration = nullptr;
  const std::int32_t bodies[] = {10};
  const double radii[] = {c.settings.deflectors[0].schwarzschild_radius_au};
  const double limiters[] = {0.0};
  ObserveInput in;
  in.tdb = tdb;
  in.tt = tdb;
  in.target_body = 10;
  in.target = &counted;
  in.observer_body = 399;
  in.observer = &observer;
  in.derivative_step = c.settings.derivative_step;
  in.deflector_count = 1;
  in.deflector_index = 0;
  in.deflector_bodies = bodies;
  in.deflector_providers = &sun;
  in.deflector_radii = radii;
  in.deflector_limiters = limiters;
  in.options = 0x3D;  // the calendar context's options with velocity (rates)
  in.frame_kind = c.settings.frame_kind;
  in.precession_model = 91;
  in.nutation_model = 0;
  ObserveOutput out;
  precession_calls = 0;
  if (!observe(in, &out)) {
    std::printf("counting sample failed\n");
    return;
  }
  std::printf("per sample with rates: %u route queries of the Sun relative to the Earth (each one composed "
              "built-in Earth state), %u of the observer (same body, no runtime), %u of the deflector; %d "
              "light-time position evaluations (%d iterations, the first at t answered by the provider's cache); %d frame "
              "evaluations\n",
              target_context.query_count, observer_context.query_count, sun_context.query_count,
              counting.positions - 1, counting.positions - 2, precession_calls);
}

// Mean cost in microseconds of f over n calls, the least of 5 rounds of n / 5 calls each (the same instants in
// every round), so that a busy machine disturbs the split of a sample into its parts less.
template <typename F>
double time_us(int n, F f) {
  const int per_round = n / 5 > 0 ? n / 5 : 1;
  double best = 0.0;
  for (int round = 0; round < 5; ++round) {
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < per_round; ++i) f(i);
    const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count();
    if (round == 0 || us < best) best = us;
  }
  return best / per_round;
}

}  // namespace

int main() {
  RuntimeConfig config;
  runtime_config_init(&config);
  config.load_packaged_data = true;
  if (!configure_runtime(config)) return 1;
  QueryContext c;
  if (copy_default_query_context(&c) != 0 || query_context_set_bodies(&c, 399, 399) != 0 ||
      query_context_set_default_deflectors(&c) != 0) {
    return 1;
  }
  // The calendar context's own settings: light time, spherical output, aberration and deflection (the observer at
  // the route center has no velocity, and the Sun does not deflect its own light), true ecliptic of date.
  c.settings.options = 0x1D;
  c.settings.frame_kind = 2;
  register_precession_model(91, counting_precession);
  print_counts(c);

  double sink = 0.0;
  constexpr int kSamples = 20000;
  EphemerisEvaluator earth;
  if (!build_builtin_evaluator(399, 10, &earth, 2400000.5, 2500000.5)) return 1;
  const double theory = time_us(kSamples, [&](int i) {
    StateVector s;
    earth.state(sample_instant(i), earth.blobs[0], &s);
    sink += s.position.x;
  });
  auto sample_once = [&](int i) {
    double out[6];
    compute_body_state_ut(&c, 10, sample_instant(i), kBodyStateRadians | kBodyStateRates, out, nullptr);
    sink += out[0];
  };
  const double with_rates = time_us(kSamples, sample_once);
  const double without_rates = time_us(kSamples, [&](int i) {
    double out[6];
    compute_body_state_ut(&c, 10, sample_instant(i), kBodyStateRadians, out, nullptr);
    sink += out[0];
  });
  // The parts of a sample outside the observation code: one route query of the target as the calendar context asks
  // it (the Sun relative to the Earth, composed from the built-in Earth), and the frame matrix of kind 2 alone and
  // with its first derivative (three precession and nutation evaluations).
  auto query_once = [&](int i) {
    RouteRequest request;
    request.target = 10;
    request.center = 399;
    request.time = sample_instant(i);
    request.parts = 3;
    request.policy = c.policy;
    StateResult result;
    runtime_query_state(request, &result, nullptr);
    sink += result.state.position.x;
  };
  const double query = time_us(kSamples, query_once);
  FrameRecord record;
  record.kind = c.settings.frame_kind;
  const double frame = time_us(kSamples, [&](int i) {
    Matrix3 m;
    record.reference = sample_instant(i);
    frame_matrix_at(record.reference, &record, &m);
    sink += m.m[0];
  });
  auto frame_with_rate_once = [&](int i) {
    Matrix3 m, dm;
    record.reference = sample_instant(i);
    frame_matrix_at(record.reference, &record, &m);
    matrix_rate(frame_matrix_at, &record, record.reference, &dm, c.settings.derivative_step);
    sink += m.m[0] + dm.m[0];
  };
  const double frame_with_rate = time_us(kSamples, frame_with_rate_once);
  std::printf("built-in Earth state (399 relative to 10): %.2f us\n", theory);
  std::printf("route query of the Sun relative to the Earth (10, 399), parts 3: %.2f us\n", query);
  std::printf("frame matrix of kind %d: %.2f us; with its first derivative: %.2f us\n", record.kind, frame,
              frame_with_rate);
  std::printf("apparent Sun sample, flags 9 (the crossing search's): %.2f us\n", with_rates);
  std::printf("apparent Sun sample, flags 8 (no rates): %.2f us\n", without_rates);
  // The rest of a sample, as the median over rounds that each time the sample and its parts back to back.
  std::vector<double> rests;
  for (int round = 0; round < 9; ++round) {
    const double sample_us = time_us(kSamples / 10, sample_once);
    const double query_us = time_us(kSamples / 10, query_once);
    const double frame_us = time_us(kSamples / 10, frame_with_rate_once);
    rests.push_back(sample_us - 4.0 * query_us - frame_us);
  }
  std::sort(rests.begin(), rests.end());
  std::printf("rest of a flags-9 sample (light time, the observation steps, delta T, TDB - TT, request and "
              "providers; median of 9 rounds): %.2f us\n",
              rests[rests.size() / 2]);

  constexpr int kCrossings = 2000;
  std::uint64_t samples = 0;
  const double crossing = time_us(kCrossings, [&](int i) {
    const SplitJulianDate t0 = sample_instant(i);
    double out[6];
    compute_body_state_ut(&c, 10, t0, kBodyStateRadians, out, nullptr);
    LongitudeSampler sampler;
    sampler.context = &c;
    sampler.body = 10;
    sampler.flags = kBodyStateRadians | kBodyStateRates;
    sampler.t0 = t0;
    double offset = 0.0;
    search_longitude_crossing(sample_body_longitude, &sampler, &offset, out[0] + 15.0 * kPi / 180.0, 400.0);
    samples += sampler.samples;
    sink += offset;
  });
  std::printf("crossing search, target 15 degrees ahead: %.1f us (one sample for the start longitude included), "
              "%.2f samples per search\n",
              crossing, static_cast<double>(samples) / kCrossings);
  // The public entry, from the start longitudes measured beforehand.
  std::vector<double> start_longitudes(kCrossings);
  for (int i = 0; i < kCrossings; ++i) {
    double out[6];
    compute_body_state_ut(&c, 10, sample_instant(i), kBodyStateRadians, out, nullptr);
    start_longitudes[i] = out[0];
  }
  const double found = time_us(kCrossings, [&](int i) {
    SplitJulianDate out;
    find_sun_longitude_crossing(&c, sample_instant(i), 0, &out, nullptr, start_longitudes[i] + 15.0 * kPi / 180.0);
    sink += out.fraction;
  });
  std::printf("find_sun_longitude_crossing, target 15 degrees ahead: %.1f us\n", found);
  std::printf("(checksum %.6e)\n", sink);
  reset_ephemeris_evaluator(&earth);
  destroy_ephemeris_evaluator(&earth);
  return 0;
}
