// Configuration cost of a data root of 1,000 files, by scan and by index: 250 copies each of the DE421 excerpt,
// an OPM2 product, a Kepler text file and a Kepler catalog, in ten subdirectories of a temporary "data" root.
// Usage: discovery_bench [source_dir] [repetitions]; copies the fixtures under source_dir/tests (source_dir
// defaults to the current directory). Prints the median time of each road.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "runtime/data_root_index.h"
#include "runtime/discovery.h"
#include "runtime/ephemeris_runtime.h"
#include "runtime/route_registry.h"
#include "runtime/source_paths.h"

namespace {

namespace fs = std::filesystem;

template <typename F>
void report(const char* name, int repetitions, F f) {
  std::vector<double> ms;
  std::size_t routes = 0;
  for (int i = 0; i < repetitions; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    routes = f();
    const auto t1 = std::chrono::steady_clock::now();
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%-52s %9.2f ms median  (%d runs, %zu routes)\n", name, ms[ms.size() / 2], repetitions, routes);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path source = fs::path(argc > 1 ? argv[1] : ".") / "tests";
  const int repetitions = argc > 2 ? std::atoi(argv[2]) : 5;
  // Built by appending: GCC 12 warns falsely (-Wrestrict) on "literal" + std::string temporaries.
  std::string base_name = "velmor_discovery_bench_";
  base_name += std::to_string(::getpid());
  const fs::path base = fs::temp_directory_path() / base_name;
  const fs::path root = base / "data";
  const struct {
    const char* fixture;
    const char* extension;
  } kinds[] = {{"data/spk/de421_excerpt.bsp", ".bsp"},
               {"data/opm2/valid_kind1.opm2", ".opm2"},
               {"fuzz_corpus/vke1/valid_minimal.vke1", ".vke1"},
               {"fuzz_corpus/vkc1/valid_three_objects.vkc1", ".vkc1"}};
  for (int i = 0; i < 1000; ++i) {
    std::string dir_name = "d", file_name = "f";
    dir_name += std::to_string(i % 10);
    const fs::path dir = root / dir_name;
    fs::create_directories(dir);
    const auto& k = kinds[i % 4];
    file_name += std::to_string(i);
    file_name += k.extension;
    fs::copy_file(source / k.fixture, dir / file_name, fs::copy_options::overwrite_existing);
    fs::last_write_time(dir / file_name, fs::file_time_type::clock::now() - std::chrono::hours(1));
  }
  // No index is written for files changed less than a second before their root was listed: wait until the last
  // copy's change is more than a second past, so that the files are as those put in a data root before.
  auto file_clock_second = [] {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return now.tv_sec;
  };
  const std::time_t copied = std::time(nullptr);
  while (file_clock_second() <= copied + 1) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::string root_path = root.string();
  const std::string index_path = (root / "index.opc").string();
  std::vector<velmor::DiscoveryHandler> handlers;
  velmor::register_builtin_discovery_handlers(&handlers);

  report("scan (discover_routes, no index written)", repetitions, [&] {
    std::vector<velmor::EphemerisRoute> routes;
    velmor::discover_routes(root_path, handlers, false, &routes);
    return routes.size();
  });
  report("scan and write index.opc", repetitions, [&] {
    fs::remove(index_path);
    std::vector<velmor::EphemerisRoute> routes;
    velmor::scan_indexed_directory(root_path, handlers, false, &routes);
    return routes.size();
  });
  report("read through a valid index.opc", repetitions, [&] {
    std::vector<velmor::EphemerisRoute> routes;
    velmor::scan_indexed_directory(root_path, handlers, false, &routes);
    return routes.size();
  });
  report("register as data root, by index (with preloading)", repetitions, [&] {
    velmor::RuntimeRegistry registry;
    velmor::register_data_roots({root_path}, &registry);
    return static_cast<std::size_t>(velmor::route_count(&registry));
  });
  report("register as data root, by scan (with preloading)", repetitions, [&] {
    fs::remove(index_path);
    velmor::RuntimeRegistry registry;
    velmor::register_data_roots({root_path}, &registry);
    return static_cast<std::size_t>(velmor::route_count(&registry));
  });
  // As a source path every route is registered, so every kernel and Kepler file is opened for preloading.
  report("register as source path, by index (with preloading)", repetitions, [&] {
    velmor::RuntimeRegistry registry;
    velmor::register_source_path(root_path.c_str(), false, &registry);
    return static_cast<std::size_t>(velmor::route_count(&registry));
  });
  report("register as source path, by scan (with preloading)", repetitions, [&] {
    fs::remove(index_path);
    velmor::RuntimeRegistry registry;
    velmor::register_source_path(root_path.c_str(), false, &registry);
    return static_cast<std::size_t>(velmor::route_count(&registry));
  });
  // The whole configuration: the data root beside the 28 built-in routes, a fresh registry and cache each time.
  const std::string base_path = base.string();
  velmor::RuntimeConfig config;
  velmor::runtime_config_init(&config);
  config.data_root = base_path.c_str();
  report("configure_runtime with the data root, by index", repetitions, [&] {
    velmor::configure_runtime(config);
    velmor::RuntimeSummary summary;
    velmor::runtime_summary(&summary);
    return static_cast<std::size_t>(summary.route_count);
  });
  report("configure_runtime with the data root, by scan", repetitions, [&] {
    fs::remove(index_path);
    velmor::configure_runtime(config);
    velmor::RuntimeSummary summary;
    velmor::runtime_summary(&summary);
    return static_cast<std::size_t>(summary.route_count);
  });
  fs::remove_all(base);
  return 0;
}
