// libFuzzer target: data-root index images through the reader, every accepted route checked to name a listed
// file of the root in scan order.
#include <cstddef>
#include <cstdint>

#include "data_root_index_exercise.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const velmor::IndexExerciseResult r = velmor::exercise_index_image(data, size);
  if (!r.sound) __builtin_trap();
  return 0;
}
