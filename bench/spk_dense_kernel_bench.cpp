// Queries of an SPK kernel of short records through the process-wide runtime, for its time and its memory as a whole
// process. Usage (from the repository root):
//   spk_dense_kernel_bench write FILE [RECORD_SECONDS [COEFFICIENTS [DAYS [START_SECONDS]]]]
//   spk_dense_kernel_bench random FILE [QUERIES]
//   spk_dense_kernel_bench boundaries FILE [QUERIES]
// `write` writes a type 2 kernel of one segment (2000001 relative to 10; defaults: records of 10 s, 8 coefficients a
// component, 40 days from 864000 s past J2000 (JD 2451555): 72 MB, whose first 32-day block holds 29 days). `random`
// and `boundaries` configure FILE as the one source path and query it QUERIES times (default 100; fixed seeds) at
// random instants of the segment or exactly on its record boundaries (init + k x interval as split dates). Prints
// the queries answered, the statuses of the others, and the time per query; run the writing and the queries as
// separate processes so that the queries' peak memory is their own.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "../tests/formats/daf_builder.h"
#include "formats/spk_kernel.h"
#include "runtime/ephemeris_runtime.h"
#include "time/split_date.h"

using namespace velmor;

namespace {

int write_kernel(const std::string& path, double interval, int n, double days, double start) {
  test_support::ChebyshevSegmentShape shape;
  shape.init = start;
  shape.interval = interval;
  shape.records = static_cast<int>(days * 86400.0 / interval);
  shape.n = n;
  const std::vector<unsigned char> bytes = test_support::build_daf({test_support::chebyshev_segment(shape, 1)});
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  std::printf("%s: %d records of %g s, %d coefficients a component, %zu bytes\n", path.c_str(), shape.records,
              interval, n, bytes.size());
  return out ? 0 : 1;
}

int query_kernel(const std::string& path, bool boundaries, int queries) {
  internal::SpkKernel* kernel = nullptr;
  std::vector<double> directory;
  if (!internal::open_spk_kernel(path, &kernel) || kernel->summaries.size() != 1 ||
      !internal::read_daf_doubles(kernel, kernel->summaries[0].end_address - 3, 4, &directory)) {
    std::printf("cannot read %s\n", path.c_str());
    internal::destroy_spk_kernel(kernel);
    return 1;
  }
  const double init = directory[0], interval = directory[1], records = directory[3];
  internal::destroy_spk_kernel(kernel);
  const char* paths[] = {path.c_str()};
  RuntimeConfig config;
  runtime_config_init(&config);
  config.source_paths = paths;
  config.source_path_count = 1;
  config.load_packaged_data = false;
  if (!configure_runtime(config)) {
    std::printf("cannot configure %s\n", path.c_str());
    return 1;
  }
  std::mt19937_64 rng(boundaries ? 60 : 100);
  std::uniform_int_distribution<std::int64_t> record(1, static_cast<std::int64_t>(records) - 1);
  std::uniform_real_distribution<double> within(0.0, 1.0);
  std::map<StatusCode, int> failures;
  int answered = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < queries; ++i) {
    const double k = static_cast<double>(record(rng)) + (boundaries ? 0.0 : within(rng));
    RouteRequest q;
    q.target = 2000001;
    q.center = 10;
    q.frame = 1;
    q.parts = 3;
    sjd_add_seconds(kJ2000, &q.time, init + k * interval);
    StateResult r;
    const StatusCode s = runtime_query_state(q, &r, nullptr);
    if (s == kStatusOk) {
      ++answered;
    } else {
      ++failures[s];
    }
  }
  const auto t1 = std::chrono::steady_clock::now();
  std::printf("%s: %d of %d queries %s answered, %.1f us a query", path.c_str(), answered, queries,
              boundaries ? "on record boundaries" : "at random instants",
              std::chrono::duration<double, std::micro>(t1 - t0).count() / queries);
  for (const auto& [status, count] : failures) std::printf("; %d answered %d", count, status);
  std::printf("\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (argc < 3 || (mode != "write" && mode != "random" && mode != "boundaries")) {
    std::fprintf(stderr, "usage: %s write FILE [RECORD_SECONDS [COEFFICIENTS [DAYS [START_SECONDS]]]]\n"
                         "       %s random|boundaries FILE [QUERIES]\n", argv[0], argv[0]);
    return 2;
  }
  const auto arg = [&](int i, double fallback) { return argc > i ? std::atof(argv[i]) : fallback; };
  if (mode == "write") {
    return write_kernel(argv[2], arg(3, 10.0), static_cast<int>(arg(4, 8)), arg(5, 40.0), arg(6, 864000.0));
  }
  return query_kernel(argv[2], mode == "boundaries", static_cast<int>(arg(3, 100)));
}
