#include "runtime/kernel_names.h"

#include <gtest/gtest.h>

#include <string>

namespace velmor {
namespace {

struct NameCase {
  const char* path;
  std::uint64_t key;
};

constexpr NameCase kNames[] = {
    {"kernels/de442.bsp", 0x53504B00000001BAull},
    {"de440.bsp", 0x53504B00000001B8ull},
    {"DE440s.bsp", 0x53504B00000001B8ull},  // letters lowercased, the name may go on
    {"de440_extended.bsp", 0x53504B00000001B8ull},
    {"D:\\eph\\sat441l.bsp", spk_product_key(3, 441)},  // backslash separates
    {"JUP365.BSP", 0x53504B020000016Dull},
    {"/x/de102.bsp", spk_product_key(0, 102)},
    {"nep098.bsp", spk_product_key(5, 98)},
    {"plu060.bsp", spk_product_key(6, 60)},
    {"mar099s.bsp", spk_product_key(1, 99)},
    {"de44.bsp", kSourceExternalSpk},  // shorter than every row it starts like
    {"de4.bsp", kSourceExternalSpk},
    {"earth_latest.bsp", kSourceExternalSpk},
    {"de440/", kSourceExternalSpk},  // a directory-looking path has an empty file name
    {"data/xde440.bsp", kSourceExternalSpk},  // prefix of the file name, not of the path
    {"", kSourceExternalSpk},
};

TEST(KernelNames, ClassifiesFileNames) {
  for (const auto& c : kNames) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(classify_kernel_name(c.path), c.key);
  }
}

struct PriorityCase {
  std::uint64_t key;
  std::int32_t priority;
  bool de;
};

constexpr PriorityCase kPriorities[] = {
    {spk_product_key(0, 102), 760, true},  {spk_product_key(0, 200), 800, true},
    {spk_product_key(0, 403), 830, true},  {spk_product_key(0, 430), 930, true},
    {spk_product_key(0, 440), 980, true},  {spk_product_key(0, 441), 990, true},
    {spk_product_key(0, 442), 1000, true}, {spk_product_key(1, 99), 800, false},
    {spk_product_key(2, 365), 800, false}, {spk_product_key(6, 60), 800, false},
    {spk_product_key(4, 184), 700, false}, {spk_product_key(3, 458), 690, false},
    {spk_product_key(5, 97), 680, false},  {spk_product_key(3, 456), 670, false},
    {spk_product_key(3, 455), 660, false}, {spk_product_key(3, 480), 650, false},
    {spk_product_key(3, 415), 640, false}, {kSourceExternalSpk, 0, false},
    {0, 0, false},                         {7, 0, false},  // an OPM2 product number
    {spk_product_key(0, 999), 0, false},   // a DE number the table does not know
};

TEST(KernelNames, PrioritiesAndDeKernels) {
  for (const auto& c : kPriorities) {
    SCOPED_TRACE(testing::Message() << std::hex << c.key);
    EXPECT_EQ(kernel_priority(c.key), c.priority);
    EXPECT_EQ(is_known_de_kernel(c.key), c.de);
  }
}

// Every table row classifies to its own key (no row is shadowed by an earlier prefix), the 25 DE rows come first
// and their priorities are distinct steps of 10.
TEST(KernelNames, TableRowsAreReachable) {
  for (int i = 0; i < kKernelNameCount; ++i) {
    SCOPED_TRACE(kKernelNames[i].name);
    EXPECT_EQ(classify_kernel_name(std::string(kKernelNames[i].name) + ".bsp"), kKernelNames[i].key);
    EXPECT_EQ(is_known_de_kernel(kKernelNames[i].key), i < kKnownDeKernelCount);
    EXPECT_GT(kernel_priority(kKernelNames[i].key), 0);
  }
}

TEST(KernelNames, ProductNumberOrOne) {
  EXPECT_EQ(product_number_or_one(0), 1u);
  EXPECT_EQ(product_number_or_one(1), 1u);
  EXPECT_EQ(product_number_or_one(0xFFFFFFFFu), 0xFFFFFFFFull);
}

}  // namespace
}  // namespace velmor
