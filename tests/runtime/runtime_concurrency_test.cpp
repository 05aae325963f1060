#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "formats/opm2_file.h"
#include "runtime/ephemeris_runtime.h"
#include "runtime/route_query_support.h"
#include "runtime/runtime_test_support.h"
#include "runtime/source_paths.h"
#include "runtime/spin_wait.h"
#include "runtime/temp_tree.h"
#include "support/file_changes.h"
#include "support/opm2_writer.h"
#include "support/page_budget.h"

namespace velmor {
namespace {

using testing_support::builtin_pair_state;
using testing_support::configure_builtin_runtime;
using testing_support::request;
using testing_support::spk_data;
using testing_support::tdb;

bool same_state(const StateVector& a, const StateVector& b) {
  return a.position.x == b.position.x && a.position.y == b.position.y && a.position.z == b.position.z &&
         a.velocity.x == b.velocity.x && a.velocity.y == b.velocity.y && a.velocity.z == b.velocity.z;
}

// Queries run while another thread reconfigures the runtime over and over: the built-in routes alone, then with the
// DE421 excerpt as a source path, caches so small that blocks are evicted and rebuilt all the time, and
// configurations that fail. A query sees either the old or the new state, never a registry or cache being built:
// each answer is exactly the built-in one or, inside the kernel's window, exactly the kernel's.
TEST(RuntimeConcurrency, QueriesNeverFailWhileTheRuntimeIsReconfigured) {
  const std::string kernel = spk_data("de421_excerpt.bsp");
  const char* kernel_path[] = {kernel.c_str()};
  const char* missing[] = {"/nonexistent/velmor/source"};
  RuntimeConfig with_kernel;
  runtime_config_init(&with_kernel);
  with_kernel.source_paths = kernel_path;
  with_kernel.source_path_count = 1;

  struct Question {
    std::int32_t target, center;
    SplitJulianDate t;
    StateVector builtin, from_kernel;
  };
  std::vector<Question> questions;
  ASSERT_TRUE(configure_runtime(with_kernel));
  for (const double jd : {2451545.0, 2451550.5, 2451600.25, 2455000.5}) {
    const SplitJulianDate t = tdb(jd);
    const StateVector earth = builtin_pair_state(399, 10, t);
    for (const auto& [target, center, builtin] : {std::tuple{10, 399, negate_state(earth)},
                                                  std::tuple{399, 10, earth},
                                                  std::tuple{301, 399, builtin_pair_state(301, 399, t)}}) {
      StateResult r;
      ASSERT_EQ(runtime_query_state(request(target, center, t), &r, nullptr), kStatusOk);
      questions.push_back({target, center, t, builtin, r.state});
    }
  }
  ASSERT_TRUE(configure_builtin_runtime());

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
      if (s != kStatusOk || d.status != kStatusOk ||
          !(same_state(r.state, q.builtin) || same_state(r.state, q.from_kernel))) {
        failures.fetch_add(1);
      }
      answered.fetch_add(1);
    }
  };
  std::vector<std::thread> readers;
  for (std::size_t k = 0; k < 4; ++k) readers.emplace_back(reader, k);
  while (answered.load() == 0) std::this_thread::yield();  // reconfigure while queries run

  int configured = 0;
  for (int round = 0; round < 40; ++round) {
    RuntimeConfig c = round % 2 == 0 ? with_kernel : RuntimeConfig{};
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
    EXPECT_TRUE(s.route_count == 28u || s.route_count == 36u) << s.route_count;
  }
  writer_done.store(true);
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(configured, 30);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GE(answered.load(), 200);
  ASSERT_TRUE(configure_builtin_runtime());
}

