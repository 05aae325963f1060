#include "formats/opm2_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "runtime/temp_tree.h"
#include "support/file_changes.h"
#include "support/gzip_bytes.h"
#include "support/opm2_writer.h"

namespace velmor {
namespace {

using test_support::Opm2Spec;
using test_support::TempTree;

// Widths from 1 to 63 bits, so that fields straddle bytes and pages in every way.
Opm2Spec mixed_spec(std::uint64_t segments) {
  Opm2Spec spec;
  spec.segments = segments;
  spec.widths = {1, 63, 17, 8, 33, 5, 63, 2, 31, 9, 12, 40, 7, 3, 25};  // n = 5
  spec.seed = 11;
  return spec;
}

const Opm2Product& product_of(const EphemerisEvaluator& e) { return *static_cast<const Opm2Product*>(e.blobs[0]); }

void expect_same_product(const Opm2Product& a, const Opm2Product& b) {
  EXPECT_EQ(a.coefficients, b.coefficients);
  EXPECT_EQ(a.grid.first_index, b.grid.first_index);
  EXPECT_EQ(a.grid.segment_count, b.grid.segment_count);
  EXPECT_EQ(a.identity.jd_start, b.identity.jd_start);
  EXPECT_EQ(a.identity.jd_end, b.identity.jd_end);
  EXPECT_EQ(a.segment_starts.size(), b.segment_starts.size());
  EXPECT_EQ(a.footprint, b.footprint);
}

Opm2LoadOptions window(double start, double end) {
  Opm2LoadOptions o;
  o.use_window = true;
  o.window_start = start;
  o.window_end = end;
  return o;
}

// Read by range through the page cache, a product gives what a decode of its whole image gives, for windows of
// every kind and the whole product, plain and gzip.
TEST(Opm2File, BuildsMatchTheDecodeOfTheWholeImage) {
  TempTree tree;
  const Opm2Spec spec = mixed_spec(5000);
  const std::vector<std::uint8_t> image = test_support::opm2_product_bytes(spec);
  const double t0 = spec.origin_jd;
  const struct {
    const char* name;
    bool use_window;
    double start, end;
  } windows[] = {
      {"first segment", true, t0, t0 + 1},
      {"last segment", true, t0 + 4999, t0 + 5000},
      {"one segment inside", true, t0 + 2500.25, t0 + 2500.75},
      {"three segments from inside the first", true, t0 + 10.5, t0 + 12.5},
      {"a page's worth and more", true, t0 + 100, t0 + 1900},
      {"the whole span as a window", true, t0, t0 + 5000},
      {"no window", false, 0, 0},
  };
  for (const bool gzip : {false, true}) {
    const std::string path = tree.write(gzip ? "p.opm2.gz" : "p.opm2", gzip ? test_support::gzip_of(image) : image);
    std::shared_ptr<const Opm2File> file;
    ASSERT_EQ(open_opm2_file(path, nullptr, &file), kStatusOk);
    EXPECT_EQ(file->is_inflated, gzip);
    for (const auto& w : windows) {
      SCOPED_TRACE(testing::Message() << (gzip ? "gzip, " : "plain, ") << w.name);
      const Opm2LoadOptions options = window(w.start, w.end);
      EphemerisEvaluator from_file, from_image;
      ASSERT_TRUE(build_opm2_evaluator_from_file(*file, w.use_window ? &options : nullptr, &from_file));
      ASSERT_TRUE(build_opm2_evaluator(image.data(), image.size(), w.use_window ? &options : nullptr, &from_image));
      expect_same_product(product_of(from_file), product_of(from_image));
    }
    EXPECT_LE(opm2_cached_page_count(*file), opm2_page_capacity(*file));
  }
}

// The cache's bound follows the product's coefficient count, not its size, and never lets it grow past it.
TEST(Opm2File, ThePageCacheStaysWithinItsBound) {
  TempTree tree;
  const struct {
    std::uint64_t segments;
    std::uint64_t capacity;  // 0: as many pages as the file holds
  } cases[] = {{20, 0}, {5000, 6 * 5 + 16}, {400'000, 6 * 5 + 16}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.segments);
    Opm2Spec spec = mixed_spec(c.segments);
    spec.zero_fields = true;
    const std::string path = tree.path("p.opm2");
    ASSERT_TRUE(write_opm2_product(path, spec));
    const std::uint64_t capacity =
        c.capacity != 0 ? c.capacity : std::filesystem::file_size(path) / kOpm2PageBytes + 1;
    std::shared_ptr<const Opm2File> file;
    ASSERT_EQ(open_opm2_file(path, nullptr, &file), kStatusOk);
    EXPECT_EQ(opm2_page_capacity(*file), capacity);
    // A walk in time keeps a page of each of the 15 field runs at least; jumps add few or none.
    for (int i = 0; i < 300; ++i) {
      const double start = spec.origin_jd + static_cast<double>(i % c.segments);
      const Opm2LoadOptions options = window(start, start + 1);
      EphemerisEvaluator e;
      ASSERT_TRUE(build_opm2_evaluator_from_file(*file, &options, &e));
      ASSERT_LE(opm2_cached_page_count(*file), opm2_page_capacity(*file));
    }
    EXPECT_GE(opm2_cached_page_count(*file), std::min<std::uint64_t>(15, capacity));
    std::mt19937_64 rng(3);
    for (int i = 0; i < 300; ++i) {
      const double start = spec.origin_jd + static_cast<double>(rng() % c.segments);
      const Opm2LoadOptions options = window(start, start + 1);
      EphemerisEvaluator e;
      ASSERT_TRUE(build_opm2_evaluator_from_file(*file, &options, &e));
      ASSERT_LE(opm2_cached_page_count(*file), opm2_page_capacity(*file));
    }
  }
}

// A build that finds the file changed fails and shares none of what it read; the pages verified before the change
// still build the blocks they cover.
TEST(Opm2File, ABuildAfterAChangeFailsUnlessItsPagesWereVerifiedBefore) {
  TempTree tree;
  const Opm2Spec spec = mixed_spec(100'000);
  const std::string path = tree.write("p.opm2", test_support::opm2_product_bytes(spec));
  std::shared_ptr<const Opm2File> file;
  ASSERT_EQ(open_opm2_file(path, nullptr, &file), kStatusOk);
  // The second of two neighbouring blocks keeps the pages it reads (a jump would read just its fields).
  const Opm2LoadOptions before = window(spec.origin_jd + 10, spec.origin_jd + 11);
  const Opm2LoadOptions built = window(spec.origin_jd + 11, spec.origin_jd + 12);
  EphemerisEvaluator first;
  ASSERT_TRUE(build_opm2_evaluator_from_file(*file, &before, &first));
  ASSERT_TRUE(build_opm2_evaluator_from_file(*file, &built, &first));
  const std::uint64_t pages = opm2_cached_page_count(*file);
  ASSERT_GT(pages, 0u);

  std::FILE* f = std::fopen(path.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fseek(f, -100, SEEK_END), 0);
  ASSERT_EQ(std::fputc(0x55, f), 0x55);
  ASSERT_EQ(std::fclose(f), 0);
  test_support::move_modification_time_on(path);

  const Opm2LoadOptions far = window(spec.origin_jd + 90'000, spec.origin_jd + 90'001);
  EphemerisEvaluator later;
  EXPECT_FALSE(build_opm2_evaluator_from_file(*file, &far, &later));
  EXPECT_EQ(opm2_cached_page_count(*file), pages);
  EphemerisEvaluator again;
  ASSERT_TRUE(build_opm2_evaluator_from_file(*file, &built, &again));
  expect_same_product(product_of(again), product_of(first));
  // Opening the changed file as the version first opened fails; as itself it opens.
  std::shared_ptr<const Opm2File> reopened;
  EXPECT_EQ(open_opm2_file(path, &file->identity, &reopened), kStatusBlockLoadFailed);
  EXPECT_EQ(open_opm2_file(path, nullptr, &reopened), kStatusOk);
}

TEST(Opm2File, OpeningRefusesWhatIsNoProduct) {
  TempTree tree;
  const std::vector<std::uint8_t> image = test_support::opm2_product_bytes(mixed_spec(50));
  std::vector<std::uint8_t> cut(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(image.size() / 2));
  std::vector<std::uint8_t> bad_gzip = test_support::gzip_of(image);
  bad_gzip[bad_gzip.size() / 2] ^= 0xFF;
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
    StatusCode status;
  } cases[] = {
      {"cut in half", cut, kStatusBadFileFormat},
      {"a gzip member damaged", bad_gzip, kStatusBadFileFormat},
      {"empty", {}, kStatusBadFileFormat},
      {"two bytes of a gzip start", {0x1F, 0x8B}, kStatusBadFileFormat},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<const Opm2File> file;
    EXPECT_EQ(open_opm2_file(tree.write("p.opm2", c.bytes), nullptr, &file), c.status);
    EXPECT_EQ(file, nullptr);
  }
  std::shared_ptr<const Opm2File> file;
  EXPECT_EQ(open_opm2_file(tree.path("missing.opm2"), nullptr, &file), kStatusFileNotFound);
  EXPECT_EQ(open_opm2_file(tree.path(), nullptr, &file), kStatusFileNotFound);
  EXPECT_EQ(open_opm2_file(tree.write("p.opm2", image), nullptr, nullptr), kStatusInvalidArgument);
}

// Builders of different blocks of one product share its page cache from many threads at once; each gets the
// blocks a decode of the whole image gives.
TEST(Opm2PageCache, ConcurrentBuildsOfOneProductAgreeWithTheWholeImage) {
  TempTree tree;
  const Opm2Spec spec = mixed_spec(60'000);
  const std::vector<std::uint8_t> image = test_support::opm2_product_bytes(spec);
  const std::string path = tree.write("p.opm2", image);
  std::shared_ptr<const Opm2File> file;
  ASSERT_EQ(open_opm2_file(path, nullptr, &file), kStatusOk);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(100 + t);
      for (int k = 0; k < 150; ++k) {
        // Half the threads walk in time, half jump, so pages are entered and dropped under each other's reads.
        const std::uint64_t s = t % 2 == 0 ? (t * 7000 + k) % spec.segments : rng() % spec.segments;
        const Opm2LoadOptions options = window(spec.origin_jd + s, spec.origin_jd + s + 1);
        EphemerisEvaluator a, b;
        if (!build_opm2_evaluator_from_file(*file, &options, &a) ||
            !build_opm2_evaluator(image.data(), image.size(), &options, &b) ||
            product_of(a).coefficients != product_of(b).coefficients) {
          ++wrong;
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(opm2_cached_page_count(*file), opm2_page_capacity(*file));
}

}  // namespace
}  // namespace velmor
