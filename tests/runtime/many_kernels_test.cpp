// A data root of thousands of small-body kernels: the runtime holds a bounded number of descriptors however many
// kernels it has opened, answers from every kernel, and leaves the process able to open files.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "formats/daf_builder.h"
#include "runtime/ephemeris_runtime.h"
#include "runtime/route_query_support.h"
#include "runtime/runtime_test_support.h"
#include "runtime/temp_tree.h"
#include "support/file_changes.h"
#include "time/pooled_file.h"

namespace velmor {
namespace {

using test_support::build_daf;
using test_support::linear_type2;
using test_support::ScopedFileLimit;
using test_support::ScopedFullDescriptorTable;
using test_support::TempTree;
using testing_support::request;
using testing_support::tdb;

constexpr int kKernels = 2000;
constexpr rlim_t kFileLimit = 256;
// Two SPK blocks (32 days each, from J2000): every kernel is queried in the first, two also in the second.
constexpr double kInit = 0.0;        // seconds past J2000
constexpr double kInterval = 86400.0 * 40;
constexpr int kRecords = 2;

std::int32_t body(int i) { return 2100001 + i; }

std::vector<std::uint8_t> kernel_bytes(int i) {
  const auto bytes = build_daf({linear_type2(body(i), 10, kInit, kInterval, kRecords, 1.0e6 + i, 1.0)});
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

TEST(ManyKernels, ThousandsOfKernelsInOneDataRootHoldABoundedNumberOfDescriptors) {
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max < kFileLimit) GTEST_SKIP() << "hard limit on open files below " << kFileLimit;
  TempTree tree;
  for (int i = 0; i < kKernels; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "data/sb%04d.bsp", i);
    tree.write(name, kernel_bytes(i));
  }
  test_support::wait_until_settled(tree.path());  // so that the runtime keeps the kernels open
  const ScopedFileLimit limit(kFileLimit);
  const std::size_t before = open_descriptors();
  constexpr std::size_t bound = 64;

  // Twice: the first configuration scans the root and writes its index, the second reads the index.
  const std::string root = tree.path("data");
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    RuntimeConfig config;
    runtime_config_init(&config);
    config.data_root = root.c_str();
    config.load_packaged_data = true;
    ASSERT_TRUE(configure_runtime(config));
    EXPECT_EQ(pooled_descriptor_limit(), bound);
    RuntimeSummary summary;
    ASSERT_TRUE(runtime_summary(&summary));
    EXPECT_EQ(summary.route_count, static_cast<std::uint64_t>(kKernels + 28));
    EXPECT_LE(pooled_descriptor_count(), bound);
    EXPECT_TRUE(std::filesystem::exists(root + "/index.opc"));
  }

  RouteRequest q = request(body(0), 10, tdb(2451545.5));
  q.policy_key = 2;  // any SPK product
  for (int i = 0; i < kKernels; ++i) {
    q.target = body(i);
    StateResult r;
    ASSERT_EQ(runtime_query_state(q, &r, nullptr), kStatusOk) << "kernel " << i;
    // The segment's x grows from 1e6 + i km at its start by 1 km per second.
    ASSERT_NEAR(r.state.position.x * kAuKm, 1.0e6 + i + 43200.0, 1e-3) << "kernel " << i;
  }
  EXPECT_EQ(pooled_descriptor_count(), bound);
  EXPECT_LE(open_descriptors(), before + bound);
  std::FILE* f = std::fopen(root.c_str(), "r");
  ASSERT_NE(f, nullptr) << "the process can no longer open files";
  std::fclose(f);

  // Kernel 0's descriptor was closed long ago: a kernel renamed over its path fails the next block built from it,
  // while kernel 1 still reopens and answers.
  const std::string other = tree.write("incoming.bsp", kernel_bytes(kKernels + 1));
  ASSERT_EQ(std::rename(other.c_str(), tree.path("data/sb0000.bsp").c_str()), 0);
  StateResult r;
  EphemerisDiagnostic d;
  q.time = tdb(2451545.5 + 33.0);
  q.target = body(0);
  EXPECT_EQ(runtime_query_state(q, &r, &d), kStatusBlockLoadFailed);
  EXPECT_EQ(d.status, kStatusBlockLoadFailed);
  q.target = body(1);
  EXPECT_EQ(runtime_query_state(q, &r, &d), kStatusOk);

  ASSERT_TRUE(testing_support::configure_builtin_runtime());
}

// Kernels configured and queried under a limit of 16 (a pool of four), then every other descriptor of the process
// taken: the later cold blocks of the kernels whose descriptors the pool had closed, and a configuration opening every
// kernel again, get their descriptors by giving up the pool's idle ones. While the table is full the test only
// records what it sees, and runs nothing for the first time: the sanitizers' first check of a type (a gtest trace,
// the release of a configuration's kernels) needs descriptors of its own.
TEST(ManyKernels, KernelsStillOpenWithTheDescriptorTableFull) {
  constexpr int kCount = 8;
  TempTree tree;
  std::vector<std::string> paths;
  for (int i = 0; i < kCount; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "k%d.bsp", i);
    paths.push_back(tree.write(name, kernel_bytes(i)));
  }
  test_support::wait_until_settled(tree.path());  // so that the runtime keeps the kernels open
  std::vector<const char*> names;
  for (const std::string& p : paths) names.push_back(p.c_str());
  RuntimeConfig config;
  runtime_config_init(&config);
  config.source_paths = names.data();
  config.source_path_count = names.size();
  config.load_packaged_data = false;
  RouteRequest q = request(body(0), 10, tdb(2451545.5));
  q.policy_key = 2;
  std::vector<std::string> failures;  // the step and kernel of each query not answered right
  const auto answer_all = [&](const char* step, double days) {
    q.time = tdb(2451545.5 + days);
    for (int i = 0; i < kCount; ++i) {
      q.target = body(i);
      StateResult r;
      const StatusCode status = runtime_query_state(q, &r, nullptr);
      const double expected_km = 1.0e6 + i + 43200.0 + days * 86400.0;
      if (status != kStatusOk || std::fabs(r.state.position.x * kAuKm - expected_km) > 1e-3) {
        char line[96];
        std::snprintf(line, sizeof line, "%s, kernel %d: status %d", step, i, status);
        failures.push_back(line);
      }
    }
  };

  (void)pooled_descriptor_limit();  // the pool in use before the limit is lowered: only a configuration reads it now
  const ScopedFileLimit limit(16);
  ASSERT_TRUE(configure_runtime(config));
  EXPECT_EQ(pooled_descriptor_limit(), 4u);
  answer_all("configured", 0.0);
  ASSERT_TRUE(configure_runtime(config));
  answer_all("configured again", 0.0);
  EXPECT_EQ(pooled_descriptor_count(), 4u);
  bool configured_full = false;
  {
    const ScopedFullDescriptorTable full;
    answer_all("second blocks, table full", 33.0);
    configured_full = configure_runtime(config);
    if (configured_full) answer_all("configured with the table full", 0.0);
  }
  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_TRUE(configured_full);
  ASSERT_TRUE(testing_support::configure_builtin_runtime());
}

}  // namespace
}  // namespace velmor
