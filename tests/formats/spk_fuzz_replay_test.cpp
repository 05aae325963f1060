// Replays the SPK fuzz target's seed corpus, and every crash input saved beside it, through the target's own body.
#define VELMOR_FUZZ_REPLAY
#include "../../fuzz/spk_fuzz.cpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

TEST(SpkFuzzCorpus, EverySeedRunsCleanly) {
  const std::filesystem::path dir = std::filesystem::path(VELMOR_SOURCE_DIR) / "tests/fuzz_corpus/spk";
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    SCOPED_TRACE(entry.path().string());
    std::ifstream in(entry.path(), std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(fuzz_spk_kernel(bytes.data(), bytes.size()), 0);
    ++files;
  }
  EXPECT_GE(files, 4);
}
