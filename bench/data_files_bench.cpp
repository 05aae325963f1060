// What large data files cost through the process-wide runtime: configuring with an OPM2 product, its first query,
// first queries from four threads at once, blocks of one segment in order and at random, blocks at random over
// many products, and cold blocks of Kepler catalogs. Each command runs one step in a process of its own and prints
// its time, the bytes the process read (/proc/self/io rchar) during the step and the process's peak resident memory
// (VmHWM) after it, so that a step's peak is not hidden by another's. bench/data_files_bench.py runs every step for
// two builds in turn.
//
//   data_files_bench generate DIR          writes the products (sparse: their coefficient fields are a hole) and
//                                          catalogs into DIR
//   data_files_bench configure FILE        configure_runtime with FILE as the one source path
//   data_files_bench first FILE            then one query
//   data_files_bench threads FILE          then four threads query four blocks at once
//   data_files_bench order|random FILE N   then N blocks of one segment each, in order or at random
//   data_files_bench many DIR N            DIR's products as the source path, then N blocks of one segment each
//                                          at random over them all
//   data_files_bench catalog FILE N        then N cold blocks of random objects
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/opm2_writer.h"
#include "../tests/support/process_io.h"
#include "../tests/support/vkc1_writer.h"
#include "runtime/ephemeris_runtime.h"

namespace {

using namespace velmor;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMiB = 1024 * 1024;

// 12 coefficients per component of 20 to 31 bits: about 115 bytes a segment of one day.
test_support::Opm2Spec product_of_size(std::uint64_t bytes) {
  test_support::Opm2Spec spec;
  spec.widths.clear();
  for (int k = 0; k < 36; ++k) spec.widths.push_back(static_cast<std::uint8_t>(20 + k % 12));
  spec.segments = bytes / 115;
  spec.zero_fields = true;
  return spec;
}

void report(const char* step, double seconds, std::uint64_t read_before, const char* extra = "") {
  std::printf("%s seconds=%.9g read_bytes=%llu peak_bytes=%llu%s\n", step, seconds,
              static_cast<unsigned long long>(test_support::bytes_read_so_far() - read_before),
              static_cast<unsigned long long>(test_support::peak_resident_bytes()), extra);
}

bool configure(const std::string& file) {
  const char* paths[] = {file.c_str()};
  RuntimeConfig config;
  runtime_config_init(&config);
  config.cache_capacity = 8192;
  config.source_paths = paths;
  config.source_path_count = 1;
  config.load_packaged_data = false;
  return configure_runtime(config);
}

bool query(std::int32_t target, std::int32_t center, double jd) {
  RouteRequest request;
  request.target = target;
  request.center = center;
  request.frame = 1;
  request.time = SplitJulianDate{static_cast<std::int64_t>(jd), jd - static_cast<double>(static_cast<std::int64_t>(jd))};
  request.parts = 3;
  StateResult result;
  return runtime_query_state(request, &result, nullptr) == kStatusOk;
}

constexpr int kManyProducts = 20;
constexpr std::int32_t kManyFirstTarget = 2000001;

// Segment k of the products written by `generate` starts at JD origin + k.
double segment_middle(std::uint64_t k) { return test_support::Opm2Spec{}.origin_jd + static_cast<double>(k) + 0.5; }

std::uint64_t segments_of(const std::string& file) {
  std::ifstream in(file, std::ios::binary | std::ios::ate);
  return product_of_size(static_cast<std::uint64_t>(in.tellg())).segments;
}

// The object count of a catalog written by `generate` (header word at 12).
std::size_t catalog_objects(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::uint32_t count = 0;
  in.seekg(12);
  in.read(reinterpret_cast<char*>(&count), sizeof count);
  return count;
}

int generate(const std::string& dir) {
  const struct {
    const char* name;
    std::uint64_t bytes;
  } products[] = {{"product_5MB.opm2", 5 * 1000 * 1000},
                  {"product_50MB.opm2", 50 * 1000 * 1000},
                  {"product_518MB.opm2", 518 * 1000 * 1000},
                  {"product_1GiB.opm2", 1024 * kMiB}};
  for (const auto& p : products) {
    if (!test_support::write_opm2_product(dir + "/" + p.name, product_of_size(p.bytes))) return 1;
  }
  // Twenty products of 5 MB, bodies kManyFirstTarget on: 100 MB together, more than the page budget.
  const std::string many = dir + "/products_20x5MB";
  std::filesystem::create_directories(many);
  for (int k = 0; k < kManyProducts; ++k) {
    test_support::Opm2Spec spec = product_of_size(5 * 1000 * 1000);
    spec.target = kManyFirstTarget + k;
    if (!test_support::write_opm2_product(many + "/p" + std::to_string(k) + ".opm2", spec)) return 1;
  }
  for (const std::uint32_t objects : {1000u, 100000u}) {
    const std::vector<std::uint8_t> bytes = test_support::vkc1_catalog_bytes(objects);
    std::ofstream out(dir + "/catalog_" + std::to_string(objects) + ".vkc1", std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) return 1;
  }
  // The steps that follow keep blocks, pages and resources only of files changed over a second before they read
  // them.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: data_files_bench generate DIR | STEP FILE [N]\n");
    return 2;
  }
  const std::string step = argv[1];
  const std::string file = argv[2];
  const long n = argc > 3 ? std::atol(argv[3]) : 4000;
  if (step == "generate") return generate(file);

