#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "../../fuzz/spk_file_exercise.h"
#include "support/failing_allocator.h"
#include "support/file_changes.h"
#include "support/fuzz_corpus.h"

namespace velmor {
namespace {

// Replays the committed corpus of the SPK file-road target (seeds written by tools/make_file_road_seeds.py, and
// every input a fuzz run found to fail, kept as a regression) through the target's own exercise: a kernel
// configured, its segment directories rewritten keeping its identity, then 16 blocks of each route built from
// the configured kernel and some again from the path. The two agree, no block holds a record longer than evaluation
// takes or a value from outside its segment, and no build asks for a huge block.
TEST(SpkFileFuzzCorpus, ReplaysWithoutFaults) {
  const std::vector<test_support::CorpusFile> corpus = test_support::fuzz_corpus("spk_file");
  // Every input's file is written first and all are left to settle, so that what the exercise reads is kept.
  std::vector<std::unique_ptr<fuzz_support::TempDataFile>> files;
  for (std::size_t k = 0; k < corpus.size(); ++k) files.push_back(spk_exercise_file());
  for (const auto& file : files) test_support::wait_until_settled(file->path());
  for (std::size_t k = 0; k < corpus.size(); ++k) {
    const test_support::CorpusFile& f = corpus[k];
    SCOPED_TRACE(f.name);
    const test_support::BoundAllocationSize limit(64 << 20);
    const SpkFileExerciseResult r = exercise_spk_file(*files[k], f.bytes.data(), f.bytes.size());
    EXPECT_EQ(limit.refused(), 0u);
    EXPECT_TRUE(r.consistent);
    EXPECT_TRUE(r.records_evaluable);
    EXPECT_TRUE(r.reads_within_segments);
    // One route per segment, of types 2, 3, 20 and 21.
    EXPECT_EQ(r.routes, 4);
    if (f.name == "template_unchanged.in") {
      EXPECT_EQ(r.builds, 4 * spk_file_exercise::kBlocksPerRoute);
      EXPECT_EQ(r.evaluations, 4 * spk_file_exercise::kBlocksPerRoute);
    }
  }
  EXPECT_GE(corpus.size(), 10u);
}

}  // namespace
}  // namespace velmor
