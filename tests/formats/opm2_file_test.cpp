#include "formats/opm2_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../../fuzz/temp_data_file.h"
#include "runtime/spin_wait.h"
#include "runtime/temp_tree.h"
#include "support/failing_allocator.h"
#include "support/file_changes.h"
#include "support/gzip_bytes.h"
#include "support/opm2_writer.h"
#include "support/page_budget.h"
#include "support/process_io.h"

namespace velmor {
namespace {

using test_support::bytes_read_so_far;
using test_support::Opm2Spec;
using test_support::ScopedPageBudget;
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

// Builds the block of each segment of the product in turn, in order.
void build_every_segment(const Opm2File& file, const Opm2Spec& spec) {
  for (std::uint64_t s = 0; s < spec.segments; ++s) {
    const Opm2LoadOptions options = window(spec.origin_jd + s, spec.origin_jd + s + 1);
    EphemerisEvaluator e;
    ASSERT_TRUE(build_opm2_evaluator_from_file(file, &options, &e));
  }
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

// A product may keep as many pages as its file has, never more than the budget: one that fits keeps them all, a
// larger one fills the budget, with no bound of its own, and neither grows past it.
TEST(Opm2File, ThePageCacheStaysWithinTheBudget) {
  TempTree tree;
  constexpr std::uint64_t kBudgetPages = 200;
  const ScopedPageBudget budget(kBudgetPages);
  const struct {
    std::uint64_t segments;
    std::uint64_t capacity;  // 0: as many pages as the file holds
  } cases[] = {{20, 0}, {5000, 0}, {1'000'000, kBudgetPages}};  // 1, 196 and 39,000 pages
  const auto spec_of = [](std::uint64_t segments) {
    Opm2Spec spec = mixed_spec(segments);
    spec.zero_fields = true;
    return spec;
  };
  const auto path_of = [&](std::uint64_t segments) { return tree.path(std::to_string(segments) + ".opm2"); };
  for (const auto& c : cases) ASSERT_TRUE(write_opm2_product(path_of(c.segments), spec_of(c.segments)));
  test_support::wait_until_settled(tree.path());  // so that the products keep pages
  for (const auto& c : cases) {
    SCOPED_TRACE(c.segments);
    const Opm2Spec spec = spec_of(c.segments);
    const std::string path = path_of(c.segments);
    const std::uint64_t capacity =
        c.capacity != 0 ? c.capacity : std::filesystem::file_size(path) / kOpm2PageBytes + 1;
    std::shared_ptr<const Opm2File> file;
    ASSERT_EQ(open_opm2_file(path, nullptr, &file), kStatusOk);
    EXPECT_EQ(opm2_page_capacity(*file), capacity);
    const auto build = [&](double start) {
      const Opm2LoadOptions options = window(start, start + 1);
      EphemerisEvaluator e;
      ASSERT_TRUE(build_opm2_evaluator_from_file(*file, &options, &e));
      ASSERT_LE(opm2_cached_page_count(*file), opm2_page_capacity(*file));
    };
    // A walk in time keeps a page of each of the 15 field runs at least; blocks at random, each built twice, fill
    // what is left.
    for (int i = 0; i < 300; ++i) build(spec.origin_jd + static_cast<double>(i % c.segments));
    EXPECT_GE(opm2_cached_page_count(*file), std::min<std::uint64_t>(15, capacity));
    std::mt19937_64 rng(3);
    for (int i = 0; i < 300; ++i) {
      const double start = spec.origin_jd + static_cast<double>(rng() % c.segments);
      build(start);
      build(start);
    }
    EXPECT_EQ(opm2_cached_page_count(*file), capacity);
  }
}

// A product larger than the budget keeps a page the second time a build needs it, whichever thread builds: a block at
// random reads just its fields and keeps nothing, the same block built again on another thread reads its pages whole
// and keeps them, and a third time it reads nothing. A walk on from there keeps each next page of a run at its first
// read, the page before it having entered: one read a page. A product that fits keeps its pages at the first build.
TEST(Opm2File, ALargerProductKeepsAPageTheSecondTimeABuildNeedsIt) {
  TempTree tree;
  const ScopedPageBudget budget(200);
  const Opm2Spec spec = mixed_spec(60'000);  // 2,300 pages, 15 field runs
  std::shared_ptr<const Opm2File> large, small;
  const std::string large_path = tree.write("l.opm2", test_support::opm2_product_bytes(spec));
  const std::string small_path = tree.write("s.opm2", test_support::opm2_product_bytes(mixed_spec(3000)));
  test_support::wait_until_settled(tree.path());
  ASSERT_EQ(open_opm2_file(large_path, nullptr, &large), kStatusOk);
  ASSERT_EQ(open_opm2_file(small_path, nullptr, &small), kStatusOk);
  const auto read_by = [&](const Opm2File& file, double start) {
    const Opm2LoadOptions options = window(start, start + 1);
    EphemerisEvaluator e;
    const std::uint64_t before = bytes_read_so_far();
    EXPECT_TRUE(build_opm2_evaluator_from_file(file, &options, &e));
    return bytes_read_so_far() - before;
  };
  const double t = spec.origin_jd + 31'234;
  // 15 fields of at most 63 bits, and the count's own reads of /proc/self/io.
  EXPECT_LT(read_by(*large, t), 15 * 9 + kOpm2PageBytes);
  EXPECT_EQ(opm2_cached_page_count(*large), 0u);
  std::thread([&] { EXPECT_GE(read_by(*large, t), 15 * kOpm2PageBytes); }).join();
  EXPECT_GE(opm2_cached_page_count(*large), 15u);
  EXPECT_LT(read_by(*large, t), kOpm2PageBytes);
  // 3,000 segments of 15 field runs of 1 to 63 bits: about 117 pages, within the budget.
  const std::uint64_t held = opm2_cached_page_count(*large);
  const std::uint64_t reads = test_support::reads_so_far();
  for (int s = 1; s <= 3000; ++s) {
    const Opm2LoadOptions options = window(t + s, t + s + 1);
    EphemerisEvaluator e;
    ASSERT_TRUE(build_opm2_evaluator_from_file(*large, &options, &e));
  }
  const std::uint64_t entered = opm2_cached_page_count(*large) - held;
  EXPECT_GT(entered, 100u);
  EXPECT_LE(test_support::reads_so_far() - reads, entered + 2);  // and the count's own reads of /proc/self/io
  EXPECT_GE(read_by(*small, spec.origin_jd + 1234), 15 * kOpm2PageBytes);
  EXPECT_GE(opm2_cached_page_count(*small), 15u);
}

// A build that finds the file changed fails and shares none of what it read; the pages verified before the change
// still build the blocks they cover.
TEST(Opm2File, ABuildAfterAChangeFailsUnlessItsPagesWereVerifiedBefore) {
  TempTree tree;
  const Opm2Spec spec = mixed_spec(100'000);
  const std::string path = tree.write("p.opm2", test_support::opm2_product_bytes(spec));
  test_support::wait_until_settled(path);
  std::shared_ptr<const Opm2File> file;
  ASSERT_EQ(open_opm2_file(path, nullptr, &file), kStatusOk);
  const Opm2LoadOptions built = window(spec.origin_jd + 11, spec.origin_jd + 12);
  EphemerisEvaluator first;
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

// A product that fits in the page budget keeps every page its builds read: once blocks at random have read it
// through, it is held whole and later blocks read nothing from the file.
TEST(Opm2File, AProductThatFitsIsHeldWholeOnceItsBlocksHaveReadIt) {
  TempTree tree;
  const Opm2Spec spec = mixed_spec(20'000);  // 800 kB
  const std::vector<std::uint8_t> image = test_support::opm2_product_bytes(spec);
  const std::string path = tree.write("p.opm2", image);
  test_support::wait_until_settled(path);
  std::shared_ptr<const Opm2File> file;
  ASSERT_EQ(open_opm2_file(path, nullptr, &file), kStatusOk);
  std::vector<std::uint64_t> segments(spec.segments);
  std::iota(segments.begin(), segments.end(), 0);
  std::shuffle(segments.begin(), segments.end(), std::mt19937_64(5));
  for (const std::uint64_t s : segments) {
    const Opm2LoadOptions options = window(spec.origin_jd + s, spec.origin_jd + s + 1);
    EphemerisEvaluator e;
    ASSERT_TRUE(build_opm2_evaluator_from_file(*file, &options, &e));
  }
  EXPECT_EQ(opm2_cached_page_count(*file), image.size() / kOpm2PageBytes + 1);
  EXPECT_EQ(opm2_cached_page_count(*file), opm2_page_capacity(*file));

  const std::uint64_t before = bytes_read_so_far();
  std::mt19937_64 rng(6);
  int wrong = 0;
  for (int k = 0; k < 2000; ++k) {
    const std::uint64_t s = rng() % spec.segments;
    const Opm2LoadOptions options = window(spec.origin_jd + s, spec.origin_jd + s + 1);
    EphemerisEvaluator a, b;
    ASSERT_TRUE(build_opm2_evaluator_from_file(*file, &options, &a));
    ASSERT_TRUE(build_opm2_evaluator(image.data(), image.size(), &options, &b));
    wrong += product_of(a).coefficients != product_of(b).coefficients;
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_LT(bytes_read_so_far() - before, kOpm2PageBytes);  // what the count's own reads of /proc/self/io take
}

// A product's layout is read once, at its opening: a rewrite that keeps the file's identity (through a shared
// mapping) changes only the field bits later builds decode, never the counts and offsets they read by, so a head
// claiming the largest counts, or bytes at random, cost those builds no more memory or reads than before.
TEST(Opm2File, ARewriteKeepingTheIdentityChangesOnlyTheFieldBitsABuildDecodes) {
  const Opm2Spec spec = mixed_spec(5000);
  const std::vector<std::uint8_t> image = test_support::opm2_product_bytes(spec);
  const std::uint64_t head = test_support::opm2_head_bytes(spec).size();
  std::vector<std::uint8_t> random_bytes(image.size());
  std::mt19937_64 rng(8);
  for (std::uint8_t& b : random_bytes) b = static_cast<std::uint8_t>(rng());
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;  // written from offset 0
  } rewrites[] = {
      {"every byte of the head 0xFF", std::vector<std::uint8_t>(head, 0xFF)},
      {"every byte at random", random_bytes},
  };
  const struct {
    double start, end;
  } windows[] = {{2500, 2501}, {10.5, 12.5}, {100, 1900}, {0, 5000}};
  for (const auto& r : rewrites) {
    SCOPED_TRACE(r.name);
    const fuzz_support::TempDataFile product(".opm2", image.data(), image.size());
    ASSERT_TRUE(product.ok());
    std::shared_ptr<const Opm2File> file;
    ASSERT_EQ(open_opm2_file(product.path(), nullptr, &file), kStatusOk);
    ASSERT_TRUE(product.rewrite_keeping_identity(0, r.bytes.data(), r.bytes.size()));
    for (const auto& w : windows) {
      SCOPED_TRACE(testing::Message() << "window from " << w.start);
      const Opm2LoadOptions options = window(spec.origin_jd + w.start, spec.origin_jd + w.end);
      EphemerisEvaluator from_file, from_image;
      const std::uint64_t before = bytes_read_so_far();
      ASSERT_TRUE(build_opm2_evaluator_from_file(*file, &options, &from_file));
      const std::uint64_t read = bytes_read_so_far() - before;
      ASSERT_TRUE(build_opm2_evaluator(image.data(), image.size(), &options, &from_image));
      const Opm2Product& a = product_of(from_file);
      const Opm2Product& b = product_of(from_image);
      EXPECT_EQ(a.coefficients.size(), b.coefficients.size());
      EXPECT_EQ(a.scales, b.scales);
      EXPECT_EQ(a.grid.first_index, b.grid.first_index);
      EXPECT_EQ(a.grid.segment_count, b.grid.segment_count);
      EXPECT_EQ(a.footprint, b.footprint);
      // The window's fields rounded out to spans of pages, and the count's own read of /proc/self/io.
      EXPECT_LT(read, image.size() * (w.end - w.start) / 5000 + 15 * 2 * 8 * kOpm2PageBytes + kOpm2PageBytes);
    }
  }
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
  test_support::wait_until_settled(path);  // so that builds enter and drop pages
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

// A build held up at its allocation number `pause_at` (counting from 1) announces it and waits for `resume`;
// every allocation is counted in `allocations_seen`. The hook arms itself again at each allocation of the thread.
thread_local int allocations_seen = 0;
thread_local int pause_at = 0;
std::atomic<bool> paused{false};
std::atomic<bool> resume{false};
void count_and_pause() {
  if (++allocations_seen == pause_at) {
    paused = true;
    spin_until([] { return resume.load(); });
  }
  test_support::allocation_hook = count_and_pause;
}

// Builds from pages a product's cache holds never wait for one another: while a build of a product held whole is
// held up inside, at each of its allocations in turn, a build of the same product and one of another product,
// both from their held pages, run to the end.
TEST(Opm2PageCache, BuildsFromHeldPagesNeverWaitForOneAnother) {
  TempTree tree;
  const Opm2Spec spec = mixed_spec(3000);
  const std::string path_a = tree.write("a.opm2", test_support::opm2_product_bytes(spec));
  const std::string path_b = tree.write("b.opm2", test_support::opm2_product_bytes(spec));
  test_support::wait_until_settled(tree.path());
  std::shared_ptr<const Opm2File> a, b;
  ASSERT_EQ(open_opm2_file(path_a, nullptr, &a), kStatusOk);
  ASSERT_EQ(open_opm2_file(path_b, nullptr, &b), kStatusOk);
  build_every_segment(*a, spec);
  build_every_segment(*b, spec);
  ASSERT_EQ(opm2_cached_page_count(*a), opm2_page_capacity(*a));
  ASSERT_EQ(opm2_cached_page_count(*b), opm2_page_capacity(*b));
  const Opm2LoadOptions held_up = window(spec.origin_jd + 1000, spec.origin_jd + 1003);
  const Opm2LoadOptions other = window(spec.origin_jd + 2000, spec.origin_jd + 2001);

  int allocations = 0;
  std::thread([&] {
    pause_at = 0;
    allocations_seen = 0;
    test_support::allocation_hook = count_and_pause;
    EphemerisEvaluator e;
    EXPECT_TRUE(build_opm2_evaluator_from_file(*a, &held_up, &e));
    test_support::allocation_hook = nullptr;
    allocations = allocations_seen;
  }).join();
  ASSERT_GT(allocations, 0);

  for (const Opm2File* meanwhile : {a.get(), b.get()}) {
    for (int k = 1; k <= allocations; ++k) {
      SCOPED_TRACE(testing::Message() << (meanwhile == a.get() ? "same product" : "another product")
                                      << ", held up at allocation " << k);
      paused = false;
      resume = false;
      std::thread slow([&] {
        pause_at = k;
        allocations_seen = 0;
        test_support::allocation_hook = count_and_pause;
        EphemerisEvaluator e;
        EXPECT_TRUE(build_opm2_evaluator_from_file(*a, &held_up, &e));
        test_support::allocation_hook = nullptr;
      });
      spin_until([] { return paused.load(); });
      EphemerisEvaluator e;
      EXPECT_TRUE(build_opm2_evaluator_from_file(*meanwhile, &other, &e));
      resume = true;
      slow.join();
    }
  }
}

// Products of `segments` segments at a.opm2, b.opm2 and c.opm2, of seeds `seed` + 1 on, settled so that they keep
// pages; the pages each one holds.
std::uint64_t write_three_products(const TempTree& tree, std::uint64_t segments, std::uint64_t seed,
                                   std::vector<Opm2Spec>* specs, std::vector<std::string>* paths) {
  for (const char* name : {"a.opm2", "b.opm2", "c.opm2"}) {
    specs->push_back(mixed_spec(segments));
    specs->back().seed = seed + specs->size();
    paths->push_back(tree.write(name, test_support::opm2_product_bytes(specs->back())));
  }
  test_support::wait_until_settled(tree.path());
  return std::filesystem::file_size(paths->front()) / kOpm2PageBytes + 1;
}

// The pages of all products share one budget, a clock hand taking the place of pages not used since it last passed
// them, of any product; products that fit are held whole while the room lasts, and a product's pages leave the
// budget with it.
TEST(Opm2PageCache, ProductsShareOneBudgetPagesNotUsedSinceTheClockPassedFirst) {
  TempTree tree;
  std::vector<Opm2Spec> specs;
  std::vector<std::string> paths;
  const std::uint64_t pages = write_three_products(tree, 5000, 30, &specs, &paths);  // 196 pages
  const ScopedPageBudget budget(2 * pages + 8);  // two products fit at once, not three
  std::shared_ptr<const Opm2File> a, b, c;
  ASSERT_EQ(open_opm2_file(paths[0], nullptr, &a), kStatusOk);
  ASSERT_EQ(open_opm2_file(paths[1], nullptr, &b), kStatusOk);
  ASSERT_EQ(open_opm2_file(paths[2], nullptr, &c), kStatusOk);
  EXPECT_EQ(opm2_page_capacity(*a), pages);

  build_every_segment(*a, specs[0]);
  build_every_segment(*b, specs[1]);
  EXPECT_EQ(opm2_cached_page_count(*a), pages);
  EXPECT_EQ(opm2_cached_page_count(*b), pages);
  // c takes the room of a's pages, the least recently used and the first the hand meets.
  build_every_segment(*c, specs[2]);
  EXPECT_EQ(opm2_cached_page_count(*a), 8u);
  EXPECT_EQ(opm2_cached_page_count(*b), pages);
  EXPECT_EQ(opm2_cached_page_count(*c), pages);
  EXPECT_EQ(opm2_held_page_count(), 2 * pages + 8);
  // Builds from c's pages use them again since the hand cleared every bit; b's were not: a, read through again,
  // takes b's room, not c's.
  build_every_segment(*c, specs[2]);
  build_every_segment(*a, specs[0]);
  EXPECT_EQ(opm2_cached_page_count(*a), pages);
  EXPECT_EQ(opm2_cached_page_count(*b), 8u);
  EXPECT_EQ(opm2_cached_page_count(*c), pages);
  // Every page a and c hold is found again: their blocks read nothing more.
  const std::uint64_t before = bytes_read_so_far();
  build_every_segment(*a, specs[0]);
  build_every_segment(*c, specs[2]);
  EXPECT_LT(bytes_read_so_far() - before, kOpm2PageBytes);  // what the count's own reads of /proc/self/io take
  // Blocks of b that jump keep their pages as every build does, in the places of pages the hand finds unused: the
  // hand has just passed b's and goes round a's and c's, clearing their bits, before it comes to the pages b enters.
  // 200 of them read b through (segments 611 apart, 15 field runs each), so b is held whole in the end, in the
  // places of a's and c's.
  for (std::uint64_t k = 0; k < 200; ++k) {
    const double start = specs[1].origin_jd + static_cast<double>(k * 611 % specs[1].segments);
    const Opm2LoadOptions options = window(start, start + 1);
    EphemerisEvaluator e;
    ASSERT_TRUE(build_opm2_evaluator_from_file(*b, &options, &e));
  }
  EXPECT_EQ(opm2_cached_page_count(*b), pages);
  EXPECT_EQ(opm2_cached_page_count(*a) + opm2_cached_page_count(*c), pages + 8);
  EXPECT_EQ(opm2_held_page_count(), 2 * pages + 8);

  const std::uint64_t a_pages = opm2_cached_page_count(*a);
  c.reset();
  EXPECT_EQ(opm2_held_page_count(), pages + a_pages);
  a.reset();
  b.reset();
  EXPECT_EQ(opm2_held_page_count(), 0u);
}

// Three products that fit in the budget alone but not together, built at random: once the clock has dropped a page
// of one, it is held whole no more, and a block of it reads at most a page for each of its 15 field runs, not the
// aligned run of 8 pages that holds each (15 x 8 KiB a block, almost all dropped again before they are used).
TEST(Opm2PageCache, AProductThatLostAPageToTheClockIsReadAsALargerOne) {
  TempTree tree;
  std::vector<Opm2Spec> specs;
  std::vector<std::string> paths;
  const std::uint64_t pages = write_three_products(tree, 5000, 120, &specs, &paths);  // 196 pages
  const ScopedPageBudget budget(pages + pages / 2);
  std::vector<std::shared_ptr<const Opm2File>> files(3);
  for (int k = 0; k < 3; ++k) ASSERT_EQ(open_opm2_file(paths[k], nullptr, &files[k]), kStatusOk);
  build_every_segment(*files[0], specs[0]);
  ASSERT_EQ(opm2_cached_page_count(*files[0]), pages);
  build_every_segment(*files[1], specs[1]);  // takes half of the first one's room
  ASSERT_LT(opm2_cached_page_count(*files[0]), pages);
  ASSERT_EQ(opm2_cached_page_count(*files[1]), pages);

  std::mt19937_64 rng(45);
  constexpr int kBlocks = 200;
  const std::uint64_t before = bytes_read_so_far();
  for (int i = 0; i < kBlocks; ++i) {
    const int k = static_cast<int>(rng() % 3);
    const double start = specs[k].origin_jd + static_cast<double>(rng() % specs[k].segments);
    const Opm2LoadOptions options = window(start, start + 1);
    EphemerisEvaluator e;
    ASSERT_TRUE(build_opm2_evaluator_from_file(*files[k], &options, &e));
    ASSERT_LE(opm2_held_page_count(), pages + pages / 2);
  }
  EXPECT_LT(bytes_read_so_far() - before, kBlocks * 15 * kOpm2PageBytes);
}

// Two products held whole whose blocks were built from their pages, the first's and then the second's, with no page
// entered in between: every page was used since the clock's hand last passed, so the hand clears them all in its
// order (the order they entered, the first product's first, on a clock emptied before) and a third product's pages
// take the places of the first product's, never of the second's.
TEST(Opm2PageCache, AnotherProductTakesThePlacesOfPagesInTheOrderOfTheHand) {
  TempTree tree;
  std::vector<Opm2Spec> specs;
  std::vector<std::string> paths;
  const std::uint64_t pages = write_three_products(tree, 100, 60, &specs, &paths);  // 5 pages
  const ScopedPageBudget budget(2 * pages);  // a and b fill it
  std::shared_ptr<const Opm2File> a, b, c;
  ASSERT_EQ(open_opm2_file(paths[0], nullptr, &a), kStatusOk);
  ASSERT_EQ(open_opm2_file(paths[1], nullptr, &b), kStatusOk);
  ASSERT_EQ(open_opm2_file(paths[2], nullptr, &c), kStatusOk);
  build_every_segment(*a, specs[0]);
  build_every_segment(*b, specs[1]);
  ASSERT_EQ(opm2_cached_page_count(*a), pages);
  ASSERT_EQ(opm2_cached_page_count(*b), pages);

  build_every_segment(*a, specs[0]);
  build_every_segment(*b, specs[1]);
  build_every_segment(*c, specs[2]);
  EXPECT_GT(opm2_cached_page_count(*c), 0u);
  EXPECT_EQ(opm2_cached_page_count(*a) + opm2_cached_page_count(*c), pages);
  EXPECT_EQ(opm2_cached_page_count(*b), pages);
}

// Two products that fit in the budget alone but not together: a walk of the one not held takes the room of the
// other's pages, held whole as they were, and leaves it held whole in their place; a walk of the other takes it back.
TEST(Opm2PageCache, ProductsThatFitAloneButNotTogetherTakeEachOthersPagesAsTheyAreWalked) {
  TempTree tree;
  std::vector<Opm2Spec> specs;
  std::vector<std::string> paths;
  const std::uint64_t pages = write_three_products(tree, 5000, 90, &specs, &paths);  // 196 pages
  const ScopedPageBudget budget(pages + pages / 4);
  std::shared_ptr<const Opm2File> a, b;
  ASSERT_EQ(open_opm2_file(paths[0], nullptr, &a), kStatusOk);
  ASSERT_EQ(open_opm2_file(paths[1], nullptr, &b), kStatusOk);
  build_every_segment(*a, specs[0]);
  ASSERT_EQ(opm2_cached_page_count(*a), pages);
  for (int round = 0; round < 2; ++round) {
    build_every_segment(*b, specs[1]);
    EXPECT_EQ(opm2_cached_page_count(*b), pages);
    EXPECT_EQ(opm2_cached_page_count(*a), pages / 4);
    build_every_segment(*a, specs[0]);
    EXPECT_EQ(opm2_cached_page_count(*a), pages);
    EXPECT_EQ(opm2_cached_page_count(*b), pages / 4);
  }
}

// A product larger than the budget has no bound of its own: a walk through it takes the places of pages the clock's
// hand finds unused, the pages of its own earlier blocks and of a product held whole beside it alike, and keeps the
// pages of its latest blocks, which it uses at every step. The product held whole keeps every page while its blocks
// are built at least once a round of the hand, and once they are built no more, its pages go as the walk's old ones
// do.
TEST(Opm2PageCache, AWalkTakesThePlacesOfPagesUnusedSinceTheHandPassed) {
  TempTree tree;
  const Opm2Spec small_spec = mixed_spec(3000);  // 118 pages
  const Opm2Spec large_spec = mixed_spec(60'000);  // 2,300 pages
  std::shared_ptr<const Opm2File> small, large;
  constexpr std::uint64_t kBudgetPages = 200;
  const ScopedPageBudget budget(kBudgetPages);
  const std::string small_path = tree.write("s.opm2", test_support::opm2_product_bytes(small_spec));
  const std::string large_path = tree.write("l.opm2", test_support::opm2_product_bytes(large_spec));
  test_support::wait_until_settled(tree.path());
  ASSERT_EQ(open_opm2_file(small_path, nullptr, &small), kStatusOk);
  ASSERT_EQ(open_opm2_file(large_path, nullptr, &large), kStatusOk);
  EXPECT_EQ(opm2_page_capacity(*large), kBudgetPages);
  build_every_segment(*small, small_spec);
  const std::uint64_t small_pages = opm2_cached_page_count(*small);
  ASSERT_EQ(small_pages, opm2_page_capacity(*small));
  const auto walk = [&](std::uint64_t from, std::uint64_t to) {
    for (std::uint64_t s = from; s < to; ++s) {
      const Opm2LoadOptions options = window(large_spec.origin_jd + s, large_spec.origin_jd + s + 1);
      EphemerisEvaluator e;
      ASSERT_TRUE(build_opm2_evaluator_from_file(*large, &options, &e));
      ASSERT_LE(opm2_held_page_count(), kBudgetPages);
    }
  };

  // 4,000 segments of 15 field runs of 1 to 63 bits read about 150 pages, more than the 82 the small product leaves;
  // the hand goes round the walk's old pages in about 1,400 segments, so building the small product every 500
  // keeps its bits set whenever the hand comes to them.
  constexpr std::uint64_t kWalk = 4000;
  for (std::uint64_t s = 0; s < kWalk; s += 500) {
    walk(s, s + 500);
    build_every_segment(*small, small_spec);
  }
  EXPECT_EQ(opm2_cached_page_count(*small), small_pages);
  EXPECT_EQ(opm2_cached_page_count(*large), kBudgetPages - small_pages);
  const std::uint64_t before = bytes_read_so_far();
  walk(kWalk - 8, kWalk);
  EXPECT_LT(bytes_read_so_far() - before, kOpm2PageBytes);  // what the count's own reads of /proc/self/io take

  // Three times as far again without the small product: its pages go, and the walk holds the whole budget.
  walk(kWalk, 4 * kWalk);
  EXPECT_EQ(opm2_cached_page_count(*small), 0u);
  EXPECT_EQ(opm2_cached_page_count(*large), kBudgetPages);
}

// A walk keeps the pages of its latest blocks whatever other threads build meanwhile: one thread walks a product
// larger than the budget in windows of 16 segments while another makes eight jumps through it between each of its
// steps. The jumps' pages are kept too, but the walk uses its own at every step, so the hand passes over them while
// it takes the places of the jumps' (about 170 pages go round the hand; eight jumps enter 120), and the walk's latest
// block, built again, reads nothing.
TEST(Opm2PageCache, AWalkKeepsItsPagesWhileAnotherThreadJumps) {
  TempTree tree;
  const Opm2Spec spec = mixed_spec(60'000);  // 2,300 pages
  constexpr std::uint64_t kBudgetPages = 200;
  const ScopedPageBudget budget(kBudgetPages);
  const std::string path = tree.write("p.opm2", test_support::opm2_product_bytes(spec));
  test_support::wait_until_settled(path);
  std::shared_ptr<const Opm2File> file;
  ASSERT_EQ(open_opm2_file(path, nullptr, &file), kStatusOk);
  const auto build = [&](std::uint64_t first, std::uint64_t segments) {
    const Opm2LoadOptions options = window(spec.origin_jd + first, spec.origin_jd + first + segments);
    EphemerisEvaluator e;
    return build_opm2_evaluator_from_file(*file, &options, &e);
  };
  std::atomic<bool> jumps_due{false};
  std::atomic<bool> walked{false};
  std::atomic<int> failed{0};
  std::thread jumper([&] {
    std::mt19937_64 rng(12);
    for (;;) {
      spin_until([&] { return jumps_due.load() || walked.load(); });
      if (walked.load()) return;
      for (int k = 0; k < 8; ++k) failed += build(rng() % spec.segments, 1) ? 0 : 1;
      jumps_due = false;
    }
  });
  constexpr std::uint64_t kSteps = 150;  // 2,400 segments: about 95 pages
  for (std::uint64_t i = 0; i < kSteps; ++i) {
    failed += build(16 * i, 16) ? 0 : 1;
    jumps_due = true;
    spin_until([&] { return !jumps_due.load(); });
  }
  walked = true;
  jumper.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(opm2_cached_page_count(*file), kBudgetPages);
  const std::uint64_t before = bytes_read_so_far();
  EXPECT_TRUE(build(16 * (kSteps - 1), 16));
  EXPECT_LT(bytes_read_so_far() - before, kOpm2PageBytes);  // what the count's own reads of /proc/self/io take
}

// Pages first .. first + count - 1 of a product, page k filled with the byte k % 251 + 1, entered as one build would
// (one that goes on from the pages it found, unless `goes_on` says otherwise).
void enter_numbered_pages(Opm2PageCache& cache, std::uint64_t first, std::uint64_t count, bool goes_on = true) {
  std::vector<std::uint64_t> numbers(count);
  std::vector<std::uint8_t> bytes(count * kOpm2PageBytes);
  for (std::uint64_t k = 0; k < count; ++k) {
    numbers[k] = first + k;
    std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(k * kOpm2PageBytes), kOpm2PageBytes,
                static_cast<std::uint8_t>((first + k) % 251 + 1));
  }
  enter_opm2_pages(cache, numbers.data(), bytes.data(), count, goes_on);
}

// Of pages 0 .. count - 1, those the cache holds, each checked to hold its own bytes.
std::uint64_t held_numbered_pages(const Opm2PageCache& cache, std::uint64_t count, int* wrong) {
  std::uint64_t held = 0;
  Opm2PageCache& lookups = const_cast<Opm2PageCache&>(cache);
  const unsigned phase = begin_opm2_page_lookups(lookups);
  for (std::uint64_t k = 0; k < count; ++k) {
    std::uint8_t b[2] = {};
    if (!copy_cached_opm2_page(cache, k, 100, 2, b)) continue;
    ++held;
    *wrong += b[0] != k % 251 + 1 || b[1] != k % 251 + 1;
  }
  end_opm2_page_lookups(lookups, phase);
  return held;
}

// A page entering a full budget of 4,096 pages makes the hand drop four at once, whose places the next three pages
// entered take without dropping more; the empty places are filled again before a product's pages leave with it or a
// lowered budget drops pages, and every page held keeps its own bytes throughout.
TEST(Opm2PageCache, AFullBudgetDropsA1024thOfItAtOnce) {
  const ScopedPageBudget budget(4096);
  Opm2PageCacheHandle a = make_opm2_page_cache(10'000 * kOpm2PageBytes);
  Opm2PageCacheHandle b = make_opm2_page_cache(10'000 * kOpm2PageBytes);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  int wrong = 0;
  enter_numbered_pages(*a, 0, 4096);
  EXPECT_EQ(opm2_held_page_count(), 4096u);
  enter_numbered_pages(*b, 0, 1);
  EXPECT_EQ(opm2_page_cache_count(*a), 4092u);
  EXPECT_EQ(opm2_held_page_count(), 4093u);
  enter_numbered_pages(*b, 1, 3);
  EXPECT_EQ(opm2_page_cache_count(*a), 4092u);
  EXPECT_EQ(opm2_held_page_count(), 4096u);
  enter_numbered_pages(*b, 4, 2);  // four more go for the first, the second takes one of their places
  EXPECT_EQ(opm2_page_cache_count(*a), 4088u);
  EXPECT_EQ(opm2_held_page_count(), 4094u);
  EXPECT_EQ(held_numbered_pages(*a, 10'000, &wrong), 4088u);
  EXPECT_EQ(held_numbered_pages(*b, 10'000, &wrong), 6u);

  b.reset();  // with two places empty
  EXPECT_EQ(opm2_held_page_count(), 4088u);
  enter_numbered_pages(*a, 5000, 100);  // eight places free, then four drops for each fourth page
  EXPECT_EQ(opm2_held_page_count(), 4096u);
  set_opm2_page_budget(1000 * kOpm2PageBytes);
  EXPECT_EQ(opm2_held_page_count(), 1000u);
  EXPECT_EQ(held_numbered_pages(*a, 10'000, &wrong), 1000u);
  enter_numbered_pages(*a, 9000, 1000);
  EXPECT_EQ(held_numbered_pages(*a, 10'000, &wrong), opm2_held_page_count());
  EXPECT_LE(opm2_held_page_count(), 1000u);
  EXPECT_EQ(wrong, 0);
  a.reset();
  EXPECT_EQ(opm2_held_page_count(), 0u);
}

// Dropping a page holds back neither a build nor the drop: while one build is inside its lookups, a page entering the
// full budget takes a page out and enters at once (freeing the page taken out is left until that build has ended),
// and a build that begins meanwhile finds the pages held and ends; the page taken out is found no more and the one
// entered is found.
TEST(Opm2PageCache, DroppingAPageWaitsForNoBuild) {
  const ScopedPageBudget budget(4);
  Opm2PageCacheHandle cache = make_opm2_page_cache(100 * kOpm2PageBytes);
  ASSERT_NE(cache, nullptr);
  enter_numbered_pages(*cache, 0, 4);
  const unsigned earlier = begin_opm2_page_lookups(*cache);
  std::thread dropper([&] { enter_numbered_pages(*cache, 4, 1); });
  dropper.join();  // a drop that waited for the build inside would never end
  EXPECT_EQ(opm2_page_cache_count(*cache), 4u);
  int wrong = 0;
  std::uint64_t found_meanwhile = 0;
  std::thread later([&] { found_meanwhile = held_numbered_pages(*cache, 5, &wrong); });
  later.join();
  EXPECT_EQ(found_meanwhile, 4u);
  std::uint8_t b[2] = {};
  EXPECT_TRUE(copy_cached_opm2_page(*cache, 4, 100, 2, b));
  end_opm2_page_lookups(*cache, earlier);
  EXPECT_EQ(held_numbered_pages(*cache, 5, &wrong), 4u);
  EXPECT_EQ(wrong, 0);
}

// Past 16 pages taken out and waiting for builds, a drop waits for the builds of the product that holds most of them,
// not for one build stuck in another product's lookups: product A's build stays inside while A's page goes, and
// while a build of B stays inside, B's pages go until more than 16 wait; the drop that passes that waits for B's
// build alone, which leaves once that drop has begun. A drop that waited at A's gate would never end. (B's table,
// grown for 59 pages, has room for the entries of the pages taken out, and is not rebuilt meanwhile.)
TEST(Opm2PageCache, ADropPastTheWaitingPagesWaitsForTheProductThatHoldsMost) {
  const ScopedPageBudget budget(60);
  Opm2PageCacheHandle a = make_opm2_page_cache(1000 * kOpm2PageBytes);
  Opm2PageCacheHandle b = make_opm2_page_cache(1000 * kOpm2PageBytes);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  enter_numbered_pages(*a, 0, 1);
  enter_numbered_pages(*b, 0, 59);  // the budget full, A's page first on the clock
  const unsigned stuck = begin_opm2_page_lookups(*a);
  std::atomic<int> begun{-1};
  std::atomic<bool> inside_b{false};
  std::thread build_of_b([&] {
    const unsigned phase = begin_opm2_page_lookups(*b);
    inside_b = true;
    spin_until([&] { return begun.load() >= 16; });  // A's page and 15 of B's wait; the 17th is this drop's
    end_opm2_page_lookups(*b, phase);
  });
  spin_until([&] { return inside_b.load(); });
  std::thread dropper([&] {
    for (int k = 0; k < 40; ++k) {
      begun = k;
      enter_numbered_pages(*b, 100 + k, 1);
    }
  });
  dropper.join();
  build_of_b.join();
  end_opm2_page_lookups(*a, stuck);
  EXPECT_EQ(opm2_page_cache_count(*a), 0u);
  EXPECT_EQ(opm2_held_page_count(), 60u);
  int wrong = 0;
  EXPECT_EQ(held_numbered_pages(*b, 200, &wrong), 60u);
  EXPECT_EQ(wrong, 0);
}

// A build goes on from the pages it found when it lacked at most one page for each 8 it found or part of them: a walk
// of a product of a few field runs into the next page of one goes on, a block at random or a walk whose pages the
// clock did not keep does not.
TEST(Opm2PageCache, ABuildGoesOnWhenItLackedFewOfItsPages) {
  struct Case {
    std::uint64_t found, lacked;
    bool goes_on;
  };
  const Case cases[] = {{35, 1, true}, {5, 1, true}, {1, 1, true},   {33, 3, true},  {16, 3, false},
                        {0, 36, false}, {14, 22, false}, {0, 1, false}, {35, 0, true}};
  for (const Case& c : cases) {
    EXPECT_EQ(opm2_build_goes_on(c.found, c.lacked), c.goes_on) << c.found << " found, " << c.lacked << " lacked";
  }
}

// While the budget is full, a build of a product that does not fit keeps no more pages than it found held, one if it
// found none: a block far from a walk that filled the budget, built again and again, keeps none the first time (its
// pages needed once), then 1, 1, 2, 4 and the last 7 of its 15, each taking the place of a page of the walk, and then
// reads nothing. Keeping all 15 at once took them from whatever else the budget held. Once the product's pages have
// left, the budget is full no more.
TEST(Opm2PageCache, AFullBudgetTakesNoMorePagesFromABuildThanItFoundHeld) {
  TempTree tree;
  const Opm2Spec spec = mixed_spec(60'000);  // 2,300 pages
  const ScopedPageBudget budget(40);
  const std::string path = tree.write("p.opm2", test_support::opm2_product_bytes(spec));
  test_support::wait_until_settled(path);
  std::shared_ptr<const Opm2File> file;
  ASSERT_EQ(open_opm2_file(path, nullptr, &file), kStatusOk);
  const auto build = [&](std::uint64_t s) {
    const Opm2LoadOptions options = window(spec.origin_jd + s, spec.origin_jd + s + 1);
    EphemerisEvaluator e;
    return build_opm2_evaluator_from_file(*file, &options, &e);
  };
  for (std::uint64_t s = 0; s < 4000; ++s) ASSERT_TRUE(build(s));  // past the budget: pages have gone
  ASSERT_EQ(opm2_cached_page_count(*file), 40u);
  std::vector<std::uint64_t> pages_read;
  for (int k = 0; k < 7; ++k) {
    const std::uint64_t before = bytes_read_so_far();
    ASSERT_TRUE(build(40'000));
    pages_read.push_back((bytes_read_so_far() - before) / kOpm2PageBytes);  // the fields' own bytes are fewer
  }
  EXPECT_EQ(pages_read, (std::vector<std::uint64_t>{0, 1, 1, 2, 4, 7, 0}));
  EXPECT_EQ(opm2_cached_page_count(*file), 40u);
  // Its pages leave with it, and the budget is full no more: the same block of the product opened again keeps all
  // 15 the second time.
  file.reset();
  ASSERT_EQ(open_opm2_file(path, nullptr, &file), kStatusOk);
  pages_read.clear();
  for (int k = 0; k < 2; ++k) {
    const std::uint64_t before = bytes_read_so_far();
    ASSERT_TRUE(build(40'000));
    pages_read.push_back((bytes_read_so_far() - before) / kOpm2PageBytes);
  }
  EXPECT_EQ(pages_read, (std::vector<std::uint64_t>{0, 15}));
}

// Threads walking their own stretches of a product larger than a budget of 2,048 pages, and one jumping through it,
// while another thread moves the budget between 1,024, 2,048 and 4,096 pages (so that the hand drops one, two or
// four pages at once and the empty places meet lowered budgets): every block is what a decode of the whole image
// gives and the budget is never passed.
TEST(Opm2PageCache, WalksOfAProductLargerThanTheBudgetAgreeWithTheImageWhileTheBudgetMoves) {
  TempTree tree;
  const Opm2Spec spec = mixed_spec(200'000);  // 7,800 pages
  const std::vector<std::uint8_t> image = test_support::opm2_product_bytes(spec);
  const ScopedPageBudget budget(2048);
  std::shared_ptr<const Opm2File> file;
  const std::string path = tree.write("p.opm2", image);
  test_support::wait_until_settled(path);
  ASSERT_EQ(open_opm2_file(path, nullptr, &file), kStatusOk);
  std::atomic<int> wrong{0};
  std::atomic<int> done{0};
  std::atomic<bool> over{false};
  constexpr int kWalkers = 4;
  std::vector<std::thread> threads;
  for (int t = 0; t <= kWalkers; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(400 + t);
      for (std::uint64_t k = 0; k < 2500; ++k) {
        // Windows of 16 segments, each walker over a quarter of the product; the last thread jumps.
        const std::uint64_t s = t < kWalkers ? t * 50'000 + 16 * k : rng() % (spec.segments - 16);
        const Opm2LoadOptions options = window(spec.origin_jd + s, spec.origin_jd + s + 16);
        EphemerisEvaluator a, b;
        if (!build_opm2_evaluator_from_file(*file, &options, &a) ||
            !build_opm2_evaluator(image.data(), image.size(), &options, &b) ||
            product_of(a).coefficients != product_of(b).coefficients) {
          ++wrong;
        }
        if (opm2_held_page_count() > 4096) over = true;
      }
      ++done;
    });
  }
  for (int k = 0; done.load() <= kWalkers; ++k) {
    const std::uint64_t pages = std::uint64_t{1024} << (k % 3);
    set_opm2_page_budget(pages * kOpm2PageBytes);
    if (opm2_held_page_count() > pages) over = true;
    std::this_thread::yield();
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_FALSE(over.load());
}

// Builders of blocks of several products share the budget from many threads at once, three products that fit in
// it and one that does not, while one of them is opened, read and dropped again and again: every block is what a
// decode of the whole image gives, and no product ever holds more pages than the budget or its file.
TEST(Opm2PageCache, ConcurrentBuildsOfSeveralProductsShareTheBudget) {
  TempTree tree;
  std::vector<Opm2Spec> specs;
  std::vector<std::vector<std::uint8_t>> images;
  std::vector<std::string> paths;
  std::vector<std::shared_ptr<const Opm2File>> files;
  const struct {
    const char* name;
    std::uint64_t segments;
  } products[] = {{"a.opm2", 3000}, {"b.opm2", 3000}, {"c.opm2", 3000}, {"d.opm2", 60'000}};  // 118 pages, 2,300
  for (const auto& product : products) {
    specs.push_back(mixed_spec(product.segments));
    specs.back().seed = 40 + specs.size();
    images.push_back(test_support::opm2_product_bytes(specs.back()));
    paths.push_back(tree.write(product.name, images.back()));
  }
  test_support::wait_until_settled(tree.path());  // so that builds enter and drop pages
  constexpr std::uint64_t kBudgetPages = 200;
  const ScopedPageBudget budget(kBudgetPages);
  for (const std::string& path : paths) {
    files.emplace_back();
    ASSERT_EQ(open_opm2_file(path, nullptr, &files.back()), kStatusOk);
  }
  EXPECT_EQ(opm2_page_capacity(*files[0]), images[0].size() / kOpm2PageBytes + 1);
  EXPECT_EQ(opm2_page_capacity(*files[3]), kBudgetPages);
  std::atomic<int> wrong{0};
  std::atomic<bool> over{false};
  auto build_and_compare = [&](const Opm2File& file, std::size_t p, std::uint64_t s) {
    const Opm2LoadOptions options = window(specs[p].origin_jd + s, specs[p].origin_jd + s + 1);
    EphemerisEvaluator a, b;
    if (!build_opm2_evaluator_from_file(file, &options, &a) ||
        !build_opm2_evaluator(images[p].data(), images[p].size(), &options, &b) ||
        product_of(a).coefficients != product_of(b).coefficients) {
      ++wrong;
    }
    if (opm2_held_page_count() > kBudgetPages || opm2_cached_page_count(file) > opm2_page_capacity(file)) over = true;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(200 + t);
      for (int k = 0; k < 150; ++k) {
        // Half the threads walk in time, half jump, each over every product in turn.
        const std::size_t p = static_cast<std::size_t>(t + k) % files.size();
        const std::uint64_t s = t % 2 == 0 ? (t * 500 + k) % specs[p].segments : rng() % specs[p].segments;
        build_and_compare(*files[p], p, s);
      }
    });
  }
  threads.emplace_back([&] {
    std::mt19937_64 rng(300);
    for (int k = 0; k < 20; ++k) {
      std::shared_ptr<const Opm2File> again;
      if (open_opm2_file(paths[1], nullptr, &again) != kStatusOk) {
        ++wrong;
        continue;
      }
      for (int i = 0; i < 10; ++i) build_and_compare(*again, 1, rng() % specs[1].segments);
    }
  });
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_FALSE(over.load());
  files.clear();
  EXPECT_EQ(opm2_held_page_count(), 0u);
}

}  // namespace
}  // namespace velmor
