#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../fuzz/data_root_index_exercise.h"
#include "runtime/temp_tree.h"
#include "support/fuzz_corpus.h"

namespace velmor {
namespace {

// Replays the committed index fuzz corpus (seeds written by tools/make_index_seeds.py, and every input a fuzz run
// found to fail, kept as a regression) through the same drive as the fuzz target.
TEST(DataRootIndexFuzzCorpus, ReplaysWithoutFaults) {
  std::size_t files = 0;
  for (const test_support::CorpusFile& f : test_support::fuzz_corpus("data_root_index")) {
    const std::string& name = f.name;
    SCOPED_TRACE(name);
    const IndexExerciseResult r = exercise_index_image(f.bytes.data(), f.bytes.size());
    ++files;
    EXPECT_TRUE(r.sound);
    if (name.rfind("seed_valid_", 0) == 0) {
      EXPECT_TRUE(r.accepted);
    } else if (name.rfind("bad_", 0) == 0) {
      EXPECT_FALSE(r.accepted);
    }
  }
  EXPECT_GE(files, 14u);
}

TEST(DataRootIndexFuzzCorpus, WriterOrderComesBackInScanOrder) {
  const std::string dir = std::string(VELMOR_SOURCE_DIR) + "/tests/fuzz_corpus/data_root_index/";
  for (const char* name : {"seed_valid_all_kinds.opc", "seed_valid_writer_order.opc"}) {
    SCOPED_TRACE(name);
    const std::vector<std::uint8_t> image = test_support::file_bytes(dir + name);
    std::vector<EphemerisRoute> routes;
    ASSERT_TRUE(parse_data_root_index(image.data(), image.size(), "root",
                                      index_exercise_listing(load_u64_le(image.data() + 40)), &routes));
    std::vector<std::string> order;
    for (const auto& r : routes) order.push_back(r.path + "#" + std::to_string(r.block_key.block));
    EXPECT_EQ(order, (std::vector<std::string>{"root/a.bsp#1", "root/a.bsp#2", "root/b/c.opm2#3", "root/d.vke1#4",
                                               "root/e.vkc1#1"}));
  }
}

}  // namespace
}  // namespace velmor
