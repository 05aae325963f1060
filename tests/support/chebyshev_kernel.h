#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <random>
#include <vector>

#include "formats/daf_builder.h"
#include "runtime/temp_tree.h"
#include "sources/state_vector.h"
#include "time/julian_epochs.h"
#include "time/physical_constants.h"
#include "time/split_date.h"

// The records of SPK segments of Chebyshev records (types 2 and 3, chebyshev_segment) evaluated apart from the
// library: long double Chebyshev sums of the coefficients written, at the instant's split date, so that whatever an
// evaluator answers at an instant can be held to the records that cover it.
namespace velmor::test_support {

// Record j of `segment` (type 2 or 3) at `t`: its tau (seconds from MID over RADIUS) and state in AU and AU/day,
// in long double throughout.
struct ChebyshevRecordState {
  long double tau = 0.0L;
  long double position[3] = {};
  long double velocity[3] = {};
};

inline ChebyshevRecordState chebyshev_record_state(const DafSegment& segment, std::int64_t j,
                                                   const SplitJulianDate& t) {
  const std::size_t nd = segment.words.size();
  const int rsize = static_cast<int>(segment.words[nd - 2]);
  const int components = segment.data_type == 2 ? 3 : 6;
  const int n = (rsize - 2) / components;
  const double* record = segment.words.data() + static_cast<std::size_t>(j) * static_cast<std::size_t>(rsize);
  const long double mid = record[0], radius = record[1];
  // Whole days as an exact count of seconds; the fraction's 53 bits times 86400 keep all but 2^-64 of themselves.
  const long double offset = (static_cast<long double>((t.day - 2451545) * 86400) - mid) +
                             static_cast<long double>(t.fraction) * 86400.0L;
  ChebyshevRecordState out;
  out.tau = offset / radius;
  long double value[6] = {}, rate[6] = {};
  for (int c = 0; c < components; ++c) {
    long double tk = 1.0L, tk1 = 0.0L, dk = 0.0L, dk1 = 0.0L;  // T_k, T_(k-1), T'_k, T'_(k-1)
    for (int k = 0; k < n; ++k) {
      const long double coef = record[2 + c * n + k];
      value[c] += coef * tk;
      rate[c] += coef * dk;
      const long double tn = k == 0 ? out.tau : 2.0L * out.tau * tk - tk1;
      const long double dn = k == 0 ? 1.0L : 2.0L * out.tau * dk + 2.0L * tk - dk1;
      tk1 = tk;
      tk = tn;
      dk1 = dk;
      dk = dn;
    }
  }
  for (int c = 0; c < 3; ++c) {
    out.position[c] = value[c] / kAuKm;
    const long double km_per_s = segment.data_type == 2 ? rate[c] / radius : value[3 + c];
    out.velocity[c] = km_per_s * kSecondsPerDay / kAuKm;
  }
  return out;
}

// Whether `got` is the state at `t` of a record of `segment` that covers t: one whose span [MID - RADIUS, MID +
// RADIUS] holds t to within 1e-15 of the distances from J2000 of t, init and MID (the rounding of the numbers that
// place them), agreeing to 1e-12 AU (0.15 m) in position and 1e-10 of the speed in velocity, what evaluation in
// doubles keeps, and in position besides to the distance covered in an ulp of t's seconds past J2000, which is what
// an evaluation knows of t (3e-5 s at JD 625000).
inline ::testing::AssertionResult is_state_of_a_covering_record(const DafSegment& segment, const SplitJulianDate& t,
                                                                 const StateVector& got) {
  const std::size_t nd = segment.words.size();
  const double init = segment.words[nd - 4], interval = segment.words[nd - 3];
  const std::int64_t records = static_cast<std::int64_t>(segment.words[nd - 1]);
  const long double seconds = static_cast<long double>((t.day - 2451545) * 86400) + t.fraction * 86400.0L;
  const std::int64_t guess = static_cast<std::int64_t>(std::floor((seconds - init) / interval));
  ::testing::Message misses;
  bool covered = false;
  for (std::int64_t j = guess - 1; j <= guess + 1; ++j) {
    if (j < 0 || j >= records) continue;
    const ChebyshevRecordState e = chebyshev_record_state(segment, j, t);
    const long double radius = interval / 2;
    const long double slack =
        1e-15L * (std::fabs(seconds) + std::fabs(init) + std::fabs(init + (j + 0.5) * interval)) / radius;
    if (std::fabs(e.tau) > 1.0L + slack) continue;
    covered = true;
    const double got_p[3] = {got.position.x, got.position.y, got.position.z};
    const double got_v[3] = {got.velocity.x, got.velocity.y, got.velocity.z};
    long double dp = 0.0L, dv = 0.0L, speed = 0.0L;
    for (int c = 0; c < 3; ++c) {
      dp += (got_p[c] - e.position[c]) * (got_p[c] - e.position[c]);
      dv += (got_v[c] - e.velocity[c]) * (got_v[c] - e.velocity[c]);
      speed += e.velocity[c] * e.velocity[c];
    }
    const double x = std::fabs(static_cast<double>(seconds));
    const long double rounding = std::sqrt(speed) * (std::nextafter(x, 2.0 * x + 1.0) - x) / kSecondsPerDay;
    if (std::sqrt(dp) < 1e-12L + rounding && std::sqrt(dv) < 1e-10L * std::sqrt(speed)) {
      return ::testing::AssertionSuccess();
    }
    misses << " record " << j << " (tau " << static_cast<double>(e.tau) << ") is " << static_cast<double>(std::sqrt(dp))
           << " AU and " << static_cast<double>(std::sqrt(dv)) << " AU/day off;";
  }
  if (!covered) return ::testing::AssertionFailure() << "no record covers the instant";
  return ::testing::AssertionFailure() << "no covering record gives the state:" << misses;
}

// Record lengths from a millisecond to a month, each in a segment placed where the rounding of its instants shows
// (near J2000, near 1e9 s from it, before 1900, records of one day for a century, near JD 2800000 and JD 625000, 3e10
// and 1.6e11 s from J2000). The short records far out carry a rounding of a few hundredths of their length, which
// must not be taken for a crafted directory. Rows for a table of cases.
struct RecordLengthCase {
  const char* name;
  double interval;
  double init;
  int records;
  int n;
};
inline constexpr RecordLengthCase kRecordLengthCases[] = {
    {"1 s records from 1e6 s", 1.0, 1.0e6 + 0.25, 400, 8},
    {"1 s records from 1.7e9 s", 1.0, 1.7e9, 400, 8},
    {"10 s records from 1e8 s", 10.0, 1.0e8 + 0.5, 400, 8},
    {"60 s records from 5e6 s", 60.0, 5.0e6, 400, 8},
    {"60 s records from -3e9 s", 60.0, -3.0e9, 400, 8},
    {"1 h records from 1e9 s", 3600.0, 1.0e9, 400, 8},
    {"1 d records, 1900 to 2000", 86400.0, -3155716800.0 + 1.0 / 3, 36525, 4},
    {"32 d records from 1950", 2764800.0, -1577880000.0 + 0.3, 400, 8},
    {"60 s records near JD 2800000", 60.0, (2800000.0 - 2451545.0) * 86400.0 + 0.25, 400, 8},
    {"1 s records near JD 625000", 1.0, (625000.0 - 2451545.0) * 86400.0 + 0.5, 400, 8},
    {"50 ms records near JD 625000", 0.05, (625000.0 - 2451545.0) * 86400.0 + 0.5, 400, 8},
    {"10 ms records near JD 2800000", 0.01, (2800000.0 - 2451545.0) * 86400.0 + 0.25, 400, 8},
    {"1 ms records from 2.1e9 s", 0.001, 2.1e9 + 0.25, 400, 8},
};

// Each case of kRecordLengthCases for types 2 and 3, its segment written to `tree` as a kernel of its own, handed to
// check(shape, segment, path) under a trace that names it.
template <class Check>
void for_each_record_length_kernel(const TempTree& tree, Check check) {
  int file = 0;
  for (const RecordLengthCase& c : kRecordLengthCases) {
    for (const std::int32_t type : {2, 3}) {
      SCOPED_TRACE(::testing::Message() << c.name << ", type " << type);
      const ChebyshevSegmentShape shape{type, 2000001, 10, c.init, c.interval, c.records, c.n};
      const DafSegment segment = chebyshev_segment(shape, 11);
      char name[16];
      std::snprintf(name, sizeof name, "k%02d.bsp", file++);
      check(shape, segment, tree.write(name, build_daf({segment})));
    }
  }
}

struct SegmentInstant {
  const char* kind;
  SplitJulianDate t;
};

// Instants of a segment of `shape` (times in seconds made split dates exactly): its start and stop and the split
// dates one ulp of the fraction inside them, 40 record boundaries (init + k x interval) with the split dates one ulp
// either side, and 20 instants between boundaries, all chosen by `seed`.
inline std::vector<SegmentInstant> segment_instants(const ChebyshevSegmentShape& shape, std::uint64_t seed) {
  std::vector<SegmentInstant> out;
  const auto at = [](double seconds) {
    SplitJulianDate t;
    EXPECT_TRUE(sjd_from_seconds_since_j2000(seconds, &t));
    return t;
  };
  const SplitJulianDate start = at(shape.init), stop = at(shape.init + shape.records * shape.interval);
  out.push_back({"the segment's start", start});
  out.push_back({"the segment's stop", stop});
  out.push_back({"one ulp inside the start", SplitJulianDate{start.day, std::nextafter(start.fraction, 1.0)}});
  if (stop.fraction > 0.0) {
    out.push_back({"one ulp inside the stop", SplitJulianDate{stop.day, std::nextafter(stop.fraction, 0.0)}});
  }
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<int> record(1, shape.records - 1);
  for (int i = 0; i < 40; ++i) {
    const SplitJulianDate t = at(shape.init + record(rng) * shape.interval);
    out.push_back({"a record boundary", t});
    for (const double toward : {0.0, 1.0}) {
      const SplitJulianDate nudged{t.day, std::nextafter(t.fraction, toward)};
      if (nudged.fraction >= 0.0 && nudged.fraction < 1.0) out.push_back({"one ulp from a record boundary", nudged});
    }
  }
  std::uniform_real_distribution<double> within(0.0, 1.0);
  for (int i = 0; i < 20; ++i) {
    out.push_back({"between boundaries", at(shape.init + (record(rng) + within(rng)) * shape.interval)});
  }
  return out;
}

}  // namespace velmor::test_support
