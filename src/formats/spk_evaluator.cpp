#include "formats/spk_evaluator.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <unordered_map>
#include <unordered_set>

#include "sources/body_provider.h"
#include "time/julian_epochs.h"

namespace velmor::internal {
namespace {

// Gaps between segments of one pair up to this many seconds are bridged by the coverage test.
constexpr double kCoverageSlackSeconds = 1e-6;

std::uint64_t pair_key(std::int32_t target, std::int32_t center) {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(target)) << 32) |
         static_cast<std::uint32_t>(center);
}

// Word count of a summary's data (at least 1 for summaries the reader accepted).
std::int64_t segment_words(const SpkSegmentSummary& s) {
  return static_cast<std::int64_t>(s.end_address) - s.begin_address + 1;
}

// Whole-window coverage of every pair of answering summaries, each pair computed once: sorted by start, a sweep
// extends the covered end v by any summary that begins by v + 1e-6 s and reaches v.
std::unordered_map<std::uint64_t, bool> pair_coverage(const std::vector<SpkSegmentSummary>& summaries, double s0,
                                                      double s1) {
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < summaries.size(); ++i) {
    const SpkSegmentSummary& s = summaries[i];
    if (spk_summary_answers(s) && s.target != s.center) order.push_back(i);
  }
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const std::uint64_t ka = pair_key(summaries[a].target, summaries[a].center);
    const std::uint64_t kb = pair_key(summaries[b].target, summaries[b].center);
    if (ka != kb) return ka < kb;
    return summaries[a].start < summaries[b].start;
  });
  std::unordered_map<std::uint64_t, bool> covered;
  std::size_t i = 0;
  while (i < order.size()) {
    const std::uint64_t key = pair_key(summaries[order[i]].target, summaries[order[i]].center);
    double v = s0;
    bool touched = false;
    for (; i < order.size() && pair_key(summaries[order[i]].target, summaries[order[i]].center) == key; ++i) {
      const SpkSegmentSummary& s = summaries[order[i]];
      if (s.start <= v + kCoverageSlackSeconds && s.stop >= v) {
        v = std::max(v, s.stop);
        touched = true;
      }
    }
    covered[key] = touched && s1 - kCoverageSlackSeconds <= v;
  }
  return covered;
}

void trace_chain(const std::vector<SpkChainLink>& queue, std::size_t last, std::vector<SpkChainLink>* chain) {
  chain->clear();
  for (std::int64_t i = static_cast<std::int64_t>(last); i >= 0; i = queue[static_cast<std::size_t>(i)].parent)
    chain->push_back(queue[static_cast<std::size_t>(i)]);
  std::reverse(chain->begin(), chain->end());
}

// The seconds past J2000 [lo, hi] of the instants that both the summary's span and the window hold, s0 and s1 being
// the seconds of the window's first and last instants: the span's bounds made split dates and then seconds, as an
// instant's are (sjd_seconds_since_j2000 never decreases, so these are the least and the greatest). False when no
// instant is shared.
bool shared_instant_seconds(const SpkSegmentSummary& s, double s0, double s1, double* lo, double* hi) {
  SplitJulianDate first, last;
  if (!sjd_from_seconds_since_j2000(s.start, &first) || !sjd_from_seconds_since_j2000(s.stop, &last)) return false;
  *lo = std::max(s0, sjd_seconds_since_j2000(first));
  *hi = std::min(sjd_seconds_since_j2000(last), s1);
  return std::isfinite(*lo) && std::isfinite(*hi) && *hi >= *lo;
}

// Record range [first, last] of a type 2, 3 or 20 segment whose instants' seconds span [lo, hi]; the floors are
// range-checked before any conversion, so a tiny interval cannot overflow them.
bool chebyshev_record_range(const SpkChebyshevDirectory& d, double lo, double hi, std::int64_t* first,
                            std::int64_t* last) {
  const double top = static_cast<double>(d.record_count - 1);
  const double f = std::floor((lo - d.init) / d.interval);
  const double l = std::floor((hi - d.init) / d.interval);
  if (std::isnan(f) || std::isnan(l)) return false;
  *first = static_cast<std::int64_t>(std::clamp(f, 0.0, top));
  *last = static_cast<std::int64_t>(std::clamp(l, 0.0, top));
  return *last >= *first;
}

bool check_record_counts(double rsize_word, double count_word, std::int32_t* rsize, std::int32_t* count) {
  return daf_whole_count(rsize_word, rsize) && daf_whole_count(count_word, count) && *rsize > 0 && *count > 0;
}

