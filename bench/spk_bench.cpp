// Warm SPK evaluations and kernel opening. Usage: spk_bench <de421.bsp> <type 21 kernel>
// Prints one line per measurement: name, nanoseconds per call, calls. bench/spk_bench.py runs the same instants
// through spiceypy and jplephem.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "formats/spk_evaluator.h"

using namespace velmor;
using namespace velmor::internal;

namespace {

// Warms with calls / 10 + 1 untimed runs, then times a single loop and prints its mean per call.
template <class F>
void measure(const char* name, int calls, F&& f) {
  for (int i = 0; i < calls / 10 + 1; ++i) f(i);  // warm
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) f(i);
  const auto t1 = std::chrono::steady_clock::now();
  const double ns = std::chrono::duration<double, std::nano>(t1 - t0).count() / calls;
  std::printf("%-40s %12.1f ns %10d calls\n", name, ns, calls);
}

// 1000 instants spread over [jd0, jd0 + days], the same as bench/spk_bench.py uses.
std::vector<SplitJulianDate> instants(double jd0, double days) {
  // Midpoints of 1000 equal slices, so each instant lies strictly inside [jd0, jd0 + days].
  std::vector<SplitJulianDate> out;
  for (int i = 0; i < 1000; ++i) {
    SplitJulianDate t;
    sjd_from_jd(jd0 + days * (i + 0.5) / 1000.0, &t);
    out.push_back(t);
  }
  return out;
}

// The timed loops add to this volatile, so the evaluations cannot be optimised out.
volatile double sink = 0.0;

// Builds an evaluator over exactly [jd0, jd0 + days] and times position-only and full-state calls
// on it; if the build fails, the pair is reported and skipped.
void bench_pair(const SpkKernel* kernel, const char* label, std::int32_t target, std::int32_t center, double jd0,
                double days) {
  EphemerisEvaluator e;
  if (!build_spk_evaluator(kernel, target, center, &e, jd0, jd0 + days)) {
    std::printf("%s: build failed\n", label);
    return;
  }
  const auto ts = instants(jd0, days);
  const std::string pos = std::string(label) + " position";
  const std::string state = std::string(label) + " state";
  measure(pos.c_str(), 200000, [&](int i) {
    Vector3 p;
    // The index wraps with % ts.size(), cycling over the 1000 instants.
    e.position(ts[static_cast<std::size_t>(i) % ts.size()], e.blobs[0], &p);
    sink = sink + p.x;
  });
  measure(state.c_str(), 200000, [&](int i) {
    StateVector s;
    e.state(ts[static_cast<std::size_t>(i) % ts.size()], e.blobs[0], &s);
    sink = sink + s.velocity.x;
  });
  // Releases what the build acquired before the evaluator goes out of scope.
  reset_ephemeris_evaluator(&e);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <de421.bsp> <type 21 kernel>\n", argv[0]);
    return 2;
  }
  const std::string de421 = argv[1], type21 = argv[2];
  // Each call opens and destroys the kernel, so the figure includes teardown.
  measure("open DE421 (15 segments)", 2000, [&](int) {
    SpkKernel* k = nullptr;
    open_spk_kernel(de421, &k);
    destroy_spk_kernel(k);
  });
  measure("open type 21 kernel (5 segments)", 2000, [&](int) {
    SpkKernel* k = nullptr;
    open_spk_kernel(type21, &k);
    destroy_spk_kernel(k);
  });
  SpkKernel* k2 = nullptr;
  SpkKernel* k21 = nullptr;
  // Both kernels stay open for all the evaluator measurements and are destroyed only at the end.
  if (!open_spk_kernel(de421, &k2) || !open_spk_kernel(type21, &k21)) {
    std::fprintf(stderr, "cannot open the kernels\n");
    return 1;
  }
  // Times building one 32-day window, reset after every call so builds do not accumulate.
  measure("build type 2 399/0, 32-day window", 2000, [&](int) {
    EphemerisEvaluator e;
    build_spk_evaluator(k2, 399, 0, &e, 2451536.5, 2451568.5);
    reset_ephemeris_evaluator(&e);
  });
  bench_pair(k2, "type 2 301/3 (one link)", 301, 3, 2451536.5, 32.0);
  bench_pair(k2, "type 2 399/0 (two links)", 399, 0, 2451536.5, 32.0);
  bench_pair(k21, "type 21 Ryugu/0", 2162173, 0, 2451545.0, 32.0);
  destroy_spk_kernel(k2);
  destroy_spk_kernel(k21);
  return 0;
}
