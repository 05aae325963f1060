// Opening Kepler text files, Kepler catalogs and grid files, and one warm two-body evaluation, timed in a loop.
// Usage: kepler_bench [source_dir] [iterations]; reads the valid fixtures under source_dir/tests/fuzz_corpus
// (source_dir defaults to the current directory).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/kepler_routes.h"
#include "formats/vll1_grid.h"
#include "formats/vkc1_catalog.h"
#include "formats/vke1_file.h"

namespace {

template <typename F>
void report(const char* name, long iterations, F f) {
  volatile bool sink = false;
  const auto t0 = std::chrono::steady_clock::now();
  for (long i = 0; i < iterations; ++i) sink = f(i);
  const auto t1 = std::chrono::steady_clock::now();
  const double ns = std::chrono::duration<double, std::nano>(t1 - t0).count() / static_cast<double>(iterations);
  std::printf("%-44s %10.1f ns/op  (%ld iterations, last result %d)\n", name, ns, iterations, static_cast<int>(sink));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string root = std::string(argc > 1 ? argv[1] : ".") + "/tests/fuzz_corpus/";
  const long n = argc > 2 ? std::atol(argv[2]) : 20000;
  const std::string vke1 = root + "vke1/valid_two_sets_reversed.vke1";
  const std::string vkc1 = root + "vkc1/valid_three_objects.vkc1";
  const std::string vll1 = root + "vll1/valid_small.vll1";

  report("VKE1 parse (2 sets) to route", n, [&](long) {
    std::vector<velmor::KeplerElements> sets;
    velmor::EphemerisRoute route;
    return velmor::parse_kepler_elements_text(vke1, 1, &sets, &route);
  });
  report("VKC1 open + validate (3 objects)", n, [&](long) {
    velmor::KeplerCatalog view;
    const bool ok = velmor::open_kepler_catalog(&view, vkc1);
    velmor::destroy_kepler_catalog(&view);
    return ok;
  });
  report("VKC1 evaluator from path (object 0)", n, [&](long) {
    velmor::EphemerisEvaluator e;
    const bool ok = velmor::build_kepler_evaluator_from_catalog(vkc1, 0, &e, 2451000.5, 2453000.5);
    velmor::reset_ephemeris_evaluator(&e);
    velmor::destroy_ephemeris_evaluator(&e);
    return ok;
  });
  report("VLL1 open + validate", n, [&](long) {
    velmor::GridFile grid;
    const bool ok = velmor::open_grid_file(&grid, vll1) == velmor::kStatusOk;
    velmor::close_grid_file(&grid);
    return ok;
  });

  velmor::EphemerisEvaluator e;
  if (!velmor::build_kepler_evaluator_from_vke1(vke1, &e, 2451000.5, 2452000.5)) return 1;
  const long m = n * 50;
  report("Kepler position (warm)", m, [&](long i) {
    velmor::SplitJulianDate t{2451100 + (i % 800), 0.25};
    velmor::Vector3 r;
    return e.position(t, e.blobs[0], &r);
  });
  report("Kepler position + velocity + acceleration", m, [&](long i) {
    velmor::SplitJulianDate t{2451100 + (i % 800), 0.25};
    velmor::Vector3 r, v, a;
    return e.position(t, e.blobs[0], &r) && e.velocity(t, e.blobs[0], &v) && e.acceleration(t, e.blobs[0], &a);
  });
  velmor::reset_ephemeris_evaluator(&e);
  velmor::destroy_ephemeris_evaluator(&e);
  return 0;
}
