// libFuzzer target: an arbitrary byte string read as a DAF/SPK kernel, then every supported segment pair built into
// an evaluator over a few windows and evaluated at a few instants.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "formats/file_source.h"
#include "formats/spk_evaluator.h"

using namespace velmor;
using namespace velmor::internal;

namespace {

int fuzz_spk_kernel(const std::uint8_t* data, std::size_t size) {
  const std::vector<unsigned char> bytes(data, data + size);
  SpkKernel kernel;
  if (!read_daf_summaries(memory_file_source(bytes.data(), bytes.size()), &kernel)) return 0;
  std::size_t tried = 0;
  for (const SpkSegmentSummary& s : kernel.summaries) {
    if (++tried > 4) break;
    const double mid = (s.start + s.stop) / 2.0;
    const double windows[][2] = {{s.start, s.stop}, {mid, mid}, {s.start, s.start + 86400.0}, {s.stop - 1.0, s.stop}};
    for (const auto& w : windows) {
      const double ws = 2451545.0 + w[0] / 86400.0, we = 2451545.0 + w[1] / 86400.0;
      EphemerisEvaluator e;
      if (!build_spk_evaluator(&kernel, s.target, s.center, &e, ws, we)) continue;
      for (const double f : {0.0, 0.37, 1.0}) {
        SplitJulianDate t;
        if (!sjd_from_jd(ws + (we - ws) * f, &t)) continue;
        StateVector st;
        Vector3 v;
        e.state(t, e.blobs[0], &st);
        e.position(t, e.blobs[0], &v);
        e.acceleration(t, e.blobs[0], &v);
      }
      reset_ephemeris_evaluator(&e);
    }
  }
  return 0;
}

}  // namespace

#ifndef VELMOR_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return fuzz_spk_kernel(data, size); }
#endif
