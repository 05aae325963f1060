// Time per planet_series_state call for the Earth-Moon barycentre (record 3) and Jupiter (record 5): wall time and
// the process's CPU time (the second is the fairer figure on a shared machine).
#include <chrono>
#include <cstdio>
#include <ctime>

#include "theories/planet_series.h"

int main() {
  using velmor::EclipticJet;
  using velmor::SplitJulianDate;
  constexpr int kCalls = 200000;
  for (int id : {3, 5}) {
    const velmor::PlanetSeriesRecord* record = velmor::find_planet_record(id);
    if (record == nullptr) return 1;
    double sink = 0.0;
    const auto begin = std::chrono::steady_clock::now();
    const std::clock_t cpu_begin = std::clock();
    for (int i = 0; i < kCalls; ++i) {
      // Instants spread over the window so that no result can be reused.
      const SplitJulianDate t{625300 + (static_cast<std::int64_t>(i) * 10957) % 2191000, 0.25};
      EclipticJet jet;
      if (!velmor::planet_series_state(record, t, &jet)) return 1;
      sink += jet.x.value;
    }
    const double cpu_us = 1e6 * static_cast<double>(std::clock() - cpu_begin) / CLOCKS_PER_SEC;
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - begin).count();
    std::printf("record %d: %.3f us wall, %.3f us CPU per call (checksum %.6e)\n", id, ns / kCalls / 1000.0,
                cpu_us / kCalls, sink);
  }
  return 0;
}