  std::uint64_t read_before = test_support::bytes_read_so_far();
  auto t0 = Clock::now();
  if (!configure(file)) {
    std::fprintf(stderr, "configuration failed\n");
    return 1;
  }
  auto seconds_since = [](Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); };
  if (step == "configure") {
    report("configure", seconds_since(t0), read_before);
    return 0;
  }
  const bool catalog = step == "catalog";
  const bool many = step == "many";
  const std::uint64_t count = catalog ? 0 : many ? product_of_size(5 * 1000 * 1000).segments : segments_of(file);
  read_before = test_support::bytes_read_so_far();
  t0 = Clock::now();
  bool ok = true;
  if (step == "first") {
    ok = query(301, 399, segment_middle(count / 2));
    report("first", seconds_since(t0), read_before);
  } else if (step == "threads") {
    std::vector<std::thread> threads;
    std::vector<int> answered(4, 0);
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] { answered[t] = query(301, 399, segment_middle(count / 5 * (t + 1))); });
    }
    for (std::thread& th : threads) th.join();
    ok = std::count(answered.begin(), answered.end(), 1) == 4;
    report("threads", seconds_since(t0), read_before);
  } else if (step == "order" || step == "random" || many || catalog) {
    std::mt19937_64 rng(7);
    const std::uint64_t first = count / 3;
    // Distinct objects, so that every block is cold.
    std::vector<std::int32_t> objects(catalog ? catalog_objects(file) : 0);
    for (std::size_t i = 0; i < objects.size(); ++i) objects[i] = 1000000 + static_cast<std::int32_t>(i);
    std::shuffle(objects.begin(), objects.end(), rng);
    if (catalog && static_cast<std::size_t>(n) > objects.size()) ok = false;
    for (long i = 0; i < n && ok; ++i) {
      if (catalog) {
        ok = query(objects[static_cast<std::size_t>(i)], 10, 2452000.0);
      } else if (many) {
        const auto target = kManyFirstTarget + static_cast<std::int32_t>(rng() % kManyProducts);
        ok = query(target, 399, segment_middle(rng() % count));
      } else {
        ok = query(301, 399, segment_middle(step == "order" ? first + static_cast<std::uint64_t>(i) : rng() % count));
      }
    }
    char extra[64];
    std::snprintf(extra, sizeof extra, " per_block_seconds=%.9g", seconds_since(t0) / static_cast<double>(n));
    report(step.c_str(), seconds_since(t0), read_before, extra);
  } else {
    std::fprintf(stderr, "unknown step %s\n", step.c_str());
    return 2;
  }
  if (!ok) {
    std::fprintf(stderr, "a query failed\n");
    return 1;
  }
  return 0;
}
