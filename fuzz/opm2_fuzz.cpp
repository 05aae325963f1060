// libFuzzer entry for the OPM2 readers; built and run by tools/fuzz.sh (run opm2 SECONDS), not by the normal build.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "opm2_exercise.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const velmor::Opm2ExerciseResult r = velmor::exercise_opm2_image(data, size);
  // A product that builds has passed the probe, and a window never changes an answer.
  if ((r.built && !r.probed) || !r.consistent) std::abort();
  return 0;
}
