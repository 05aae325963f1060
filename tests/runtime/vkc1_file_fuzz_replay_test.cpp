#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "../../fuzz/vkc1_file_exercise.h"
#include "support/failing_allocator.h"
#include "support/file_changes.h"
#include "support/fuzz_corpus.h"

namespace velmor {
namespace {

// Replays the committed corpus of the catalog file-road target (seeds written by tools/make_file_road_seeds.py, and
// every input a fuzz run found to fail, kept as a regression) through the target's own exercise: a catalog
// validated from its file, rewritten keeping its identity, then built again through its entry routes. Before the
// rewrite the builds match the validated view's; after it a build that succeeds answers its route's pair from rows
// within the validated table, and no build asks for a huge block.
TEST(Vkc1FileFuzzCorpus, ReplaysWithoutFaults) {
  const std::vector<test_support::CorpusFile> corpus = test_support::fuzz_corpus("vkc1_file");
  // Every input's file is written first and all are left to settle, so that what the exercise reads is kept.
  std::vector<std::unique_ptr<fuzz_support::TempDataFile>> files;
  for (const test_support::CorpusFile& f : corpus) {
    files.push_back(vkc1_exercise_file(f.bytes.data(), f.bytes.size()));
  }
  for (const auto& file : files) test_support::wait_until_settled(file->path());
  for (std::size_t k = 0; k < corpus.size(); ++k) {
    const test_support::CorpusFile& f = corpus[k];
    SCOPED_TRACE(f.name);
    const test_support::BoundAllocationSize limit(64 << 20);
    const Vkc1FileExerciseResult r = exercise_vkc1_file(*files[k], f.bytes.data(), f.bytes.size());
    EXPECT_EQ(limit.refused(), 0u);
    EXPECT_TRUE(r.consistent);
    EXPECT_TRUE(r.sound);
    if (f.name.starts_with("bad_")) {
      EXPECT_FALSE(r.validated);
      continue;
    }
    // The three objects of the catalog first written, each built through three windows.
    EXPECT_TRUE(r.validated && r.remembered && r.identity_kept);
    EXPECT_EQ(r.routes, 3);
    EXPECT_EQ(r.builds_before, 9);
    if (f.name.starts_with("valid_")) {
      EXPECT_EQ(r.builds_after, 9);
    }
  }
  EXPECT_GE(corpus.size(), 10u);
}

}  // namespace
}  // namespace velmor
