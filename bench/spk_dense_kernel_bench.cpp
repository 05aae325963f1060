// Builds and queries of an SPK kernel of short records, for their time and their memory as a whole process. Usage
// (from the repository root):
//   spk_dense_kernel_bench write FILE [RECORD_SECONDS [COEFFICIENTS [DAYS [START_SECONDS [LISTED]]]]]
//   spk_dense_kernel_bench build FILE
//   spk_dense_kernel_bench random FILE [QUERIES]
//   spk_dense_kernel_bench boundaries FILE [QUERIES]
// `write` writes a type 2 kernel of one segment (2000001 relative to 10; defaults: records of 10 s, 8 coefficients a
// component, 40 days from 864000 s past J2000 (JD 2451555): 72 MB, whose first 32-day block holds 29 days), its
// summary records listing the segment LISTED times (default 1), 25 to a record. `build` builds that first block's
// evaluator once, straight from the opened kernel. `random` and `boundaries` configure FILE as the one source path
// and query it QUERIES times (default 100; fixed seeds) at random instants of the segment or exactly on its record
// boundaries (init + k x interval as split dates). Each prints what it did, its time, and the process's peak
// resident memory; run the writing and the rest as separate processes so that the peak is theirs.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "../tests/formats/daf_builder.h"
#include "formats/spk_evaluator.h"
#include "formats/spk_kernel.h"
#include "runtime/ephemeris_runtime.h"
#include "time/split_date.h"

using namespace velmor;

namespace {

long peak_megabytes() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

// Makes the kernel's one summary record list its segment `listed` times: 25 in it, the rest in summary records (each
// with its empty name record) appended to the file and chained after it.
void list_segment(std::vector<unsigned char>* bytes, int listed) {
  unsigned char summary[40];
  std::memcpy(summary, bytes->data() + 1024 + 24, 40);
  std::size_t record = 1;  // 0-based index of the summary record being filled
  for (int done = 0; done < listed;) {
    const int here = std::min(25, listed - done);
    const std::size_t at = record * 1024;
    for (int j = 0; j < here; ++j) std::memcpy(bytes->data() + at + 24 + 40 * j, summary, 40);
    test_support::put<double>(bytes, at + 16, here);
    done += here;
    if (done == listed) break;
    const std::size_t next = bytes->size() / 1024;
    bytes->resize(bytes->size() + 2 * 1024, 0);
    test_support::put<double>(bytes, at, static_cast<double>(next + 1));
    test_support::put<double>(bytes, next * 1024 + 8, static_cast<double>(record + 1));
    test_support::put<std::int32_t>(bytes, test_support::kDafBward, static_cast<std::int32_t>(next + 1));
    record = next;
  }
}

int write_kernel(const std::string& path, double interval, int n, double days, double start, int listed) {
  test_support::ChebyshevSegmentShape shape;
  shape.init = start;
  shape.interval = interval;
  shape.records = static_cast<int>(days * 86400.0 / interval);
  shape.n = n;
  std::vector<unsigned char> bytes = test_support::build_daf({test_support::chebyshev_segment(shape, 1)});
  list_segment(&bytes, listed);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  std::printf("%s: %d records of %g s, %d coefficients a component, listed %d times, %zu bytes\n", path.c_str(),
              shape.records, interval, n, listed, bytes.size());
  return out ? 0 : 1;
}

// The evaluator of the segment's first 32-day block, from its start to the next block line.
int build_block(const std::string& path) {
  internal::SpkKernel* kernel = nullptr;
  if (!internal::open_spk_kernel(path, &kernel) || kernel->summaries.empty()) {
    std::printf("cannot read %s\n", path.c_str());
    internal::destroy_spk_kernel(kernel);
    return 1;
  }
  const double start = kernel->summaries[0].start / 86400.0 + 2451545.0;
  const double end = std::floor(start / 32.0) * 32.0 + 32.0;
  EphemerisEvaluator e;
  const auto t0 = std::chrono::steady_clock::now();
  const bool built = internal::build_spk_evaluator(kernel, 2000001, 10, &e, start, end);
  const auto t1 = std::chrono::steady_clock::now();
  std::printf("%s: block JD %.1f to %.1f %s, %llu bytes, %.2f s, peak %ld MB\n", path.c_str(), start, end,
              built ? "built" : "not built", static_cast<unsigned long long>(e.data_size),
              std::chrono::duration<double>(t1 - t0).count(), peak_megabytes());
  reset_ephemeris_evaluator(&e);
  internal::destroy_spk_kernel(kernel);
  return built ? 0 : 1;
}

int query_kernel(const std::string& path, bool boundaries, int queries) {
  internal::SpkKernel* kernel = nullptr;
  std::vector<double> directory;
  if (!internal::open_spk_kernel(path, &kernel) || kernel->summaries.empty() ||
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
  std::printf(", peak %ld MB\n", peak_megabytes());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (argc < 3 || (mode != "write" && mode != "build" && mode != "random" && mode != "boundaries")) {
    std::fprintf(stderr, "usage: %s write FILE [RECORD_SECONDS [COEFFICIENTS [DAYS [START_SECONDS [LISTED]]]]]\n"
                         "       %s build FILE\n"
                         "       %s random|boundaries FILE [QUERIES]\n", argv[0], argv[0], argv[0]);
    return 2;
  }
  const auto arg = [&](int i, double fallback) { return argc > i ? std::atof(argv[i]) : fallback; };
  if (mode == "write") {
    return write_kernel(argv[2], arg(3, 10.0), static_cast<int>(arg(4, 8)), arg(5, 40.0), arg(6, 864000.0),
                        static_cast<int>(arg(7, 1)));
  }
  if (mode == "build") return build_block(argv[2]);
  return query_kernel(argv[2], mode == "boundaries", static_cast<int>(arg(3, 100)));
}