// Words of the file that loaded segment `segment` of the cache needs: `count` from word address `word`, to be read
// into the pool at the offset that the segment's member `offset` then gives.
struct WordRun {
  std::int64_t word = 0;
  std::uint64_t count = 0;
  std::size_t segment = 0;
  std::uint64_t SpkLoadedSegment::*offset = nullptr;
};

// The records of a type 2, 3 or 20 segment (directory already read) that its instants of seconds [lo, hi] choose.
bool plan_chebyshev_records(const SpkSegmentSummary& s, const SpkChebyshevDirectory& d, double lo, double hi,
                            std::size_t index, SpkLoadedSegment* seg, std::vector<WordRun>* runs) {
  std::int64_t first = 0, last = 0;
  if (!chebyshev_record_range(d, lo, hi, &first, &last)) return false;
  const std::uint64_t count = static_cast<std::uint64_t>(last - first + 1);
  // The directory holds N x RSIZE within the segment and the range within [0, N - 1], so the run stays inside the
  // segment; both factors are below 2^31, so the product cannot overflow.
  runs->push_back(WordRun{s.begin_address + first * d.record_size, count * static_cast<std::uint64_t>(d.record_size),
                          index, &SpkLoadedSegment::record_offset});
  seg->record_count = static_cast<std::int32_t>(count);
  seg->record_size = d.record_size;
  seg->first_record = static_cast<std::int32_t>(first);
  seg->init = d.init;
  seg->interval = d.interval;
  seg->distance_scale = d.distance_scale;
  seg->time_scale = d.time_scale;
  return true;
}

// The records of a type 21 segment that its instants of seconds [lo, hi] choose, its epochs and its epoch directory.
// The epochs are read once here to find the records, and again with the other runs.
bool plan_type21_segment(const SpkKernel* kernel, const SpkSegmentSummary& s, double lo, double hi,
                         std::size_t index, SpkLoadedSegment* seg, std::vector<WordRun>* runs) {
  if (s.data_type != 21 || segment_words(s) < 2) return false;
  std::vector<double> trailer;
  if (!read_daf_doubles(kernel, static_cast<std::int64_t>(s.end_address) - 1, 2, &trailer)) return false;
  std::int32_t maxdim = 0, n = 0;
  if (!check_record_counts(trailer[0], trailer[1], &maxdim, &n) || maxdim > kSpkType21MaxDimension) return false;
  const std::int64_t record_size = 4 * static_cast<std::int64_t>(maxdim) + 11;
  // Records, epochs, directory and the two trailer words must make up the whole segment, so that N cannot point
  // the epoch or record reads outside it.
  const std::int64_t directory = n / 100;
  if (segment_words(s) != n * record_size + n + directory + 2) return false;
  const std::int64_t epoch_word = s.begin_address + n * record_size;
  std::vector<double> epochs;
  if (!read_daf_doubles(kernel, epoch_word, static_cast<std::uint64_t>(n), &epochs)) return false;
  const std::uint64_t i1 = spk_epoch_index(epochs.data(), epochs.size(), lo);
  const std::uint64_t i2 = spk_epoch_index(epochs.data(), epochs.size(), hi);
  if (i1 < 1) return false;
  const std::uint64_t count = std::max(i1, i2) - i1 + 1;
  runs->push_back(WordRun{s.begin_address + static_cast<std::int64_t>(i1 - 1) * record_size,
                          count * static_cast<std::uint64_t>(record_size), index, &SpkLoadedSegment::record_offset});
  runs->push_back(WordRun{epoch_word, static_cast<std::uint64_t>(n), index, &SpkLoadedSegment::epoch_offset});
  if (directory > 0) {
    runs->push_back(WordRun{static_cast<std::int64_t>(s.end_address) - directory - 1,
                            static_cast<std::uint64_t>(directory), index, &SpkLoadedSegment::directory_offset});
  }
  seg->record_count = static_cast<std::int32_t>(count);
  seg->record_size = static_cast<std::int32_t>(record_size);
  seg->first_record = static_cast<std::int32_t>(i1 - 1);
  seg->max_dimension = maxdim;
  seg->segment_records = n;
  return true;
}

