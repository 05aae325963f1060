// libFuzzer target: Kepler-elements text through the key/value parser, the decoder, the evaluator builder and one
// evaluation at each end and the middle of the file's coverage.
#include <cstddef>
#include <cstdint>

#include "sources/ephemeris_evaluator.h"
#include "formats/vke1_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velmor::KeyValueMap map;
  if (!velmor::parse_key_value_text(reinterpret_cast<const char*>(data), size, "VKE1", &map)) return 0;
  velmor::Vke1File file;
  if (!velmor::decode_vke1(map, &file)) return 0;
  velmor::EphemerisEvaluator e;
  if (!velmor::build_kepler_evaluator(file.elements.data(), file.elements.size(), &e, file.jd_start, file.jd_end)) {
    __builtin_trap();  // decode_vke1 has already checked that the sets cover the coverage
  }
  for (double jd : {file.jd_start, 0.5 * (file.jd_start + file.jd_end), file.jd_end}) {
    velmor::SplitJulianDate t;
    velmor::Vector3 out;
    if (!velmor::sjd_from_jd(jd, &t)) continue;
    e.position(t, e.blobs[0], &out);
    e.velocity(t, e.blobs[0], &out);
    e.acceleration(t, e.blobs[0], &out);
  }
  velmor::reset_ephemeris_evaluator(&e);
  velmor::destroy_ephemeris_evaluator(&e);
  return 0;
}
