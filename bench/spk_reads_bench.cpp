// What reading SPK kernels costs. Usage (from the repository root): spk_reads_bench [DE421 excerpt, default
// tests/data/spk/de421_excerpt.bsp] [open | cold | turns: that measurement alone]
// Three measurements, each the fastest of five rounds (the machine is shared): a kernel's opening (open_spk_kernel
// and destroy_spk_kernel); one cold SPK block through the process-wide runtime, the kernel configured as a source
// path and its descriptor held (a cache of one slot and two blocks queried in turn, so every query builds); and a
// cold block of each of 100 kernels in turn, more than the runtime keeps descriptors for. The 100 kernels are copies
// of the excerpt written to a temporary directory, the Moon's segment of copy i given the target 2100001 + i.
// Prints: name, nanoseconds per call, calls.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "../tests/formats/daf_builder.h"
#include "formats/spk_kernel.h"
#include "runtime/ephemeris_runtime.h"
#include "time/split_date.h"

using namespace velmor;

namespace {

volatile double sink = 0.0;

template <class F>
void measure(const char* name, int calls, F&& f) {
  for (int i = 0; i < calls / 10 + 1; ++i) f(i);  // warm
  double best = 1e300;
  for (int round = 0; round < 5; ++round) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) f(i);
    const auto t1 = std::chrono::steady_clock::now();
    const double ns = std::chrono::duration<double, std::nano>(t1 - t0).count() / calls;
    if (ns < best) best = ns;
  }
  std::printf("%-52s %10.1f ns %9d calls\n", name, best, calls);
}

RouteRequest question(std::int32_t target, std::int32_t center, double jd) {
  RouteRequest q;
  q.target = target;
  q.center = center;
  sjd_from_jd(jd, &q.time);
  q.parts = 3;
  q.policy_key = 2;  // any SPK product
  return q;
}

bool configure_sources(const std::vector<std::string>& paths) {
  std::vector<const char*> names;
  for (const std::string& p : paths) names.push_back(p.c_str());
  RuntimeConfig config;
  runtime_config_init(&config);
  config.cache_capacity = 1;
  config.source_paths = names.data();
  config.source_path_count = names.size();
  config.load_packaged_data = false;
  return configure_runtime(config);
}

void query(const RouteRequest& q) {
  StateResult r;
  if (runtime_query_state(q, &r, nullptr) != kStatusOk) std::printf("query of %d failed\n", q.target);
  sink = sink + r.state.position.x;
}

// Copies of `path` whose Moon segment (301 relative to 3) is renamed 2100001 + i in copy i.
std::vector<std::string> write_copies(const std::string& path, const std::filesystem::path& dir, int count) {
  internal::SpkKernel* kernel = nullptr;
  if (!internal::open_spk_kernel(path, &kernel)) return {};
  std::size_t moon = kernel->summaries.size();
  for (std::size_t j = 0; j < kernel->summaries.size(); ++j) {
    const internal::SpkSegmentSummary& s = kernel->summaries[j];
    if (s.target == 301 && s.center == 3 && s.summary_record == 2) moon = j;
  }
  internal::destroy_spk_kernel(kernel);
  std::ifstream in(path, std::ios::binary);
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (moon == bytes.size() || bytes.size() < 2048) return {};
  std::vector<std::string> paths;
  for (int i = 0; i < count; ++i) {
    test_support::put<std::int32_t>(&bytes, test_support::daf_summary_offset(moon, 16), 2100001 + i);
    char name[16];
    std::snprintf(name, sizeof name, "k%03d.bsp", i);
    paths.push_back((dir / name).string());
    std::ofstream(paths.back(), std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                         static_cast<std::streamsize>(bytes.size()));
  }
  return paths;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string excerpt = argc > 1 ? argv[1] : "tests/data/spk/de421_excerpt.bsp";
  const std::string only = argc > 2 ? argv[2] : "";
  const auto wanted = [&](const char* name) { return only.empty() || only == name; };
  if (wanted("open")) {
    measure("open DE421 excerpt (4 segments)", 20000, [&](int) {
      internal::SpkKernel* k = nullptr;
      sink = sink + internal::open_spk_kernel(excerpt, &k);
      internal::destroy_spk_kernel(k);
    });
  }
  if (wanted("cold")) {
    if (!configure_sources({excerpt})) {
      std::printf("cannot configure %s\n", excerpt.c_str());
      return 1;
    }
    // JD 2451545 and 2451560 lie in two blocks of the 32-day grid.
    const RouteRequest blocks[2] = {question(301, 3, 2451545.0), question(301, 3, 2451560.0)};
    measure("cold block 301/3, descriptor held", 20000, [&](int i) { query(blocks[i & 1]); });
  }
  if (!wanted("turns")) return 0;
  std::string pattern = (std::filesystem::temp_directory_path() / "spk_reads_benchXXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const std::filesystem::path dir = pattern;
  constexpr int kKernels = 100;
  const std::vector<std::string> copies = write_copies(excerpt, dir, kKernels);
  // Kernels changed less than a second before they are opened are not kept for later builds.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  if (copies.size() != kKernels || !configure_sources(copies)) {
    std::printf("cannot configure the copies of %s\n", excerpt.c_str());
  } else {
    measure("cold block of 100 kernels in turn", 20000, [&](int i) {
      query(question(2100001 + i % kKernels, 3, 2451545.0));
    });
  }
  std::filesystem::remove_all(dir);
  return 0;
}
