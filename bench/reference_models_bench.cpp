// Per-call cost of the nutation and precession models. Compare with bench/reference_models_bench.py (pyerfa).
#include <chrono>
#include <cstdio>

#include "time/nutation.h"
#include "time/precession.h"

namespace {

using velmor::Matrix3;
using velmor::NutationAngles;
using velmor::SplitJulianDate;

// Each round's sum is stored into this volatile, so the compiler cannot drop the model calls whose
// results only feed it.
volatile double g_sink = 0.0;

// Runs `body` over `calls` instants spread across 1900-2100 and prints nanoseconds per call (best of five rounds).
template <typename Body>
void measure(const char* name, int calls, Body body) {
  // Starts at 1e300 so the first round always replaces it; only the fastest of the five rounds is
  // printed.
  double best = 1e300;
  for (int round = 0; round < 5; ++round) {
    const auto start = std::chrono::steady_clock::now();
    double sum = 0.0;
    for (int i = 0; i < calls; ++i) {
      // The day steps by 7919 modulo 73000 from JD 2415021, so consecutive calls land on different
      // days; for example i = 10 gives 2415021 + 79190 % 73000 = 2421211.
      const SplitJulianDate t{2415021 + (i * 7919) % 73000, 0.37};
      sum += body(t);
    }
    const auto stop = std::chrono::steady_clock::now();
    g_sink = g_sink + sum;
    // Divides this round's elapsed time by the call count; the figure stays per call whatever
    // `calls` is.
    const double ns = std::chrono::duration<double, std::nano>(stop - start).count() / calls;
    if (ns < best) best = ns;
  }
  std::printf("%-28s %10.1f ns/call\n", name, best);
}

}  // namespace

int main() {
  measure("nutation_iau2000b", 200000, [](const SplitJulianDate& t) {
    NutationAngles n;
    velmor::nutation_iau2000b(t, &n);
    return n.dpsi;
  });
  // A tenth of the calls of the other models; the printed figure is still per call.
  measure("nutation_iau2006a", 20000, [](const SplitJulianDate& t) {
    NutationAngles n;
    velmor::nutation_iau2006a(t, &n);
    return n.dpsi;
  });
  measure("precession_long_term (0)", 200000, [](const SplitJulianDate& t) {
    Matrix3 m;
    velmor::precession_long_term(t, &m, nullptr);
    return m.m[1];
  });
  measure("precession_iau2006 (1)", 200000, [](const SplitJulianDate& t) {
    Matrix3 m;
    velmor::precession_iau2006(t, &m, nullptr);
    return m.m[1];
  });
  return 0;
}
