#include "time/file_bytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "runtime/temp_tree.h"

namespace velmor {
namespace {

FileIdentity changed_at(std::int64_t seconds, std::int64_t nanoseconds) {
  FileIdentity identity;
  identity.inode = 1;
  identity.changed_seconds = seconds;
  identity.changed_nanoseconds = nanoseconds;
  return identity;
}

// A version is settled for a read that began more than the margin (one second) after its status change time, to the
// nanosecond; a change time at or after the read, or a clock that could not be read (1970), settles nothing.
TEST(FileVersionSettled, OnlyChangesOlderThanTheReadByMoreThanTheMarginAreSettled) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const struct {
    const char* name;
    std::int64_t changed_s, changed_ns, began_s, began_ns;
    bool settled;
  } cases[] = {
      {"two seconds before", 100, 0, 102, 0, true},
      {"a second and a nanosecond before", 100, 0, 101, 1, true},
      {"exactly the margin before", 100, 500'000'000, 101, 500'000'000, false},
      {"a nanosecond short of the margin", 100, 500'000'001, 101, 500'000'000, false},
      {"the margin across a second", 100, 999'999'999, 102, 0, true},
      {"short of the margin across a second", 101, 1, 102, 0, false},
      {"in the read's second", 101, 0, 101, 900'000'000, false},
      {"at the read", 101, 0, 101, 0, false},
      {"after the read", 200, 0, 101, 0, false},
      {"with the clock unread", 100, 0, 0, 0, false},
      {"in the farthest past", kMin, 0, 101, 0, true},
      {"in the farthest future", kMax, 999'999'999, 101, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_file_version_settled(changed_at(c.changed_s, c.changed_ns), {c.began_s, c.began_ns}), c.settled);
  }
}

// The clock read before a file is written never settles the version written, however long the write takes: its
// change time comes from the same clock, later.
TEST(FileVersionSettled, AFileWrittenAfterTheClockWasReadIsNotSettledForIt) {
  test_support::TempTree tree;
  const FileClockTime before = file_clock_now();
  EXPECT_GT(before.seconds, 0);
  FileIdentity written;
  ASSERT_TRUE(stat_file_identity(tree.write("f.bin", {1, 2, 3}), &written));
  EXPECT_FALSE(is_file_version_settled(written, before));
  EXPECT_TRUE(is_file_version_settled(written, {written.changed_seconds + 2, 0}));
}

}  // namespace
}  // namespace velmor
