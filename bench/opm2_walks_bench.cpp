// Threads walking in time through one OPM2 product read by range, as the solar-term searches of several workers walk:
// each walker builds the one-segment blocks of its own stretch of the product in order, one after another, from where
// it stopped last. Measured for 1, 2 and 4 walkers over a 1 GB product (sparse, its fields a hole) under the default
// page budget and over a 5 MB product (pseudo-random fields) under a budget of 100 pages and of 1 MiB (where the pages
// of four walks fit but a page still goes at each page a walk goes on into), beside the same walks of the 5 MB product
// decoded from its image in memory (the machine's own ratio of four threads to one for this work, with no file and no
// page cache). Both products have n coefficients per component of 20 to 31 bits (3n field runs, so that a walker
// needs 3n pages at a time, a page of each run). Each round runs every measurement once, for the
// given seconds each; the medians over the rounds are printed last, with the builds per second, the read calls and
// bytes per build (/proc/self/io syscr and rchar), the CPU time per build (getrusage, user and system) and the times
// per build a thread blocked (voluntary context switches). Uses only open_opm2_file, build_opm2_evaluator_from_file,
// build_opm2_evaluator and set_opm2_page_budget, so the same source builds against an older checkout's library too
// (its src/ and libvelmor.a). Pin it (taskset -c 0-3) so that four walkers have a core each.
//
//   opm2_walks_bench [SECONDS per measurement, default 1] [ROUNDS, default 5] [N, default 12]
//                    [DIR for the products, default the temporary directory]
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/opm2_writer.h"
#include "bench_report.h"
#include "formats/opm2_evaluator.h"
#include "formats/opm2_file.h"

namespace {

using namespace velmor;
using Clock = std::chrono::steady_clock;

constexpr int kMostWalkers = 4;

// n coefficients per component of 20 to 31 bits: about 9.6 n bytes a segment of one day.
test_support::Opm2Spec product_of_size(std::uint64_t bytes, int n, bool zero_fields) {
  test_support::Opm2Spec spec;
  spec.widths.clear();
  std::uint64_t bits = 0;
  for (int k = 0; k < 3 * n; ++k) {
    spec.widths.push_back(static_cast<std::uint8_t>(20 + k % 12));
    bits += spec.widths.back();
  }
  spec.segments = bytes * 8 / bits;
  spec.zero_fields = zero_fields;
  spec.seed = 23;
  return spec;
}

// What the walks read: a product through its page cache under a page budget, or its image in memory.
struct Walked {
  const char* name = "";
  test_support::Opm2Spec spec;
  std::uint64_t budget_bytes = 0;
  std::shared_ptr<const Opm2File> file;
  std::vector<std::uint8_t> image;
  // The next segment of each walker, which walks [w S / 4, (w + 1) S / 4) round and round.
  std::uint64_t next[kMostWalkers] = {};
};

bool build_segment(const Walked& from, std::uint64_t s) {
  Opm2LoadOptions options;
  options.use_window = true;
  options.window_start = from.spec.origin_jd + static_cast<double>(s);
  options.window_end = options.window_start + 1.0;
  EphemerisEvaluator e;
  return from.file != nullptr ? build_opm2_evaluator_from_file(*from.file, &options, &e)
                              : build_opm2_evaluator(from.image.data(), from.image.size(), &options, &e);
}

struct ProcessCounts {
  std::uint64_t read_calls = 0;
  std::uint64_t read_bytes = 0;
  double cpu_seconds = 0.0;
  long waits = 0;  // voluntary context switches: a thread that blocked
};

ProcessCounts process_counts() {
  ProcessCounts c;
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "syscr:") c.read_calls = value;
    if (key == "rchar:") c.read_bytes = value;
  }
  struct rusage u;
  if (::getrusage(RUSAGE_SELF, &u) == 0) {
    c.cpu_seconds = static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                    static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
    c.waits = u.ru_nvcsw;
  }
  return c;
}

struct Measured {
  double builds_per_second = -1.0;  // negative: a build failed
  double reads_per_build = 0.0;
  double bytes_per_build = 0.0;
  double cpu_us_per_build = 0.0;
  double waits_per_build = 0.0;
};

