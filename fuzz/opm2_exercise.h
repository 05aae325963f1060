// Drives every OPM2 reader over one untrusted image; shared by the libFuzzer target and the corpus replay test.
#pragma once
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "sources/ephemeris_evaluator.h"
#include "formats/opm2_evaluator.h"
#include "formats/opm2_format.h"
#include "formats/opm2_product.h"

namespace velmor {

struct Opm2ExerciseResult {
  bool probed = false;
  bool built = false;
  bool windowed = false;
  int evaluations = 0;  // successful state evaluations of the whole product
  bool consistent = true;  // a windowed product answered exactly as the whole one wherever both answered
};

inline Opm2ExerciseResult exercise_opm2_image(const std::uint8_t* data, std::size_t size) {
  Opm2ExerciseResult r;
  Opm2EpheInfo ephe;
  Opm2GridInfo grid;
  clear_opm2_ephe_info(&ephe);
  clear_opm2_grid_info(&grid);
  std::uint32_t number = 0;
  r.probed = probe_opm2_header(data, size, &ephe, &grid, &number);
  EphemerisEvaluator whole;
  r.built = build_opm2_evaluator(data, size, nullptr, &whole);
  if (!r.built) return r;
  const double start = ephe.jd_start;
  const double span = ephe.jd_end - ephe.jd_start;
  // The window's fractions of the span come from the image's last two bytes.
  const double a = size >= 2 ? data[size - 2] / 256.0 : 0.0;
  const double b = size >= 1 ? data[size - 1] / 256.0 : 1.0;
  Opm2LoadOptions options{true, start + span * (a < b ? a : b), start + span * (a < b ? b : a)};
  EphemerisEvaluator part;
  r.windowed = build_opm2_evaluator(data, size, &options, &part);
  for (int k = 0; k <= 16; ++k) {
    SplitJulianDate t;
    if (!sjd_from_jd(start + span * (k / 16.0), &t)) continue;
    StateVector s;
    Vector3 p;
    Vector3 v;
    const bool ok = whole.state(t, whole.blobs[0], &s);
    r.evaluations += ok ? 1 : 0;
    whole.position(t, whole.blobs[0], &p);
    whole.velocity(t, whole.blobs[0], &v);
    whole.position_velocity(t, whole.blobs[0], &p, &v);
    whole.acceleration(t, whole.blobs[0], &v);
    // Near a window's ends the windowed product may pick the neighbouring segment by the end tolerance.
    const double jd = start + span * (k / 16.0);
    if (r.windowed && jd - options.window_start > 1e-8 && options.window_end - jd > 1e-8) {
      StateVector w;
      if (ok && part.state(t, part.blobs[0], &w) && std::memcmp(&w, &s, sizeof w) != 0) r.consistent = false;
    }
  }
  reset_ephemeris_evaluator(&part);
  reset_ephemeris_evaluator(&whole);
  return r;
}

}  // namespace velmor