// Reads the runs' words into the cache's pool, each word of the file once: runs that share words (a segment listed by
// several summaries, summaries whose data overlap) or adjoin are read as one span, so the pool grows by at most the
// file's words. Then sets each run's offset to where its words landed.
bool read_runs(const SpkKernel* kernel, std::vector<WordRun>* runs, SpkEvaluationCache* cache) {
  std::sort(runs->begin(), runs->end(), [](const WordRun& a, const WordRun& b) { return a.word < b.word; });
  struct Span {
    std::int64_t word;
    std::int64_t end;  // one past the last word; every run lies inside the file, so no sum overflows
    std::uint64_t offset;
  };
  std::vector<Span> spans;
  for (const WordRun& r : *runs) {
    const std::int64_t end = r.word + static_cast<std::int64_t>(r.count);
    if (!spans.empty() && r.word <= spans.back().end) {
      spans.back().end = std::max(spans.back().end, end);
    } else {
      spans.push_back(Span{r.word, end, 0});
    }
  }
  std::uint64_t total = cache->pool.size();
  for (Span& span : spans) {
    span.offset = total;
    total += static_cast<std::uint64_t>(span.end - span.word);
  }
  cache->pool.resize(total);
  for (const Span& span : spans) {
    if (!read_daf_doubles(kernel, span.word, static_cast<std::uint64_t>(span.end - span.word),
                          cache->pool.data() + span.offset)) {
      return false;
    }
  }
  std::size_t k = 0;
  for (const WordRun& r : *runs) {
    while (r.word >= spans[k].end) ++k;
    cache->segments[r.segment].*r.offset = spans[k].offset + static_cast<std::uint64_t>(r.word - spans[k].word);
  }
  return true;
}

void zero_state(StateVector* out) { *out = StateVector{}; }

// Record g of a loaded type 2, 3 or 20 segment (g among its loaded records, the pool checked to hold them).
const double* loaded_record(const SpkEvaluationCache* cache, const SpkLoadedSegment& seg, std::int64_t g) {
  return cache->pool.data() + seg.record_offset +
         static_cast<std::uint64_t>(g - seg.first_record) * static_cast<std::uint64_t>(seg.record_size);
}

// The first segment of the link's run, in load order, with the link's pair that holds t; null when there is none.
const SpkLoadedSegment* link_segment_at(const SpkEvaluationCache* cache, const SpkResolvedLink& link,
                                        const SplitJulianDate& t) {
  const std::size_t end = std::min(link.end_segment, cache->segments.size());
  for (std::size_t i = link.first_segment; i < end; ++i) {
    const SpkLoadedSegment& s = cache->segments[i];
    if (s.target == link.segment_target && s.center == link.segment_center && spk_segment_holds(s.start, s.stop, t))
      return &s;
  }
  return nullptr;
}

// Sums the links' states at t, each from link_segment_at; false when a link has none or its evaluation fails (out
// untouched).
//
// The build's chain needs no search per instant: the loader keeps only the segments of that chain's pairs, each pair
// joining two consecutive bodies of the chain, so the loaded segments form a single path from the target to the
// center. The search at an instant therefore finds the build's chain whenever every link has a segment holding it,
// and no chain otherwise, which is what this loop finds without allocating.
bool sum_links(const SpkEvaluationCache* cache, const SpkResolvedLink* links, std::size_t count,
               const SplitJulianDate& t, bool with_velocity, StateVector* out) {
  StateVector sum;
  for (std::size_t l = 0; l < count; ++l) {
    const SpkResolvedLink& link = links[l];
    const SpkLoadedSegment* found = link_segment_at(cache, link, t);
    StateVector part;
    if (found == nullptr || !eval_spk_segment(cache, *found, t, with_velocity, &part)) return false;
    sum = link.reversed ? subtract_states(sum, part) : add_states(sum, part);
  }
  *out = sum;
  return true;
}

bool velocity_at(const SpkEvaluationCache* cache, const SplitJulianDate& t, double shift_days, Vector3* out) {
  SplitJulianDate shifted = t;
  if (shift_days != 0.0 && !sjd_try_add_days(t, &shifted, shift_days)) return false;
  StateVector s;
  if (!spk_chain_state(cache, cache->target, cache->center, shifted, true, &s)) return false;
  *out = s.velocity;
  return true;
}

// The callbacks' common check: a valid instant inside the window.
bool in_window(const SplitJulianDate& t, const SpkEvaluationCache* cache) {
  return cache != nullptr && sjd_is_valid(t) && sjd_less_equal(cache->start_instant, t) &&
         sjd_less_equal(t, cache->end_instant);
}

std::uint64_t cache_footprint(const SpkEvaluationCache& c) {
  return 72 + 120 * static_cast<std::uint64_t>(c.segments.capacity()) +
         8 * static_cast<std::uint64_t>(c.pool.capacity());
}

}  // namespace

bool spk_summary_answers(const SpkSegmentSummary& s) {
  return s.frame == kSpkJ2000Frame && (s.data_type == 2 || s.data_type == 3 || s.data_type == 20 || s.data_type == 21);
}

