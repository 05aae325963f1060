// States of SPK kernels for a test driving this program (tests/python/test_spk_against_spice.py): built directly
// with build_spk_evaluator and asked through the process-wide runtime, at instants given as seconds past J2000 (TDB)
// and made split dates exactly. Reads commands from standard input, one a line, and answers each with one line:
//   kernel PATH                 opens the kernel, in place of the last one         -> "kernel 1" or "kernel 0"
//   build TARGET CENTER S0 S1   builds over the coverage a route of [S0, S1] s has -> "build 1" or "build 0"
//   at SECONDS                  evaluates the last build                          -> "state STATUS x y z vx vy vz"
//   configure PATH...           the runtime with these source paths, in order      -> "configure 1" or "configure 0"
//   configure_root DIR PATH...  the runtime as the module does for data_root DIR   -> "configure 1" or "configure 0"
//                               and these source paths (none or more)
//   query TARGET CENTER SECONDS asks the runtime (position and velocity)           -> "state STATUS x y z vx vy vz"
//   memory                      -> "memory PEAK_KB START_KB FILE_BYTES CACHE_BUDGET_BYTES"
// States are km and km/s; STATUS is 0 for an answer (then the state follows), else the runtime's status or -1.
// PEAK_KB is the program's peak resident size so far (VmHWM), START_KB the one before the first kernel was opened,
// FILE_BYTES the size of the last kernel opened.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "formats/spk_evaluator.h"
#include "formats/spk_kernel.h"
#include "runtime/block_cache.h"
#include "runtime/discovery.h"
#include "runtime/ephemeris_runtime.h"
#include "runtime/runtime_test_support.h"
#include "support/process_io.h"
#include "time/physical_constants.h"

using namespace velmor;

namespace {

void print_state(StatusCode status, const StateVector& s) {
  if (status != kStatusOk) {
    std::printf("state %d\n", status);
    return;
  }
  const double v = kAuKm / kSecondsPerDay;
  std::printf("state 0 %.17g %.17g %.17g %.17g %.17g %.17g\n", s.position.x * kAuKm, s.position.y * kAuKm,
              s.position.z * kAuKm, s.velocity.x * v, s.velocity.y * v, s.velocity.z * v);
}

}  // namespace

int main() {
  const auto peak_kilobytes = [] { return static_cast<long>(test_support::peak_resident_bytes() / 1024); };
  const long start_kb = peak_kilobytes();
  std::string path;
  internal::SpkKernel* kernel = nullptr;
  EphemerisEvaluator built;
  bool have_build = false;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    std::int32_t target = 0, center = 0;
    double s0 = 0.0, s1 = 0.0;
    in >> command;
    std::string root;
    std::vector<std::string> paths;
    if (command == "kernel") in >> path;
    if (command == "configure_root") in >> root;
    if ((command == "configure" || command == "configure_root") && !in.fail()) {
      for (std::string p; in >> p;) paths.push_back(p);
      in.clear();
    }
    if (command == "build" || command == "query") in >> target >> center;
    if (command == "build") in >> s0 >> s1;
    if (command == "at" || command == "query") in >> s0;
    if (in.fail()) {
      std::fprintf(stderr, "cannot read the command: %s\n", line.c_str());
      return 2;
    }
    if (command == "kernel") {
      internal::destroy_spk_kernel(kernel);
      std::printf("kernel %d\n", internal::open_spk_kernel(path, &kernel) ? 1 : 0);
    } else if (command == "build") {
      EphemerisRoute route;
      reset_ephemeris_evaluator(&built);
      have_build = make_spk_route(path, target, center, 1, 1, 1, 1, &route, s0, s1) &&
                   internal::build_spk_evaluator(kernel, target, center, &built, route.jd_start, route.jd_end);
      std::printf("build %d\n", have_build ? 1 : 0);
    } else if (command == "at" || command == "query") {
      SplitJulianDate t;
      StateVector s;
      StatusCode status = -1;
      if (!sjd_from_seconds_since_j2000(s0, &t)) {
        status = -1;
      } else if (command == "at") {
        status = have_build && built.state(t, built.blobs[0], &s) ? kStatusOk : -1;
      } else {
        RouteRequest q;
        q.target = target;
        q.center = center;
        q.frame = 1;
        q.time = t;
        q.parts = 3;
        StateResult r;
        status = runtime_query_state(q, &r, nullptr);
        s = r.state;
      }
      print_state(status, s);
    } else if (command == "configure") {
      std::printf("configure %d\n", testing_support::configure_source_paths_runtime(paths) ? 1 : 0);
    } else if (command == "configure_root") {
      std::printf("configure %d\n", testing_support::configure_data_root_runtime(root, paths) ? 1 : 0);
    } else if (command == "memory") {
      std::printf("memory %ld %ld %llu %llu\n", peak_kilobytes(), start_kb,
                  static_cast<unsigned long long>(kernel != nullptr ? kernel->source.size : 0),
                  static_cast<unsigned long long>(kDefaultCacheByteBudget));
    } else {
      std::fprintf(stderr, "unknown command: %s\n", line.c_str());
      return 2;
    }
    std::fflush(stdout);
  }
  reset_ephemeris_evaluator(&built);
  internal::destroy_spk_kernel(kernel);
  return 0;
}
