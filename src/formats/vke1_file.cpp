/*
 * Turns a parsed VKE1 key/value map into a Vke1File and builds Kepler evaluators from it.
 * read_vke1_file reads the text with the magic VKE1 and passes the map to decode_vke1. decode_vke1
 * clears the output, runs the checks in decode_into, and clears the output again on any failure,
 * including a thrown std::bad_alloc. build_kepler_evaluator_from_vke1 holds the requested window
 * to the decoded coverage before it builds.
 */
#include "formats/vke1_file.h"

#include <algorithm>
#include <new>

namespace velmor {
namespace {

// Element keys of one set, in the order of the KeplerElements fields.
constexpr const char* kElementKeys[10] = {
    "jd_tdb_start",       "jd_tdb_end",       "epoch_jd_tdb", "mu_au3_day2",
    "semi_major_axis_au", "eccentricity",     "inclination_rad", "longitude_ascending_node_rad",
    "argument_periapsis_rad", "mean_anomaly_at_epoch_rad"};

// Fills *out as it goes, so a false return can leave it half written; decode_vke1 is what resets
// it. Set i is read from the keys element.i.<name>, e.g. element.0.eccentricity, taken in
// kElementKeys order.
bool decode_into(const KeyValueMap& map, Vke1File* out) {
  std::int32_t version = 0;
  std::int32_t frame = 0;
  std::uint32_t element_count = 0;
  if (!lookup_int(map, "version", &version) || version != 1) return false;
  if (!lookup_int(map, "target_id", &out->target) || !lookup_int(map, "center_id", &out->center) ||
      !lookup_int(map, "method_id", &out->method_id) || !lookup_int(map, "frame_id", &frame) || frame != 1) {
    return false;
  }
  if (!lookup_double(map, "jd_tdb_start", &out->jd_start) || !lookup_double(map, "jd_tdb_end", &out->jd_end)) {
    return false;
  }
  if (!lookup_uint32(map, "element_count", &element_count) || element_count == 0) return false;

  // A set needs ten keys of the map, so no more than size / 10 sets can be complete: the reservation is bounded
  // by the file, not by the count it claims.
  out->elements.reserve(std::min<std::size_t>(element_count, map.size() / 10));
  for (std::uint32_t i = 0; i < element_count; ++i) {
    const std::string prefix = "element." + std::to_string(i) + ".";
    double v[10];
    for (int k = 0; k < 10; ++k) {
      if (!lookup_double(map, prefix + kElementKeys[k], &v[k])) return false;
    }
    KeplerElements set;
    if (!make_kepler_elements(out->target, out->center, &set, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8],
                              v[9])) {
      return false;
    }
    out->elements.push_back(set);
  }

  // The product is built over the file's coverage only to check that the sets cover it, and is
  // then freed at once; a failed build rejects the file.
  KeplerProduct* product = nullptr;
  if (!build_kepler_product(out->elements.data(), out->elements.size(), &product, out->jd_start, out->jd_end)) {
    return false;
  }
  free_kepler_product(product);
  return out->target != out->center && out->method_id != 0 && out->jd_start < out->jd_end;
}

}  // namespace

bool decode_vke1(const KeyValueMap& map, Vke1File* out) {
  if (out == nullptr) return false;
  *out = Vke1File{};
  // decode_into allocates the key strings and the element vector; running out of memory there is
  // turned into the same false, emptied result as a bad file.
  try {
    if (decode_into(map, out)) return true;
  } catch (const std::bad_alloc&) {
  }
  *out = Vke1File{};
  return false;
}

bool read_vke1_file(const std::string& path, Vke1File* out, FileIdentity* identity) {
  if (out == nullptr) return false;
  *out = Vke1File{};
  KeyValueMap map;
  if (!read_key_value_text(path, "VKE1", &map, identity)) return false;
  return decode_vke1(map, out);
}

bool build_kepler_evaluator_from_vke1(const std::string& path, EphemerisEvaluator* out, double start, double end) {
  if (out == nullptr) return false;
  Vke1File file;
  if (!read_vke1_file(path, &file)) return false;
  // Negated comparisons, so that a NaN window is refused.
  if (!(start >= file.jd_start) || !(end <= file.jd_end)) return false;
  return build_kepler_evaluator(file.elements.data(), file.elements.size(), out, start, end);
}

}  // namespace velmor
