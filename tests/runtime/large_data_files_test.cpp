// Large data files cost what the work needs, not what the file holds: configuring an OPM2 product reads its header
// and directory, a block build the coefficient fields of its own segments, and a walk in time reads each byte about
// once; a catalog validated once is then read by row. The products are sparse files whose coefficient fields are a
// hole, so they take no disk space; the bytes a step read are the process's own count (/proc/self/io).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "formats/vkc1_catalog.h"
#include "runtime/data_root_index.h"
#include "runtime/evaluator_factory.h"
#include "runtime/kepler_routes.h"
#include "runtime/route_query_support.h"
#include "runtime/source_paths.h"
#include "runtime/temp_tree.h"
#include "support/file_changes.h"
#include "support/opm2_writer.h"
#include "support/process_io.h"
#include "support/vkc1_writer.h"

namespace velmor {
namespace {

using test_support::bytes_read_so_far;
using test_support::Opm2Spec;
using test_support::TempTree;
using testing_support::QueryFixture;
using testing_support::request;
using testing_support::tdb;

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = 1024 * kKiB;

// 12 coefficients per component of 20 to 31 bits: 3 x 306 bits a segment, about 115 bytes.
Opm2Spec large_spec(std::uint64_t segments) {
  Opm2Spec spec;
  spec.segments = segments;
  spec.widths.clear();
  for (int k = 0; k < 36; ++k) spec.widths.push_back(static_cast<std::uint8_t>(20 + k % 12));
  spec.zero_fields = true;
  return spec;
}

std::uint64_t product_size(const std::string& path) { return std::filesystem::file_size(path); }

TEST(LargeProducts, ConfiguringAndAFirstQueryReadLittleOfTheProduct) {
  TempTree tree;
  const std::string path = tree.path("large.opm2");
  ASSERT_TRUE(write_opm2_product(path, large_spec(2'400'000)));  // 276 MB
  ASSERT_GT(product_size(path), 256 * kMiB);
  QueryFixture f;
  std::uint64_t before = bytes_read_so_far();
  ASSERT_TRUE(register_source_path(path.c_str(), true, &f.registry));
  EXPECT_LT(bytes_read_so_far() - before, 64 * kKiB);
  EphemerisRoute route;
  ASSERT_TRUE(route_at(&f.registry, 0, &route));
  EXPECT_EQ(route.block_count, 2'400'000u);

  before = bytes_read_so_far();
  StateResult r;
  ASSERT_EQ(query_direct_state(&f.context, request(301, 399, tdb(2451545.0 + 1'234'567.5)), &r, nullptr), kStatusOk);
  EXPECT_EQ(r.state.position.x, 0.0);  // the hole holds the coefficient 0
  EXPECT_LT(bytes_read_so_far() - before, 512 * kKiB);
}

// A build reads the fields of the segments its window keeps: a page or two of each of the 36 field runs for a
// short window, about the window's share of the file for a long one.
TEST(LargeProducts, AWindowedBuildReadsInProportionToItsWindow) {
  TempTree tree;
  const Opm2Spec spec = large_spec(600'000);
  const std::string path = tree.path("large.opm2");
  ASSERT_TRUE(write_opm2_product(path, spec));
  const std::uint64_t size = product_size(path);
  EphemerisRoute route = testing_support::opm2_moon_route("valid_kind1.opm2", 1);
  route.path = path;
  const double bytes_per_segment = static_cast<double>(size) / 600'000.0;
  for (const std::uint64_t segments : {1ull, 100ull, 10'000ull, 200'000ull}) {
    SCOPED_TRACE(segments);
    route.jd_start = 2451545.0 + 250'000.0;
    route.jd_end = route.jd_start + static_cast<double>(segments);
    const std::uint64_t before = bytes_read_so_far();
    EphemerisEvaluator e;
    ASSERT_TRUE(build_route_evaluator(route, nullptr, &e));
    const double read = static_cast<double>(bytes_read_so_far() - before);
    // Header and directory, the small chunks, and per run its fields rounded out to whole pages.
    EXPECT_LT(read, 64.0 * kKiB + 36 * 2 * 4096.0 + 1.1 * bytes_per_segment * static_cast<double>(segments));
    reset_ephemeris_evaluator(&e);
  }
}

// Blocks of one segment each, in order through the registry as a walk in time queries them: each byte of the
// fields walked over is read about once, not once per block.
TEST(LargeProducts, AWalkInTimeReadsEachByteAboutOnce) {
  TempTree tree;
  const std::string path = tree.path("large.opm2");
  ASSERT_TRUE(write_opm2_product(path, large_spec(600'000)));
  test_support::wait_until_settled(path);  // so that the walk keeps its pages
  const double bytes_per_segment = static_cast<double>(product_size(path)) / 600'000.0;
  QueryFixture f(8192);
  ASSERT_TRUE(register_source_path(path.c_str(), true, &f.registry));
  const std::uint64_t before = bytes_read_so_far();
  constexpr int kBlocks = 4000;
  for (int i = 0; i < kBlocks; ++i) {
    StateResult r;
    ASSERT_EQ(query_direct_state(&f.context, request(301, 399, tdb(2451545.0 + 300'000.5 + i)), &r, nullptr),
              kStatusOk);
    ASSERT_FALSE(r.from_cache);
  }
  const double read = static_cast<double>(bytes_read_so_far() - before);
  EXPECT_LT(read, 64.0 * kKiB + 36 * 2 * 4096.0 + 1.5 * bytes_per_segment * kBlocks);
}

// A file that starts like a gzip member but is larger than any member the decoder takes is refused from its size,
// before its bytes are read.
TEST(LargeProducts, AnOversizedGzipFileIsRefusedUnread) {
  TempTree tree;
  const std::string path = tree.path("huge.opm2");
  {
    std::vector<std::uint8_t> start = {0x1F, 0x8B, 0x08, 0x00};
    tree.write("huge.opm2", start);
    std::filesystem::resize_file(path, 0x80000000ull + 1);
  }
  QueryFixture f;
  const std::uint64_t before = bytes_read_so_far();
  EXPECT_FALSE(register_source_path(path.c_str(), false, &f.registry));
  EXPECT_LT(bytes_read_so_far() - before, 64 * kKiB);
}

StateResult query_object(QueryFixture* f, std::uint32_t i) {
  StateResult r;
  EXPECT_EQ(query_direct_state(&f->context, request(1000000 + static_cast<std::int32_t>(i), 10, tdb(2452000.0)), &r,
                               nullptr),
            kStatusOk);
  return r;
}

// A catalog is validated once per version: at discovery, or at the first build when a data root's index stood in
// for discovery. Every other cold block reads the object's rows alone.
TEST(LargeCatalogs, AColdBlockReadsTheObjectsRowsOnceTheCatalogWasValidated) {
  constexpr std::uint32_t kObjects = 20'000;
  const std::vector<std::uint8_t> bytes = test_support::vkc1_catalog_bytes(kObjects);
  const std::uint64_t size = bytes.size();
  {
    SCOPED_TRACE("source path: validated by discovery");
    TempTree tree;
    const std::string path = tree.write("catalog.vkc1", bytes);
    test_support::wait_until_settled(path);  // so that its validation is remembered
    QueryFixture f;
    std::uint64_t before = bytes_read_so_far();
    ASSERT_TRUE(register_source_path(path.c_str(), true, &f.registry));
    EXPECT_GE(bytes_read_so_far() - before, size);
    for (const std::uint32_t i : {17'777u, 3u, kObjects - 1}) {
      before = bytes_read_so_far();
      query_object(&f, i);
      EXPECT_LT(bytes_read_so_far() - before, 4 * kKiB);
    }
  }
  {
    SCOPED_TRACE("data root index: validated by the first build");
    TempTree tree;
    const std::string root = tree.mkdir("data");
    const std::string path = tree.write("data/catalog.vkc1", bytes);
    test_support::age_files_under(root);
    test_support::wait_until_settled(root);
    // The index is made from a view validated in memory, so no discovery of this file has run in the process.
    KeplerCatalog view;
    init_kepler_catalog(&view);
    ASSERT_TRUE(validate_kepler_catalog(&view, bytes.data(), bytes.size()));
    std::vector<EphemerisRoute> routes(kObjects);
    for (std::uint32_t i = 0; i < kObjects; ++i) ASSERT_TRUE(make_catalog_entry_route(path, &view, i, &routes[i]));
    DataRootListing listing;
    ASSERT_TRUE(list_data_root(root, &listing));
    std::vector<std::uint8_t> index;
    ASSERT_TRUE(build_data_root_index_image(root, routes, listing, &index));
    tree.write("data/index.opc", index);
    QueryFixture f;
    std::uint64_t before = bytes_read_so_far();
    ASSERT_TRUE(register_data_roots({root}, &f.registry));
    EXPECT_LT(bytes_read_so_far() - before, index.size() + 64 * kKiB);
    before = bytes_read_so_far();
    query_object(&f, 5);
    EXPECT_GE(bytes_read_so_far() - before, size);
    for (const std::uint32_t i : {17'777u, 3u, kObjects - 1}) {
      before = bytes_read_so_far();
      query_object(&f, i);
      EXPECT_LT(bytes_read_so_far() - before, 4 * kKiB);
    }
  }
}

}  // namespace
}  // namespace velmor
