// Registration cost of many routes of one pair: abutting one-record segments of 399 about 3 as a source path and as a
// data root (by scan and through its index), and a crafted index whose entries all name a root's one kernel.
// Usage:
//   data_root_registration_bench roads SEGMENTS KERNELS ALTERNATIONS
//     SEGMENTS segments of an hour each, in KERNELS kernels of SEGMENTS / KERNELS segments (at most 65,536 routes
//     a kernel), registered ALTERNATIONS times by each road in turn: the kernels' directory as a source path, then
//     the same kernels in a data root scanned (its index removed first), then through the index that scan wrote.
//     Prints each road's times (s) and median, and the routes each registered.
//   data_root_registration_bench crafted ENTRIES same|abutting [KERNELS]
//     a data root of KERNELS (default 1) kernels of one segment whose index holds ENTRIES entries, ENTRIES / KERNELS
//     naming each kernel with its true status, laid out as the build's own writer lays the kernel's one entry,
//     resealed: all that entry ("same"), or their coverages moved to abut, one day each ("abutting"). Registers the
//     root once and prints the time, the routes registered, the index's size and the process's peak resident size
//     (VmHWM): run it as a process of its own.
// Files go under the system's temporary directory and are removed at the end.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "../tests/formats/daf_builder.h"
#include "../tests/support/process_io.h"
#include "runtime/route_registry.h"
#include "runtime/source_paths.h"

