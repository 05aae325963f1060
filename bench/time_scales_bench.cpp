// Per-call cost of delta T and the two TDB-TT series. Run: build/time_scales_bench
#include <chrono>
#include <cstdio>

#include "time/delta_t.h"
#include "time/tdb_minus_tt.h"

namespace {

// Times delta T and the TDB-TT series, printing nanoseconds per call for each function. Each run
// first makes a tenth of its calls untimed, then times one pass over all of them. Every result is
// added to a sum that is stored in the volatile g_sink, so the calls cannot be dropped as unused.
volatile double g_sink = 0.0;

template <typename F>
void run(const char* name, int calls, F&& f) {
  double sum = 0.0;
  // With 30000 calls, 3000 warm-up calls are made. With fewer than 10 calls, none are made.
  for (int i = 0; i < calls / 10; ++i) sum += f(i);  // warm-up
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) sum += f(i);
  const auto stop = std::chrono::steady_clock::now();
  g_sink = g_sink + sum;
  const double ns = std::chrono::duration<double, std::nano>(stop - start).count() / calls;
  std::printf("%-28s %10.1f ns/call\n", name, ns);
}

}  // namespace

int main() {
  using velmor::SplitJulianDate;
  // Instants spread over 1900-2100 so that no branch or table row is favoured.
  auto instant = [](int i) { return SplitJulianDate{2415021 + (static_cast<long long>(i) * 7919) % 73049, 0.37}; };
  // i % 20000 in steps of 0.01 gives years 1900.00 to 2099.99.
  run("delta_t_for_year", 2000000, [](int i) { return velmor::delta_t_for_year(1900.0 + (i % 20000) * 0.01); });
  run("delta_t_at", 1000000, [&](int i) { return velmor::delta_t_at(instant(i)); });
  run("tdb_minus_tt_short", 2000000, [&](int i) { return velmor::tdb_minus_tt_short(instant(i)); });
  run("tdb_minus_tt_full", 100000, [&](int i) { return velmor::tdb_minus_tt_full(instant(i)); });
  run("tdb_minus_tt_fb topocentric", 100000, [](int i) {
    return velmor::tdb_minus_tt_fb((i % 2000) * 1e-4, 0.3, 1.2, 5371.0, 3515.0);
  });
  run("tt_from_tdb full, 3 steps", 30000, [&](int i) {
    SplitJulianDate tt;
    velmor::tt_from_tdb(instant(i), 1, 3, &tt, 1e-12);
    return tt.fraction;
  });
  return 0;
}
