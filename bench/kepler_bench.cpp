// Opening Kepler text files, Kepler catalogs and grid files, and one warm two-body evaluation, timed in a loop.
// Usage: kepler_bench [source_dir] [iterations]; reads the valid fixtures under source_dir/tests/fuzz_corpus
// (source_dir defaults to the current directory).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_report.h"
#include "runtime/kepler_routes.h"
#include "formats/vll1_grid.h"
#include "formats/vkc1_catalog.h"
#include "formats/vke1_file.h"

int main(int argc, char** argv) {
  const std::string root = std::string(argc > 1 ? argv[1] : ".") + "/tests/fuzz_corpus/";
  const long n = argc > 2 ? std::atol(argv[2]) : 20000;
  const std::string vke1 = root + "vke1/valid_two_sets_reversed.vke1";
  const std::string vkc1 = root + "vkc1/valid_three_objects.vkc1";
  const std::string vll1 = root + "vll1/valid_small.vll1";

  // Each lambda's bool result goes into report's volatile sink, so the timed call cannot be
  // dropped as unused.
  report("VKE1 parse (2 sets) to route", n, [&](long) {
    std::vector<velmor::KeplerElements> sets;
    velmor::EphemerisRoute route;
    return velmor::parse_kepler_elements_text(vke1, 1, &sets, &route);
  });
  // Destroying the view in each iteration makes every pass pay the full open and validate, and no
  // views pile up.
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

  // Built once, outside the timing, so the two loops below measure evaluation alone on a ready
  // evaluator; a failed build exits with 1.
  velmor::EphemerisEvaluator e;
  if (!velmor::build_kepler_evaluator_from_vke1(vke1, &e, 2451000.5, 2452000.5)) return 1;
  // Evaluations are far cheaper than opens, so they run 50 times as often: 1,000,000 with the
  // default 20000.
  const long m = n * 50;
  report("Kepler position (warm)", m, [&](long i) {
    // Days cycle through 2451100 to 2451899, all inside the built span 2451000.5 to 2452000.5.
    velmor::SplitJulianDate t{2451100 + (i % 800), 0.25};
    velmor::Vector3 r;
    return e.position(t, e.blobs[0], &r);
  });
  report("Kepler position + velocity + acceleration", m, [&](long i) {
    velmor::SplitJulianDate t{2451100 + (i % 800), 0.25};
    velmor::Vector3 r, v, a;
    // With &&, velocity and acceleration run only after the earlier calls succeed, and the result
    // is true only if all three do.
    return e.position(t, e.blobs[0], &r) && e.velocity(t, e.blobs[0], &v) && e.acceleration(t, e.blobs[0], &a);
  });
  velmor::reset_ephemeris_evaluator(&e);
  velmor::destroy_ephemeris_evaluator(&e);
  return 0;
}
