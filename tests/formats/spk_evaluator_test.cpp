#include "formats/spk_evaluator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>

#include "formats/mapped_file.h"
#include "sources/body_provider.h"
#include "formats/daf_builder.h"
#include "formats/file_source.h"
#include "runtime/temp_tree.h"
#include "shared_data.h"
#include "support/chebyshev_kernel.h"
#include "support/failing_allocator.h"

namespace velmor::internal {
namespace {

const std::string kData = std::string(VELMOR_SOURCE_DIR) + "/tests/data/spk/";

// One expected state: km, km/s, km/s^2 at day + fraction (TDB).
struct Expected {
  std::string oracle;
  std::int32_t target = 0, center = 0;
  std::int64_t day = 0;
  double fraction = 0.0;
  double s[9] = {};
};

std::vector<Expected> read_expected(const std::string& path) {
  std::vector<Expected> rows;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::replace(line.begin(), line.end(), ',', ' ');
    std::istringstream ss(line);
    Expected e;
    ss >> e.oracle >> e.target >> e.center >> e.day >> e.fraction;
    for (double& v : e.s) ss >> v;
    rows.push_back(e);
  }
  return rows;
}

double jd_of(const Expected& e) { return static_cast<double>(e.day) + e.fraction; }

struct Kernel {
  SpkKernel* k = nullptr;
  explicit Kernel(const std::string& path) { EXPECT_TRUE(open_spk_kernel(path, &k)) << path; }
  ~Kernel() { destroy_spk_kernel(k); }
};

struct Evaluator {
  EphemerisEvaluator e;
  ~Evaluator() { reset_ephemeris_evaluator(&e); }
};

double norm(double x, double y, double z) { return std::sqrt(x * x + y * y + z * z); }

// Compares the provider's full state with a row. Tolerances: the oracles evaluate the same coefficients, so what is
// left is the rounding of the time argument (seconds near 1e9 carry ~1e-7 s) and of the sums: 1e-12 AU in position
// (0.15 m) and a relative 1e-10 in velocity. The oracle accelerations are central differences of its velocity with
// a 1 s step (type 21: ours are differences too, with 0.001 day), good to a relative 1e-6.
void expect_position_and_velocity(const StateVector& got, const Expected& row) {
  const double au = kAuKm, day = kSecondsPerDay;
  const double dp = norm(got.position.x - row.s[0] / au, got.position.y - row.s[1] / au, got.position.z - row.s[2] / au);
  EXPECT_LT(dp, 1e-12) << "position";
  const double vs = day / au;
  const double v = norm(row.s[3], row.s[4], row.s[5]) * vs;
  const double dv = norm(got.velocity.x - row.s[3] * vs, got.velocity.y - row.s[4] * vs, got.velocity.z - row.s[5] * vs);
  EXPECT_LT(dv, 1e-10 * v + 1e-18) << "velocity";
}

void expect_state(const StateVector& got, const Expected& row) {
  expect_position_and_velocity(got, row);
  const double au = kAuKm, day = kSecondsPerDay;
  const double as = day * day / au;
  const double a = norm(row.s[6], row.s[7], row.s[8]) * as;
  const double da = norm(got.acceleration.x - row.s[6] * as, got.acceleration.y - row.s[7] * as,
                         got.acceleration.z - row.s[8] * as);
  EXPECT_LT(da, 1e-6 * a + 1e-15) << "acceleration";
}

struct OracleFile {
  const char* kernel;  // under tests/data/spk, or under spk/ of the shared data directory
  const char* expected;
};

constexpr OracleFile kOracleFiles[] = {
    {"de421_excerpt.bsp", "expected_de421.csv"},
    {"type03.bsp", "expected_type03.csv"},
    {"type20.bsp", "expected_type20.csv"},
    {"ryugu21_excerpt.bsp", "expected_ryugu21_excerpt.csv"},
};
// The whole Horizons kernels, kept outside the repository.
constexpr OracleFile kSharedOracleFiles[] = {
    {"2000001_web.bsp", "expected_2000001_web.csv"},
    {"Ryugu-21.bsp", "expected_ryugu-21.csv"},
    {"CPJV.bsp", "expected_cpjv.csv"},
};

// Oracles: spiceypy (spkgeo) for every kernel, jplephem too for types 2 and 3. Each row is evaluated through an
// evaluator built over one day around it, the way route blocks are built.
void expect_rows_match_oracles(const std::string& kernel_path, const OracleFile& f) {
  Kernel kernel(kernel_path);
  const auto rows = read_expected(kData + f.expected);
  ASSERT_FALSE(rows.empty()) << f.expected;
  for (const Expected& row : rows) {
    SCOPED_TRACE(testing::Message() << f.kernel << " " << row.oracle << " " << row.target << "/" << row.center
                                    << " " << row.day << "+" << row.fraction);
    Evaluator ev;
    const double jd = jd_of(row);
    ASSERT_TRUE(build_spk_evaluator(kernel.k, row.target, row.center, &ev.e, jd - 0.4, jd + 0.4));
    EXPECT_EQ(ev.e.method_kind, kMethodSpk);
    BodyProvider p;
    ASSERT_TRUE(select_body_provider(&ev.e, row.target, &p));
    StateVector got;
    const SplitJulianDate t{row.day, row.fraction};
    ASSERT_TRUE(query_body_state(t, &p, 7, &got));
    expect_state(got, row);
    // The single-part functions agree with the full state.
    Vector3 pos, vel, acc;
    ASSERT_TRUE(ev.e.position(t, ev.e.blobs[0], &pos));
    ASSERT_TRUE(ev.e.velocity(t, ev.e.blobs[0], &vel));
    ASSERT_TRUE(ev.e.acceleration(t, ev.e.blobs[0], &acc));
    EXPECT_EQ(pos.x, got.position.x);
    EXPECT_EQ(vel.y, got.velocity.y);
    EXPECT_EQ(acc.z, got.acceleration.z);
  }
}

// One evaluator over each kernel's whole expected span: every record in between is loaded once.
void expect_one_wide_window_answers_every_row(const std::string& kernel_path, const OracleFile& f) {
  Kernel kernel(kernel_path);
  const auto rows = read_expected(kData + f.expected);
  std::map<std::pair<int, int>, std::pair<double, double>> spans;
  for (const Expected& r : rows) {
    auto [it, fresh] = spans.try_emplace({r.target, r.center}, jd_of(r), jd_of(r));
    it->second.first = std::min(it->second.first, jd_of(r));
    it->second.second = std::max(it->second.second, jd_of(r));
  }
  for (const auto& [pair, span] : spans) {
    SCOPED_TRACE(testing::Message() << f.kernel << " " << pair.first << "/" << pair.second);
    Evaluator ev;
    // A margin keeps the type 21 accelerations central differences at the first and last rows.
    ASSERT_TRUE(build_spk_evaluator(kernel.k, pair.first, pair.second, &ev.e, span.first - 0.01, span.second + 0.01));
    for (const Expected& row : rows) {
      if (row.target != pair.first || row.center != pair.second) continue;
      StateVector got;
      ASSERT_TRUE(ev.e.state(SplitJulianDate{row.day, row.fraction}, ev.e.blobs[0], &got));
      expect_state(got, row);
    }
  }
}

TEST(SpkEvaluator, MatchesSpiceAndJplephemOnEveryType) {
  for (const OracleFile& f : kOracleFiles) expect_rows_match_oracles(kData + f.kernel, f);
}

TEST(SpkEvaluator, MatchesSpiceOnTheWholeHorizonsKernels) {
  for (const OracleFile& f : kSharedOracleFiles) {
    VELMOR_SHARED_FILE_OR_SKIP(path, std::string("spk/") + f.kernel);
    expect_rows_match_oracles(path, f);
  }
}

TEST(SpkEvaluator, OneWideWindowAnswersEveryRow) {
  for (const OracleFile& f : kOracleFiles) expect_one_wide_window_answers_every_row(kData + f.kernel, f);
}

TEST(SpkEvaluator, OneWideWindowAnswersEveryRowOfTheWholeHorizonsKernels) {
  for (const OracleFile& f : kSharedOracleFiles) {
    VELMOR_SHARED_FILE_OR_SKIP(path, std::string("spk/") + f.kernel);
    expect_one_wide_window_answers_every_row(path, f);
  }
}

// The whole of DE421 (the copy skyfield-data installs), one build per pair over the kernel's whole coverage, JD
// 2414864.5 to 2471184.5, against jplephem: every segment's pair, the Moon relative to the Earth (both segments of
// about 577,000 values, 301/3 and 399/3) and the Earth relative to the barycentre, at the coverage's first and last
// instants, on record boundaries and between. The rows hold no accelerations (read as zero): those are compared on
// the excerpt above.
TEST(SpkEvaluator, WholeCoverageOfDe421MatchesJplephem) {
  const std::string path = VELMOR_DE421_FILE;
  if (path.empty()) GTEST_SKIP() << "needs de421.bsp of the skyfield-data package (not installed)";
  Kernel kernel(path);
  const auto rows = read_expected(kData + "expected_de421_whole.csv");
  std::map<std::pair<int, int>, std::vector<const Expected*>> pairs;
  for (const Expected& r : rows) pairs[{r.target, r.center}].push_back(&r);
  ASSERT_EQ(pairs.size(), 17u);
  for (const auto& [pair, pair_rows] : pairs) {
    SCOPED_TRACE(testing::Message() << pair.first << "/" << pair.second);
    Evaluator ev;
    ASSERT_TRUE(build_spk_evaluator(kernel.k, pair.first, pair.second, &ev.e, 2414864.5, 2471184.5));
    for (const Expected* row : pair_rows) {
      SCOPED_TRACE(testing::Message() << row->day << "+" << row->fraction);
      StateVector got;
      ASSERT_TRUE(ev.e.state(SplitJulianDate{row->day, row->fraction}, ev.e.blobs[0], &got));
      expect_position_and_velocity(got, *row);
    }
  }
}

// JPL Horizons' own table of Ryugu relative to the solar-system barycentre (every 100 days, km and km/s). The table
// was produced from the same orbit solution as the kernel but not from the kernel itself: the two agree to 2e-8 AU
// (3 km) at worst, which bounds the test.
TEST(SpkEvaluator, RyuguAgreesWithTheHorizonsTable) {
  VELMOR_SHARED_FILE_OR_SKIP(ryugu, "spk/Ryugu-21.bsp");
  Kernel kernel(ryugu);
  std::ifstream in(std::string(VELMOR_SOURCE_DIR) + "/tests/data/horizons/RyuguEPH.csv");
  std::string line;
  int rows = 0;
  Evaluator ev;
  ASSERT_TRUE(build_spk_evaluator(kernel.k, 2162173, 0, &ev.e, 2451544.5, 2488434.5));
  while (std::getline(in, line)) {
    std::replace(line.begin(), line.end(), ',', ' ');
    std::istringstream ss(line);
    double jd = 0.0, p[3], v[3];
    std::string ad, date, time;
    ss >> jd >> ad >> date >> time >> p[0] >> p[1] >> p[2] >> v[0] >> v[1] >> v[2];
    if (!ss || jd > 2488434.5) continue;
    SCOPED_TRACE(jd);
    SplitJulianDate t;
    ASSERT_TRUE(sjd_from_jd(jd, &t));
    StateVector s;
    ASSERT_TRUE(ev.e.state(t, ev.e.blobs[0], &s));
    const double au = kAuKm, vs = kSecondsPerDay / au;
    EXPECT_LT(norm(s.position.x - p[0] / au, s.position.y - p[1] / au, s.position.z - p[2] / au), 3e-8);
    EXPECT_LT(norm(s.velocity.x - v[0] * vs, s.velocity.y - v[1] * vs, s.velocity.z - v[2] * vs), 1e-9);
    ++rows;
  }
  EXPECT_GT(rows, 300);
}

TEST(SpkEvaluator, ReversedChainHasTheOppositeSign) {
  Kernel kernel(kData + "de421_excerpt.bsp");
  Evaluator a, b;
  ASSERT_TRUE(build_spk_evaluator(kernel.k, 399, 0, &a.e, 2451540.0, 2451541.0));
  ASSERT_TRUE(build_spk_evaluator(kernel.k, 0, 399, &b.e, 2451540.0, 2451541.0));
  const SplitJulianDate t{2451540, 0.25};
  StateVector sa, sb;
  ASSERT_TRUE(a.e.state(t, a.e.blobs[0], &sa));
  ASSERT_TRUE(b.e.state(t, b.e.blobs[0], &sb));
  EXPECT_EQ(sa.position.x, -sb.position.x);
  EXPECT_EQ(sa.velocity.y, -sb.velocity.y);
  EXPECT_EQ(sa.acceleration.z, -sb.acceleration.z);
  // Earth relative to the barycentre takes two links: (399, 3) and (3, 0).
  const auto* cache = static_cast<const SpkEvaluationCache*>(a.e.blobs[0]);
  ASSERT_EQ(cache->segments.size(), 2u);
  EXPECT_EQ(cache->segments[0].target, 399);
  EXPECT_EQ(cache->segments[1].target, 3);
}

TEST(SpkEvaluator, WindowEdgesAndDegenerateRequests) {
  Kernel kernel(kData + "de421_excerpt.bsp");
  Evaluator ev;
  ASSERT_TRUE(build_spk_evaluator(kernel.k, 301, 3, &ev.e, 2451540.5, 2451541.5));
  Vector3 v;
  EXPECT_TRUE(ev.e.position(SplitJulianDate{2451541, 0.5}, ev.e.blobs[0], &v));   // the window's end
  EXPECT_FALSE(ev.e.position(SplitJulianDate{2451541, 0.5000001}, ev.e.blobs[0], &v));
  EXPECT_FALSE(ev.e.position(SplitJulianDate{2451540, 0.4999999}, ev.e.blobs[0], &v));
  EXPECT_FALSE(ev.e.position(SplitJulianDate{2451541, std::nan("")}, ev.e.blobs[0], &v));

  Evaluator self;
  ASSERT_TRUE(build_spk_evaluator(kernel.k, 301, 301, &self.e, 2451540.5, 2451541.5));
  StateVector s{{1, 1, 1}, {1, 1, 1}, {1, 1, 1}};
  ASSERT_TRUE(self.e.state(SplitJulianDate{2451541, 0.0}, self.e.blobs[0], &s));
  EXPECT_EQ(s.position.x, 0.0);
  EXPECT_EQ(s.acceleration.z, 0.0);
  EXPECT_TRUE(static_cast<const SpkEvaluationCache*>(self.e.blobs[0])->segments.empty());

  struct Bad {
    const char* name;
    std::int32_t target, center;
    double ws, we;
  };
  const Bad bad[] = {
      {"reversed window", 301, 3, 2451541.0, 2451540.0},
      {"NaN window", 301, 3, std::nan(""), 2451540.0},
      {"infinite window", 301, 3, 2451540.0, INFINITY},
      {"pair not in the kernel", 499, 3, 2451540.0, 2451541.0},
      {"window past the coverage", 301, 3, 2451560.0, 2451570.0},
      {"window before the coverage", 399, 0, 2451530.0, 2451537.0},
  };
  for (const Bad& c : bad) {
    SCOPED_TRACE(c.name);
    EphemerisEvaluator e;
    EXPECT_FALSE(build_spk_evaluator(kernel.k, c.target, c.center, &e, c.ws, c.we));
    EXPECT_TRUE(e.blobs.empty());
  }
}

TEST(SpkEvaluator, BuildsFromAPathAndKeepsNoFileOpen) {
  Evaluator ev;
  ASSERT_TRUE(build_spk_evaluator_from_path(kData + "type03.bsp", 1001, 3, &ev.e, 2451550.0, 2451551.0));
  ASSERT_EQ(ev.e.blobs.size(), 1u);
  const auto* cache = static_cast<const SpkEvaluationCache*>(ev.e.blobs[0]);
  EXPECT_EQ(cache->segments.size(), 2u);  // (1001, 399) then (399, 3)
  EXPECT_EQ(ev.e.data_size, 72 + 120 * cache->segments.capacity() + 8 * cache->pool.capacity());
  Vector3 v;
  EXPECT_TRUE(ev.e.position(SplitJulianDate{2451550, 0.75}, ev.e.blobs[0], &v));
  struct Case {
    const char* name;
    std::string path;
    double ws, we;
  };
  const Case bad[] = {
      {"missing file", kData + "missing.bsp", 2451550.0, 2451551.0},
      {"not a kernel", kData + "expected_type03.csv", 2451550.0, 2451551.0},
      {"reversed window", kData + "type03.bsp", 2451551.0, 2451550.0},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.name);
    EphemerisEvaluator e;
    EXPECT_FALSE(build_spk_evaluator_from_path(c.path, 1001, 3, &e, c.ws, c.we));
    EXPECT_TRUE(e.blobs.empty());
  }
}

