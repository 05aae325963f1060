#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../fuzz/opm2_exercise.h"
#include "support/fuzz_corpus.h"

namespace velmor {
namespace {

// Replays the committed OPM2 fuzz corpus (seeds written by tools/make_opm2_fixtures.py, and every input a fuzz run
// found to fail, kept as a regression) through the same drive as the fuzz target.
TEST(Opm2FuzzCorpus, ReplaysWithoutFaults) {
  std::size_t files = 0;
  std::size_t built = 0;
  for (const test_support::CorpusFile& f : test_support::fuzz_corpus("opm2")) {
    const std::string& name = f.name;
    SCOPED_TRACE(name);
    const Opm2ExerciseResult r = exercise_opm2_image(f.bytes.data(), f.bytes.size());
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
