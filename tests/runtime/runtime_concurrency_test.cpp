#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "runtime/ephemeris_runtime.h"
#include "runtime/route_query_support.h"
#include "runtime/runtime_test_support.h"

namespace velmor {
namespace {

using testing_support::builtin_pair_state;
using testing_support::configure_builtin_runtime;
using testing_support::distance;
using testing_support::request;
using testing_support::tdb;

// Queries run while another thread reconfigures the runtime over and over, with caches so small that blocks are
// evicted and rebuilt all the time, and with configurations that fail. A query sees either the old or the new
// state, never a registry or cache being built: every answer must be the built-in one.
TEST(RuntimeConcurrency, QueriesNeverFailWhileTheRuntimeIsReconfigured) {
  ASSERT_TRUE(configure_builtin_runtime());
  struct Question {
    std::int32_t target, center;
    SplitJulianDate t;
    StateVector expected;
  };
  std::vector<Question> questions;
  for (const double jd : {2451545.0, 2451600.25, 2455000.5, 2460000.75}) {
    const SplitJulianDate t = tdb(jd);
    const StateVector earth = builtin_pair_state(399, 10, t);
    questions.push_back({10, 399, t, negate_state(earth)});
    questions.push_back({399, 10, t, earth});
    questions.push_back({301, 399, t, builtin_pair_state(301, 399, t)});
  }

  std::atomic<bool> writer_done{false};
  std::atomic<int> failures{0};
  std::atomic<long> answered{0};
  const auto reader = [&](std::size_t offset) {
    std::size_t i = offset;
    while (!writer_done.load() || answered.load() < 200) {
      const Question& q = questions[i++ % questions.size()];
      StateResult r;
      EphemerisDiagnostic d;
      const StatusCode s = runtime_query_state(request(q.target, q.center, q.t), &r, &d);
      if (s != kStatusOk || d.status != kStatusOk || distance(r.state.position, q.expected.position) > 1e-15 ||
          distance(r.state.velocity, q.expected.velocity) > 1e-15) {
        failures.fetch_add(1);
      }
      answered.fetch_add(1);
    }
  };
  std::vector<std::thread> readers;
  for (std::size_t k = 0; k < 4; ++k) readers.emplace_back(reader, k);
  while (answered.load() == 0) std::this_thread::yield();  // reconfigure while queries run

  const char* missing[] = {"/nonexistent/velmor/source"};
  int configured = 0;
  for (int round = 0; round < 60; ++round) {
    RuntimeConfig c;
    runtime_config_init(&c);
    c.cache_capacity = round % 3 == 0 ? 1 : round % 3 == 1 ? 2 : 4096;
    if (round % 4 == 3) {
      c.source_paths = missing;
      c.source_path_count = 1;
      EXPECT_FALSE(configure_runtime(c));
    } else {
      configured += configure_runtime(c) ? 1 : 0;
    }
    RuntimeSummary s;
    ASSERT_TRUE(runtime_summary(&s));
    EXPECT_EQ(s.route_count, 28u);
  }
  writer_done.store(true);
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(configured, 45);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GE(answered.load(), 200);
  ASSERT_TRUE(configure_builtin_runtime());
}

}  // namespace
}  // namespace velmor
