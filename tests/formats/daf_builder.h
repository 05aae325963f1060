#pragma once
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

// Small DAF/SPK files built in memory: a file record, one summary record, a name record, then the segments' words.
namespace velmor::test_support {

struct DafSegment {
  std::int32_t target = 0, center = 0, frame = 1, data_type = 2;
  double start = 0.0, stop = 0.0;
  std::vector<double> words;
};

inline constexpr std::size_t kDafFileRecordNd = 8, kDafFileRecordNi = 12, kDafFward = 76, kDafBward = 80,
                             kDafFree = 84, kDafFormat = 88;
// Byte offset of summary j's field (0 start, 8 stop, 16 target, 20 center, 24 frame, 28 type, 32 begin, 36 end).
inline std::size_t daf_summary_offset(std::size_t j, std::size_t field) { return 1024 + 24 + 40 * j + field; }

template <class T>
void put(std::vector<unsigned char>* bytes, std::size_t offset, T value) {
  std::memcpy(bytes->data() + offset, &value, sizeof value);
}

inline std::vector<unsigned char> build_daf(const std::vector<DafSegment>& segments) {
  std::vector<unsigned char> bytes(3 * 1024, 0);
  std::memcpy(bytes.data(), "DAF/SPK ", 8);
  put<std::int32_t>(&bytes, kDafFileRecordNd, 2);
  put<std::int32_t>(&bytes, kDafFileRecordNi, 6);
  std::memcpy(bytes.data() + kDafFormat, "LTL-IEEE", 8);
  put<double>(&bytes, 1024 + 16, static_cast<double>(segments.size()));
  std::int32_t address = 3 * 128 + 1;
  for (std::size_t j = 0; j < segments.size(); ++j) {
    const DafSegment& s = segments[j];
    const std::int32_t begin = address, end = begin + static_cast<std::int32_t>(s.words.size()) - 1;
    put<double>(&bytes, daf_summary_offset(j, 0), s.start);
    put<double>(&bytes, daf_summary_offset(j, 8), s.stop);
    const std::int32_t ints[6] = {s.target, s.center, s.frame, s.data_type, begin, end};
    std::memcpy(bytes.data() + daf_summary_offset(j, 16), ints, sizeof ints);
    for (double w : s.words) {
      const std::size_t at = bytes.size();
      bytes.resize(at + 8);
      std::memcpy(bytes.data() + at, &w, 8);
    }
    address = end + 1;
  }
  bytes.resize((bytes.size() + 1023) / 1024 * 1024, 0);
  put<std::int32_t>(&bytes, kDafFward, 2);
  put<std::int32_t>(&bytes, kDafBward, 2);
  put<std::int32_t>(&bytes, kDafFree, address);
  return bytes;
}

// Appends to the summary record of a kernel from build_daf a copy of its summary `of`, its begin address moved by
// `begin_shift` words: 0 lists the same words again, as a merge that lists one segment twice does. At most 25
// summaries in all.
inline void list_summary_again(std::vector<unsigned char>* bytes, std::size_t of, std::int32_t begin_shift = 0) {
  double count = 0.0;
  std::memcpy(&count, bytes->data() + 1024 + 16, 8);
  const std::size_t j = static_cast<std::size_t>(count);
  std::memcpy(bytes->data() + daf_summary_offset(j, 0), bytes->data() + daf_summary_offset(of, 0), 40);
  std::int32_t begin = 0;
  std::memcpy(&begin, bytes->data() + daf_summary_offset(j, 32), 4);
  put<std::int32_t>(bytes, daf_summary_offset(j, 32), begin + begin_shift);
  put<double>(bytes, 1024 + 16, count + 1.0);
}

// A type 2 segment of `records` records of `interval` seconds from `init`, each position component
// x = offset + slope (t - MID) km with n coefficients (the higher ones zero).
inline DafSegment linear_type2(std::int32_t target, std::int32_t center, double init, double interval, int records,
                               double offset, double slope, int n = 3) {
  DafSegment s;
  s.target = target;
  s.center = center;
  s.start = init;
  s.stop = init + interval * records;
  for (int r = 0; r < records; ++r) {
    const double mid = init + (r + 0.5) * interval, radius = interval / 2;
    s.words.push_back(mid);
    s.words.push_back(radius);
    for (int c = 0; c < 3; ++c) {
      for (int k = 0; k < n; ++k) {
        // Offset at the record's midpoint grows with the record so the segment is continuous.
        s.words.push_back(k == 0 ? offset + slope * (mid - init) : k == 1 ? slope * radius : 0.0);
      }
    }
  }
  s.words.push_back(init);
  s.words.push_back(interval);
  s.words.push_back(2.0 + 3.0 * n);
  s.words.push_back(records);
  return s;
}

// Two type 2 segments of body 1 relative to 0 as a merge writes them: A, x = y = z = t km in records of 60 s from 0,
// stops at 582 s, inside its last record [540, 600]; B, x = y = z = 1000 + 2 (t - 570) km in records of 60 s from
// 570, starts there. The join's nearest Julian date lies 1.9e-5 s before it, so a window from that date meets A.
inline std::vector<DafSegment> merged_join_segments() {
  DafSegment a = linear_type2(1, 0, 0.0, 60.0, 10, 0.0, 1.0);
  DafSegment b = linear_type2(1, 0, 570.0, 60.0, 10, 1000.0, 2.0);
  a.stop = b.start = 582.0;
  return {a, b};
}

struct ChebyshevSegmentShape {
  std::int32_t data_type = 2;  // 2: position coefficients; 3: position and velocity coefficients
  std::int32_t target = 2000001;
  std::int32_t center = 10;
  double init = 0.0;      // start of the first record, TDB seconds past J2000
  double interval = 0.0;  // seconds a record
  int records = 0;
  int n = 8;  // coefficients per component
};

// A segment of `shape` (start init, stop init + records x interval, as a writer computes them) whose records move a
// body as an orbit of about 1 AU at 30 km/s would: the k-th coefficient of a component about X (r w)^k / k!, with X
// its size (1.5e8 km, 30 km/s for velocities), r the radius and w = 2e-7 / s, times a random factor in [-1, 1].
// Each record's constant terms also differ from its neighbours' by up to 1.5 km (3e-7 km/s), so that two records
// disagree at their common boundary and an answer from the wrong record shows.
inline DafSegment chebyshev_segment(const ChebyshevSegmentShape& shape, std::uint64_t seed) {
  DafSegment s;
  s.target = shape.target;
  s.center = shape.center;
  s.data_type = shape.data_type;
  s.start = shape.init;
  s.stop = shape.init + shape.records * shape.interval;
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  const int components = shape.data_type == 2 ? 3 : 6;
  const double radius = shape.interval / 2;
  const double rw = radius * 2e-7;
  s.words.reserve(static_cast<std::size_t>(shape.records) * (2 + components * shape.n) + 4);
  for (int r = 0; r < shape.records; ++r) {
    s.words.push_back(shape.init + (r + 0.5) * shape.interval);
    s.words.push_back(radius);
    for (int c = 0; c < components; ++c) {
      const double size = c < 3 ? 1.5e8 : 30.0;
      double scale = size;
      for (int k = 0; k < shape.n; ++k) {
        s.words.push_back(k == 0 ? size * (0.5 + 0.1 * c) + size * 1e-8 * unit(rng) : scale * unit(rng));
        scale *= rw / (k + 1);
      }
    }
  }
  s.words.insert(s.words.end(), {shape.init, shape.interval, 2.0 + components * shape.n,
                                 static_cast<double>(shape.records)});
  return s;
}

}  // namespace velmor::test_support
