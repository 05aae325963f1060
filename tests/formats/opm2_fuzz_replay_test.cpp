#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../../fuzz/opm2_exercise.h"

namespace velmor {
namespace {

// Replays the committed OPM2 fuzz corpus (seeds written by tools/make_opm2_fixtures.py, and every input a fuzz run
// found to fail, kept as a regression) through the same drive as the fuzz target.
TEST(Opm2FuzzCorpus, ReplaysWithoutFaults) {
  const std::filesystem::path dir = std::filesystem::path(VELMOR_SOURCE_DIR) / "tests/fuzz_corpus/opm2";
  std::size_t files = 0;
  std::size_t built = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    std::ifstream in(entry.path(), std::ios::binary);
    const std::vector<std::uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const Opm2ExerciseResult r = exercise_opm2_image(image.data(), image.size());
    ++files;
    built += r.built ? 1 : 0;
    EXPECT_TRUE(!r.built || r.probed);
    EXPECT_TRUE(r.consistent);
    if (name.rfind("seed_valid_", 0) == 0) {
      EXPECT_TRUE(r.built);
      EXPECT_TRUE(r.windowed);
      EXPECT_EQ(r.evaluations, 17);
    }
  }
  EXPECT_GE(files, 20u);
  EXPECT_GE(built, 5u);
}

}  // namespace
}  // namespace velmor
