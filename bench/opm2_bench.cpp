// Times one warm OPM2 evaluation (state, position and velocity) and the opening of a product (file view plus
// evaluator build), plain and gzip, on the committed test fixtures. Prints nanoseconds per call.
// Usage: opm2_bench [fixture directory, default tests/data/opm2 under the current directory]
#include <chrono>
#include <cstdio>
#include <string>

#include "formats/ephemeris_file_view.h"
#include "formats/opm2_evaluator.h"

namespace {

using Clock = std::chrono::steady_clock;

// Calls f once untimed, so first-call costs such as cold caches fall outside the measurement, then
// returns the mean wall time of `calls` further calls. f therefore runs calls + 1 times.
template <typename F>
double ns_per_call(long calls, F&& f) {
  f();  // warm
  const auto t0 = Clock::now();
  for (long i = 0; i < calls; ++i) f();
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / static_cast<double>(calls);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velmor;
  const std::string dir = std::string(argc > 1 ? argv[1] : "tests/data/opm2") + "/";
  // Each timed result is added into this volatile, so the compiler cannot drop an evaluation whose
  // result is otherwise unused.
  volatile double sink = 0.0;

  for (const char* name : {"valid_kind1.opm2", "valid_kind3_m4.opm2", "valid_kind5.opm2"}) {
    internal::EphemerisFileView view;
    internal::init_ephemeris_file_view(&view);
    if (!internal::open_ephemeris_file_view(&view, dir + name)) return 1;
    EphemerisEvaluator e;
    if (!build_opm2_evaluator(view.data, view.size, nullptr, &e)) return 1;
    long k = 0;
    const double state_ns = ns_per_call(2000000, [&] {
      StateVector s;
      // `k & 15` cycles the day over 16 days from 2451401, always at fraction 0.3125; for example,
      // k = 17 gives 2451402. k is shared by both lambdas and keeps counting across them.
      const SplitJulianDate t{2451401 + (k++ & 15), 0.3125};
      e.state(t, e.blobs[0], &s);
      sink = sink + s.position.x;
    });
    const double pv_ns = ns_per_call(2000000, [&] {
      Vector3 p, v;
      const SplitJulianDate t{2451401 + (k++ & 15), 0.3125};
      e.position_velocity(t, e.blobs[0], &p, &v);
      sink = sink + p.x;
    });
    std::printf("%-22s state %.1f ns, position+velocity %.1f ns\n", name, state_ns, pv_ns);
    reset_ephemeris_evaluator(&e);
    internal::destroy_ephemeris_file_view(&view);
  }

  for (const char* name : {"valid_kind1.opm2", "valid_kind1.opm2.gz"}) {
    // Each call includes the view's init and destroy. The build timing below also includes the
    // open, so the build alone costs roughly the difference between the two.
    const double open_ns = ns_per_call(20000, [&] {
      internal::EphemerisFileView view;
      internal::init_ephemeris_file_view(&view);
      if (internal::open_ephemeris_file_view(&view, dir + name)) sink = sink + static_cast<double>(view.size);
      internal::destroy_ephemeris_file_view(&view);
    });
    const double build_ns = ns_per_call(20000, [&] {
      internal::EphemerisFileView view;
      internal::init_ephemeris_file_view(&view);
      EphemerisEvaluator e;
      // If the open fails, the build is skipped, but reset and destroy still run on every call.
      if (internal::open_ephemeris_file_view(&view, dir + name) &&
          build_opm2_evaluator(view.data, view.size, nullptr, &e)) {
        sink = sink + static_cast<double>(e.data_size);
      }
      reset_ephemeris_evaluator(&e);
      internal::destroy_ephemeris_file_view(&view);
    });
    std::printf("%-22s open view %.1f us, open and build evaluator %.1f us\n", name, open_ns / 1000.0,
                build_ns / 1000.0);
  }
  // The exit status reads sink once more: it is 0 unless the total happens to equal exactly this
  // value.
  return sink == 12345.678 ? 2 : 0;
}