// The type 1 kernel is read but its segments serve no chain.
TEST(SpkEvaluator, SkipsSegmentsOfUnsupportedTypes) {
  VELMOR_SHARED_FILE_OR_SKIP(type1, "spk/Ryugu-01.bsp");
  VELMOR_SHARED_FILE_OR_SKIP(type21, "spk/Ryugu-21.bsp");
  EphemerisEvaluator e;
  EXPECT_FALSE(build_spk_evaluator_from_path(type1, 2162173, 0, &e, 2452000.0, 2452001.0));
  EXPECT_TRUE(e.blobs.empty());
  Evaluator ok;
  EXPECT_TRUE(build_spk_evaluator_from_path(type21, 2162173, 0, &ok.e, 2452000.0, 2452001.0));
}

// Synthetic kernels: x = y = z = offset + slope (t - init) km, two type 2 segments of one pair.
struct Synthetic {
  std::vector<unsigned char> bytes;
  SpkKernel kernel;
  explicit Synthetic(std::vector<test_support::DafSegment> segments) : bytes(test_support::build_daf(segments)) {
    EXPECT_TRUE(read_daf_summaries(memory_file_source(bytes.data(), bytes.size()), &kernel));
  }
};

constexpr double kJd0 = 2451545.0;

// The instant `seconds` past J2000, made exactly.
SplitJulianDate at(double seconds) {
  SplitJulianDate t;
  EXPECT_TRUE(sjd_from_seconds_since_j2000(seconds, &t));
  return t;
}