bool find_spk_chain(const SpkKernel* kernel, std::int32_t target, std::int32_t center, double s0, double s1,
                    std::vector<SpkChainLink>* chain) {
  if (kernel == nullptr || chain == nullptr) return false;
  chain->clear();
  if (target == center) return true;
  if (!std::isfinite(s0) || !std::isfinite(s1) || !(s1 >= s0)) return false;
  try {
    const std::vector<SpkSegmentSummary>& summaries = kernel->summaries;
    const std::unordered_map<std::uint64_t, bool> covered = pair_coverage(summaries, s0, s1);
    // Summaries touching each body, in file order, so that the search visits each summary at most twice.
    std::unordered_map<std::int32_t, std::vector<std::size_t>> touching;
    for (std::size_t i = 0; i < summaries.size(); ++i) {
      const SpkSegmentSummary& s = summaries[i];
      if (!spk_summary_answers(s) || s.target == s.center) continue;
      if (!covered.at(pair_key(s.target, s.center))) continue;
      touching[s.target].push_back(i);
      touching[s.center].push_back(i);
    }
    std::vector<SpkChainLink> queue{SpkChainLink{target, -1, 0, 0, false}};
    std::unordered_set<std::int32_t> seen{target};
    for (std::size_t q = 0; q < queue.size(); ++q) {
      const std::int32_t body = queue[q].body;
      const auto it = touching.find(body);
      if (it == touching.end()) continue;
      for (const std::size_t i : it->second) {
        const SpkSegmentSummary& s = summaries[i];
        const bool reversed = s.center == body;
        const std::int32_t next = reversed ? s.target : s.center;
        if (!seen.insert(next).second) continue;
        queue.push_back(SpkChainLink{next, static_cast<std::int32_t>(q), s.target, s.center, reversed});
        if (next == center) {
          trace_chain(queue, queue.size() - 1, chain);
          return true;
        }
      }
    }
  } catch (const std::bad_alloc&) {
  }
  chain->clear();
  return false;
}

bool find_spk_chain(const SpkEvaluationCache* cache, std::int32_t target, std::int32_t center,
                    const SplitJulianDate& t, std::vector<SpkChainLink>* chain) {
  if (cache == nullptr || chain == nullptr) return false;
  chain->clear();
  try {
    std::vector<SpkChainLink> queue{SpkChainLink{target, -1, 0, 0, false}};
    if (target == center) {
      *chain = queue;
      return true;
    }
    for (std::size_t q = 0; q < queue.size(); ++q) {
      const std::int32_t body = queue[q].body;
      for (const SpkLoadedSegment& s : cache->segments) {
        if (s.target != body && s.center != body) continue;
        if (!spk_segment_holds(s.start, s.stop, t)) continue;
        const bool reversed = s.target != body;
        const std::int32_t next = reversed ? s.target : s.center;
        bool seen = false;
        for (const SpkChainLink& l : queue) seen = seen || l.body == next;
        if (seen) continue;
        queue.push_back(SpkChainLink{next, static_cast<std::int32_t>(q), s.target, s.center, reversed});
        if (next == center) {
          trace_chain(queue, queue.size() - 1, chain);
          return true;
        }
      }
    }
  } catch (const std::bad_alloc&) {
  }
  chain->clear();
  return false;
}

bool read_spk_type2_3_directory(const SpkKernel* kernel, const SpkSegmentSummary& s, SpkChebyshevDirectory* out) {
  if (out == nullptr || (s.data_type != 2 && s.data_type != 3) || segment_words(s) <= 4) return false;
  std::vector<double> words;
  if (!read_daf_doubles(kernel, static_cast<std::int64_t>(s.end_address) - 3, 4, &words)) return false;
  SpkChebyshevDirectory d;
  if (!check_record_counts(words[2], words[3], &d.record_size, &d.record_count)) return false;
  d.init = words[0];
  d.interval = words[1];
  if (!std::isfinite(d.init) || !std::isfinite(d.interval) || !(d.interval > 0.0)) return false;
  // The record sizes eval_spk_chebyshev_record accepts: 2 + components x n, n from 1 to 128.
  const std::int32_t components = s.data_type == 2 ? 3 : 6;
  if (d.record_size < 3 || (d.record_size - 2) % components != 0) return false;
  if ((d.record_size - 2) / components > kSpkMaxChebyshevCoefficients) return false;
  if (static_cast<std::int64_t>(d.record_count) * d.record_size > segment_words(s) - 4) return false;
  *out = d;
  return true;
}

