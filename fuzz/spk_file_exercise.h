// Drives the SPK file road over one untrusted input: a fixed kernel (one segment of each type the evaluator reads)
// written to a file and configured as the runtime configures it (its routes discovered, each route's kernel opened),
// then the segments' directories rewritten in place from the input with the file's modification time restored, so
// that its identity is unchanged, and every route built block by block, as queries build them. The kernel is held
// open from before the rewrite only when its file had settled before it was opened. Shared by the libFuzzer target,
// which runs each input at once on a file just written, and the corpus replay test, which writes every input's file
// first and lets them settle.
//
// The input rewrites the directory words in this order: type 2's INIT, INTLEN, RSIZE, N; type 3's; type 20's
// DSCALE, TSCALE, INITJD, INITFR, INTLEN, RSIZE, N; type 21's MAXDIM and N, then its N record epochs. Each word
// takes a tag byte, by its value mod 3: 0 keeps the word, 1 sets it to the next 4 bytes as a little-endian signed
// integer, 2 to the next 8 bytes as a little-endian double. The words past the input's end are kept.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "formats/daf_builder.h"
#include "formats/spk_evaluator.h"
#include "formats/spk_records.h"
#include "runtime/discovery.h"
#include "runtime/evaluator_factory.h"
#include "sources/ephemeris_evaluator.h"
#include "temp_data_file.h"
#include "time/little_endian.h"