// `walkers` threads started together walk for `seconds`.
Measured walk(Walked* from, int walkers, double seconds) {
  if (from->file != nullptr) set_opm2_page_budget(from->budget_bytes);
  std::atomic<bool> go{false};
  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};
  std::atomic<long> builds{0};
  std::vector<std::thread> threads;
  const std::uint64_t stretch = from->spec.segments / kMostWalkers;
  for (int w = 0; w < walkers; ++w) {
    threads.emplace_back([&, w] {
      std::uint64_t s = from->next[w];
      long done = 0;
      while (!go.load()) std::this_thread::yield();
      while (!stop.load(std::memory_order_relaxed)) {
        if (!build_segment(*from, w * stretch + s)) failed = true;
        s = (s + 1) % stretch;
        ++done;
      }
      from->next[w] = s;
      builds += done;
    });
  }
  const ProcessCounts before = process_counts();
  const Clock::time_point t0 = Clock::now();
  go = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (std::thread& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  const ProcessCounts after = process_counts();
  Measured m;
  const auto n = static_cast<double>(builds.load());
  if (failed || n == 0) return m;
  m.builds_per_second = n / elapsed;
  m.reads_per_build = static_cast<double>(after.read_calls - before.read_calls) / n;
  m.bytes_per_build = static_cast<double>(after.read_bytes - before.read_bytes) / n;
  m.cpu_us_per_build = (after.cpu_seconds - before.cpu_seconds) * 1e6 / n;
  m.waits_per_build = static_cast<double>(after.waits - before.waits) / n;
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const int coefficients = argc > 3 ? std::atoi(argv[3]) : 12;
  const std::string parent = argc > 4 ? argv[4] : std::filesystem::temp_directory_path().string();
  if (!(seconds > 0) || rounds < 1 || coefficients < 1 || coefficients > 1000) {
    std::fprintf(stderr, "usage: opm2_walks_bench [SECONDS] [ROUNDS] [N] [DIR]\n");
    return 2;
  }
  std::string dir = parent + "/opm2_walks_bench_XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) {
    std::fprintf(stderr, "cannot make a temporary directory in %s\n", parent.c_str());
    return 1;
  }
  const std::uint64_t default_budget = 32 * 1024 * 1024;
  std::vector<Walked> walked(4);
  walked[0].name = "1 GB product, 32 MiB budget";
  walked[0].spec = product_of_size(1000 * 1000 * 1000, coefficients, true);
  walked[0].budget_bytes = default_budget;
  walked[1].name = "5 MB product, 100-page budget";
  walked[1].spec = product_of_size(5 * 1000 * 1000, coefficients, false);
  walked[1].budget_bytes = 100 * 1024;
  walked[2].name = "5 MB product, 1 MiB budget";
  walked[2].spec = walked[1].spec;
  walked[2].budget_bytes = 1024 * 1024;
  walked[3].name = "5 MB product from memory";
  walked[3].spec = walked[1].spec;
  int status = 0;
  for (std::size_t k = 0; k < walked.size() && status == 0; ++k) {
    Walked& w = walked[k];
    if (w.budget_bytes == 0) {
      w.image = test_support::opm2_product_bytes(w.spec);
      continue;
    }
    // Whether a product fits in the budget is judged as it is opened.
    set_opm2_page_budget(w.budget_bytes);
    const std::string path = dir + "/product" + std::to_string(k) + ".opm2";
    const bool written = test_support::write_opm2_product(path, w.spec);
    // Pages are kept only from a product whose file had settled, a second past its change, when it was opened. A
    // sleep, not a wait on the library's own test of the change time, so that this source still builds against an
    // older checkout.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    if (!written || open_opm2_file(path, nullptr, &w.file) != kStatusOk) {
      std::fprintf(stderr, "cannot write or open %s\n", path.c_str());
      status = 1;
    }
  }
  std::printf("%d coefficients per component (%d field runs); %llu and %llu segments\n", coefficients,
              3 * coefficients, static_cast<unsigned long long>(walked[0].spec.segments),
              static_cast<unsigned long long>(walked[1].spec.segments));
  const int walker_counts[] = {1, 2, 4};
  std::map<std::pair<std::size_t, int>, std::vector<Measured>> results;
  for (int r = 0; status == 0 && r < rounds; ++r) {
    for (std::size_t k = 0; k < walked.size() && status == 0; ++k) {
      for (const int n : walker_counts) {
        const Measured m = walk(&walked[k], n, seconds);
        if (m.builds_per_second < 0) {
          std::fprintf(stderr, "a build failed\n");
          status = 1;
          break;
        }
        results[{k, n}].push_back(m);
        std::printf("round %d, %s, %d walkers: %.0f builds/s, %.2f reads and %.0f bytes a build, %.2f us CPU and "
                    "%.3f waits a build\n",
                    r + 1, walked[k].name, n, m.builds_per_second, m.reads_per_build, m.bytes_per_build,
                    m.cpu_us_per_build, m.waits_per_build);
        std::fflush(stdout);
      }
    }
  }
  if (status == 0) {
    std::printf("\n| walked | walkers | builds/s | over one walker | reads a build | bytes a build | CPU us a build | "
                "waits a build |\n");
    std::printf("|---|---|---|---|---|---|---|---|\n");
    for (std::size_t k = 0; k < walked.size(); ++k) {
      auto of = [&](int n, double Measured::*field) {
        std::vector<double> v;
        for (const Measured& m : results[{k, n}]) v.push_back(m.*field);
        return median(v);
      };
      for (const int n : walker_counts) {
        // Each round's rate over the same round's one walker, so that a round slowed by the machine counts once.
        std::vector<double> ratios;
        for (int r = 0; r < rounds; ++r) {
          ratios.push_back(results[{k, n}][r].builds_per_second / results[{k, 1}][r].builds_per_second);
        }
        std::printf("| %s | %d | %.0f | %.2f | %.2f | %.0f | %.2f | %.3f |\n", walked[k].name, n,
                    of(n, &Measured::builds_per_second), median(ratios), of(n, &Measured::reads_per_build),
                    of(n, &Measured::bytes_per_build), of(n, &Measured::cpu_us_per_build),
                    of(n, &Measured::waits_per_build));
      }
    }
  }
  for (Walked& w : walked) w.file.reset();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return status;
}