namespace {

namespace fs = std::filesystem;
using velmor::test_support::DafSegment;

constexpr std::size_t kSummariesPerRecord = 25;  // ND = 2, NI = 6: 5 words a summary, 125 words after 3 control words

void put_bytes(std::vector<unsigned char>* b, std::size_t at, const void* v, std::size_t n) {
  std::memcpy(b->data() + at, v, n);
}
template <class T>
void put(std::vector<unsigned char>* b, std::size_t at, T v) {
  put_bytes(b, at, &v, sizeof v);
}

// A little-endian DAF/SPK file of the segments, 25 summaries to a summary record, each followed by its name record,
// the segments' words after the last of them.
std::vector<unsigned char> write_kernel(const std::vector<DafSegment>& segments) {
  const std::size_t records = (segments.size() + kSummariesPerRecord - 1) / kSummariesPerRecord;
  std::vector<unsigned char> bytes((1 + 2 * records) * 1024, 0);
  std::memcpy(bytes.data(), "DAF/SPK ", 8);
  put<std::int32_t>(&bytes, 8, 2);
  put<std::int32_t>(&bytes, 12, 6);
  put<std::int32_t>(&bytes, 76, 2);
  put<std::int32_t>(&bytes, 80, static_cast<std::int32_t>(2 * records));
  std::memcpy(bytes.data() + 88, "LTL-IEEE", 8);
  std::int32_t address = static_cast<std::int32_t>((1 + 2 * records) * 128 + 1);
  for (std::size_t k = 0; k < records; ++k) {
    const std::size_t record = 2 + 2 * k, at = (record - 1) * 1024;
    const std::size_t first = k * kSummariesPerRecord, n = std::min(kSummariesPerRecord, segments.size() - first);
    put<double>(&bytes, at, k + 1 < records ? static_cast<double>(record + 2) : 0.0);
    put<double>(&bytes, at + 8, k > 0 ? static_cast<double>(record - 2) : 0.0);
    put<double>(&bytes, at + 16, static_cast<double>(n));
    for (std::size_t j = 0; j < n; ++j) {
      const DafSegment& s = segments[first + j];
      const std::int32_t begin = address, end = begin + static_cast<std::int32_t>(s.words.size()) - 1;
      const std::size_t summary = at + 24 + 40 * j;
      put<double>(&bytes, summary, s.start);
      put<double>(&bytes, summary + 8, s.stop);
      const std::int32_t ints[6] = {s.target, s.center, s.frame, s.data_type, begin, end};
      put_bytes(&bytes, summary + 16, ints, sizeof ints);
      for (double w : s.words) {
        const std::size_t word = bytes.size();
        bytes.resize(word + 8);
        std::memcpy(bytes.data() + word, &w, 8);
      }
      address = end + 1;
    }
  }
  bytes.resize((bytes.size() + 1023) / 1024 * 1024, 0);
  put<std::int32_t>(&bytes, 84, address);
  return bytes;
}

void write_file(const fs::path& path, const std::vector<unsigned char>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Waits until the files' change times are more than a second past, so that an index is written for them and stands
// (none is written for files changed less than a second before their root was listed).
void wait_until_settled() {
  const std::time_t written = std::time(nullptr);
  for (struct timespec now {}; ::clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0 && now.tv_sec <= written + 1;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

template <typename F>
double seconds_of(F f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

fs::path fresh_base(const char* what) {
  std::string name = "velmor_registration_bench_";
  name += what;
  name += '_';
  name += std::to_string(::getpid());
  const fs::path base = fs::temp_directory_path() / name;
  fs::remove_all(base);
  fs::create_directories(base);
  return base;
}

int roads(long segments, long kernels, int alternations) {
  const fs::path base = fresh_base("roads");
  const fs::path source = base / "kernels", root = base / "data";
  fs::create_directories(source);
  fs::create_directories(root);
  const long per_kernel = segments / kernels;
  for (long k = 0; k < kernels; ++k) {
    std::vector<DafSegment> s;
    for (long i = k * per_kernel; i < (k + 1) * per_kernel; ++i) {
      s.push_back(velmor::test_support::linear_type2(399, 3, 3600.0 * static_cast<double>(i), 3600.0, 1, 1000.0,
                                                     1.0, 1));
    }
    const std::vector<unsigned char> bytes = write_kernel(s);
    std::string name = "k";
    name += std::to_string(k);
    name += ".bsp";
    write_file(source / name, bytes);
    write_file(root / name, bytes);
  }
  wait_until_settled();
  const std::string source_path = source.string(), root_path = root.string(), index = (root / "index.opc").string();
  const char* names[3] = {"source path", "data root, scan", "data root, index"};
  std::vector<double> times[3];
  std::uint64_t routes[3] = {};
  for (int a = 0; a < alternations; ++a) {
    for (int road = 0; road < 3; ++road) {
      if (road == 1) fs::remove(index);
      velmor::RuntimeRegistry registry;
      times[road].push_back(seconds_of([&] {
        if (road == 0) {
          velmor::register_source_path(source_path.c_str(), false, &registry);
        } else {
          velmor::register_data_roots({root_path}, &registry);
        }
      }));
      routes[road] = velmor::route_count(&registry);
    }
  }
  std::printf("%ld segments in %ld kernels, %d alternations\n", segments, kernels, alternations);
  for (int road = 0; road < 3; ++road) {
    std::vector<double> t = times[road];
    std::printf("%-18s", names[road]);
    for (double x : t) std::printf(" %8.3f", x);
    std::sort(t.begin(), t.end());
    std::printf("   median %8.3f s  (%llu routes)\n", t[t.size() / 2], static_cast<unsigned long long>(routes[road]));
  }
  fs::remove_all(base);
  return 0;
}

std::uint32_t u32_at(const std::vector<unsigned char>& b, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
std::uint64_t u64_at(const std::vector<unsigned char>& b, std::size_t at) {
  std::uint64_t v;
  std::memcpy(&v, b.data() + at, 8);
  return v;
}

// FNV-1a 64 (offset basis and prime of the FNV reference), as the index's checksum block holds it.
std::uint64_t fnv1a(std::uint64_t h, const unsigned char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  return h;
}

int crafted(long entries, bool abutting, long kernels) {
  const fs::path base = fresh_base("crafted");
  const fs::path root = base / "data";
  fs::create_directories(root);
  for (long k = 0; k < kernels; ++k) {
    std::string name = "k";
    name += std::to_string(k);
    name += ".bsp";
    write_file(root / name,
               write_kernel({velmor::test_support::linear_type2(399, 3, 0.0, 86400.0, 1, 1000.0, 1.0, 1)}));
  }
  wait_until_settled();
  const std::string root_path = root.string(), index = (root / "index.opc").string();
  {
    velmor::RuntimeRegistry registry;
    velmor::register_data_roots({root_path}, &registry);  // scans and writes the build's own index
  }
  std::vector<unsigned char> written;
  {
    std::ifstream in(index, std::ios::binary);
    written.assign(std::istreambuf_iterator<char>(in), {});
  }
  if (written.size() < 128 + 136 * static_cast<std::size_t>(kernels) ||
      u32_at(written, 12) != static_cast<std::uint32_t>(kernels)) {
    std::printf("no index of one entry a kernel was written\n");
    return 1;
  }
  // Entry k of the index written (one a kernel) stands for entries k x per_kernel to (k + 1) x per_kernel - 1.
  const std::uint64_t pool_offset = u64_at(written, 24);
  std::vector<std::string> relatives;
  for (long k = 0; k < kernels; ++k) {
    const std::uint32_t at = u32_at(written, 128 + 136 * static_cast<std::size_t>(k) + 64);
    relatives.emplace_back(reinterpret_cast<const char*>(written.data() + pool_offset + at));
  }
  const auto per_kernel = static_cast<std::uint32_t>(entries / kernels);
  const auto count = static_cast<std::uint32_t>(per_kernel * kernels);
  std::uint64_t pool_size = 1;
  for (const std::string& r : relatives) pool_size += (r.size() + 1) * std::uint64_t{per_kernel};
  std::vector<unsigned char> header(written.begin(), written.begin() + 128);
  put<std::uint32_t>(&header, 12, count);
  put<std::uint64_t>(&header, 24, 128 + 136 * std::uint64_t{count});
  put<std::uint64_t>(&header, 32, pool_size);
  const bool sealed = std::memcmp(header.data() + 64, "OPC1SUM1", 8) == 0;
  if (sealed) std::memset(header.data() + 72, 0, 8);
  // Written as it is made, so that this process's peak is the registration's.
  std::ofstream out(index, std::ios::binary | std::ios::trunc);
  std::uint64_t checksum = 0xcbf29ce484222325ull;
  auto emit = [&](const void* p, std::size_t n) {
    out.write(static_cast<const char*>(p), static_cast<std::streamsize>(n));
    checksum = fnv1a(checksum, static_cast<const unsigned char*>(p), n);
  };
  emit(header.data(), header.size());
  std::uint32_t at = 1, i = 0;
  for (long k = 0; k < kernels; ++k) {
    const auto first = written.begin() + 128 + 136 * k;
    std::vector<unsigned char> entry(first, first + 136);
    double start;
    std::memcpy(&start, entry.data() + 16, 8);
    for (std::uint32_t c = 0; c < per_kernel; ++c, ++i) {
      put<std::uint32_t>(&entry, 64, at);
      at += static_cast<std::uint32_t>(relatives[k].size() + 1);
      if (abutting) {
        put<double>(&entry, 16, start + i);
        put<double>(&entry, 24, start + i + 1.0);
      }
      emit(entry.data(), entry.size());
    }
  }
  emit("", 1);
  for (const std::string& r : relatives) {
    for (std::uint32_t c = 0; c < per_kernel; ++c) emit(r.c_str(), r.size() + 1);
  }
  if (sealed) {
    out.seekp(72);
    out.write(reinterpret_cast<const char*>(&checksum), 8);
  }
  out.close();
  std::vector<unsigned char>().swap(written);
  const std::uint64_t index_size = fs::file_size(index);
  const double before_mb = static_cast<double>(velmor::test_support::peak_resident_bytes()) / 1e6;
  velmor::RuntimeRegistry registry;
  const double s = seconds_of([&] { velmor::register_data_roots({root_path}, &registry); });
  std::printf("%u %s entries over %ld kernels: %.3f s, %llu routes, index %.1f MB, peak resident %.1f MB (%.1f MB "
              "before)\n",
              count, abutting ? "abutting" : "identical", kernels, s,
              static_cast<unsigned long long>(velmor::route_count(&registry)), index_size / 1e6,
              static_cast<double>(velmor::test_support::peak_resident_bytes()) / 1e6, before_mb);
  fs::remove_all(base);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "roads" && argc == 5) return roads(std::atol(argv[2]), std::atol(argv[3]), std::atoi(argv[4]));
  if (mode == "crafted" && (argc == 4 || argc == 5)) {
    return crafted(std::atol(argv[2]), std::string(argv[3]) == "abutting", argc == 5 ? std::atol(argv[4]) : 1);
  }
  std::fprintf(stderr,
               "usage: data_root_registration_bench roads SEGMENTS KERNELS ALTERNATIONS\n"
               "       data_root_registration_bench crafted ENTRIES same|abutting [KERNELS]\n");
  return 2;
}
