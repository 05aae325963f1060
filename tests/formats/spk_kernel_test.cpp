/*
 * Tests the SPK summary reader and kernel opener. Most tests build a small two-segment kernel in
 * memory with build_daf, may corrupt one field, and pass the bytes to read_daf_summaries through
 * memory_file_source. Other tests open committed or shared kernel files with open_spk_kernel,
 * check the first summary's ids and data type, and release each kernel with destroy_spk_kernel.
 * One test wraps the memory source in a counting FileSource to bound the reads that a cyclic
 * summary chain costs. The last test probes the word and byte readers at the edges of a real file.
 */
#include "formats/spk_kernel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "formats/daf_builder.h"
#include "formats/file_source.h"
#include "shared_data.h"

namespace velmor::internal {
namespace {

using test_support::build_daf;
using test_support::daf_summary_offset;
using test_support::put;

const std::string kData = std::string(VELMOR_SOURCE_DIR) + "/tests/data/spk/";

std::vector<unsigned char> two_segment_kernel() {
  return build_daf({test_support::linear_type2(399, 3, 0.0, 86400.0, 4, 10.0, 0.1),
                    test_support::linear_type2(3, 0, 0.0, 86400.0, 2, 1.0e8, 30.0)});
}

// Reads the summaries straight from the bytes, with no file on disk.
bool reads(const std::vector<unsigned char>& bytes, SpkKernel* kernel) {
  return read_daf_summaries(memory_file_source(bytes.data(), bytes.size()), kernel);
}

TEST(SpkKernel, ReadsSummariesOfABuiltKernel) {
  const auto bytes = two_segment_kernel();
  SpkKernel k;
  ASSERT_TRUE(reads(bytes, &k));
  ASSERT_EQ(k.summaries.size(), 2u);
  // The file record is record 1, so one summary record holding both segments makes record 2 both
  // the first and the last.
  EXPECT_EQ(k.first_summary_record, 2);
  EXPECT_EQ(k.last_summary_record, 2);
  const SpkSegmentSummary& s = k.summaries[1];
  EXPECT_EQ(s.target, 3);
  EXPECT_EQ(s.center, 0);
  EXPECT_EQ(s.data_type, 2);
  // Segment data lie back to back in word addresses, so the second segment starts one word after
  // the first ends.
  EXPECT_EQ(s.begin_address, k.summaries[0].end_address + 1);
  EXPECT_EQ(s.summary_record, 2);
  EXPECT_EQ(s.index_in_record, 1);
  // The stop checked is twice the 86400 s span given to the builder for this segment.
  EXPECT_DOUBLE_EQ(s.stop, 2 * 86400.0);
  // The first free address is the word right after the last segment's data.
  EXPECT_EQ(k.first_free_address, s.end_address + 1);
}

// One field of a valid kernel changed per row; `accepted` says whether the reader must still take it.
struct Corruption {
  const char* name;
  // Mutates the freshly built bytes in place before they are read.
  std::function<void(std::vector<unsigned char>*)> apply;
  bool accepted;
};

TEST(SpkKernel, ChecksEveryFieldOfTheFileAndSummaryRecords) {
  // The offsets are as follows. In the file record, ND is at 8, NI at 12, FWARD at 76, BWARD at
  // 80, FREE at 84 and the format word at 88. In the summary record at 1024, NEXT is at +0 and
  // NSUM at +16. Within a summary, bytes 0 and 8 hold start and stop, 28 the data type, and 32 and
  // 36 the begin and end addresses. A count a hair above 2 passes while 2.5 fails.
  const Corruption cases[] = {
      {"unchanged", [](auto*) {}, true},
      {"eighth id byte", [](auto* b) { (*b)[7] = '!'; }, true},
      {"DAF/PCK id", [](auto* b) { std::memcpy(b->data(), "DAF/PCK ", 8); }, false},
      {"ND 3", [](auto* b) { put<std::int32_t>(b, 8, 3); }, false},
      {"NI 5", [](auto* b) { put<std::int32_t>(b, 12, 5); }, false},
      {"BIG-IEEE", [](auto* b) { std::memcpy(b->data() + 88, "BIG-IEEE", 8); }, false},
      {"other format word", [](auto* b) { std::memcpy(b->data() + 88, "VAX-GFLT", 8); }, true},
      {"FWARD 0", [](auto* b) { put<std::int32_t>(b, 76, 0); }, false},
      {"FWARD past the end", [](auto* b) { put<std::int32_t>(b, 76, 1000); }, false},
      {"BWARD past the end", [](auto* b) { put<std::int32_t>(b, 80, 1000); }, false},
      {"FREE 0", [](auto* b) { put<std::int32_t>(b, 84, 0); }, false},
      {"NSUM 2.5", [](auto* b) { put<double>(b, 1024 + 16, 2.5); }, false},
      {"NSUM 2.0000000001", [](auto* b) { put<double>(b, 1024 + 16, 2.0000000001); }, true},
      {"NSUM -1", [](auto* b) { put<double>(b, 1024 + 16, -1.0); }, false},
      {"NSUM NaN", [](auto* b) { put<double>(b, 1024 + 16, std::nan("")); }, false},
      {"NSUM 26", [](auto* b) { put<double>(b, 1024 + 16, 26.0); }, false},
      {"NEXT 1e10", [](auto* b) { put<double>(b, 1024, 1e10); }, false},
      {"NEXT to itself", [](auto* b) { put<double>(b, 1024, 2.0); }, false},
      {"NEXT outside the file", [](auto* b) { put<double>(b, 1024, 50.0); }, false},
      {"start after stop", [](auto* b) { put<double>(b, daf_summary_offset(0, 0), 1e9); }, false},
      {"stop infinite", [](auto* b) { put<double>(b, daf_summary_offset(0, 8), INFINITY); }, false},
      {"begin address 0", [](auto* b) { put<std::int32_t>(b, daf_summary_offset(1, 32), 0); }, false},
      {"end below begin", [](auto* b) { put<std::int32_t>(b, daf_summary_offset(1, 36), 100); }, false},
      {"end past the file", [](auto* b) { put<std::int32_t>(b, daf_summary_offset(1, 36), 2147483647); }, false},
      {"begin near int32 max",
       [](auto* b) {
         // A range whose ends fit in int32 but whose byte offsets lie far past the file.
         put<std::int32_t>(b, daf_summary_offset(1, 32), 2147483600);
         put<std::int32_t>(b, daf_summary_offset(1, 36), 2147483647);
       },
       false},
      {"data type 9 kept", [](auto* b) { put<std::int32_t>(b, daf_summary_offset(0, 28), 9); }, true},
      {"truncated to 1023 bytes", [](auto* b) { b->resize(1023); }, false},
  };
  for (const Corruption& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = two_segment_kernel();
    c.apply(&bytes);
    SpkKernel k;
    EXPECT_EQ(reads(bytes, &k), c.accepted);
    if (!c.accepted) {
      // A rejected file must leave no partial summaries behind.
      EXPECT_TRUE(k.summaries.empty());
    }
  }
}

// With ND 2 and NI 6, a summary is 2 + 6 / 2 = 5 words. After the record's 3 control words, 125
// words remain, which hold 25 summaries; hence NSUM 26 is refused above.
TEST(SpkKernel, TakesTwentyFiveSummariesInOneRecord) {
  std::vector<test_support::DafSegment> segments;
  for (int i = 0; i < 25; ++i) segments.push_back(test_support::linear_type2(100 + i, 0, 0.0, 86400.0, 1, 0.0, 1.0));
  const auto bytes = build_daf(segments);
  SpkKernel k;
  ASSERT_TRUE(reads(bytes, &k));
  EXPECT_EQ(k.summaries.size(), 25u);
  EXPECT_EQ(k.summaries[24].index_in_record, 24);
}

TEST(SpkKernel, AChainThatCyclesFailsAfterBoundedVisits) {
  // Record 3 (the name record here) made a summary record pointing back to record 2: 2 -> 3 -> 2 -> ...
  auto bytes = two_segment_kernel();
  put<double>(&bytes, 1024, 3.0);
  // Zeroing record 3 gives it zero summaries, so only its NEXT word steers the walk.
  std::memset(bytes.data() + 2048, 0, 1024);
  put<double>(&bytes, 2048, 2.0);
  int reads_done = 0;
  struct Counting {
    const std::vector<unsigned char>* bytes;
    int* count;
  } ctx{&bytes, &reads_done};
  FileSource s;
  s.context = &ctx;
  s.size = bytes.size();
  // Each read bumps the counter, then defers to an ordinary memory source over the same bytes.
  s.read = [](void* c, std::uint64_t off, void* buf, std::uint64_t len) {
    auto* cc = static_cast<Counting*>(c);
    ++*cc->count;
    return read_source_bytes(memory_file_source(cc->bytes->data(), cc->bytes->size()), off, buf, len);
  };
  SpkKernel k;
  EXPECT_FALSE(read_daf_summaries(s, &k));
  // The file record plus at most size / 1024 + 1 summary records.
  EXPECT_LE(reads_done, 1 + static_cast<int>(bytes.size() / 1024) + 1);
}

struct RealKernel {
  std::string name;
  std::size_t segments;
  std::int32_t target, center, type;
};

void expect_kernel_opens(const std::string& path, const RealKernel& c) {
  SCOPED_TRACE(path);
  SpkKernel* k = nullptr;
  // On success the caller owns the kernel and must pass it to destroy_spk_kernel.
  ASSERT_TRUE(open_spk_kernel(path, &k));
  ASSERT_EQ(k->summaries.size(), c.segments);
  EXPECT_EQ(k->summaries[0].target, c.target);
  EXPECT_EQ(k->summaries[0].center, c.center);
  EXPECT_EQ(k->summaries[0].data_type, c.type);
  destroy_spk_kernel(k);
}

TEST(SpkKernel, OpensRealKernelsOfEveryType) {
  const RealKernel cases[] = {
      {"de421_excerpt.bsp", 4, 3, 0, 2},
      {"type03.bsp", 3, 1001, 399, 3},
      {"type20.bsp", 1, 2000433, 10, 20},
  };
  for (const RealKernel& c : cases) expect_kernel_opens(kData + c.name, c);
  // Seeded with a non-null pointer so the test sees a failed open reset it to null.
  SpkKernel* k = reinterpret_cast<SpkKernel*>(1);
  EXPECT_FALSE(open_spk_kernel(kData + "missing.bsp", &k));
  EXPECT_EQ(k, nullptr);
  // A file that exists but is not a DAF is refused as well.
  EXPECT_FALSE(open_spk_kernel(std::string(VELMOR_SOURCE_DIR) + "/tests/data/README.md", &k));
  // Destroying a null kernel must be harmless.
  destroy_spk_kernel(nullptr);
}

// The whole Horizons kernels: type 21 with several segments, and type 1, whose summaries are read all the same.
TEST(SpkKernel, OpensTheWholeHorizonsKernels) {
  const RealKernel cases[] = {
      {"Ryugu-21.bsp", 5, 2162173, 0, 21},
      {"Ryugu-01.bsp", 5, 2162173, 0, 1},
      {"CPJV.bsp", 4, 2000001, 0, 21},
  };
  for (const RealKernel& c : cases) {
    VELMOR_SHARED_FILE_OR_SKIP(path, "spk/" + c.name);
    expect_kernel_opens(path, c);
  }
}

TEST(SpkKernel, WordReadsStayInsideTheSource) {
  SpkKernel* k = nullptr;
  ASSERT_TRUE(open_spk_kernel(kData + "type20.bsp", &k));
  // Word addresses count 8-byte words from 1, so the last whole word of the file is size / 8.
  const std::int64_t words = static_cast<std::int64_t>(k->source.size / 8);
  double d = 0.0;
  std::vector<double> v;
  EXPECT_TRUE(read_daf_double(k, words, &d));
  EXPECT_FALSE(read_daf_double(k, words + 1, &d));
  // Address 0 lies before the first word.
  EXPECT_FALSE(read_daf_double(k, 0, &d));
  // Words − 1 and words are the last two words; a third word would overrun the file.
  EXPECT_TRUE(read_daf_doubles(k, words - 1, 2, &v));
  EXPECT_EQ(v.size(), 2u);
  EXPECT_FALSE(read_daf_doubles(k, words - 1, 3, &v));
  // A count of zero is refused, and so are counts whose byte length overflows 64 bits.
  EXPECT_FALSE(read_daf_doubles(k, 1, 0, &v));
  EXPECT_FALSE(read_daf_doubles(k, 1, std::uint64_t{1} << 61, &v));
  EXPECT_FALSE(read_daf_doubles(k, INT64_MAX, 1, &v));
  EXPECT_FALSE(read_daf_doubles(k, 2, UINT64_MAX / 8, &v));
  unsigned char b[4];
  // Only 3 bytes remain from size − 3, so a 4-byte read fails.
  EXPECT_FALSE(read_file_source_bytes(k, k->source.size - 3, b, 4));
  EXPECT_FALSE(read_file_source_bytes(k, UINT64_MAX, b, 1));
  destroy_spk_kernel(k);
  // Record n ends at byte 1024 n. Record 2 fits in 2048 bytes, while record 3 needs 3072 and
  // record 1 needs 1024, so each falls one byte short.
  EXPECT_TRUE(is_daf_record_inside(2, 2048));
  EXPECT_FALSE(is_daf_record_inside(3, 3071));
  EXPECT_FALSE(is_daf_record_inside(1, 1023));
  EXPECT_FALSE(is_daf_record_inside(INT64_MAX, UINT64_MAX));
}

}  // namespace
}  // namespace velmor::internal
