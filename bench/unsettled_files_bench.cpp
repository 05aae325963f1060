// What it costs that nothing read from a data file changed within the last second is kept. For each kind of file (an
// 18 MB OPM2 product, an SPK kernel of 4,096 records, a 1.4 MB catalog of 10,000 objects, a Kepler file of 1,000
// element sets), the file is written, the runtime configured with it at once, and queries made for as long as the
// file stays within the margin; then, the file settled, the runtime is configured again and the same number of
// queries made. Two loops each: one instant asked again and again (a block cache hit once a block is kept), and an
// instant of another block each time (a cold build, from the pages, product, kernel, element list or catalog layout
// kept once settled). Prints: kind, loop, phase, the configuration's time, the mean time of a query, queries made.
//
//   unsettled_files_bench [DIR]   writes its files into DIR (default: the temporary directory, TMPDIR or /tmp)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "../tests/formats/daf_builder.h"
#include "../tests/support/opm2_writer.h"
#include "../tests/support/vkc1_writer.h"
#include "runtime/ephemeris_runtime.h"
#include "time/file_bytes.h"

namespace {

using namespace velmor;
using Clock = std::chrono::steady_clock;

struct Kind {
  const char* name;
  const char* file_name;
  std::vector<std::uint8_t> bytes;
  std::function<RouteRequest(long)> query;  // the k-th block's query
};

RouteRequest question(std::int32_t target, std::int32_t center, double jd) {
  RouteRequest q;
  q.target = target;
  q.center = center;
  sjd_from_jd(jd, &q.time);
  q.parts = 3;
  return q;
}

// A Kepler file of body 2000001 about the Sun: 1,000 element sets of 10 days each from JD 2451000.5.
constexpr int kKeplerSets = 1000;
std::vector<std::uint8_t> kepler_file_bytes() {
  std::string text = "VKE1\nversion = 1\ntarget_id = 2000001\ncenter_id = 10\nmethod_id = 3001\nframe_id = 1\n";
  const auto jd = [](int k) { return std::to_string(2451000.5 + 10.0 * k); };
  text += "jd_tdb_start = " + jd(0) + "\njd_tdb_end = " + jd(kKeplerSets) + "\n";
  text += "element_count = " + std::to_string(kKeplerSets) + "\n";
  for (int k = 0; k < kKeplerSets; ++k) {
    const std::string e = "element." + std::to_string(k) + ".";
    text += e + "jd_tdb_start = " + jd(k) + "\n" + e + "jd_tdb_end = " + jd(k + 1) + "\n" + e +
            "epoch_jd_tdb = " + jd(k) + "\n" + e + "mu_au3_day2 = 0.00029591220828559115\n" + e +
            "semi_major_axis_au = 2.5\n" + e + "eccentricity = 0.1\n" + e + "inclination_rad = 0.2\n" + e +
            "longitude_ascending_node_rad = 0.3\n" + e + "argument_periapsis_rad = 0.4\n" + e +
            "mean_anomaly_at_epoch_rad = " + std::to_string(0.01 * k) + "\n";
  }
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

std::vector<Kind> kinds() {
  std::vector<Kind> out;
  test_support::Opm2Spec spec;
  spec.segments = 600'000;
  out.push_back({"OPM2 product, 18 MB", "p.opm2", test_support::opm2_product_bytes(spec), [spec](long k) {
                   const double day = static_cast<double>(k * 37 % static_cast<long>(spec.segments));
                   return question(spec.target, spec.center, spec.origin_jd + day + 0.5);
                 }});
  const std::vector<unsigned char> kernel =
      test_support::build_daf({test_support::linear_type2(1000001, 10, 0.0, 8 * 86400.0, 4096, 1e8, 1.0)});
  out.push_back({"SPK kernel, 4,096 records", "k.bsp", std::vector<std::uint8_t>(kernel.begin(), kernel.end()),
                 [](long k) { return question(1000001, 10, 2451545.0 + 32.0 * static_cast<double>(k % 1000) + 0.5); }});
  out.push_back({"catalog, 10,000 objects", "c.vkc1", test_support::vkc1_catalog_bytes(10'000), [](long k) {
                   return question(static_cast<std::int32_t>(1000000 + k % 10'000), 10, 2452000.0);
                 }});
  out.push_back({"Kepler file, 1,000 sets", "e.vke1", kepler_file_bytes(), [](long k) {
                   return question(2000001, 10, 2451000.5 + 10.0 * static_cast<double>(k % kKeplerSets) + 5.0);
                 }});
  return out;
}

bool write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out.flush());
}

bool settled_now(const std::string& path) {
  FileIdentity identity;
  return stat_file_identity(path, &identity) && is_file_version_settled(identity, file_clock_now());
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Configures the runtime with `path` alone and returns the seconds it took (negative when it failed).
double configure(const std::string& path) {
  const char* paths[] = {path.c_str()};
  RuntimeConfig config;
  runtime_config_init(&config);
  config.source_paths = paths;
  config.source_path_count = 1;
  config.load_packaged_data = false;
  const auto t0 = Clock::now();
  return configure_runtime(config) ? seconds_since(t0) : -1.0;
}

// Queries the loop's k-th instant for k = 0, 1, ... while `go` says so, at most `limit` times; returns the queries
// made and sets the mean seconds of one and the failures.
long run_queries(const Kind& kind, bool same_block, long limit, const std::function<bool()>& go, double* mean,
                 long* failed) {
  long made = 0;
  *failed = 0;
  const auto t0 = Clock::now();
  while (made < limit && go()) {
    StateResult r;
    if (runtime_query_state(kind.query(same_block ? 0 : made), &r, nullptr) != kStatusOk) ++*failed;
    ++made;
  }
  *mean = made > 0 ? seconds_since(t0) / static_cast<double>(made) : 0.0;
  return made;
}

void print(const Kind& kind, const char* loop, const char* phase, double configured, long made, double mean,
           long failed) {
  std::printf("%-26s %-14s %-22s configure %9.3f ms  query %10.1f us  %7ld queries  %ld failed\n", kind.name, loop,
              phase, configured * 1e3, mean * 1e6, made, failed);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : std::filesystem::temp_directory_path().string();
  for (const Kind& kind : kinds()) {
    const std::string path = (std::filesystem::path(dir) / kind.file_name).string();
    for (const bool same_block : {true, false}) {
      const char* loop = same_block ? "same block" : "another block";
      if (!write_file(path, kind.bytes)) {
        std::printf("cannot write %s\n", path.c_str());
        return 1;
      }
      const double fresh = configure(path);
      double mean = 0.0;
      long failed = 0;
      const long made = run_queries(kind, same_block, 1'000'000, [&] { return !settled_now(path); }, &mean, &failed);
      print(kind, loop, "within the margin", fresh, made, mean, failed);
      while (!settled_now(path)) ::usleep(10'000);
      const double settled = configure(path);
      run_queries(kind, same_block, made, [] { return true; }, &mean, &failed);
      print(kind, loop, "settled", settled, made, mean, failed);
    }
    std::filesystem::remove(path);
  }
  return 0;
}
