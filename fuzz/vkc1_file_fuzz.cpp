// libFuzzer target: a catalog validated from a file, then rewritten in place keeping its identity and built again
// through its configured entry routes (see vkc1_file_exercise.h for the input's layout); built and run by
// tools/fuzz.sh (run vkc1_file SECONDS).
#include <cstddef>
#include <cstdint>

#include "vkc1_file_exercise.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto file = velmor::vkc1_exercise_file(data, size);
  const velmor::Vkc1FileExerciseResult r = velmor::exercise_vkc1_file(*file, data, size);
  if (!r.consistent || !r.sound) __builtin_trap();
  return 0;
}