// Builders of different blocks of a product that no block holds yet, started together, open it at once; the
// registry keeps the first product stored while it lives, and every builder builds from that one, so the page cache
// holds one copy of the product, never more pages than its file has (the cache keeps every block, so no copy a
// builder opened goes before the round ends). Each round starts cold: a new configuration frees the product.
TEST(RuntimeConcurrency, BuildersStartedTogetherOnAColdProductShareOneCopyOfIt) {
  test_support::TempTree tree;
  test_support::Opm2Spec spec;
  spec.segments = 2000;  // 59 pages, so that one build of a cold product reads most of them
  const std::string path = tree.path("p.opm2");
  ASSERT_TRUE(write_opm2_product(path, spec));
  const std::uint64_t pages = std::filesystem::file_size(path) / kOpm2PageBytes + 1;

  constexpr int kThreads = 4;
  constexpr int kBlocks = 40;  // a walk of its own for each thread, every block a different one, all kept cached
  std::uint64_t most_held = 0;
  std::atomic<int> failures{0};
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(testing_support::configure_source_path_runtime(path));
    ASSERT_EQ(opm2_held_page_count(), 0u);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        ready.fetch_add(1);
        spin_until([&] { return ready.load() == kThreads; });
        for (int k = 0; k < kBlocks; ++k) {
          const double jd = spec.origin_jd + 500.0 * t + k + 0.5;
          StateResult r;
          if (runtime_query_state(request(301, 399, tdb(jd)), &r, nullptr) != kStatusOk) {
            failures.fetch_add(1);
          }
        }
      });
    }
    for (std::thread& th : threads) th.join();
    most_held = std::max(most_held, opm2_held_page_count());
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(most_held, pages);
  ASSERT_TRUE(configure_builtin_runtime());
}

// A product rewritten in place with another of the same size while six threads query it, its modification time put
// back as cp -p over a live file does, under a budget of 100 pages, so that pages are read, entered and dropped
// throughout: every answer is the configured product's or a failure, never the other's nor a block decoded partly
// from pages of one and partly from bytes of the other.
TEST(RuntimeConcurrency, AProductRewrittenUnderQueriesAnswersAsConfiguredOrFails) {
  test_support::TempTree tree;
  test_support::Opm2Spec spec;
  spec.segments = 20'000;  // 587 pages
  const std::string path = tree.path("p.opm2");
  ASSERT_TRUE(write_opm2_product(path, spec));
  test_support::Opm2Spec other_spec = spec;
  other_spec.seed = 2;
  const std::vector<std::uint8_t> other = test_support::opm2_product_bytes(other_spec);
  ASSERT_EQ(other.size(), std::filesystem::file_size(path));
  const test_support::ScopedPageBudget budget(100);

  std::mt19937_64 rng(9);
  std::vector<SplitJulianDate> instants(3000);
  for (SplitJulianDate& t : instants) t = tdb(spec.origin_jd + static_cast<double>(rng() % spec.segments) + 0.5);
  std::vector<StateVector> configured(instants.size());
  ASSERT_TRUE(testing_support::configure_source_path_runtime(path));
  for (std::size_t i = 0; i < instants.size(); ++i) {
    StateResult r;
    ASSERT_EQ(runtime_query_state(request(301, 399, instants[i]), &r, nullptr), kStatusOk);
    configured[i] = r.state;
  }
  ASSERT_TRUE(testing_support::configure_source_path_runtime(path));  // a cold cache and no page held
  test_support::wait_until_settled(tree.path());  // so that the rewrite's change time is another

  constexpr int kThreads = 6;
  constexpr long kQueriesAfter = 400;  // by each thread once the rewrite is done
  std::atomic<long> answered{0};
  std::atomic<bool> rewritten{false};
  std::atomic<int> wrong{0};
  std::atomic<int> failed_after{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 pick(50 + t);
      for (long after = 0; after < kQueriesAfter;) {
        const bool done = rewritten.load();
        const std::size_t i = pick() % instants.size();
        StateResult r;
        if (runtime_query_state(request(301, 399, instants[i]), &r, nullptr) != kStatusOk) {
          failed_after.fetch_add(done ? 1 : 0);
        } else if (!same_state(r.state, configured[i])) {
          wrong.fetch_add(1);
        }
        answered.fetch_add(1);
        after += done ? 1 : 0;
      }
    });
  }
  spin_until([&] { return answered.load() >= 600; });
  const struct timespec time = test_support::modification_time(path);
  std::FILE* f = std::fopen(path.c_str(), "r+b");
  const bool written = f != nullptr && std::fwrite(other.data(), 1, other.size(), f) == other.size();
  EXPECT_TRUE(f != nullptr && std::fclose(f) == 0 && written);
  test_support::set_modification_time(path, time);
  rewritten.store(true);
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(failed_after.load(), 0);  // blocks built after the rewrite from the file fail
  ASSERT_TRUE(configure_builtin_runtime());
}

