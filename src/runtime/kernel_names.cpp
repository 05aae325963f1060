/*
 * Recognises JPL kernels by the start of their file names and ranks them. kKernelNames maps name
 * prefixes to product keys, with the 25 DE kernels first in descending product number.
 * classify_kernel_name scans the whole table in order. kernel_priority and is_known_de_kernel rely
 * on that leading DE block: they rank a DE kernel by its index there and a satellite kernel
 * through a separate priority table.
 */
#include "runtime/kernel_names.h"

#include "runtime/ascii_case.h"

namespace velmor {

// No name here is a prefix of another, so at most one row can match a file name. The order still
// matters, because the first kKnownDeKernelCount rows must be the DE kernels, highest product
// number first.
const KernelName kKernelNames[kKernelNameCount] = {
    {"de442", spk_product_key(0, 442)},  {"de441", spk_product_key(0, 441)},  {"de440", spk_product_key(0, 440)},
    {"de438", spk_product_key(0, 438)},  {"de435", spk_product_key(0, 435)},  {"de432", spk_product_key(0, 432)},
    {"de431", spk_product_key(0, 431)},  {"de430", spk_product_key(0, 430)},  {"de423", spk_product_key(0, 423)},
    {"de421", spk_product_key(0, 421)},  {"de418", spk_product_key(0, 418)},  {"de414", spk_product_key(0, 414)},
    {"de413", spk_product_key(0, 413)},  {"de410", spk_product_key(0, 410)},  {"de408", spk_product_key(0, 408)},
    {"de406", spk_product_key(0, 406)},  {"de405", spk_product_key(0, 405)},  {"de403", spk_product_key(0, 403)},
    {"de245", spk_product_key(0, 245)},  {"de202", spk_product_key(0, 202)},  {"de200", spk_product_key(0, 200)},
    {"de130", spk_product_key(0, 130)},  {"de125", spk_product_key(0, 125)},  {"de118", spk_product_key(0, 118)},
    {"de102", spk_product_key(0, 102)},  {"mar099", spk_product_key(1, 99)},  {"jup365", spk_product_key(2, 365)},
    {"jup349", spk_product_key(2, 349)}, {"jup348", spk_product_key(2, 348)}, {"jup347", spk_product_key(2, 347)},
    {"sat480", spk_product_key(3, 480)}, {"sat459", spk_product_key(3, 459)}, {"sat458", spk_product_key(3, 458)},
    {"sat457", spk_product_key(3, 457)}, {"sat456", spk_product_key(3, 456)}, {"sat455", spk_product_key(3, 455)},
    {"sat441", spk_product_key(3, 441)}, {"sat415", spk_product_key(3, 415)}, {"ura184", spk_product_key(4, 184)},
    {"ura182", spk_product_key(4, 182)}, {"ura117", spk_product_key(4, 117)}, {"nep105", spk_product_key(5, 105)},
    {"nep104", spk_product_key(5, 104)}, {"nep098", spk_product_key(5, 98)},  {"nep097", spk_product_key(5, 97)},
    {"plu060", spk_product_key(6, 60)},
};

namespace {

struct KernelPriority {
  std::uint64_t key;
  std::int32_t priority;
};

// Satellite kernels' ranking priorities; the DE kernels' follow from their order by product number.
constexpr KernelPriority kSatellitePriorities[] = {
    {spk_product_key(1, 99), 800},  {spk_product_key(2, 365), 800}, {spk_product_key(3, 441), 800},
    {spk_product_key(4, 182), 800}, {spk_product_key(5, 98), 800},  {spk_product_key(6, 60), 800},
    {spk_product_key(2, 349), 700}, {spk_product_key(3, 459), 700}, {spk_product_key(4, 184), 700},
    {spk_product_key(5, 105), 700}, {spk_product_key(2, 348), 690}, {spk_product_key(3, 458), 690},
    {spk_product_key(4, 117), 690}, {spk_product_key(5, 104), 690}, {spk_product_key(2, 347), 680},
    {spk_product_key(3, 457), 680}, {spk_product_key(5, 97), 680},  {spk_product_key(3, 456), 670},
    {spk_product_key(3, 455), 660}, {spk_product_key(3, 480), 650}, {spk_product_key(3, 415), 640},
};

}  // namespace

std::uint64_t classify_kernel_name(const std::string& path) {
  // Only the last path component is compared. For "/data/DE440s.bsp", begin points at
  // "DE440s.bsp", which lowercases to a match of "de440" and gives spk_product_key(0, 440).
  const std::size_t sep = path.find_last_of("/\\");
  const std::size_t begin = sep == std::string::npos ? 0 : sep + 1;
  const std::size_t length = path.size() - begin;
  for (const KernelName& row : kKernelNames) {
    std::size_t i = 0;
    while (row.name[i] != '\0' && i < length && ascii_lower(path[begin + i]) == row.name[i]) ++i;
    if (row.name[i] == '\0') return row.key;
  }
  return kSourceExternalSpk;
}

std::int32_t kernel_priority(std::uint64_t product_key) {
  // 760 + 10 x the rank among the DE kernels in ascending product number; the table lists them descending.
  for (int i = 0; i < kKnownDeKernelCount; ++i) {
    // de442 at index 0 gets 760 + 10 x 24 = 1000, de440 at index 2 gets 980, and de102 at index 24
    // gets 760.
    if (kKernelNames[i].key == product_key) return 760 + 10 * (kKnownDeKernelCount - 1 - i);
  }
  for (const KernelPriority& row : kSatellitePriorities) {
    if (row.key == product_key) return row.priority;
  }
  // kSourceExternalSpk and every unrecognised key land here.
  return 0;
}

bool is_known_de_kernel(std::uint64_t product_key) {
  for (int i = 0; i < kKnownDeKernelCount; ++i) {
    if (kKernelNames[i].key == product_key) return true;
  }
  return false;
}

std::uint64_t product_number_or_one(std::uint32_t product_number) {
  return product_number == 0 ? 1 : product_number;
}

}  // namespace velmor