// A segment answers only inside its summary's span: past a merged join, where the first segment's last record still
// reaches, from 3e-5 s to 17 s past the join, the second segment answers; at the join itself the first in file
// order, and before it the first segment.
TEST(SpkEvaluator, ASegmentAnswersOnlyInsideItsSpan) {
  Synthetic s(test_support::merged_join_segments());
  Evaluator ev;
  ASSERT_TRUE(build_spk_evaluator(&s.kernel, 1, 0, &ev.e, kJd0, kJd0 + 1170.0 / 86400));
  for (const double offset : {-7.7, -3e-5, 0.0, 3e-5, 1e-3, 0.1, 1.0, 7.7, 17.0}) {
    const double t = 582.0 + offset;
    SCOPED_TRACE(t);
    const bool first = offset <= 0.0;
    StateVector st;
    ASSERT_TRUE(ev.e.state(at(t), ev.e.blobs[0], &st));
    EXPECT_NEAR(st.position.x * kAuKm, first ? t : 1000.0 + 2.0 * (t - 570.0), 1e-6);
    EXPECT_NEAR(st.velocity.x * kAuKm / kSecondsPerDay, first ? 1.0 : 2.0, 1e-12);
  }
}

// A build reads each word of the file once, however many summaries name it: one segment listed ten times loads its
// records once, and a second summary of the pair over the segment's words and the record before them (its records
// the segment's moved by one) loads only that record more. Each summary still makes a loaded segment; the first in
// file order answers.
TEST(SpkEvaluator, SummariesNamingTheSameWordsShareWhatIsLoaded) {
  const test_support::DafSegment before = test_support::linear_type2(2, 0, 0.0, 1000.0, 20, 5.0, 1.0);
  const test_support::DafSegment segment = test_support::linear_type2(1, 0, 0.0, 1000.0, 20, 0.0, 1.0);
  struct Case {
    const char* name;
    int copies;
    std::int32_t begin_shift;
    std::size_t pool;
  };
  const Case cases[] = {{"one segment listed ten times", 9, 0, 20 * 11},
                        {"a summary one record earlier", 1, -11, 21 * 11}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<unsigned char> bytes = test_support::build_daf({before, segment});
    for (int i = 0; i < c.copies; ++i) test_support::list_summary_again(&bytes, 1, c.begin_shift);
    SpkKernel kernel;
    ASSERT_TRUE(read_daf_summaries(memory_file_source(bytes.data(), bytes.size()), &kernel));
    SpkEvaluationCache* cache = nullptr;
    ASSERT_TRUE(build_spk_cache(&kernel, 1, 0, &cache, kJd0, kJd0 + 20000.0 / 86400));
    EXPECT_EQ(cache->segments.size(), static_cast<std::size_t>(c.copies) + 1);
    EXPECT_EQ(cache->pool.size(), c.pool);
    for (const double t : {0.0, 4321.0, 20000.0}) {
      StateVector st;
      ASSERT_TRUE(spk_chain_state(cache, 1, 0, at(t), true, &st));
      EXPECT_NEAR(st.position.x * kAuKm, t, 1e-6);
    }
    release_spk_cache(cache);
  }
}

TEST(SpkEvaluator, BridgesOnlyMicrosecondGapsBetweenSegments) {
  struct Case {
    double gap_seconds;
    bool built;
  };
  const Case cases[] = {{0.0, true}, {1e-7, true}, {9e-7, true}, {2e-6, false}, {10.0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gap_seconds);
    auto first = test_support::linear_type2(1, 0, 0.0, 1000.0, 4, 0.0, 1.0);
    auto second = test_support::linear_type2(1, 0, 4000.0 + c.gap_seconds, 1000.0, 4, 4000.0, 1.0);
    Synthetic s({first, second});
    Evaluator ev;
    EXPECT_EQ(build_spk_evaluator(&s.kernel, 1, 0, &ev.e, kJd0 + 1000.0 / 86400, kJd0 + 7000.0 / 86400), c.built);
  }
}

TEST(SpkEvaluator, LoadsOnlyTheRecordsThatMeetTheWindow) {
  // Records of a quarter day, so that every window edge below is exact as a Julian date.
  const double q = 21600.0;
  Synthetic s({test_support::linear_type2(1, 0, 0.0, q, 10, 0.0, 2.0)});
  struct Case {
    double from, to;  // in records from J2000
    std::int32_t first, count;
  };
  const Case cases[] = {
      {1.5, 1.75, 1, 1},
      {1.5, 3.0, 1, 3},   // ends exactly on a boundary: the next record comes too
      {9.5, 10.0, 9, 1},  // the end of the segment: clamped to its last record
      {0.0, 10.0, 0, 10},
      {2.0, 2.0, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << ".." << c.to);
    SpkEvaluationCache* cache = nullptr;
    ASSERT_TRUE(build_spk_cache(&s.kernel, 1, 0, &cache, kJd0 + c.from / 4, kJd0 + c.to / 4));
    ASSERT_EQ(cache->segments.size(), 1u);
    EXPECT_EQ(cache->segments[0].first_record, c.first);
    EXPECT_EQ(cache->segments[0].record_count, c.count);
    EXPECT_EQ(cache->pool.size(), static_cast<std::size_t>(c.count) * 11);
    StateVector st;
    const double mid = (c.from + c.to) / 2 * q;
    ASSERT_TRUE(spk_chain_state(cache, 1, 0, at(mid), true, &st));
    EXPECT_NEAR(st.position.x * kAuKm, 2.0 * mid, 1e-6);
    EXPECT_NEAR(st.velocity.y * kAuKm / kSecondsPerDay, 2.0, 1e-12);
    release_spk_cache(cache);
  }
}

