// Cost of the jie look-ups of a start of luck with the built-in theories: body-state samples and microseconds per
// call of the plain search of every candidate, with shared samples only, and with shared samples and candidate
// skipping, on the same births (random instants 1900-2100). Run: build/solar_terms_bench [births]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "bazi/chinese_calendar.h"
#include "runtime/ephemeris_runtime.h"

namespace {

using velmor::SolarTermResult;
using velmor::SolarTermSamples;
using velmor::SolarTermSearchOptions;
using velmor::SplitJulianDate;

struct Figures {
  double mean_requests = 0, mean_evaluations = 0, max_evaluations = 0, median_us = 0, mean_us = 0;
};

// Previous and next jie of each instant, as a forward start of luck asks for them.
Figures measure(const velmor::ChineseCalendarContext& context, const std::vector<SplitJulianDate>& births,
                const SolarTermSearchOptions& options) {
  std::vector<double> us;
  Figures f;
  for (const SplitJulianDate& t : births) {
    SolarTermSamples samples;
    SolarTermResult previous, next;
    const auto start = std::chrono::steady_clock::now();
    const int a = velmor::find_solar_term_sampled(&context, t, 0, velmor::kJieTerm, &previous, nullptr, &samples,
                                                  options);
    const int b = velmor::find_solar_term_sampled(&context, t, 1, velmor::kJieTerm, &next, nullptr, &samples,
                                                  options);
    const auto stop = std::chrono::steady_clock::now();
    if (a != 0 || b != 0) {
      std::printf("search failed: %d %d\n", a, b);
      std::exit(1);
    }
    us.push_back(std::chrono::duration<double, std::micro>(stop - start).count());
    f.mean_requests += static_cast<double>(samples.requests);
    f.mean_evaluations += static_cast<double>(samples.evaluations);
    f.max_evaluations = std::max(f.max_evaluations, static_cast<double>(samples.evaluations));
  }
  const double n = static_cast<double>(births.size());
  f.mean_requests /= n;
  f.mean_evaluations /= n;
  for (double u : us) f.mean_us += u / n;
  std::sort(us.begin(), us.end());
  f.median_us = us[us.size() / 2];
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 300;
  velmor::RuntimeConfig config;
  velmor::runtime_config_init(&config);
  if (!velmor::configure_runtime(config)) return 1;
  velmor::QueryContext source;
  velmor::copy_default_query_context(&source);
  velmor::ChineseCalendarContext context;
  velmor::chinese_calendar_context_init(&context, &source, velmor::make_zone_config_minutes(480));

  std::mt19937_64 rng(2025);
  std::uniform_real_distribution<double> jd(2415020.5, 2488069.5);
  std::vector<SplitJulianDate> births(count);
  for (auto& t : births) velmor::sjd_from_jd(jd(rng), &t);

  measure(context, {births.begin(), births.begin() + std::min(count, 20)}, SolarTermSearchOptions{});  // warm-up
  std::printf("previous + next jie of %d births (built-in theories)\n", count);
  std::printf("%-34s %12s %12s %10s %12s %10s\n", "search", "samples", "evaluated", "max", "median us",
              "mean us");
  // The plain search goes through the crossing search's own sampler, which keeps no count: it evaluates every
  // sample that the run of every candidate with shared samples asks for.
  const Figures plain = measure(context, births, SolarTermSearchOptions{false, false});
  const Figures every = measure(context, births, SolarTermSearchOptions{false, true});
  const Figures skipping = measure(context, births, SolarTermSearchOptions{true, true});
  const auto row = [](const char* name, double samples, double evaluated, double max, const Figures& f) {
    char max_text[16] = "-";
    if (max > 0) std::snprintf(max_text, sizeof max_text, "%.0f", max);
    std::printf("%-34s %12.1f %12.1f %10s %12.1f %10.1f\n", name, samples, evaluated, max_text, f.median_us,
                f.mean_us);
  };
  row("every candidate, no sharing", every.mean_requests, every.mean_requests, 0, plain);
  row("every candidate, shared samples", every.mean_requests, every.mean_evaluations, every.max_evaluations, every);
  row("skipping, shared samples", skipping.mean_requests, skipping.mean_evaluations, skipping.max_evaluations,
      skipping);
  return 0;
}
