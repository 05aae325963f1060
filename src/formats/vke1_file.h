#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "sources/ephemeris_evaluator.h"
#include "formats/key_value_text.h"
#include "formats/kepler_elements.h"

namespace velmor {

// The contents of a Kepler-elements text file ("VKE1"): one body about one center, the method id its route answers,
// the file's coverage [jd_start, jd_end] (TDB Julian dates) and its element sets in file order.
struct Vke1File {
  std::int32_t target = 0;
  std::int32_t center = 0;
  std::int32_t method_id = 0;
  double jd_start = 0.0;
  double jd_end = 0.0;
  std::vector<KeplerElements> elements;
};

// Checks a parsed key/value map as a VKE1 file: version 1, frame 1, target != center, method id != 0, coverage
// start < end, element_count >= 1 sets of ten values, each set valid, the sets covering the coverage within 1e-9
// day. False at the first broken rule or on memory exhaustion; *out is then reset to empty. The element count
// cannot make the reader reserve more sets than the map holds values for.
bool decode_vke1(const KeyValueMap& map, Vke1File* out);

// read_key_value_text with the magic "VKE1" (the identity of the version read to *identity when asked), then
// decode_vke1.
bool read_vke1_file(const std::string& path, Vke1File* out, FileIdentity* identity = nullptr);

// A Kepler evaluator (kind 3) from the file at `path` for the TDB window [start, end]; false when the file does
// not read, the window leaves the file's coverage or the sets do not cover the window.
bool build_kepler_evaluator_from_vke1(const std::string& path, EphemerisEvaluator* out, double start, double end);

}  // namespace velmor
