// libFuzzer target: a Kepler catalog image through validation, the entry routes and, for the first objects, the
// evaluator builder and one evaluation in the middle of the object's window.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/kepler_routes.h"
#include "sources/ephemeris_evaluator.h"
#include "formats/vkc1_catalog.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An exact-size copy, so that any read past the image is caught by the address sanitizer.
  const std::vector<std::uint8_t> image(data, data + size);
  velmor::KeplerCatalog view;
  if (!velmor::validate_kepler_catalog(&view, image.data(), image.size())) return 0;
  const std::uint32_t objects = view.object_count < 64 ? view.object_count : 64;
  for (std::uint32_t i = 0; i < objects; ++i) {
    velmor::EphemerisRoute route;
    if (!velmor::make_catalog_entry_route("fuzz.vkc1", &view, i, &route)) continue;
    velmor::EphemerisEvaluator e;
    if (!velmor::build_kepler_evaluator_from_open_catalog(view, i, &e, route.jd_start, route.jd_end)) continue;
    velmor::SplitJulianDate t;
    velmor::Vector3 out;
    if (velmor::sjd_from_jd(0.5 * (route.jd_start + route.jd_end), &t)) {
      e.position(t, e.blobs[0], &out);
      e.velocity(t, e.blobs[0], &out);
      e.acceleration(t, e.blobs[0], &out);
    }
    velmor::reset_ephemeris_evaluator(&e);
    velmor::destroy_ephemeris_evaluator(&e);
  }
  return 0;
}
