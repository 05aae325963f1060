// libFuzzer target: an SPK kernel configured from a file, then its segment directories rewritten in place from the
// input keeping the file's identity, and every route built block by block (see spk_file_exercise.h for the input's
// layout); built and run by tools/fuzz.sh (run spk_file SECONDS). A block holding a record longer than evaluation
// takes, or a value read from outside its segment, stops the run, as does an allocation beyond the script's memory
// limits.
#include <cstddef>
#include <cstdint>

#include "spk_file_exercise.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const velmor::SpkFileExerciseResult r = velmor::exercise_spk_file(*velmor::spk_exercise_file(), data, size);
  if (!r.consistent || !r.records_evaluable || !r.reads_within_segments) __builtin_trap();
  return 0;
}