// Directories and records that would make a reader leave the segment, or overflow a conversion, fail the build.
TEST(SpkEvaluator, RefusesBadDirectories) {
  using Mutate = void (*)(test_support::DafSegment*);
  struct Case {
    const char* name;
    Mutate mutate;
  };
  const Case cases[] = {
      {"record count larger than the segment", [](test_support::DafSegment* s) { s->words.back() = 1e6; }},
      {"record count 0", [](test_support::DafSegment* s) { s->words.back() = 0.0; }},
      {"record count 2.5", [](test_support::DafSegment* s) { s->words.back() = 2.5; }},
      {"record size NaN", [](test_support::DafSegment* s) { s->words[s->words.size() - 2] = std::nan(""); }},
      {"record size not 2 + 3n", [](test_support::DafSegment* s) { s->words[s->words.size() - 2] = 12.0; }},
      {"interval 0", [](test_support::DafSegment* s) { s->words[s->words.size() - 3] = 0.0; }},
      {"interval negative", [](test_support::DafSegment* s) { s->words[s->words.size() - 3] = -1000.0; }},
      {"init infinite", [](test_support::DafSegment* s) { s->words[s->words.size() - 4] = INFINITY; }},
      {"only the directory", [](test_support::DafSegment* s) { s->words.erase(s->words.begin(), s->words.end() - 4); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto seg = test_support::linear_type2(1, 0, 0.0, 1000.0, 3, 0.0, 1.0);
    c.mutate(&seg);
    Synthetic s({seg});
    Evaluator ev;
    EXPECT_FALSE(build_spk_evaluator(&s.kernel, 1, 0, &ev.e, kJd0 + 100.0 / 86400, kJd0 + 200.0 / 86400));
  }
}

TEST(SpkEvaluator, TinyIntervalsAndHugeRecordsStayInRange) {
  // A record length of 1e-300 s puts every floor far outside any integer type; it must clamp, not overflow.
  auto tiny = test_support::linear_type2(1, 0, 0.0, 1000.0, 3, 0.0, 1.0);
  tiny.words[tiny.words.size() - 3] = 1e-300;
  Synthetic s({tiny});
  Evaluator ev;
  if (build_spk_evaluator(&s.kernel, 1, 0, &ev.e, kJd0 + 100.0 / 86400, kJd0 + 200.0 / 86400)) {
    Vector3 v;
    EXPECT_FALSE(ev.e.position(SplitJulianDate{2451545, 150.0 / 86400}, ev.e.blobs[0], &v));
  }
  // 129 coefficients per component is one more than a record may hold: the directory is refused at the build.
  Synthetic big({test_support::linear_type2(1, 0, 0.0, 1000.0, 2, 0.0, 1.0, 129)});
  Evaluator ev2;
  EXPECT_FALSE(build_spk_evaluator(&big.kernel, 1, 0, &ev2.e, kJd0 + 100.0 / 86400, kJd0 + 200.0 / 86400));
  Vector3 v;
  Synthetic ok({test_support::linear_type2(1, 0, 0.0, 1000.0, 2, 0.0, 1.0, 128)});
  Evaluator ev3;
  ASSERT_TRUE(build_spk_evaluator(&ok.kernel, 1, 0, &ev3.e, kJd0 + 100.0 / 86400, kJd0 + 200.0 / 86400));
  EXPECT_TRUE(ev3.e.position(SplitJulianDate{2451545, 150.0 / 86400}, ev3.e.blobs[0], &v));
  EXPECT_NEAR(v.x * kAuKm, 150.0, 1e-9);
}

// A directory whose init or record length lies absurdly far from its records (an INIT of 1e300) picks the first
// record for every instant: an instant that record does not reach fails rather than answering by extrapolation.
TEST(SpkEvaluator, ACraftedInitAnswersNoInstantOutsideTheChosenRecord) {
  const struct {
    const char* name;
    double init, interval;
  } kDirectories[] = {{"INIT 1e300", 1e300, 1000.0}, {"INIT -5e299, length 1e300", -5e299, 1e300}};
  for (const auto& d : kDirectories) {
    SCOPED_TRACE(d.name);
    auto crafted = test_support::linear_type2(1, 0, 0.0, 1000.0, 3, 0.0, 1.0);
    crafted.words[crafted.words.size() - 4] = d.init;
    crafted.words[crafted.words.size() - 3] = d.interval;
    Synthetic s({crafted});
    Evaluator ev;
    if (!build_spk_evaluator(&s.kernel, 1, 0, &ev.e, kJd0, kJd0 + 3000.0 / 86400)) continue;
    for (const double seconds : {1500.0, 2500.0}) {
      Vector3 v;
      EXPECT_FALSE(ev.e.position(SplitJulianDate{2451545, seconds / 86400}, ev.e.blobs[0], &v)) << seconds;
    }
  }
}

// A type 2 or 3 directory is held to the records evaluation accepts, 2 + components x n with n from 1 to 128, so
// that a directory claiming one record the size of the whole segment fails the build before its records are read.
TEST(SpkEvaluator, RecordSizesAreHeldToWhatEvaluationAccepts) {
  struct Case {
    const char* name;
    std::int32_t data_type;
    int n;  // coefficients per component of the type 2 records written (a type 3 record takes 2 + 6 (n / 2))
    bool whole_segment;  // the directory rewritten to one record of the whole segment
    bool built;
  };
  const Case cases[] = {
      {"type 2, 128 coefficients", 2, 128, false, true},
      {"type 2, 129 coefficients", 2, 129, false, false},
      {"type 3, 128 coefficients", 3, 256, false, true},
      {"type 3, 129 coefficients", 3, 258, false, false},
      {"type 2, one record of the whole segment (514 coefficients)", 2, 128, true, false},
      {"type 3, one record of the whole segment (513 coefficients)", 3, 256, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto seg = test_support::linear_type2(1, 0, 0.0, 1000.0, 4, 0.0, 1.0, c.n);
    seg.data_type = c.data_type;
    if (c.whole_segment) {
      seg.words[seg.words.size() - 2] = static_cast<double>(seg.words.size() - 4);
      seg.words.back() = 1.0;
    }
    Synthetic s({seg});
    Evaluator ev;
    const bool built = build_spk_evaluator(&s.kernel, 1, 0, &ev.e, kJd0 + 100.0 / 86400, kJd0 + 200.0 / 86400);
    EXPECT_EQ(built, c.built);
    Vector3 v;
    if (built) {
      EXPECT_TRUE(ev.e.position(SplitJulianDate{2451545, 150.0 / 86400}, ev.e.blobs[0], &v));
    }
  }
}

// A build loads every record of its window, however many: records of one second make a short window span hundreds
// of thousands of them. Each row's window takes `records` records of one second from J2000; the segment holds a few
// more. The rows lie on either side of 2^20 values (8 MiB).
TEST(SpkEvaluator, ABuildLoadsEveryRecordOfItsWindow) {
  constexpr std::uint64_t k2To20 = std::uint64_t{1} << 20;
  struct Case {
    const char* name;
    std::int32_t data_type;
    std::uint64_t records;
    std::uint64_t values;  // what the build loads: records (and for type 21 every epoch and the directory)
  };
  // Type 21 of MAXDIM 1 (records of 15 values) with 70,000 records: 70,000 epochs and 700 directory values.
  const Case cases[] = {
      {"type 2, 5 values a record, just under 2^20 values", 2, k2To20 / 5, k2To20 / 5 * 5},
      {"type 2, just over", 2, k2To20 / 5 + 1, (k2To20 / 5 + 1) * 5},
      {"type 20, 6 values a record, just under 2^20 values", 20, k2To20 / 6, k2To20 / 6 * 6},
      {"type 20, just over", 20, k2To20 / 6 + 1, (k2To20 / 6 + 1) * 6},
      {"type 21, just under 2^20 values", 21, (k2To20 - 70'700) / 15, (k2To20 - 70'700) / 15 * 15 + 70'700},
      {"type 21, just over", 21, (k2To20 - 70'700) / 15 + 1, ((k2To20 - 70'700) / 15 + 1) * 15 + 70'700},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::DafSegment seg;
    seg.target = 1;
    seg.center = 0;
    seg.data_type = c.data_type;
    const std::uint64_t n = c.data_type == 21 ? 70'000 : c.records + 8;
    seg.start = 0.0;
    seg.stop = static_cast<double>(n);
    if (c.data_type == 2) {
      seg.words.assign(5 * n, 0.0);
      seg.words.insert(seg.words.end(), {0.0, 1.0, 5.0, static_cast<double>(n)});
    } else if (c.data_type == 20) {
      seg.words.assign(6 * n, 0.0);
      seg.words.insert(seg.words.end(), {1.0, 1.0, kJd0, 0.0, 1.0 / 86400, 6.0, static_cast<double>(n)});
    } else {
      // Record j spans [j, j + 1) s and ends at epoch j + 1; the directory holds every hundredth epoch.
      seg.words.assign(15 * n, 0.0);
      for (std::uint64_t j = 1; j <= n; ++j) seg.words.push_back(static_cast<double>(j));
      for (std::uint64_t j = 1; j <= n / 100; ++j) seg.words.push_back(static_cast<double>(100 * j));
      seg.words.insert(seg.words.end(), {1.0, static_cast<double>(n)});
    }
    Synthetic s({seg});
    SpkEvaluationCache* cache = nullptr;
    const double from = 0.5, to = static_cast<double>(c.records) - 0.5;
    ASSERT_TRUE(build_spk_cache(&s.kernel, 1, 0, &cache, kJd0 + from / 86400, kJd0 + to / 86400))
        << c.values << " values";
    EXPECT_EQ(cache->pool.size(), c.values);
    release_spk_cache(cache);
  }
}

// The Julian dates nearest a segment's start and stop that still hold them, as a window over the whole segment.
void window_holding(const test_support::DafSegment& s, double* start_jd, double* end_jd) {
  SplitJulianDate start, stop, t;
  ASSERT_TRUE(sjd_from_seconds_since_j2000(s.start, &start));
  ASSERT_TRUE(sjd_from_seconds_since_j2000(s.stop, &stop));
  *start_jd = s.start / kSecondsPerDay + kJ2000JulianDate;
  *end_jd = s.stop / kSecondsPerDay + kJ2000JulianDate;
  if (sjd_from_jd(*start_jd, &t) && sjd_greater(t, start)) *start_jd = std::nextafter(*start_jd, 0.0);
  if (sjd_from_jd(*end_jd, &t) && sjd_greater(stop, t)) *end_jd = std::nextafter(*end_jd, 1e300);
}

// Every instant of a type 2 or 3 segment answers from a record that covers it, for records of a second to a month:
// on record boundaries and one ulp either side, at the segment's start and stop, and between boundaries. The window
// is the whole segment (its dates rounded outwards). Each state is held to the records that cover the instant,
// evaluated apart from the library.
TEST(SpkEvaluator, EveryInstantOfASegmentAnswersFromARecordThatCoversIt) {
  const test_support::TempTree tree;
  test_support::for_each_record_length_kernel(tree, [](const test_support::ChebyshevSegmentShape& shape,
                                                       const test_support::DafSegment& segment,
                                                       const std::string& path) {
    Kernel kernel(path);
    double start_jd = 0.0, end_jd = 0.0;
    window_holding(segment, &start_jd, &end_jd);
    Evaluator ev;
    ASSERT_TRUE(build_spk_evaluator(kernel.k, 2000001, 10, &ev.e, start_jd, end_jd));
    for (const test_support::SegmentInstant& i : test_support::segment_instants(shape, 5)) {
      SCOPED_TRACE(testing::Message() << i.kind << " " << i.t.day << "+" << i.t.fraction);
      StateVector got;
      const bool answered = ev.e.state(i.t, ev.e.blobs[0], &got);
      EXPECT_TRUE(answered);
      if (answered) {
        EXPECT_TRUE(test_support::is_state_of_a_covering_record(segment, i.t, got));
      }
    }
  });
}

// Type 20 computes each record's midpoint from init and the record length, and chooses records by the same floor:
// its record boundaries answer from a record that covers them too. Records of two velocity coefficients a
// component (DSCALE and TSCALE 1: km and s), so that a record's state has a closed form: with h half the record
// length, velocity c0 + c1 tau and position h (c0 tau + c1 tau^2 / 2) plus the record's midpoint position, each
// record's own (up to 1e8 km, so that neighbours disagree). Instants on 100 record boundaries and one ulp either side.
// Records start at INITJD + INITFR, the two made seconds apart (as NAIF's reader does), which places them within
// 1e-11 s of the exact start; INITFR + INITJD added as days first would place them 1.6e-5 s off with INITFR 0.3.
TEST(SpkEvaluator, Type20RecordBoundariesAnswerFromACoveringRecord) {
  struct Case {
    double record_seconds;
    double initjd, initfr;  // init 11.25 days, 11574.25 days and 0.3 days past J2000
  };
  const Case cases[] = {{1.0, 2451556.0, 0.25},    {10.0, 2451556.0, 0.25}, {60.0, 2463119.0, 0.25},
                        {1.0, 2463119.0, 0.25},    {3600.0, 2463119.0, 0.25}, {1.0, 2451545.0, 0.3},
                        {60.0, 2451545.0, 0.3}};
  constexpr int kRecords = 400;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.record_seconds << " s records from JD " << c.initjd + c.initfr);
    const long double init = (static_cast<long double>(c.initjd) - 2451545.0L + c.initfr) * 86400.0L;
    const double intlen = c.record_seconds / 86400.0;
    const long double length = static_cast<long double>(intlen) * 86400.0L, h = length / 2;
    test_support::DafSegment seg;
    seg.target = 2000001;
    seg.center = 10;
    seg.data_type = 20;
    seg.start = static_cast<double>(init);
    seg.stop = static_cast<double>(init + kRecords * length);
    std::mt19937_64 rng(20);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    for (int r = 0; r < kRecords; ++r) {
      for (int axis = 0; axis < 3; ++axis) {
        const double c0 = 30.0 * unit(rng), c1 = 1e-5 * static_cast<double>(h) * unit(rng);
        seg.words.insert(seg.words.end(), {c0, c1, 1e8 * unit(rng)});
      }
    }
    seg.words.insert(seg.words.end(), {1.0, 1.0, c.initjd, c.initfr, intlen, 9.0, static_cast<double>(kRecords)});
    Synthetic s({seg});
    Evaluator ev;
    ASSERT_TRUE(build_spk_evaluator(&s.kernel, 2000001, 10, &ev.e, c.initjd + c.initfr,
                                    c.initjd + c.initfr + kRecords * intlen));
    std::mt19937_64 pick(7);
    std::uniform_int_distribution<int> boundary(1, kRecords - 1);
    for (int i = 0; i < 100; ++i) {
      SplitJulianDate on;
      ASSERT_TRUE(sjd_from_seconds_since_j2000(static_cast<double>(init + boundary(pick) * length), &on));
      for (const SplitJulianDate& t : {on, SplitJulianDate{on.day, std::nextafter(on.fraction, 0.0)},
                                       SplitJulianDate{on.day, std::nextafter(on.fraction, 1.0)}}) {
        SCOPED_TRACE(testing::Message() << t.day << "+" << t.fraction);
        StateVector got;
        const bool answered = ev.e.state(t, ev.e.blobs[0], &got);
        EXPECT_TRUE(answered);
        if (!answered) continue;
        const long double seconds = static_cast<long double>((t.day - 2451545) * 86400) + t.fraction * 86400.0L;
        const std::int64_t guess = static_cast<std::int64_t>(std::floor((seconds - init) / length));
        bool matched = false;
        for (std::int64_t j = std::max<std::int64_t>(guess - 1, 0);
             j <= std::min<std::int64_t>(guess + 1, kRecords - 1); ++j) {
          const long double tau = (seconds - (init + (j + 0.5L) * length)) / h;
          if (std::fabs(tau) > 1.0L + 1e-15L * (std::fabs(seconds) + std::fabs(init)) / h) continue;
          const double* w = seg.words.data() + j * 9;
          long double dp = 0.0L, dv = 0.0L;
          const double gp[3] = {got.position.x, got.position.y, got.position.z};
          const double gv[3] = {got.velocity.x, got.velocity.y, got.velocity.z};
          for (int axis = 0; axis < 3; ++axis) {
            const double* a = w + 3 * axis;
            const long double p = h * (a[0] * tau + a[1] * tau * tau / 2) + a[2];
            const long double v = a[0] + a[1] * tau;
            dp += (gp[axis] - p / kAuKm) * (gp[axis] - p / kAuKm);
            dv += (gv[axis] - v * kSecondsPerDay / kAuKm) * (gv[axis] - v * kSecondsPerDay / kAuKm);
          }
          matched = matched || (std::sqrt(dp) < 1e-12L && std::sqrt(dv) < 1e-12L);
        }
        EXPECT_TRUE(matched);
      }
    }
  }
}

// Type 21 segments whose trailer disagrees with their size, or whose dimensions exceed the record, are refused.
TEST(SpkEvaluator, RefusesType21SegmentsThatDoNotFitTheirRecords) {
  SpkKernel* real = nullptr;
  ASSERT_TRUE(open_spk_kernel(kData + "ryugu21_excerpt.bsp", &real));
  const SpkSegmentSummary sum = real->summaries[0];
  std::vector<double> words;
  ASSERT_TRUE(read_daf_doubles(real, sum.begin_address, sum.end_address - sum.begin_address + 1, &words));
  destroy_spk_kernel(real);
  const double maxdim = words[words.size() - 2];
  ASSERT_EQ(maxdim, 20.0);
  const std::size_t rsize = 4 * 20 + 11;

  using Mutate = void (*)(std::vector<double>*, std::size_t);
  struct Case {
    const char* name;
    Mutate mutate;
    bool built, evaluates;
  };
  const Case cases[] = {
      {"unchanged", [](std::vector<double>*, std::size_t) {}, true, true},
      {"MAXDIM 26", [](std::vector<double>* w, std::size_t) { (*w)[w->size() - 2] = 26.0; }, false, false},
      {"MAXDIM 21, size no longer agrees", [](std::vector<double>* w, std::size_t) { (*w)[w->size() - 2] = 21.0; },
       false, false},
      {"N one more", [](std::vector<double>* w, std::size_t) { w->back() += 1.0; }, false, false},
      {"N 1e9", [](std::vector<double>* w, std::size_t) { w->back() = 1e9; }, false, false},
      {"KQMAX1 beyond MAXDIM + 2", [](std::vector<double>* w, std::size_t r) { (*w)[4 * 20 + 7] = 23.0; (void)r; },
       true, false},
      {"KQMAX1 1", [](std::vector<double>* w, std::size_t) { (*w)[4 * 20 + 7] = 1.0; }, true, false},
      {"KQ equal to KQMAX1", [](std::vector<double>* w, std::size_t) { (*w)[4 * 20 + 8] = (*w)[4 * 20 + 7]; },
       true, false},
      {"KQ 0", [](std::vector<double>* w, std::size_t) { (*w)[4 * 20 + 9] = 0.0; }, true, false},
      {"KQ NaN", [](std::vector<double>* w, std::size_t) { (*w)[4 * 20 + 10] = std::nan(""); }, true, false},
      {"zero step size", [](std::vector<double>* w, std::size_t) { (*w)[1] = 0.0; }, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> w = words;
    c.mutate(&w, rsize);
    test_support::DafSegment seg;
    seg.target = 2162173;
    seg.center = 0;
    seg.data_type = 21;
    seg.start = sum.start;
    seg.stop = sum.stop;
    seg.words = w;
    Synthetic s({seg});
    Evaluator ev;
    // The first record serves the first 10 days.
    const bool built = build_spk_evaluator(&s.kernel, 2162173, 0, &ev.e, 2451545.0, 2451546.0);
    EXPECT_EQ(built, c.built);
    if (!built) continue;
    StateVector st;
    EXPECT_EQ(ev.e.state(SplitJulianDate{2451545, 0.5}, ev.e.blobs[0], &st), c.evaluates);
  }
}

// Type 21 accelerations are velocity differences; near the window's ends they turn one-sided and stay inside it.
TEST(SpkEvaluator, Type21AccelerationNearTheWindowEdges) {
  Kernel kernel(kData + "ryugu21_excerpt.bsp");
  const auto rows = read_expected(kData + "expected_ryugu21_excerpt.csv");
  const Expected& row = rows.front();
  const double jd = jd_of(row);
  for (const double before : {0.0, 0.0005, 0.4}) {
    SCOPED_TRACE(before);
    Evaluator ev;
    ASSERT_TRUE(build_spk_evaluator(kernel.k, row.target, row.center, &ev.e, jd - before, jd + 0.0005));
    Vector3 a;
    ASSERT_TRUE(ev.e.acceleration(SplitJulianDate{row.day, row.fraction}, ev.e.blobs[0], &a));
    // One-sided differences over at most 0.001 day: a relative 1e-4 of the oracle's central difference.
    const double as = kSecondsPerDay * kSecondsPerDay / kAuKm;
    const double ref = norm(row.s[6], row.s[7], row.s[8]) * as;
    EXPECT_LT(norm(a.x - row.s[6] * as, a.y - row.s[7] * as, a.z - row.s[8] * as), 1e-4 * ref);
  }
}

// Chains: each link's segment is looked up at the instant; a body reached twice is not revisited.
TEST(SpkEvaluator, FindsTheShortestChain) {
  // 10 <- 3 <- 399 and a direct 399 -> 10 segment: the direct one wins; 301 -> 399 -> 3 -> 0 takes three links.
  Synthetic s({test_support::linear_type2(399, 3, 0.0, 1000.0, 4, 1.0, 0.0),
               test_support::linear_type2(3, 10, 0.0, 1000.0, 4, 2.0, 0.0),
               test_support::linear_type2(399, 10, 0.0, 1000.0, 4, 7.0, 0.0),
               test_support::linear_type2(301, 399, 0.0, 1000.0, 4, 0.5, 0.0),
               test_support::linear_type2(3, 0, 0.0, 1000.0, 4, 100.0, 0.0)});
  struct Case {
    std::int32_t target, center;
    std::size_t links;
    double x_km;
  };
  const Case cases[] = {
      {399, 10, 2, 7.0}, {10, 399, 2, -7.0}, {301, 0, 4, 101.5}, {0, 301, 4, -101.5}, {301, 3, 3, 1.5},
      {3, 301, 3, -1.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.target << "/" << c.center);
    std::vector<SpkChainLink> chain;
    ASSERT_TRUE(find_spk_chain(&s.kernel, c.target, c.center, 100.0, 200.0, &chain));
    EXPECT_EQ(chain.size(), c.links);
    EXPECT_EQ(chain.front().body, c.target);
    EXPECT_EQ(chain.back().body, c.center);
    SpkEvaluationCache* cache = nullptr;
    ASSERT_TRUE(build_spk_cache(&s.kernel, c.target, c.center, &cache, kJd0 + 100.0 / 86400, kJd0 + 200.0 / 86400));
    StateVector st;
    ASSERT_TRUE(spk_chain_state(cache, c.target, c.center, at(150.0), true, &st));
    EXPECT_NEAR(st.position.x * kAuKm, c.x_km, 1e-9);
    release_spk_cache(cache);
  }
  std::vector<SpkChainLink> chain;
  EXPECT_FALSE(find_spk_chain(&s.kernel, 301, 5, 100.0, 200.0, &chain));
  EXPECT_TRUE(find_spk_chain(&s.kernel, 5, 5, 100.0, 200.0, &chain));
  EXPECT_TRUE(chain.empty());
}

// Only segments in J2000 are chained, loaded and evaluated: one in ECLIPJ2000 of the same pair, listed first and
// holding other coefficients, is never used, and a pair whose only segment is in another frame has no chain.
TEST(SpkEvaluator, UsesOnlySegmentsInJ2000) {
  test_support::DafSegment ecliptic_earth = test_support::linear_type2(399, 3, 0.0, 1000.0, 4, 50.0, 0.0);
  test_support::DafSegment ecliptic_moon = test_support::linear_type2(301, 3, 0.0, 1000.0, 4, 9.0, 0.0);
  ecliptic_earth.frame = ecliptic_moon.frame = 17;
  Synthetic s({ecliptic_earth, ecliptic_moon, test_support::linear_type2(399, 3, 0.0, 1000.0, 4, 1.0, 0.0),
               test_support::linear_type2(3, 0, 0.0, 1000.0, 4, 100.0, 0.0)});
  struct Case {
    std::int32_t target, center;
    bool built;
    double x_km;
  };
  const Case cases[] = {{399, 3, true, 1.0},   {399, 0, true, 101.0}, {0, 399, true, -101.0},
                        {301, 3, false, 0.0}, {301, 399, false, 0.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.target << "/" << c.center);
    std::vector<SpkChainLink> chain;
    EXPECT_EQ(find_spk_chain(&s.kernel, c.target, c.center, 100.0, 200.0, &chain), c.built);
    SpkEvaluationCache* cache = nullptr;
    ASSERT_EQ(build_spk_cache(&s.kernel, c.target, c.center, &cache, kJd0 + 100.0 / 86400, kJd0 + 200.0 / 86400),
              c.built);
    if (!c.built) continue;
    for (const SpkLoadedSegment& seg : cache->segments) EXPECT_EQ(seg.frame, kSpkJ2000Frame);
    StateVector st;
    ASSERT_TRUE(spk_chain_state(cache, c.target, c.center, at(150.0), true, &st));
    EXPECT_NEAR(st.position.x * kAuKm, c.x_km, 1e-9);
    release_spk_cache(cache);
  }
}

TEST(SpkEvaluator, EpochIndexIsTheFirstEpochAfterX) {
  const double epochs[] = {10.0, 20.0, 30.0};
  struct Case {
    double x;
    std::uint64_t index;
  };
  const Case cases[] = {{5.0, 1}, {10.0, 2}, {19.9, 2}, {30.0, 3}, {100.0, 3}, {std::nan(""), 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(spk_epoch_index(epochs, 3, c.x), c.index);
  }
  EXPECT_EQ(spk_epoch_index(epochs, 0, 1.0), 0u);
  const double unsorted[] = {30.0, 10.0, 20.0, 5.0};
  EXPECT_LE(spk_epoch_index(unsorted, 4, 12.0), 4u);
}

}  // namespace
}  // namespace velmor::internal

namespace velmor::internal {
namespace {

// One NaN planted in every record of a real segment (a corrupt or hostile kernel): each evaluation must fail
// rather than report NaN positions as a success. `word` picks the value planted in each record: for types 2 and 3
// the first X position (type 2) or first X velocity (type 3) coefficient, for type 21 the first X difference.
TEST(SpkEvaluator, RefusesRecordsWithANonFiniteCoefficient) {
  struct Case {
    const char* kernel;
    const char* expected;
    std::int32_t data_type;
  };
  constexpr Case kCases[] = {
      {"de421_excerpt.bsp", "expected_de421.csv", 2},
      {"type03.bsp", "expected_type03.csv", 3},
      {"ryugu21_excerpt.bsp", "expected_ryugu21_excerpt.csv", 21},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.kernel);
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(read_whole_file(kData + c.kernel, &bytes));
    SpkKernel kernel;
    ASSERT_TRUE(read_daf_summaries(memory_file_source(bytes.data(), bytes.size()), &kernel));
    const Expected row = read_expected(kData + c.expected).front();
    const SplitJulianDate t{row.day, row.fraction};
    const auto evaluates = [&] {
      Evaluator ev;
      if (!build_spk_evaluator(&kernel, row.target, row.center, &ev.e, jd_of(row) - 0.4, jd_of(row) + 0.4))
        return false;
      Vector3 p, v, a;
      StateVector s;
      const bool position = ev.e.position(t, ev.e.blobs[0], &p);
      EXPECT_EQ(ev.e.velocity(t, ev.e.blobs[0], &v), position);
      EXPECT_EQ(ev.e.acceleration(t, ev.e.blobs[0], &a), position);
      EXPECT_EQ(ev.e.state(t, ev.e.blobs[0], &s), position);
      return position;
    };
    ASSERT_TRUE(evaluates());
    int planted = 0;
    for (const SpkSegmentSummary& s : kernel.summaries) {
      if (s.target != row.target || s.data_type != c.data_type) continue;
      const auto word_at = [&](std::int64_t word) {
        double v;
        std::memcpy(&v, bytes.data() + (word - 1) * 8, 8);
        return v;
      };
      std::int64_t record_size = 0, records = 0, offset = 0;
      if (c.data_type == 21) {
        const std::int64_t maxdim = static_cast<std::int64_t>(word_at(s.end_address - 1));
        record_size = 4 * maxdim + 11;
        records = static_cast<std::int64_t>(word_at(s.end_address));
        offset = maxdim + 7;
      } else {
        record_size = static_cast<std::int64_t>(word_at(s.end_address - 1));
        records = static_cast<std::int64_t>(word_at(s.end_address));
        offset = c.data_type == 2 ? 2 : 2 + 3 * (record_size - 2) / 6;
      }
      ASSERT_GT(record_size, 0);
      const double nan = std::nan("");
      for (std::int64_t r = 0; r < records; ++r) {
        std::memcpy(bytes.data() + (s.begin_address - 1 + r * record_size + offset) * 8, &nan, 8);
        ++planted;
      }
    }
    ASSERT_GT(planted, 0);
    EXPECT_FALSE(evaluates());
  }
}

}  // namespace
}  // namespace velmor::internal

namespace velmor::internal {
namespace {

bool same_bits(const StateVector& a, const StateVector& b) { return std::memcmp(&a, &b, sizeof(StateVector)) == 0; }

// The cache as a hand-assembled one would be: no resolved links, so every evaluation searches its chain.
SpkEvaluationCache searched_copy(const SpkEvaluationCache& cache) {
  SpkEvaluationCache copy = cache;
  copy.links.clear();
  return copy;
}

// A built cache evaluates its own pair along the links resolved by the build; a cache without them searches the
// chain at each instant. Both must give the same answers, bit for bit, and fail at the same instants: where one
// pair has overlapping segments (the first in file order wins), where a link has no segment (outside the segments'
// spans), across reversed links and along a long chain.
TEST(SpkEvaluator, ResolvedChainGivesTheSearchedAnswerBitForBit) {
  // 2 -> 1 through (1, 2) reversed, then 1 -> 0 through two overlapping segments with different values.
  Synthetic overlapping({test_support::linear_type2(1, 0, 0.0, 1000.0, 4, 0.0, 1.0),
                         test_support::linear_type2(1, 0, 2000.0, 1000.0, 4, 50.0, 2.0),
                         test_support::linear_type2(1, 2, 0.0, 3000.0, 2, 7.0, 0.5)});
  // Bodies 1, 2, ..., 20 in a line (as many segments as one summary record holds), segments alternating in
  // direction, with a distractor pair off the chain.
  std::vector<test_support::DafSegment> line;
  for (std::int32_t b = 1; b < 20; ++b) {
    line.push_back(b % 2 == 0 ? test_support::linear_type2(b, b + 1, 0.0, 500.0, 2, b, 0.01 * b)
                              : test_support::linear_type2(b + 1, b, 0.0, 500.0, 2, -b, 0.02 * b));
  }
  line.push_back(test_support::linear_type2(75, 9999, 0.0, 500.0, 2, 1.0, 1.0));
  Synthetic long_chain(line);
  struct Case {
    const char* name;
    const SpkKernel* kernel;
    std::int32_t target, center;
    double s0, s1, probe_from, probe_to;  // window and probed span, seconds past J2000
  };
  const Case cases[] = {
      {"overlapping segments", &overlapping.kernel, 2, 0, 1000.0, 5000.0, -500.0, 7000.0},
      {"overlapping segments reversed", &overlapping.kernel, 0, 2, 1000.0, 5000.0, -500.0, 7000.0},
      {"one link", &overlapping.kernel, 1, 0, 3000.0, 3500.0, 0.0, 6500.0},
      {"19 links", &long_chain.kernel, 1, 20, 100.0, 900.0, -100.0, 1100.0},
      {"19 links reversed", &long_chain.kernel, 20, 1, 100.0, 900.0, -100.0, 1100.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpkEvaluationCache* cache = nullptr;
    ASSERT_TRUE(build_spk_cache(c.kernel, c.target, c.center, &cache, kJd0 + c.s0 / 86400, kJd0 + c.s1 / 86400));
    ASSERT_FALSE(cache->links.empty());
    const SpkEvaluationCache searched = searched_copy(*cache);
    int answered = 0, refused = 0;
    for (int i = 0; i <= 400; ++i) {
      const double x = c.probe_from + (c.probe_to - c.probe_from) * i / 400.0;
      SCOPED_TRACE(x);
      for (const bool with_velocity : {false, true}) {
        StateVector a{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}, b = a;
        const bool ok_a = spk_chain_state(cache, c.target, c.center, at(x), with_velocity, &a);
        const bool ok_b = spk_chain_state(&searched, c.target, c.center, at(x), with_velocity, &b);
        ASSERT_EQ(ok_a, ok_b);
        EXPECT_TRUE(same_bits(a, b));
        (ok_a ? answered : refused) += 1;
      }
    }
    // Both sides of each validity edge are probed.
    EXPECT_GT(answered, 0);
    if (c.probe_from < 0.0) {
      EXPECT_GT(refused, 0);
    }
    release_spk_cache(cache);
  }
  // Where both segments of (1, 0) are valid the first in file order wins: 2 relative to 0 is A - C, x in km.
  SpkEvaluationCache* cache = nullptr;
  ASSERT_TRUE(build_spk_cache(&overlapping.kernel, 2, 0, &cache, kJd0 + 1000.0 / 86400, kJd0 + 5000.0 / 86400));
  const struct {
    double seconds, x_km;
  } values[] = {{1500.0, 1500.0 - 757.0}, {3000.0, 3000.0 - 1507.0}, {5000.0, 6050.0 - 2507.0}};
  for (const auto& v : values) {
    SCOPED_TRACE(v.seconds);
    StateVector st;
    ASSERT_TRUE(spk_chain_state(cache, 2, 0, at(v.seconds), true, &st));
    EXPECT_NEAR(st.position.x * kAuKm, v.x_km, 1e-9);
  }
  release_spk_cache(cache);
}

// The same through the evaluator functions on the test kernels, split-date instants across the window (type 21's
// acceleration is a difference of chain velocities, three chain evaluations per state).
// Pairs of the test kernels with one-day windows: one, two and three links, reversed chains, types 2, 3, 20, 21.
struct KernelPair {
  const char* kernel;
  std::int32_t target, center;
  double start_jd;
};
constexpr KernelPair kKernelPairs[] = {
    {"de421_excerpt.bsp", 301, 399, 2451540.2}, {"de421_excerpt.bsp", 399, 10, 2451540.2},
    {"de421_excerpt.bsp", 10, 399, 2451540.2},  {"de421_excerpt.bsp", 399, 0, 2451540.2},
    {"de421_excerpt.bsp", 0, 301, 2451540.2},   {"type03.bsp", 1001, 399, 2451548.0},
    {"type20.bsp", 2000433, 10, 2451545.5},     {"ryugu21_excerpt.bsp", 2162173, 0, 2451867.0},
};

TEST(SpkEvaluator, ResolvedChainMatchesTheSearchOnTheTestKernels) {
  for (const KernelPair& c : kKernelPairs) {
    SCOPED_TRACE(testing::Message() << c.kernel << " " << c.target << "/" << c.center);
    Kernel kernel(kData + c.kernel);
    Evaluator ev;
    ASSERT_TRUE(build_spk_evaluator(kernel.k, c.target, c.center, &ev.e, c.start_jd, c.start_jd + 1.0));
    const auto* cache = static_cast<const SpkEvaluationCache*>(ev.e.blobs[0]);
    const SpkEvaluationCache searched = searched_copy(*cache);
    for (int i = 0; i <= 64; ++i) {
      SplitJulianDate t;
      ASSERT_TRUE(sjd_from_jd(c.start_jd + i / 64.0, &t));
      StateVector a, b;
      ASSERT_TRUE(ev.e.state(t, cache, &a));
      ASSERT_TRUE(spk_state_cb(t, &searched, &b));
      EXPECT_TRUE(same_bits(a, b)) << i;
    }
  }
}

// A warm evaluation works on the cache and the stack alone: every evaluator function succeeds, with the same
// answer, while any allocation would throw.
TEST(SpkEvaluator, WarmEvaluationsDoNotAllocate) {
  for (const KernelPair& c : kKernelPairs) {
    SCOPED_TRACE(testing::Message() << c.kernel << " " << c.target << "/" << c.center);
    Kernel kernel(kData + c.kernel);
    Evaluator ev;
    ASSERT_TRUE(build_spk_evaluator(kernel.k, c.target, c.center, &ev.e, c.start_jd, c.start_jd + 1.0));
    BodyProvider p;
    ASSERT_TRUE(select_body_provider(&ev.e, c.target, &p));
    const SplitJulianDate t{static_cast<std::int64_t>(c.start_jd), c.start_jd - std::floor(c.start_jd) + 0.3};
    StateVector before;
    ASSERT_TRUE(ev.e.state(t, ev.e.blobs[0], &before));
    StateVector state, queried;
    Vector3 pos, vel, acc;
    bool ok = false;
    {
      test_support::FailAllocationsAfter none(0);
      ok = ev.e.state(t, ev.e.blobs[0], &state) && ev.e.position(t, ev.e.blobs[0], &pos) &&
           ev.e.velocity(t, ev.e.blobs[0], &vel) && ev.e.acceleration(t, ev.e.blobs[0], &acc) &&
           query_body_state(t, &p, 7, &queried);
    }
    ASSERT_TRUE(ok);
    EXPECT_TRUE(same_bits(state, before));
    EXPECT_TRUE(same_bits(queried, before));
    EXPECT_EQ(pos.x, before.position.x);
    EXPECT_EQ(vel.y, before.velocity.y);
    EXPECT_EQ(acc.z, before.acceleration.z);
  }
}

}  // namespace
}  // namespace velmor::internal
