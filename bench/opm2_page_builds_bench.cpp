// Builds per second of one-segment blocks of a 5 MB OPM2 product read by range, from one thread and from four
// threads at once, in one run, beside the same builds decoded from the product's image in memory (the machine's own
// ratio of four threads to one for this work, with no page cache). The product (12 coefficients per component of 20
// to 31 bits, pseudo-random fields) is written into a temporary directory, opened once its change time is over a
// second old (builds keep no page of a product opened sooner), and read through block by block first, so that the
// builds timed afterwards find in the page cache whatever it keeps of the product: once it is held whole, they read
// nothing from the file. Each round times one thread, then four, from the file and then from memory, for
// the given seconds each; the medians over the rounds are printed last. Uses only open_opm2_file,
// build_opm2_evaluator_from_file, build_opm2_evaluator and opm2_cached_page_count, so the same source builds against
// an older checkout's library too (its src/ and libvelmor.a).
//
//   opm2_page_builds_bench [SECONDS per measurement, default 1] [ROUNDS, default 5]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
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

// About 115 bytes a segment of one day: 43,478 segments in 5 MB.
test_support::Opm2Spec product_spec() {
  test_support::Opm2Spec spec;
  spec.widths.clear();
  for (int k = 0; k < 36; ++k) spec.widths.push_back(static_cast<std::uint8_t>(20 + k % 12));
  spec.segments = 5 * 1000 * 1000 / 115;
  spec.seed = 17;
  return spec;
}

// Where a build reads the product: from the file through its page cache, or from the image in memory.
struct Source {
  const Opm2File* file = nullptr;
  const std::vector<std::uint8_t>* image = nullptr;
};

bool build_segment(const Source& from, const test_support::Opm2Spec& spec, std::uint64_t s) {
  Opm2LoadOptions options;
  options.use_window = true;
  options.window_start = spec.origin_jd + static_cast<double>(s);
  options.window_end = options.window_start + 1.0;
  EphemerisEvaluator e;
  return from.file != nullptr ? build_opm2_evaluator_from_file(*from.file, &options, &e)
                              : build_opm2_evaluator(from.image->data(), from.image->size(), &options, &e);
}

// Builds of blocks at random from `threads` threads started together, for `seconds`; their total per second, or a
// negative number when a build failed.
double builds_per_second(const Source& from, const test_support::Opm2Spec& spec, int threads, double seconds) {
  std::atomic<bool> go{false};
  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};
  std::atomic<long> builds{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      std::mt19937_64 rng(1000 + t);
      long done = 0;
      while (!go.load()) std::this_thread::yield();
      while (!stop.load(std::memory_order_relaxed)) {
        if (!build_segment(from, spec, rng() % spec.segments)) failed = true;
        ++done;
      }
      builds += done;
    });
  }
  const Clock::time_point t0 = Clock::now();
  go = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (std::thread& w : workers) w.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  return failed ? -1.0 : static_cast<double>(builds.load()) / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  if (!(seconds > 0) || rounds < 1) {
    std::fprintf(stderr, "usage: opm2_page_builds_bench [SECONDS] [ROUNDS]\n");
    return 2;
  }
  std::string dir = (std::filesystem::temp_directory_path() / "opm2_page_builds_bench_XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) {
    std::fprintf(stderr, "cannot make a temporary directory\n");
    return 1;
  }
  const test_support::Opm2Spec spec = product_spec();
  const std::string path = dir + "/product_5MB.opm2";
  int status = 0;
  {
    const std::vector<std::uint8_t> image = test_support::opm2_product_bytes(spec);
    std::shared_ptr<const Opm2File> file;
    const bool written = test_support::write_opm2_product(path, spec);
    // A sleep, not a wait on the library's own test of the change time, so that this source still builds against
    // an older checkout.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    if (!written || open_opm2_file(path, nullptr, &file) != kStatusOk) {
      std::fprintf(stderr, "cannot write or open the product\n");
      status = 1;
    }
    const Source from_file{file.get(), nullptr};
    const Source from_memory{nullptr, &image};
    for (std::uint64_t s = 0; status == 0 && s < spec.segments; ++s) {
      if (!build_segment(from_file, spec, s)) status = 1;
    }
    if (status == 0) {
      std::printf("product %llu bytes, %llu segments, pages held %llu\n",
                  static_cast<unsigned long long>(std::filesystem::file_size(path)),
                  static_cast<unsigned long long>(spec.segments),
                  static_cast<unsigned long long>(opm2_cached_page_count(*file)));
    }
    std::vector<double> one, four, memory_one, memory_four;
    for (int r = 0; status == 0 && r < rounds; ++r) {
      one.push_back(builds_per_second(from_file, spec, 1, seconds));
      four.push_back(builds_per_second(from_file, spec, 4, seconds));
      memory_one.push_back(builds_per_second(from_memory, spec, 1, seconds));
      memory_four.push_back(builds_per_second(from_memory, spec, 4, seconds));
      if (one.back() < 0 || four.back() < 0 || memory_one.back() < 0 || memory_four.back() < 0) {
        std::fprintf(stderr, "a build failed\n");
        status = 1;
        break;
      }
      std::printf("round %d: 1 thread %.0f builds/s, 4 threads %.0f builds/s; from memory %.0f and %.0f\n", r + 1,
                  one.back(), four.back(), memory_one.back(), memory_four.back());
      std::fflush(stdout);
    }
    if (status == 0) {
      std::printf("median builds_per_second threads=1 %.0f threads=4 %.0f ratio %.2f; from memory threads=1 %.0f "
                  "threads=4 %.0f ratio %.2f\n",
                  median(one), median(four), median(four) / median(one), median(memory_one), median(memory_four),
                  median(memory_four) / median(memory_one));
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return status;
}
