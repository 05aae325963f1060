// Time per built-in evaluator state (equatorial J2000, AU) for the pairs the solar-term search reaches most: the
// Earth and the Sun's barycentric offset, with the Moon, a Galilean moon and record 3 for scale.
//   builtin_theories_bench [ROUNDS [STATES]]     (default 100 rounds of 1000 states)
// Each pair runs ROUNDS rounds of the same STATES instants; the figures are the least time per state over the
// rounds (on a shared machine the least is the one least disturbed), as CPU time of this thread and as wall time.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "theories/builtin_theories.h"

namespace {

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

int positive_argument(const char* text, int fallback) {
  if (text == nullptr) return fallback;
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  return (end != text && *end == '\0' && v > 0 && v <= 100000000) ? static_cast<int>(v) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  using velmor::SplitJulianDate;
  const int rounds = positive_argument(argc > 1 ? argv[1] : nullptr, 100);
  const int states = positive_argument(argc > 2 ? argv[2] : nullptr, 1000);
  if (argc > 3 || rounds < 0 || states < 0) {
    std::fprintf(stderr, "usage: builtin_theories_bench [ROUNDS [STATES]]\n");
    return 2;
  }
  const int pairs[][2] = {{399, 10}, {301, 399}, {10, 0}, {599, 5}, {3, 10}};
  for (const auto& p : pairs) {
    velmor::EphemerisEvaluator e;
    if (!velmor::build_builtin_evaluator(p[0], p[1], &e, 2400000.5, 2500000.5)) return 1;
    double sink = 0.0;
    double best_cpu = 1e300, best_wall = 1e300;
    for (int r = 0; r < rounds; ++r) {
      const auto begin = std::chrono::steady_clock::now();
      const double cpu_begin = thread_cpu_seconds();
      for (int i = 0; i < states; ++i) {
        const SplitJulianDate t{2400001 + (static_cast<std::int64_t>(i) * 7919) % 99000, 0.125};
        velmor::StateVector v;
        if (!e.state(t, e.blobs[0], &v)) return 1;
        sink += v.position.x;
      }
      const double cpu = thread_cpu_seconds() - cpu_begin;
      const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
      if (cpu < best_cpu) best_cpu = cpu;
      if (wall < best_wall) best_wall = wall;
    }
    std::printf("(%d, %d): %.3f us wall, %.3f us CPU per state (least of %d rounds x %d; checksum %.6e)\n", p[0],
                p[1], 1e6 * best_wall / states, 1e6 * best_cpu / states, rounds, states, sink);
    velmor::reset_ephemeris_evaluator(&e);
    velmor::destroy_ephemeris_evaluator(&e);
  }
  return 0;
}