bool read_spk_type20_directory(const SpkKernel* kernel, const SpkSegmentSummary& s, SpkChebyshevDirectory* out) {
  if (out == nullptr || s.data_type != 20 || segment_words(s) <= 7) return false;
  std::vector<double> words;
  if (!read_daf_doubles(kernel, static_cast<std::int64_t>(s.end_address) - 6, 7, &words)) return false;
  SpkChebyshevDirectory d;
  if (!check_record_counts(words[5], words[6], &d.record_size, &d.record_count)) return false;
  d.distance_scale = words[0];
  d.time_scale = words[1];
  // INITJD and INITFR made seconds apart and then added, as NAIF's reader does: the sum in days would round the start
  // of every record by up to an ulp of the date (2e-5 s in this era).
  d.init = (words[2] - kJ2000JulianDate) * kSecondsPerDay + words[3] * kSecondsPerDay;
  d.interval = words[4] * kSecondsPerDay;
  if (!std::isfinite(d.distance_scale) || !(d.distance_scale > 0.0) || !std::isfinite(d.time_scale) ||
      !(d.time_scale > 0.0) || !std::isfinite(d.init) || !std::isfinite(d.interval) || !(d.interval > 0.0))
    return false;
  if (d.record_size < 4 || (d.record_size - 3) % 3 != 0) return false;
  const std::int32_t n = (d.record_size - 3) / 3;
  if (n < 1 || n > kSpkMaxChebyshevCoefficients) return false;
  if (static_cast<std::int64_t>(d.record_count) * d.record_size > segment_words(s) - 7) return false;
  *out = d;
  return true;
}

