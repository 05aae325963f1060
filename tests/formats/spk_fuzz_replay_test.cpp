// Replays the SPK fuzz target's seed corpus, and every crash input saved beside it, through the target's own body.
#define VELMOR_FUZZ_REPLAY
#include "../../fuzz/spk_fuzz.cpp"

#include <gtest/gtest.h>

#include "support/fuzz_corpus.h"

TEST(SpkFuzzCorpus, EverySeedRunsCleanly) {
  int files = 0;
  for (const velmor::test_support::CorpusFile& f : velmor::test_support::fuzz_corpus("spk")) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(fuzz_spk_kernel(f.bytes.data(), f.bytes.size()), 0);
    ++files;
  }
  EXPECT_GE(files, 4);
}
