#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "formats/spk_kernel.h"
#include "runtime/block_cache.h"
#include "runtime/builtin_routes.h"
#include "runtime/discovery.h"
#include "runtime/kernel_names.h"
#include "runtime/route_policy.h"
#include "runtime/route_query.h"
#include "runtime/route_registry.h"
#include "theories/builtin_theories.h"
#include "time/physical_constants.h"

namespace velmor::testing_support {

// A query context of its own (registry, cache, the default policies), apart from the process-wide runtime.
struct QueryFixture {
  RuntimeRegistry registry;
  RuntimeCache cache;
  RoutePolicyMap policies;
  SourceRankOverrides overrides;
  RouteQueryContext context;

  explicit QueryFixture(std::uint64_t capacity = 64) {
    cache_construct(&cache, capacity);
    EXPECT_TRUE(install_default_route_policies(&policies));
    inflight_table_holder_init(&context);
    route_query_context_set_registry(&context, &registry);
    route_query_context_set_cache(&context, &cache);
    route_query_context_set_default_policy(&context, &policies.at(0));
    route_query_context_set_rank_overrides(&context, &overrides);
  }
  ~QueryFixture() { cache_destroy(&cache); }
};

inline SplitJulianDate tdb(double jd) {
  SplitJulianDate t;
  EXPECT_TRUE(sjd_from_jd(jd, &t));
  return t;
}

inline RouteRequest request(std::int32_t target, std::int32_t center, const SplitJulianDate& t,
                            std::int32_t parts = 3) {
  RouteRequest q;
  q.target = target;
  q.center = center;
  q.frame = 1;
  q.time = t;
  q.parts = parts;
  q.report_route = true;
  return q;
}

// The built-in theory's state of a pair, evaluated directly (AU, AU/day, AU/day^2, equatorial J2000).
inline StateVector builtin_pair_state(std::int32_t target, std::int32_t center, const SplitJulianDate& t) {
  BuiltinTheoryParams p{target, center, 0.0, 0.0};
  EXPECT_TRUE(get_builtin_coverage(target, center, &p.start, &p.end));
  StateVector s;
  EXPECT_TRUE(builtin_state(t, &p, &s)) << target << "/" << center;
  return s;
}

inline double distance(const Vector3& a, const Vector3& b) {
  return std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) + (a.z - b.z) * (a.z - b.z));
}

inline std::string spk_data(const char* name) { return std::string(VELMOR_SOURCE_DIR) + "/tests/data/spk/" + name; }

// The routes the SPK discovery handler makes of a kernel: one per segment of a supported type in frame 1, and the
// derived pairs between two targets of one center whose principal body (10 for 0, 399 for 3) is one of them. All
// share one source key; `source_id` 0 means the kernel's name decides it.
inline std::vector<EphemerisRoute> spk_kernel_routes(const std::string& path, std::uint64_t source_id = 0,
                                                     std::uint64_t source_key = 1) {
  std::vector<EphemerisRoute> routes;
  internal::SpkKernel* kernel = nullptr;
  EXPECT_TRUE(internal::open_spk_kernel(path, &kernel)) << path;
  if (kernel == nullptr) return routes;
  const std::vector<internal::SpkSegmentSummary> segments = kernel->summaries;
  internal::destroy_spk_kernel(kernel);
  const auto make = [&](std::int32_t target, std::int32_t center, double start_s, double stop_s) {
    EphemerisRoute r;
    EXPECT_TRUE(make_spk_route(path, target, center, 1, source_id != 0 ? source_id : classify_kernel_name(path),
                               routes.size() + 1, source_key, &r, start_s, stop_s));
    routes.push_back(r);
  };
  for (const auto& s : segments) make(s.target, s.center, s.start, s.stop);
  const auto principal = [](std::int32_t c) { return c == 0 ? 10 : c == 3 ? 399 : c >= 4 && c <= 9 ? c * 100 + 99 : -1; };
  for (const auto& k : segments) {
    for (const auto& l : segments) {
      if (&k == &l || k.center != l.center || k.target == l.target) continue;
      const std::int32_t p = principal(k.center);
      if (p != k.target && p != l.target) continue;
      const double s = std::max(k.start, l.start), e = std::min(k.stop, l.stop);
      if (e > s) make(k.target, l.target, s, e);
    }
  }
  return routes;
}

struct ExpectedState {
  std::int32_t target, center;
  SplitJulianDate t;
  StateVector s;  // AU, AU/day
};

// The jplephem states of tools/make_route_query_fixture.py: (399, 10) and (301, 399) over the DE421 excerpt.
inline std::vector<ExpectedState> read_route_query_fixture() {
  std::vector<ExpectedState> rows;
  std::ifstream in(std::string(VELMOR_SOURCE_DIR) + "/tests/data/runtime/expected_route_query.csv");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ss(line);
    std::string field;
    std::vector<double> v;
    while (std::getline(ss, field, ',')) v.push_back(std::stod(field));
    if (v.size() != 10) continue;
    ExpectedState e;
    e.target = static_cast<std::int32_t>(v[0]);
    e.center = static_cast<std::int32_t>(v[1]);
    EXPECT_TRUE(sjd_normalize(static_cast<std::int64_t>(v[2]), v[3], &e.t));
    e.s.position = {v[4] / kAuKm, v[5] / kAuKm, v[6] / kAuKm};
    e.s.velocity = {v[7] / kAuKm, v[8] / kAuKm, v[9] / kAuKm};
    rows.push_back(e);
  }
  return rows;
}

// The Moon from the Earth in the OPM2 fixture `file` (tests/data/opm2): its window on an 8-day grid.
inline EphemerisRoute opm2_moon_route(const std::string& file, std::uint64_t source_key, std::int32_t target = 301) {
  EphemerisRoute r;
  r.target = target;
  r.center = 399;
  r.method_id = 1;
  r.frame = 1;
  r.method_kind = kMethodOpm2;
  r.source = {7, source_key, 1, 0};
  r.jd_start = 2451400.5;  // the fixture's window, on an 8-day grid
  r.jd_end = 2451424.5;
  r.block_mode = kRouteOpm2Grid;
  r.block_epoch = 2451400.5;
  r.block_step = 8.0;
  r.block_first = 0;
  r.block_count = 3;
  r.path = std::string(VELMOR_SOURCE_DIR) + "/tests/data/opm2/" + file;
  return r;
}

}  // namespace velmor::testing_support
