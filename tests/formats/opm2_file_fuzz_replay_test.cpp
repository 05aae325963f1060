#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "../../fuzz/opm2_file_exercise.h"
#include "support/failing_allocator.h"
#include "support/file_changes.h"
#include "support/fuzz_corpus.h"

namespace velmor {
namespace {

// Replays the committed corpus of the OPM2 file-road target (seeds written by tools/make_file_road_seeds.py, and
// every input a fuzz run found to fail, kept as a regression) through the target's own exercise: every build from
// the file, cold or from the page cache under the page budget the input chooses, is what the decode in memory
// builds, the pages held stay within the budget, and no read asks for a huge block.
TEST(Opm2FileFuzzCorpus, ReplaysWithoutFaults) {
  std::size_t opened = 0;
  const std::vector<test_support::CorpusFile> corpus = test_support::fuzz_corpus("opm2_file");
  // Every input's file is written first and all are left to settle, so that what the exercise reads is kept.
  std::vector<std::unique_ptr<fuzz_support::TempDataFile>> files;
  for (const test_support::CorpusFile& f : corpus) {
    files.push_back(std::make_unique<fuzz_support::TempDataFile>(".opm2", f.bytes.data(), f.bytes.size()));
  }
  for (const auto& file : files) test_support::wait_until_settled(file->path());
  for (std::size_t k = 0; k < corpus.size(); ++k) {
    const test_support::CorpusFile& f = corpus[k];
    SCOPED_TRACE(f.name);
    const test_support::BoundAllocationSize limit(64 << 20);
    const Opm2FileExerciseResult r = exercise_opm2_file(*files[k], f.bytes.data(), f.bytes.size());
    EXPECT_EQ(limit.refused(), 0u);
    EXPECT_TRUE(r.consistent);
    opened += r.opened ? 1 : 0;
    if (f.name.starts_with("seed_")) {
      // Six windows, built cold and twice more from one product.
      EXPECT_TRUE(r.opened);
      EXPECT_EQ(r.builds, 18);
    } else if (f.name.starts_with("bad_")) {
      EXPECT_FALSE(r.opened);
    }
  }
  EXPECT_GE(corpus.size(), 10u);
  EXPECT_GE(opened, 8u);
}

}  // namespace
}  // namespace velmor
