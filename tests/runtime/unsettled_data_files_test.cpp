// Data files read within the margin of their last change (the racy rule): what a build reads of them serves that
// build and is dropped, no block, page, product, kernel, element list or catalog layout kept, until the file's
// change time is older than the read by the margin. Whether a read fell within it is known for certain only when
// the file is still unsettled once the read is over; a test that finds it settled by then (a stalled machine) has
// nothing to check for that read.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "formats/daf_builder.h"
#include "formats/opm2_page_cache.h"
#include "formats/vkc1_catalog.h"
#include "runtime/route_query_support.h"
#include "runtime/source_paths.h"
#include "runtime/temp_tree.h"
#include "support/body_files.h"
#include "support/file_changes.h"

namespace velmor {
namespace {

using test_support::TempTree;
using testing_support::QueryFixture;
using testing_support::request;
using testing_support::tdb;

using Bytes = std::vector<std::uint8_t>;

bool unsettled_now(const std::string& path) {
  FileIdentity identity;
  return stat_file_identity(path, &identity) && !is_file_version_settled(identity, file_clock_now());
}

bool same_state(const StateVector& a, const StateVector& b) {
  return a.position.x == b.position.x && a.position.y == b.position.y && a.position.z == b.position.z &&
         a.velocity.x == b.velocity.x;
}

// Each kind of data file configured as soon as it is written: its blocks answer, and each query builds its block
// again while the file is within the margin, holding nothing once answered (no block, no page, no remembered
// layout); once the file has settled, a block built is kept and answers the next query from the cache, alike.
TEST(UnsettledDataFiles, BlocksOfAFileJustWrittenAnswerAndAreKeptOnlyOnceItSettled) {
  int checked_unsettled = 0;
  for (const test_support::ReplacedFile& file : test_support::replaced_files()) {
    SCOPED_TRACE(file.name);
    TempTree tree;
    const std::string path = tree.write(file.relative, file.before);
    QueryFixture f;
    ASSERT_TRUE(register_source_path(path.c_str(), true, &f.registry));
    const RouteRequest& q = file.requests.front();
    StateResult first, second;
    ASSERT_EQ(query_direct_state(&f.context, q, &first, nullptr), kStatusOk);
    ASSERT_EQ(query_direct_state(&f.context, q, &second, nullptr), kStatusOk);
    EXPECT_TRUE(same_state(first.state, second.state));
    FileIdentity identity;
    ASSERT_TRUE(stat_file_identity(path, &identity));
    if (unsettled_now(path)) {
      ++checked_unsettled;
      EXPECT_FALSE(first.from_cache);
      EXPECT_FALSE(second.from_cache);
      EXPECT_EQ(cache_byte_total(&f.cache), 0u);
      EXPECT_EQ(opm2_held_page_count(), 0u);
      CatalogLayout layout;
      EXPECT_FALSE(find_validated_catalog(identity, &layout));
    }
    test_support::wait_until_settled(path);
    StateResult kept, again;
    ASSERT_EQ(query_direct_state(&f.context, q, &kept, nullptr), kStatusOk);
    ASSERT_EQ(query_direct_state(&f.context, q, &again, nullptr), kStatusOk);
    EXPECT_FALSE(kept.from_cache);
    EXPECT_TRUE(again.from_cache);
    EXPECT_TRUE(same_state(kept.state, first.state));
    EXPECT_TRUE(same_state(again.state, first.state));
    EXPECT_GT(cache_byte_total(&f.cache), 0u);
  }
  EXPECT_GT(checked_unsettled, 0);
}

// A file configured within the margin of its writing is held only as the version configured (its kernel, elements
// or product not kept): a file of the same body and size renamed over it then fails the blocks built later, as it
// does when the configured file was held, never answering from the file renamed there.
TEST(UnsettledDataFiles, AFileRenamedOverAfterAConfigurationWithinTheMarginFailsItsLaterBlocks) {
  // The kernel and the Kepler file renamed there answer otherwise; the product and the catalog are the same bytes
  // in another file.
  const auto kernel_at = [](double rate) {
    return test_support::build_daf({test_support::linear_type2(1000001, 10, 0.0, 8 * 86400.0, 64, 1e8, rate)});
  };
  const struct {
    const char* name;
    const char* relative;
    Bytes before, after;
    RouteRequest query;
  } cases[] = {
      {"kernel", "k.bsp", kernel_at(1.0), kernel_at(2.0), request(1000001, 10, tdb(2451545.0 + 100.25))},
      {"Kepler file", "a.vke1", test_support::vke1_of_body("2000001", "0.0"),
       test_support::vke1_of_body("2000001", "0.5"), request(2000001, 10, tdb(2451500.5))},
      {"OPM2 product", "p.opm2", test_support::opm2_of_pair(301, 399), test_support::opm2_of_pair(301, 399),
       request(301, 399, tdb(2451550.5))},
      {"catalog", "c.vkc1", test_support::catalog_of_bodies(2000001), test_support::catalog_of_bodies(2000001),
       request(2000001, 10, tdb(2452000.0))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.before.size(), c.after.size());
    TempTree tree;
    const std::string path = tree.write(c.relative, c.before);
    QueryFixture f;
    ASSERT_TRUE(register_source_path(path.c_str(), true, &f.registry));
    const std::string incoming = tree.write("incoming", c.after);
    ASSERT_EQ(std::rename(incoming.c_str(), path.c_str()), 0);
    StateResult r;
    EphemerisDiagnostic d;
    EXPECT_EQ(query_direct_state(&f.context, c.query, &r, &d), kStatusBlockLoadFailed);
    EXPECT_EQ(d.status, kStatusBlockLoadFailed);
  }
}

}  // namespace
}  // namespace velmor
