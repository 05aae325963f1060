// Time per call of moon_geocentric_state over instants spread across the theory's window.
#include <chrono>
#include <cstdio>
#include <ctime>

#include "theories/lunar_series.h"

int main() {
  using velmor::EclipticJet;
  using velmor::SplitJulianDate;
  constexpr int kCalls = 200000;
  constexpr double kStart = 625306.8400000001;
  constexpr double kSpan = 2816794.84 - kStart;
  double checksum = 0.0;
  const auto begin = std::chrono::steady_clock::now();
  const std::clock_t cpu_begin = std::clock();
  for (int i = 0; i < kCalls; ++i) {
    SplitJulianDate t;
    velmor::sjd_from_jd(kStart + kSpan * ((i * 0.6180339887498949) - static_cast<long>(i * 0.6180339887498949)), &t);
    EclipticJet j;
    if (velmor::moon_geocentric_state(t, &j)) checksum += j.x.value + j.y.d1 + j.z.d2;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  // CPU time is printed too: on a loaded machine the wall clock also counts time spent waiting for a core.
  const double cpu = static_cast<double>(std::clock() - cpu_begin) / CLOCKS_PER_SEC;
  std::printf("moon_geocentric_state: %.3f us per call wall, %.3f us CPU (%d calls, checksum %.6g)\n",
              seconds * 1e6 / kCalls, cpu * 1e6 / kCalls, kCalls, checksum);
  return 0;
}