namespace velmor {

struct SpkFileExerciseResult {
  int routes = 0;       // routes discovered and configured (0 when any of them could not be)
  int builds = 0;       // blocks built from the configured kernels
  int evaluations = 0;  // of those, blocks whose state evaluates at the instant that chose the block
  bool consistent = true;         // a block built from the configured kernel answered as one built from the path
  bool records_evaluable = true;  // no block copied a type 2 or 3 record longer than evaluation takes
  bool reads_within_segments = true;  // every value a block holds is a word of its own segment, where it says
};

namespace spk_file_exercise {

constexpr double kDay = 86400.0;
// Every segment covers the 2048 days (64 blocks of the SPK routes' 32-day grid) from JD 2451552, a grid line; 16
// blocks of each route are built, spread over it.
constexpr double kStart = (2451552.0 - 2451545.0) * kDay;
constexpr double kDays = 2048.0;
constexpr int kBlocksPerRoute = 16;
constexpr int kType21Records = 64;

// A type 3 segment of `records` records of `interval` seconds: n coefficients per component, the position a
// constant `km` on each axis, the velocity zero.
inline test_support::DafSegment constant_type3(std::int32_t target, double interval, int records, int n, double km) {
  test_support::DafSegment s;
  s.target = target;
  s.center = 10;
  s.data_type = 3;
  s.start = kStart;
  s.stop = kStart + interval * records;
  for (int r = 0; r < records; ++r) {
    s.words.push_back(kStart + (r + 0.5) * interval);
    s.words.push_back(interval / 2);
    for (int c = 0; c < 6; ++c) {
      for (int k = 0; k < n; ++k) s.words.push_back(k == 0 && c < 3 ? km : 0.0);
    }
  }
  s.words.insert(s.words.end(), {kStart, interval, 2.0 + 6.0 * n, static_cast<double>(records)});
  return s;
}

// A type 20 segment of 32-day records, n velocity coefficients per axis (all zero) and each axis's position at the
// record's middle `km`, in km and seconds (DSCALE and TSCALE 1).
inline test_support::DafSegment constant_type20(std::int32_t target, int records, int n, double km) {
  test_support::DafSegment s;
  s.target = target;
  s.center = 10;
  s.data_type = 20;
  s.start = kStart;
  s.stop = kStart + 32 * kDay * records;
  for (int r = 0; r < records; ++r) {
    for (int c = 0; c < 3; ++c) {
      for (int k = 0; k < n; ++k) s.words.push_back(0.0);
      s.words.push_back(km);
    }
  }
  s.words.insert(s.words.end(), {1.0, 1.0, 2451552.0, 0.0, 32.0, 3.0 * n + 3.0, static_cast<double>(records)});
  return s;
}

// A type 21 segment of kType21Records 32-day records of MAXDIM 1: the position a constant `km`, the velocity and
// the differences zero; the epoch list and the trailer (no epoch directory below 100 records).
inline test_support::DafSegment constant_type21(std::int32_t target, double km) {
  test_support::DafSegment s;
  s.target = target;
  s.center = 10;
  s.data_type = 21;
  s.start = kStart;
  s.stop = kStart + 32 * kDay * kType21Records;
  for (int r = 0; r < kType21Records; ++r) {
    // TL, G, (x, vx, y, vy, z, vz), DT, KQMAX1, KQ.
    s.words.insert(s.words.end(), {kStart + 32 * kDay * r, 1.0, km, 0.0, km, 0.0, km, 0.0, 0.0, 0.0, 0.0, 2.0, 1.0,
                                   1.0, 1.0});
  }
  for (int r = 0; r < kType21Records; ++r) s.words.push_back(kStart + 32 * kDay * (r + 1));
  s.words.insert(s.words.end(), {1.0, static_cast<double>(kType21Records)});
  return s;
}

// The kernel every input starts from (about 125 KB), the 1-based word addresses its input rewrites, in order, and
// each segment's first and last word with its target.
struct SegmentWords {
  std::int32_t target = 0;
  std::int64_t begin = 0;
  std::int64_t end = 0;
};
struct Template {
  std::vector<unsigned char> bytes;
  std::vector<std::int64_t> words;
  std::vector<SegmentWords> segments;
};

inline const Template& kernel_template() {
  static const Template t = [] {
    const std::vector<test_support::DafSegment> segments = {
        test_support::linear_type2(2000001, 10, kStart, 8 * kDay, 256, 1.5e8, 1.0, 8),
        constant_type3(2000002, 8 * kDay, 256, 4, 2.0e8),
        constant_type20(2000003, 64, 4, 2.5e8),
        constant_type21(2000004, 3.0e8),
    };
    Template out;
    out.bytes = test_support::build_daf(segments);
    std::int64_t begin = 3 * 128 + 1;
    for (const test_support::DafSegment& s : segments) {
      const std::int64_t end = begin + static_cast<std::int64_t>(s.words.size()) - 1;
      out.segments.push_back(SegmentWords{s.target, begin, end});
      const std::int64_t trailer = s.data_type == 20 ? 7 : s.data_type == 21 ? 2 : 4;
      for (std::int64_t w = end - trailer + 1; w <= end; ++w) out.words.push_back(w);
      if (s.data_type == 21) {
        for (std::int64_t w = 0; w < kType21Records; ++w) out.words.push_back(begin + 15 * kType21Records + w);
      }
      begin = end + 1;
    }
    return out;
  }();
  return t;
}

// The template with its directory words rewritten from the input.
inline std::vector<std::uint8_t> rewritten_kernel(const std::uint8_t* data, std::size_t size) {
  const Template& t = kernel_template();
  std::vector<std::uint8_t> bytes(t.bytes.begin(), t.bytes.end());
  std::size_t at = 0;
  for (const std::int64_t word : t.words) {
    if (at >= size) break;
    const int tag = data[at++] % 3;
    double value = 0.0;
    if (tag == 0) continue;
    if (tag == 1) {
      if (size - at < 4) break;
      value = static_cast<std::int32_t>(load_u32_le(data + at));
      at += 4;
    } else {
      if (size - at < 8) break;
      value = load_f64_le(data + at);
      at += 8;
    }
    std::memcpy(bytes.data() + (word - 1) * 8, &value, 8);
  }
  return bytes;
}

// No loaded segment of type 2 or 3 holds records longer than MID, RADIUS and kSpkMaxChebyshevCoefficients
// coefficients per component, the longest eval_spk_chebyshev_record takes.
inline bool records_evaluable(const EphemerisEvaluator& e) {
  const auto* cache = static_cast<const internal::SpkEvaluationCache*>(e.blobs[0]);
  for (const internal::SpkLoadedSegment& seg : cache->segments) {
    const std::int32_t components = seg.data_type == 2 ? 3 : 6;
    if ((seg.data_type == 2 || seg.data_type == 3) &&
        seg.record_size > 2 + components * internal::kSpkMaxChebyshevCoefficients) {
      return false;
    }
  }
  return true;
}

// Every value the block holds is, bit for bit, a word of its own segment in `file` (the kernel as it is when the
// block is built): the records at the words the loaded segment names, before the directory's trailer (types 2, 3
// and 20) or before the epochs (type 21), and type 21's epochs and epoch directory at their places. Whatever a
// rewritten directory claims, a build reads nothing outside its segment.
inline bool reads_within_segments(const EphemerisEvaluator& e, const std::vector<std::uint8_t>& file) {
  const auto* cache = static_cast<const internal::SpkEvaluationCache*>(e.blobs[0]);
  const auto holds = [&](std::uint64_t offset, std::int64_t from, std::int64_t count, std::int64_t last) {
    if (count < 0 || from < 1 || from > last - count + 1 || static_cast<std::uint64_t>(last) * 8 > file.size() ||
        offset > cache->pool.size() || cache->pool.size() - offset < static_cast<std::uint64_t>(count)) {
      return false;
    }
    const std::size_t bytes = static_cast<std::size_t>(count) * 8;
    return std::memcmp(cache->pool.data() + offset, file.data() + (from - 1) * 8, bytes) == 0;
  };
  for (const internal::SpkLoadedSegment& seg : cache->segments) {
    const std::vector<SegmentWords>& all = kernel_template().segments;
    const auto x = std::find_if(all.begin(), all.end(), [&](const SegmentWords& w) { return w.target == seg.target; });
    if (x == all.end()) return false;
    const std::int64_t size = seg.record_size, first = seg.first_record, count = seg.record_count;
    if (seg.data_type != 21) {
      const std::int64_t trailer = seg.data_type == 20 ? 7 : 4;
      if (!holds(seg.record_offset, x->begin + first * size, count * size, x->end - trailer)) return false;
      continue;
    }
    const std::int64_t n = seg.segment_records, epochs = x->begin + n * size;
    if (!holds(seg.record_offset, x->begin + first * size, count * size, epochs - 1) ||
        !holds(seg.epoch_offset, epochs, n, x->end - 2) ||
        (n >= 100 && !holds(seg.directory_offset, x->end - n / 100 - 1, n / 100, x->end - 2))) {
      return false;
    }
  }
  return true;
}

}  // namespace spk_file_exercise

// The file an exercise configures: the template kernel, whatever the input.
inline std::unique_ptr<fuzz_support::TempDataFile> spk_exercise_file() {
  const spk_file_exercise::Template& t = spk_file_exercise::kernel_template();
  return std::make_unique<fuzz_support::TempDataFile>(".bsp", t.bytes.data(), t.bytes.size());
}

// The exercise of an input over `file`, which spk_exercise_file made.
inline SpkFileExerciseResult exercise_spk_file(const fuzz_support::TempDataFile& file, const std::uint8_t* data,
                                               std::size_t size) {
  using namespace spk_file_exercise;
  SpkFileExerciseResult r;
  std::vector<EphemerisRoute> routes;
  if (!file.ok() || probe_spk_file(file.path(), false, &routes) != kDiscoveryAccepted) return r;
  std::vector<ResourceEntry> entries(routes.size());
  for (std::size_t k = 0; k < routes.size(); ++k) {
    if (!load_route_resource(routes[k], &entries[k])) return r;
  }
  r.routes = static_cast<int>(routes.size());
  const std::vector<std::uint8_t> rewritten = rewritten_kernel(data, size);
  if (!file.rewrite_keeping_identity(0, rewritten.data(), rewritten.size())) return r;
  for (std::size_t k = 0; k < routes.size(); ++k) {
    const EphemerisRoute& route = routes[k];
    for (int b = 0; b < kBlocksPerRoute; ++b) {
      SplitJulianDate at;
      EphemerisRoute block;
      if (!sjd_from_jd(route.jd_start + (route.jd_end - route.jd_start) * (b + 0.5) / kBlocksPerRoute, &at) ||
          !route_block_for_time(route, at, &block)) {
        continue;
      }
      EphemerisEvaluator built;
      StateVector state;
      const bool ok = build_route_evaluator(block, &entries[k], &built);
      const bool evaluated = ok && built.state(at, built.blobs[0], &state);
      r.builds += ok ? 1 : 0;
      r.evaluations += evaluated ? 1 : 0;
      if (ok && !records_evaluable(built)) r.records_evaluable = false;
      if (ok && !reads_within_segments(built, rewritten)) r.reads_within_segments = false;
      // Every fourth block again from the path: the kernel opened anew reads the same bytes.
      if (b % 4 != 0) continue;
      EphemerisEvaluator from_path;
      StateVector again;
      const bool ok_path = build_route_evaluator(block, nullptr, &from_path);
      const bool evaluated_path = ok_path && from_path.state(at, from_path.blobs[0], &again);
      if (ok_path && !records_evaluable(from_path)) r.records_evaluable = false;
      if (ok_path && !reads_within_segments(from_path, rewritten)) r.reads_within_segments = false;
      if (ok != ok_path || evaluated != evaluated_path ||
          (evaluated && std::memcmp(&state, &again, sizeof state) != 0)) {
        r.consistent = false;
      }
    }
  }
  return r;
}

}  // namespace velmor