bool load_spk_segments(const SpkKernel* kernel, const std::vector<SpkChainLink>& chain, SpkEvaluationCache* cache,
                       double s0, double s1) {
  if (kernel == nullptr || cache == nullptr) return false;
  try {
    struct Shared {
      std::size_t summary;
      double lo, hi;  // the seconds of the instants it shares with the window
    };
    std::unordered_map<std::uint64_t, std::vector<Shared>> by_pair;
    for (std::size_t i = 0; i < kernel->summaries.size(); ++i) {
      const SpkSegmentSummary& s = kernel->summaries[i];
      double lo = 0.0, hi = 0.0;
      if (spk_summary_answers(s) && shared_instant_seconds(s, s0, s1, &lo, &hi))
        by_pair[pair_key(s.target, s.center)].push_back(Shared{i, lo, hi});
    }
    std::vector<WordRun> runs;
    if (!chain.empty()) cache->links.reserve(cache->links.size() + chain.size() - 1);
    for (std::size_t l = 1; l < chain.size(); ++l) {
      SpkResolvedLink link{chain[l].segment_target, chain[l].segment_center, chain[l].reversed,
                           cache->segments.size(), 0};
      const auto it = by_pair.find(pair_key(chain[l].segment_target, chain[l].segment_center));
      if (it != by_pair.end()) {
        for (const Shared& shared : it->second) {
          const SpkSegmentSummary& s = kernel->summaries[shared.summary];
          const double lo = shared.lo, hi = shared.hi;
          SpkLoadedSegment seg;
          seg.start = s.start;
          seg.stop = s.stop;
          seg.target = s.target;
          seg.center = s.center;
          seg.frame = s.frame;
          seg.data_type = s.data_type;
          const std::size_t index = cache->segments.size();
          SpkChebyshevDirectory d;
          const bool ok =
              s.data_type == 21   ? plan_type21_segment(kernel, s, lo, hi, index, &seg, &runs)
              : s.data_type == 20 ? read_spk_type20_directory(kernel, s, &d) &&
                                        plan_chebyshev_records(s, d, lo, hi, index, &seg, &runs)
                                  : read_spk_type2_3_directory(kernel, s, &d) &&
                                        plan_chebyshev_records(s, d, lo, hi, index, &seg, &runs);
          if (!ok) return false;
          cache->segments.push_back(seg);
        }
      }
      link.end_segment = cache->segments.size();
      cache->links.push_back(link);
    }
    return read_runs(kernel, &runs, cache);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool spk_segment_holds(double start, double stop, const SplitJulianDate& t) {
  SplitJulianDate first, last;
  return sjd_from_seconds_since_j2000(start, &first) && sjd_from_seconds_since_j2000(stop, &last) &&
         sjd_less_equal(first, t) && sjd_less_equal(t, last);
}

bool eval_spk_segment(const SpkEvaluationCache* cache, const SpkLoadedSegment& seg, const SplitJulianDate& t,
                      bool with_velocity, StateVector* out) {
  if (cache == nullptr || out == nullptr || !spk_segment_holds(seg.start, seg.stop, t)) return false;
  const double seconds = sjd_seconds_since_j2000(t);
  if (!std::isfinite(seconds) || seg.record_count <= 0 || seg.record_size <= 0) return false;
  const std::uint64_t size = static_cast<std::uint64_t>(seg.record_size);
  const std::uint64_t count = static_cast<std::uint64_t>(seg.record_count);
  if (seg.record_offset > cache->pool.size() || (cache->pool.size() - seg.record_offset) / size < count) return false;
  if (seg.data_type == 21) {
    const std::uint64_t n = static_cast<std::uint64_t>(seg.segment_records);
    if (seg.epoch_offset > cache->pool.size() || cache->pool.size() - seg.epoch_offset < n) return false;
    const std::uint64_t i = spk_epoch_index(cache->pool.data() + seg.epoch_offset, n, seconds);
    if (i == 0 || i - 1 < static_cast<std::uint64_t>(seg.first_record)) return false;
    const std::uint64_t k = i - 1 - static_cast<std::uint64_t>(seg.first_record);
    if (k >= count) return false;
    const double* record = cache->pool.data() + seg.record_offset + k * size;
    if (!eval_spk_type21_record(record, size, seg.max_dimension, seconds - record[0], out)) return false;
    if (!with_velocity) out->velocity = Vector3{};
    return true;
  }
  if (!(seg.interval > 0.0)) return false;
  const double g = std::floor((seconds - seg.init) / seg.interval);
  if (std::isnan(g)) return false;
  const double lo = static_cast<double>(seg.first_record);
  const std::int64_t record = static_cast<std::int64_t>(std::clamp(g, lo, lo + static_cast<double>(count - 1)));
  const double* values = loaded_record(cache, seg, record);
  double mid = 0.0, radius = 0.0;
  if (seg.data_type == 20) {
    mid = seg.init + (static_cast<double>(record) + 0.5) * seg.interval;
    radius = seg.interval / 2.0;
  } else if (size >= 2) {
    mid = values[0];
    radius = values[1];
  }
  // The record and tau come from the same seconds, yet an instant on a boundary may land just past the chosen
  // record's span: init, MID and RADIUS are the writer's, each a rounding from where the records meet, the seconds
  // carry their own (and the fraction's, at the scale of a day), and the clamp hands an instant at a segment's end to
  // the loaded record there. A record farther from the instant than that rounding does not cover it. The rounding of
  // the instant and of MID is the record's own, however large against a short record far from J2000 (a few hundredths
  // of 10 ms records at JD 2800000). What an init lying farther out adds stays below 4e-6 of a record in a
  // well-formed segment, whose init is at most its record count of records from the instant; above a hundredth it
  // comes from a crafted directory (an INIT of 1e300), and whether the record holds the instant cannot be told.
  const double tau = (seconds - mid) / radius;
  const double own = std::fabs(seconds) + std::fabs(mid) + kSecondsPerDay;
  const double rounding = spk_time_rounding(own + std::fabs(seg.init)) / radius;
  const double init_beyond = spk_time_rounding(std::max(0.0, std::fabs(seg.init) - own)) / radius;
  if (!(init_beyond <= kSpkMaxTauRounding) || !(std::fabs(tau) <= 1.0 + rounding)) return false;
  if (seg.data_type == 20) {
    const SpkType20Parameters p{seg.distance_scale, seg.time_scale, seg.interval};
    return eval_spk_type20_record(values, static_cast<std::size_t>(size), p, tau, with_velocity, out);
  }
  return eval_spk_chebyshev_record(seg.data_type, values, static_cast<std::size_t>(size), tau, with_velocity, out);
}

bool spk_chain_state(const SpkEvaluationCache* cache, std::int32_t target, std::int32_t center,
                     const SplitJulianDate& t, bool with_velocity, StateVector* out) {
  if (cache == nullptr || out == nullptr) return false;
  if (target == center) {
    zero_state(out);
    return true;
  }
  if (target == cache->target && center == cache->center && !cache->links.empty())
    return sum_links(cache, cache->links.data(), cache->links.size(), t, with_velocity, out);
  std::vector<SpkChainLink> chain;
  std::vector<SpkResolvedLink> links;
  try {
    if (!find_spk_chain(cache, target, center, t, &chain)) return false;
    for (std::size_t l = 1; l < chain.size(); ++l)
      links.push_back(SpkResolvedLink{chain[l].segment_target, chain[l].segment_center, chain[l].reversed, 0,
                                      cache->segments.size()});
  } catch (const std::bad_alloc&) {
    return false;
  }
  return sum_links(cache, links.data(), links.size(), t, with_velocity, out);
}

bool spk_evaluator_lacks_instant(const EphemerisEvaluator* e, const SplitJulianDate& t) {
  if (e == nullptr || e->release != release_spk_cache || e->blobs.size() != 1 || !sjd_is_valid(t)) return false;
  const auto* cache = static_cast<const SpkEvaluationCache*>(e->blobs[0]);
  if (cache == nullptr) return false;
  if (!in_window(t, cache)) return true;
  for (const SpkResolvedLink& link : cache->links) {
    if (link_segment_at(cache, link, t) == nullptr) return true;
  }
  return false;
}

bool has_type21_segment(const SpkEvaluationCache* cache) {
  if (cache == nullptr) return false;
  for (const SpkLoadedSegment& s : cache->segments) {
    if (s.data_type == 21) return true;
  }
  return false;
}

bool spk_acceleration_by_difference(const SpkEvaluationCache* cache, const SplitJulianDate& t, Vector3* out) {
  if (cache == nullptr || out == nullptr || !sjd_is_valid(t)) return false;
  const double a = sjd_diff_days(cache->start_instant, t);
  const double c = sjd_diff_days(t, cache->end_instant);
  if (!std::isfinite(a) || !std::isfinite(c) || a < 0.0 || c < 0.0) return false;
  if (cache->target == cache->center) {
    *out = Vector3{};
    return true;
  }
  Vector3 v1, v2;
  double step = 0.0;
  if (a >= kDifferenceStepDays && c >= kDifferenceStepDays) {
    if (!velocity_at(cache, t, -kDifferenceStepDays, &v1) || !velocity_at(cache, t, kDifferenceStepDays, &v2))
      return false;
    *out = Vector3{(v2.x - v1.x) * kCentralDifferenceFactor, (v2.y - v1.y) * kCentralDifferenceFactor,
                   (v2.z - v1.z) * kCentralDifferenceFactor};
    return true;
  }
  if (c > 0.0 && a <= c) {
    step = std::min(c, kDifferenceStepDays);
    if (!velocity_at(cache, t, 0.0, &v1) || !velocity_at(cache, t, step, &v2)) return false;
  } else if (a > 0.0) {
    step = std::min(a, kDifferenceStepDays);
    if (!velocity_at(cache, t, -step, &v1) || !velocity_at(cache, t, 0.0, &v2)) return false;
  } else {
    return false;
  }
  *out = Vector3{(v2.x - v1.x) / step, (v2.y - v1.y) / step, (v2.z - v1.z) / step};
  return true;
}

bool find_spk_window_chain(const SpkKernel* kernel, std::int32_t target, std::int32_t center, double start_jd,
                           double end_jd, std::vector<SpkChainLink>* chain) {
  if (!std::isfinite(start_jd) || !std::isfinite(end_jd) || !(end_jd >= start_jd)) return false;
  const double s0 = (start_jd - kJ2000JulianDate) * kSecondsPerDay;
  const double s1 = (end_jd - kJ2000JulianDate) * kSecondsPerDay;
  // Each end carries the rounding of its date and of the date's distance from J2000.
  const double c0 = s0 + spk_time_rounding((std::fabs(start_jd) + kJ2000JulianDate) * kSecondsPerDay);
  const double c1 = s1 - spk_time_rounding((std::fabs(end_jd) + kJ2000JulianDate) * kSecondsPerDay);
  if (c0 <= c1) return find_spk_chain(kernel, target, center, c0, c1, chain);
  const double middle = s0 + (s1 - s0) / 2.0;
  return find_spk_chain(kernel, target, center, middle, middle, chain);
}

bool build_spk_cache(const SpkKernel* kernel, std::int32_t target, std::int32_t center, SpkEvaluationCache** out,
                     double start_jd, double end_jd) {
  if (out == nullptr) return false;
  *out = nullptr;
  if (kernel == nullptr || !std::isfinite(start_jd) || !std::isfinite(end_jd) || !(end_jd >= start_jd)) return false;
  std::vector<SpkChainLink> chain;
  if (!find_spk_window_chain(kernel, target, center, start_jd, end_jd, &chain)) return false;
  SpkEvaluationCache* cache = new (std::nothrow) SpkEvaluationCache;
  if (cache == nullptr) return false;
  cache->target = target;
  cache->center = center;
  cache->start = start_jd;
  cache->end = end_jd;
  const bool ok = sjd_from_jd(start_jd, &cache->start_instant) && sjd_from_jd(end_jd, &cache->end_instant) &&
                  load_spk_segments(kernel, chain, cache, sjd_seconds_since_j2000(cache->start_instant),
                                    sjd_seconds_since_j2000(cache->end_instant)) &&
                  (target == center || !cache->segments.empty()) && verify_source(kernel->source);
  if (!ok) {
    delete cache;
    return false;
  }
  *out = cache;
  return true;
}

void release_spk_cache(void* cache) { delete static_cast<SpkEvaluationCache*>(cache); }

bool build_spk_evaluator(const SpkKernel* kernel, std::int32_t target, std::int32_t center, EphemerisEvaluator* out,
                         double start_jd, double end_jd) {
  if (out == nullptr) return false;
  init_ephemeris_evaluator(out);
  SpkEvaluationCache* cache = nullptr;
  if (!build_spk_cache(kernel, target, center, &cache, start_jd, end_jd)) return false;
  try {
    out->blobs.push_back(cache);
  } catch (const std::bad_alloc&) {
    release_spk_cache(cache);
    return false;
  }
  out->method_kind = kMethodSpk;
  out->position = spk_position_cb;
  out->velocity = spk_velocity_cb;
  out->acceleration = spk_acceleration_cb;
  out->state = spk_state_cb;
  out->release = release_spk_cache;
  out->data_size = cache_footprint(*cache);
  return true;
}

bool build_spk_evaluator_from_path(const std::string& path, std::int32_t target, std::int32_t center,
                                   EphemerisEvaluator* out, double start_jd, double end_jd,
                                   const FileIdentity* expected, bool* settled) {
  if (settled != nullptr) *settled = false;
  const FileClockTime began = file_clock_now();
  FileIdentity identity;
  FileSource source = open_file_source(path, &identity);
  if (out == nullptr || !std::isfinite(start_jd) || !std::isfinite(end_jd) || !(end_jd >= start_jd) ||
      (expected != nullptr && !(identity == *expected))) {
    if (out != nullptr) init_ephemeris_evaluator(out);
    release_file_source(&source);
    return false;
  }
  SpkKernel* kernel = new (std::nothrow) SpkKernel;
  // build_spk_cache verifies the source after its last read, which covers the summaries read here.
  if (kernel == nullptr || !read_daf_summaries_unverified(source, kernel)) {
    init_ephemeris_evaluator(out);
    release_file_source(&source);
    delete kernel;
    return false;
  }
  const bool ok = build_spk_evaluator(kernel, target, center, out, start_jd, end_jd);
  destroy_spk_kernel(kernel);
  if (ok && settled != nullptr) *settled = is_file_version_settled(identity, began);
  return ok;
}

// The chain state of the blob's pair at tdb, with velocities when asked for.
bool spk_callback_state(const SplitJulianDate& tdb, const void* blob, bool with_velocity, StateVector* s) {
  const auto* cache = static_cast<const SpkEvaluationCache*>(blob);
  return in_window(tdb, cache) && spk_chain_state(cache, cache->target, cache->center, tdb, with_velocity, s);
}

bool spk_position_cb(const SplitJulianDate& tdb, const void* blob, Vector3* out) {
  StateVector s;
  if (out == nullptr || !spk_callback_state(tdb, blob, false, &s)) return false;
  *out = s.position;
  return true;
}

bool spk_velocity_cb(const SplitJulianDate& tdb, const void* blob, Vector3* out) {
  StateVector s;
  if (out == nullptr || !spk_callback_state(tdb, blob, true, &s)) return false;
  *out = s.velocity;
  return true;
}

bool spk_acceleration_cb(const SplitJulianDate& tdb, const void* blob, Vector3* out) {
  const auto* cache = static_cast<const SpkEvaluationCache*>(blob);
  if (out == nullptr || !in_window(tdb, cache)) return false;
  if (has_type21_segment(cache)) return spk_acceleration_by_difference(cache, tdb, out);
  StateVector s;
  if (!spk_chain_state(cache, cache->target, cache->center, tdb, true, &s)) return false;
  *out = s.acceleration;
  return true;
}

bool spk_state_cb(const SplitJulianDate& tdb, const void* blob, StateVector* out) {
  const auto* cache = static_cast<const SpkEvaluationCache*>(blob);
  if (out == nullptr || !in_window(tdb, cache)) return false;
  if (cache->target == cache->center) {
    zero_state(out);
    return true;
  }
  if (!spk_chain_state(cache, cache->target, cache->center, tdb, true, out)) return false;
  Vector3 a;
  if (has_type21_segment(cache) && spk_acceleration_by_difference(cache, tdb, &a)) out->acceleration = a;
  return true;
}

}  // namespace velmor::internal
