// Time per built-in evaluator state (equatorial J2000, AU) for the pairs the solar-term search reaches most: the
// Earth and the Sun's barycentric offset, with the Moon and a Galilean moon for scale.
#include <chrono>
#include <cstdio>
#include <ctime>

#include "theories/builtin_theories.h"

int main() {
  using velmor::SplitJulianDate;
  constexpr int kCalls = 100000;
  const int pairs[][2] = {{399, 10}, {301, 399}, {10, 0}, {599, 5}, {3, 10}};
  for (const auto& p : pairs) {
    velmor::EphemerisEvaluator e;
    if (!velmor::build_builtin_evaluator(p[0], p[1], &e, 2400000.5, 2500000.5)) return 1;
    double sink = 0.0;
    const auto begin = std::chrono::steady_clock::now();
    const std::clock_t cpu_begin = std::clock();
    for (int i = 0; i < kCalls; ++i) {
      const SplitJulianDate t{2400001 + (static_cast<std::int64_t>(i) * 7919) % 99000, 0.125};
      velmor::StateVector v;
      if (!e.state(t, e.blobs[0], &v)) return 1;
      sink += v.position.x;
    }
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - begin).count();
    // CPU time too: on a shared machine the wall clock also counts time spent waiting for a core.
    const double cpu_us = 1e6 * static_cast<double>(std::clock() - cpu_begin) / CLOCKS_PER_SEC;
    std::printf("(%d, %d): %.3f us wall, %.3f us CPU per state (checksum %.6e)\n", p[0], p[1], ns / kCalls / 1000.0,
                cpu_us / kCalls, sink);
    velmor::reset_ephemeris_evaluator(&e);
    velmor::destroy_ephemeris_evaluator(&e);
  }
  return 0;
}
