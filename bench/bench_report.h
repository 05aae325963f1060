#pragma once
// What the C++ benchmarks share: the timing loop, which runs f(i) for i in [0, iterations) and prints the mean cost,
// and the median of a round's measurements.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

template <typename F>
void report(const char* name, long iterations, F f) {
  volatile bool sink = false;
  const auto t0 = std::chrono::steady_clock::now();
  for (long i = 0; i < iterations; ++i) sink = f(i);
  const auto t1 = std::chrono::steady_clock::now();
  const double ns = std::chrono::duration<double, std::nano>(t1 - t0).count() / static_cast<double>(iterations);
  std::printf("%-52s %10.1f ns/op  (%ld iterations, last result %d)\n", name, ns, iterations, static_cast<int>(sink));
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}