// Answers of one phase of a rewrite from the old content to the new: the old one's, the new one's, neither (a block
// decoded from bytes of both) and failures.
struct Tally {
  long old_answers = 0, new_answers = 0, mixed = 0, failed = 0;
  void add(const Tally& t) {
    old_answers += t.old_answers;
    new_answers += t.new_answers;
    mixed += t.mixed;
    failed += t.failed;
  }
  long total() const { return old_answers + new_answers + mixed + failed; }
};

std::ostream& operator<<(std::ostream& out, const Tally& t) {
  return out << t.old_answers << " old, " << t.new_answers << " new, " << t.mixed << " mixed, " << t.failed
             << " failed";
}

FileIdentity identity_at(const std::string& path) {
  FileIdentity identity;
  EXPECT_TRUE(stat_file_identity(path, &identity)) << path;
  return identity;
}

// Linux stamps a file's times when a write call starts, so a configuration during one long write in place takes the
// identity the file will keep while its last bytes are still the old ones. A product is rewritten in place, in each
// round from one content to the other (same pair, span and size, other coefficients), by one write call or by many;
// the runtime is configured as soon as the write has stamped the file (until a configuration succeeds), and four
// threads query it from then until the write ends, as configured before until the configuration is done. During the
// write any answer may come. Once the file's change time is older than the margin, every answer of that
// configuration (not configuring again) is the new content's or a failure, never the old content's nor a state of
// neither, and all are the new content's when the configuration found the identity the write left; configured
// again, every answer is the new content's. The margin promises that only for a write that ends within it after its
// first call: a round whose write took longer (a machine too busy to give the writer its core for half a second)
// checks only the answers configured again.
TEST(RuntimeConcurrency, AProductRewrittenInPlaceWhileConfiguredAnswersTheNewContentFromTheMargin) {
  test_support::TempTree tree;
  test_support::Opm2Spec spec;
  spec.segments = 600'000;  // 18 MB: one write call of it takes milliseconds
  std::vector<std::uint8_t> contents[2];
  for (int k = 0; k < 2; ++k) {
    spec.seed = 1 + k;
    contents[k] = test_support::opm2_product_bytes(spec);
  }
  ASSERT_EQ(contents[0].size(), contents[1].size());
  std::mt19937_64 rng(45);
  std::vector<SplitJulianDate> instants(2000);
  for (SplitJulianDate& t : instants) t = tdb(spec.origin_jd + static_cast<double>(rng() % spec.segments) + 0.5);
  std::vector<StateVector> states[2];
  for (int k = 0; k < 2; ++k) {
    const std::string reference = tree.write("reference_" + std::to_string(k) + ".opm2", contents[k]);
    testing_support::QueryFixture f;
    ASSERT_TRUE(register_source_path(reference.c_str(), true, &f.registry));
    for (const SplitJulianDate& t : instants) {
      StateResult r;
      ASSERT_EQ(query_direct_state(&f.context, request(301, 399, t), &r, nullptr), kStatusOk);
      states[k].push_back(r.state);
    }
  }
  const std::string path = tree.write("p.opm2", contents[0]);

  // Queries instant i through the runtime into the tally of a rewrite to content `to`.
  auto ask = [&](std::size_t i, int to, Tally* tally) {
    StateResult r;
    if (runtime_query_state(request(301, 399, instants[i]), &r, nullptr) != kStatusOk) {
      ++tally->failed;
    } else if (same_state(r.state, states[to][i])) {
      ++tally->new_answers;
    } else if (same_state(r.state, states[1 - to][i])) {
      ++tally->old_answers;
    } else {
      ++tally->mixed;
    }
  };
  constexpr int kThreads = 4;
  constexpr int kRoundsPerWay = 2;
  constexpr std::size_t kChunk = 64 * 1024;  // the many calls' size
  int round = 0;
  for (const bool one_call : {true, false}) {
    for (int r = 0; r < kRoundsPerWay; ++r, ++round) {
      SCOPED_TRACE(testing::Message() << (one_call ? "one write call" : "many write calls") << ", round " << r);
      const int to = (round + 1) % 2;
      test_support::wait_until_settled(path);
      const FileIdentity before = identity_at(path);

      // Each thread queries instants of its own share, so that builds of different blocks run at once.
      std::atomic<bool> written{false}, moved{false};
      std::atomic<int> running{0};
      std::mutex tallies;
      Tally round_during;
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          Tally mine;
          running.fetch_add(1);
          spin_until([&] { return moved.load() || written.load(); });
          for (std::size_t i = t; !written.load(); i = (i + kThreads) % instants.size()) ask(i, to, &mine);
          const std::lock_guard<std::mutex> hold(tallies);
          round_during.add(mine);
        });
      }
      FileIdentity seen[2];  // the file before and after the configuration made during the write
      bool reconfigured = false, while_writing = false;
      threads.emplace_back([&] {
        running.fetch_add(1);
        spin_until([&] { return written.load() || !(identity_at(path) == before); });
        moved.store(true);
        // A configuration fails when the file changes while it reads it, as many write calls make it do.
        do {
          seen[0] = identity_at(path);
          reconfigured = testing_support::configure_source_path_runtime(path);
          seen[1] = identity_at(path);
        } while (!reconfigured && !written.load());
        while_writing = !written.load();
      });
      spin_until([&] { return running.load() == kThreads + 1; });
      const auto write_began = std::chrono::steady_clock::now();
      const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      const std::vector<std::uint8_t>& bytes = contents[to];
      for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t length = one_call ? bytes.size() - at : std::min(kChunk, bytes.size() - at);
        const ssize_t n = ::pwrite(fd, bytes.data() + at, length, static_cast<off_t>(at));
        ASSERT_GT(n, 0);
        if (one_call) {
          ASSERT_EQ(static_cast<std::size_t>(n), bytes.size());
        }
        at += static_cast<std::size_t>(n);
      }
      ASSERT_EQ(::close(fd), 0);
      const bool within_margin = std::chrono::steady_clock::now() - write_began < std::chrono::milliseconds(500);
      written.store(true);
      for (std::thread& th : threads) th.join();

      const FileIdentity after = identity_at(path);
      test_support::wait_until_settled(path);
      Tally settled;
      for (std::size_t i = 0; i < instants.size(); ++i) ask(i, to, &settled);
      const bool on_final_identity = reconfigured && seen[0] == after && seen[1] == after;
      if (within_margin) {
        EXPECT_EQ(settled.mixed, 0) << settled;
        // A configuration that failed leaves the one of the round before, whose blocks answer as they were built.
        if (reconfigured) {
          EXPECT_EQ(settled.old_answers, 0) << settled;
        }
        if (on_final_identity) {
          EXPECT_EQ(settled.new_answers, settled.total()) << settled;
        }
      }

      ASSERT_TRUE(testing_support::configure_source_path_runtime(path));
      Tally again;
      for (std::size_t i = 0; i < instants.size(); ++i) ask(i, to, &again);
      EXPECT_EQ(again.new_answers, again.total()) << again;
      const char* configuration = !reconfigured     ? "not configured"
                                  : on_final_identity ? "configured on the identity the write left"
                                                      : "configured while the identity moved";
      std::cout << (one_call ? "one write call" : "many write calls") << ", round " << r << ": " << configuration
                << (while_writing ? " before the write ended" : "")
                << (within_margin ? "" : "; the write took over half a second, not checked") << "; during the write " << round_during
                << "; from the margin, as configured " << settled << "; configured again " << again << "\n";
    }
  }
  ASSERT_TRUE(configure_builtin_runtime());
}

}  // namespace
}  // namespace velmor
