// libFuzzer target: an OPM2 image written to a file and built from it by range through several windows, cold and
// from the page cache, against the decode in memory; built and run by tools/fuzz.sh (run opm2_file SECONDS).
#include <cstddef>
#include <cstdint>

#include "opm2_file_exercise.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const velmor::fuzz_support::TempDataFile file(".opm2", data, size);
  if (!velmor::exercise_opm2_file(file, data, size).consistent) __builtin_trap();
  return 0;
}
