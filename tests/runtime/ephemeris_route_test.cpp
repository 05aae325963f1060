/*
 * Tests how a route's coverage is split into blocks on a grid of block_step days starting at
 * block_epoch. route_block_index maps an instant to its block number. route_block_for_time returns
 * a copy of the route cut to that block's span, with the block number in its key.
 * set_spk_block_grid derives block_first and block_count from the coverage on the 32-day grid. The
 * cases cover grid lines, instants whose single-double date rounds onto a line, single-block
 * routes, malformed routes and instants, and the int64 limits of block numbers.
 */
#include "runtime/ephemeris_route.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velmor {
namespace {

// An SPK-style route on the 32-day grid of epoch 0: coverage [2451545.0, 2451577.5) spans blocks 76610 and 76611.
EphemerisRoute spk_route() {
  EphemerisRoute r;
  r.target = 301;
  r.center = 3;
  r.method_id = 2;
  r.frame = 1;
  r.method_kind = kMethodSpk;
  r.jd_start = 2451545.0;
  r.jd_end = 2451577.5;
  r.block_mode = kRouteSpkGrid;
  r.block_epoch = 0.0;
  r.block_step = 32.0;
  // 0.03125 is 1/32. floor(2451545.0 / 32) = floor(76610.78125) = 76610, and ceil(2451577.5 / 32)
  // = 76612, so the count is 2 and block 76611 begins at 76611 * 32 = 2451552.
  r.block_first = static_cast<std::int64_t>(std::floor(r.jd_start * 0.03125));
  r.block_count = static_cast<std::uint64_t>(std::ceil(r.jd_end * 0.03125)) - 76610u;
  r.block_key = {301, 3, 2, 17};
  r.path = "kernels/moon.bsp";
  return r;
}

// Builds a split date from a single Julian date, and fails the calling test if the conversion is
// refused.
SplitJulianDate at(double jd) {
  SplitJulianDate t;
  EXPECT_TRUE(sjd_from_jd(jd, &t));
  return t;
}

struct BlockCase {
  double jd;
  bool inside;
  std::int32_t block;
  double cut_start, cut_end;
};

constexpr BlockCase kSpkBlocks[] = {
    {2451545.0, true, 76610, 2451545.0, 2451552.0},  // start is inside; the cut starts at the coverage
    {2451551.999, true, 76610, 2451545.0, 2451552.0},
    {2451552.0, true, 76611, 2451552.0, 2451577.5},  // a grid line begins the next block
    {2451576.0, true, 76611, 2451552.0, 2451577.5},
    {2451577.5, false, 0, 0, 0},  // end is outside
    {2451544.999, false, 0, 0, 0},
};

// Block 76610 spans [2451545, 2451552) and block 76611 spans [2451552, 2451577.5). Each cut is the
// grid span clipped to the coverage, and its split dates match its Julian dates exactly.
TEST(EphemerisRoute, SpkGridBlocks) {
  const EphemerisRoute r = spk_route();
  ASSERT_EQ(r.block_first, 76610);
  ASSERT_EQ(r.block_count, 2u);
  for (const auto& c : kSpkBlocks) {
    SCOPED_TRACE(testing::Message() << std::fixed << c.jd);
    std::int32_t block = -1;
    EphemerisRoute cut;
    EXPECT_EQ(route_block_index(r, at(c.jd), &block), c.inside);
    EXPECT_EQ(route_block_for_time(r, at(c.jd), &cut), c.inside);
    if (!c.inside) continue;
    EXPECT_EQ(block, c.block);
    EXPECT_EQ(cut.jd_start, c.cut_start);
    EXPECT_EQ(cut.jd_end, c.cut_end);
    EXPECT_EQ(sjd_to_jd(cut.sjd_start), c.cut_start);
    EXPECT_EQ(sjd_to_jd(cut.sjd_end), c.cut_end);
    EXPECT_EQ(cut.block_key, (RouteBlockKey{301, 3, 2, c.block}));
    EXPECT_EQ(cut.path, r.path);
    EXPECT_EQ(cut.source, r.source);
  }
}

// An instant up to half an ulp of the date (2e-5 s) before the grid line of JD 2451552 has a date that rounds onto
// the line; it lies in the block before the line, whose cut holds it.
TEST(EphemerisRoute, AnInstantJustBeforeAGridLineIsInTheBlockBefore) {
  const EphemerisRoute r = spk_route();
  // Seven days after J2000 (JD 2451545.0) is the grid line JD 2451552, expressed in seconds.
  const double line = 7.0 * 86400.0;
  // Each offset stays under the half-ulp bound, so only the split date keeps the instant before
  // the line, as sjd_less confirms.
  for (const double seconds : {std::nextafter(line, 0.0), line - 1e-6, line - 1.9e-5}) {
    SCOPED_TRACE(testing::Message() << line - seconds << " s before the line");
    SplitJulianDate t;
    ASSERT_TRUE(sjd_from_seconds_since_j2000(seconds, &t));
    ASSERT_TRUE(sjd_less(t, at(2451552.0)));
    std::int32_t block = -1;
    EphemerisRoute cut;
    EXPECT_TRUE(route_block_index(r, t, &block));
    EXPECT_EQ(block, 76610);
    ASSERT_TRUE(route_block_for_time(r, t, &cut));
    EXPECT_TRUE(sjd_less_equal(cut.sjd_start, t) && sjd_less_equal(t, cut.sjd_end));
  }
}

TEST(EphemerisRoute, SingleBlockKeepsWholeCoverage) {
  EphemerisRoute r = spk_route();
  r.block_mode = kRouteSingleBlock;
  r.block_step = 0.0;  // ignored without a grid
  EphemerisRoute cut;
  ASSERT_TRUE(route_block_for_time(r, at(2451576.0), &cut));
  EXPECT_EQ(cut.jd_start, r.jd_start);
  EXPECT_EQ(cut.jd_end, r.jd_end);
  EXPECT_EQ(cut.block_key, (RouteBlockKey{301, 3, 2, 0}));
  // spk_route never sets sjd_start, so a zero day and fraction show the cut did not rebuild it
  // from jd_start.
  EXPECT_EQ(cut.sjd_start.fraction, 0.0);  // an exact copy: split dates stay as written
  EXPECT_EQ(cut.sjd_start.day, 0);
}

TEST(EphemerisRoute, RefusesMalformedRoutesAndInstants) {
  struct Bad {
    const char* name;
    void (*edit)(EphemerisRoute*);
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Captureless lambdas convert to the plain function pointers in Bad, and they can read a static
  // local but not the local nan, hence the copy.
  static double s_nan;
  s_nan = nan;
  const Bad cases[] = {
      {"block below first", [](EphemerisRoute* r) { r->block_first = 76612; r->block_count = 1; }},
      {"block past count", [](EphemerisRoute* r) { r->block_count = 1; }},
      {"zero step", [](EphemerisRoute* r) { r->block_step = 0.0; }},
      {"negative step", [](EphemerisRoute* r) { r->block_step = -32.0; }},
      {"NaN step", [](EphemerisRoute* r) { r->block_step = s_nan; }},
      {"NaN epoch", [](EphemerisRoute* r) { r->block_epoch = s_nan; }},
      {"NaN start", [](EphemerisRoute* r) { r->jd_start = s_nan; }},
      {"empty coverage", [](EphemerisRoute* r) { r->jd_end = r->jd_start; }},
      {"block beyond 32 bits", [](EphemerisRoute* r) {
         // At a step of 1e-6 days the instant JD 2451576 lies in block about 2.45e12, past the
         // int32 range of the block output, even though the route's first and count admit it.
         r->block_step = 1e-6;
         r->block_first = 0;
         r->block_count = std::numeric_limits<std::uint64_t>::max();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EphemerisRoute r = spk_route();
    c.edit(&r);
    std::int32_t block = 0;
    EphemerisRoute cut;
    // The instant JD 2451576 sits in block 76611, which the first two edits put outside the
    // route's block range.
    EXPECT_FALSE(route_block_index(r, at(2451576.0), &block));
    EXPECT_FALSE(route_block_for_time(r, at(2451576.0), &cut));
  }
  const EphemerisRoute r = spk_route();
  std::int32_t block = 0;
  // A NaN day fraction is refused as an instant, and a null output is refused as well.
  EXPECT_FALSE(route_block_index(r, SplitJulianDate{2451576, nan}, &block));
  EXPECT_FALSE(route_block_index(r, at(2451576.0), nullptr));
  EXPECT_FALSE(route_block_for_time(r, at(2451576.0), nullptr));
}

// Kernel segment bounds are any doubles; grid lines beyond the int64 range must refuse the route, not overflow.
TEST(EphemerisRoute, SpkBlockGridRange) {
  // 2^63, exact in a double; times 32 it is the date whose block number is 2^63.
  constexpr double kTwo63 = 9223372036854775808.0;
  struct Case {
    const char* name;
    double start, end;
    bool ok;
    std::int64_t first;
    std::uint64_t count;
  };
  // floor(-100/32) = -4 and ceil(-1/32) = 0 give four blocks. The largest double below 2^63 is
  // 2^63 - 1024, so the widest span ends on that block and counts 2^64 - 1024 blocks from the
  // int64 minimum.
  const Case cases[] = {
      {"J2000 excerpt", 2451545.0, 2451577.5, true, 76610, 2},
      {"negative dates", -100.0, -1.0, true, -4, 4},
      {"line on the grid", 64.0, 96.0, true, 2, 1},
      {"lowest first block", -kTwo63 * 32.0, 0.0, true, std::numeric_limits<std::int64_t>::min(), 1ull << 63},
      {"widest span", -kTwo63 * 32.0, (kTwo63 - 1024.0) * 32.0, true, std::numeric_limits<std::int64_t>::min(),
       (1ull << 63) + (1ull << 63) - 1024},
      {"end block 2^63", 0.0, kTwo63 * 32.0, false, 0, 0},
      {"start far below", -1e300, 0.0, false, 0, 0},
      {"end far above", 0.0, 1e300, false, 0, 0},
      {"infinite end", 0.0, std::numeric_limits<double>::infinity(), false, 0, 0},
      {"reversed", 10.0, 5.0, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EphemerisRoute r;
    r.jd_start = c.start;
    r.jd_end = c.end;
    // A sentinel: each refused grid must leave block_first as it was and the route in single-block
    // mode.
    r.block_first = 77;
    ASSERT_EQ(set_spk_block_grid(&r), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.block_mode, kRouteSingleBlock);
      EXPECT_EQ(r.block_first, 77);
      continue;
    }
    EXPECT_EQ(r.block_mode, kRouteSpkGrid);
    EXPECT_EQ(r.block_epoch, 0.0);
    EXPECT_EQ(r.block_step, 32.0);
    EXPECT_EQ(r.block_first, c.first);
    EXPECT_EQ(r.block_count, c.count);
  }
  EXPECT_FALSE(set_spk_block_grid(nullptr));
}

}  // namespace
}  // namespace velmor
