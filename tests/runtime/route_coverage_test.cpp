#include "runtime/route_coverage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace velmor {
namespace {

// The rule register_data_roots kept before it held coverage by start: every window of the route's key compared with
// the route, each end taken two ulps lower. Quadratic in the windows of a key, kept here as the oracle.
struct WindowsByKey {
  struct Window {
    std::int32_t target, center, method_id, frame;
    double start, end;
  };
  std::vector<Window> windows;

  static double less_rounding(double end) { return std::nextafter(std::nextafter(end, -HUGE_VAL), -HUGE_VAL); }
  bool overlaps(const EphemerisRoute& r) const {
    for (const Window& w : windows) {
      if (w.target != r.target || w.center != r.center || w.method_id != r.method_id || w.frame != r.frame) continue;
      if (r.jd_start < less_rounding(w.end) && w.start < less_rounding(r.jd_end)) return true;
    }
    return false;
  }
  void add(const EphemerisRoute& r) {
    windows.push_back(Window{r.target, r.center, r.method_id, r.frame, r.jd_start, r.jd_end});
  }
};

EphemerisRoute window(std::int32_t target, std::int32_t frame, std::int32_t method_id, double start, double end) {
  EphemerisRoute r;
  r.target = target;
  r.center = 3;
  r.method_id = method_id;
  r.frame = frame;
  r.jd_start = start;
  r.jd_end = end;
  return r;
}

double ulps(double x, int n) {
  for (; n > 0; --n) x = std::nextafter(x, HUGE_VAL);
  for (; n < 0; ++n) x = std::nextafter(x, -HUGE_VAL);
  return x;
}

// Windows drawn to meet the earlier ones in every way that matters: touching (a start at an earlier end), abutting
// within the rounding or just beyond it (an earlier end moved by up to four ulps), nested, duplicated, overlapping,
// apart, empty and reversed, with zeros of both signs among the bounds, under keys that differ in one field.
class WindowDraws {
 public:
  explicit WindowDraws(std::uint64_t seed) : rng_(seed) {}

  EphemerisRoute next() {
    static constexpr std::int32_t kKeys[][3] = {{399, 1, 2}, {301, 1, 2}, {399, 2, 2}, {399, 1, 1}};
    const auto& key = kKeys[pick(4)];
    double s = 0.0, e = 0.0;
    const std::size_t n = drawn_.size();
    switch (n == 0 ? 0 : pick(7)) {
      case 0:  // anywhere, most a few days long
        s = point();
        e = s + (pick(8) == 0 ? -1.0 : 1.0) * (0.5 + pick(40));
        break;
      case 1: {  // starts where an earlier one ends, or within four ulps of it either side
        const EphemerisRoute& w = drawn_[pick(n)];
        s = ulps(w.jd_end, static_cast<int>(pick(9)) - 4);
        e = s + 0.5 + pick(10);
        break;
      }
      case 2: {  // ends where an earlier one starts, or within four ulps of it
        const EphemerisRoute& w = drawn_[pick(n)];
        e = ulps(w.jd_start, static_cast<int>(pick(9)) - 4);
        s = e - 0.5 - pick(10);
        break;
      }
      case 3: {  // nested in an earlier one, or holding it
        const EphemerisRoute& w = drawn_[pick(n)];
        const double len = w.jd_end - w.jd_start;
        if (pick(2) == 0) {
          s = w.jd_start + len * 0.25;
          e = w.jd_end - len * 0.25;
        } else {
          s = w.jd_start - 1.0;
          e = w.jd_end + 1.0;
        }
        break;
      }
      case 4: {  // a duplicate
        const EphemerisRoute& w = drawn_[pick(n)];
        s = w.jd_start;
        e = w.jd_end;
        break;
      }
      case 5: {  // empty, or a few ulps wide, at an earlier bound
        const EphemerisRoute& w = drawn_[pick(n)];
        s = pick(2) == 0 ? w.jd_start : w.jd_end;
        e = ulps(s, static_cast<int>(pick(4)));
        break;
      }
      default:  // around zero, either sign
        s = pick(2) == 0 ? -0.0 : 0.0;
        e = pick(3) == 0 ? -0.0 : ulps(0.0, static_cast<int>(pick(5)) - 1);
        if (pick(2) == 0) std::swap(s, e);
        break;
    }
    EphemerisRoute r = window(key[0], key[1], key[2], s, e);
    drawn_.push_back(r);
    return r;
  }

 private:
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  double point() { return 2451545.0 + static_cast<double>(pick(400)) + (pick(3) == 0 ? 0.5 : 0.0); }

  std::mt19937_64 rng_;
  std::vector<EphemerisRoute> drawn_;
};

// Every answer as the quadratic rule gives it, over runs where the first windows are registered whatever they
// overlap (as the routes of source paths are) and each later one only when it overlaps nothing before it (as the
// routes of data roots are).
TEST(RegisteredCoverage, AnswersAsEveryWindowComparedInTurn) {
  constexpr int kRuns = 12, kWindows = 400;
  for (std::uint64_t seed = 1; seed <= kRuns; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    WindowDraws draws(seed);
    RegisteredCoverage coverage;
    WindowsByKey oracle;
    const int registered_first = static_cast<int>(seed % 4) * 25;
    int dropped = 0;
    for (int i = 0; i < kWindows; ++i) {
      const EphemerisRoute r = draws.next();
      SCOPED_TRACE(testing::Message() << "window " << i << " [" << r.jd_start << ", " << r.jd_end << ")");
      const bool expected = oracle.overlaps(r);
      ASSERT_EQ(interval_overlaps_coverage(coverage, r), expected);
      if (i < registered_first || !expected) {
        ASSERT_TRUE(add_coverage(&coverage, r));
        oracle.add(r);
      } else {
        ++dropped;
      }
    }
    // The draws meet earlier windows often enough that both answers are common.
    EXPECT_GT(dropped, kWindows / 10);
    EXPECT_LT(dropped, kWindows * 9 / 10);
  }
}

// The cases the rule is there for, one by one: SPK coverages rounded outward by up to two ulps at each end.
TEST(RegisteredCoverage, AllowsForTheOutwardRoundingOnly) {
  const double s = 2451545.0, e = 2451550.0;
  struct Case {
    const char* name;
    double start, end;
    bool overlaps;
  };
  const Case cases[] = {
      {"touching after", e, e + 1.0, false},
      {"touching before", s - 1.0, s, false},
      {"starting two ulps before the end", ulps(e, -2), e + 1.0, false},
      {"starting three ulps before the end", ulps(e, -3), e + 1.0, true},
      {"ending two ulps after the start", s - 1.0, ulps(s, 2), false},
      {"ending three ulps after the start", s - 1.0, ulps(s, 3), true},
      {"nested", s + 1.0, e - 1.0, true},
      {"holding it", s - 1.0, e + 1.0, true},
      {"the same window", s, e, true},
      {"another frame", s, e, false},
      {"NaN start", std::nan(""), e, false},
      {"NaN end", s, std::nan(""), false},
  };
  RegisteredCoverage coverage;
  ASSERT_TRUE(add_coverage(&coverage, window(399, 1, 2, s, e)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int32_t frame = std::string(c.name) == "another frame" ? 2 : 1;
    EXPECT_EQ(interval_overlaps_coverage(coverage, window(399, frame, 2, c.start, c.end)), c.overlaps);
  }
}

}  // namespace
}  // namespace velmor
