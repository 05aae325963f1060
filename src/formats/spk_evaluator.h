#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sources/ephemeris_evaluator.h"
#include "formats/spk_kernel.h"
#include "formats/spk_records.h"
#include "sources/state_vector.h"
#include "time/split_date.h"

// SPK evaluators: the state of a target relative to a center over a TDB window, summed along a chain of segments
// of data types 2, 3, 20 and 21 in frame J2000 (segments of other types, such as 1, or of other frames, such as
// ECLIPJ2000, are skipped: they are never chained, loaded or evaluated). The build copies every coefficient record
// that meets the window into one cache, reading each word of the file at most once however many summaries name it,
// so a build holds no more than the file's words (and a segment record per summary it loads); evaluation never reads
// the file again. Every read a build issues is first checked to lie within its segment, whose words the opening held
// to the file, whatever a directory read again after a rewrite claims. A segment answers only inside its summary's
// span, whose bounds are compared with instants as split dates made exactly (sjd_from_seconds_since_j2000); a
// record is chosen, and its time argument formed, from the instant's seconds past J2000
// (sjd_seconds_since_j2000). Times in seconds are TDB seconds past J2000; windows are Julian dates (TDB). Nothing
// here throws: failures are false results.
namespace velmor::internal {

// NAIF's id of J2000, the one frame SPK routes and evaluators answer in.
inline constexpr std::int32_t kSpkJ2000Frame = 1;

// True for a summary that routes are made of and builds chain and load: data type 2, 3, 20 or 21, frame J2000.
bool spk_summary_answers(const SpkSegmentSummary& s);

// One step of a chain. Stepping from `body`'s parent to `body` through a segment (target, center) adds the segment's
// state when not reversed and subtracts it when reversed.
struct SpkChainLink {
  std::int32_t body = 0;
  std::int32_t parent = -1;  // index of the link it was reached from in the search queue; -1 for the first
  std::int32_t segment_target = 0;
  std::int32_t segment_center = 0;
  bool reversed = false;
};

// The loaded part of one segment. Offsets index the cache's pool.
struct SpkLoadedSegment {
  double start = 0.0;  // the summary's span, which the segment answers; its loaded records may cover less
  double stop = 0.0;
  std::int32_t target = 0;
  std::int32_t center = 0;
  std::int32_t frame = 0;
  std::int32_t data_type = 0;
  std::uint64_t record_offset = 0;
  std::int32_t record_count = 0;
  std::int32_t record_size = 0;
  std::int32_t first_record = 0;  // index in the segment of the first loaded record
  double init = 0.0;              // types 2, 3, 20: start of the segment's first record
  double interval = 0.0;          // types 2, 3, 20: seconds per record
  double distance_scale = 0.0;    // type 20: DSCALE, km
  double time_scale = 0.0;        // type 20: TSCALE, s
  std::int32_t max_dimension = 0;    // type 21: MAXDIM
  std::int32_t segment_records = 0;  // type 21: N
  std::uint64_t epoch_offset = 0;    // type 21: the N record epochs
  std::uint64_t directory_offset = 0;  // type 21: the N / 100 epoch directory, when N >= 100
};

// A link of the chain the build loaded, with the run of loaded segments of its pair: segments
// [first_segment, end_segment) of the cache (the loader appends each link's segments together).
struct SpkResolvedLink {
  std::int32_t segment_target = 0;
  std::int32_t segment_center = 0;
  bool reversed = false;
  std::size_t first_segment = 0;
  std::size_t end_segment = 0;
};

// The blob of an SPK evaluator; read-only once built.
struct SpkEvaluationCache {
  std::int32_t target = 0;
  std::int32_t center = 0;
  double start = 0.0;  // window, Julian dates TDB
  double end = 0.0;
  SplitJulianDate start_instant;  // the window as split dates, for the callbacks' range test
  SplitJulianDate end_instant;
  std::vector<SpkLoadedSegment> segments;
  std::vector<double> pool;
  // The build chain after its first link, filled by load_spk_segments; empty for a cache assembled otherwise.
  std::vector<SpkResolvedLink> links;
};

// Builds an evaluator of kind 2 for target relative to center over [start_jd, end_jd] (TDB; a zero-length window is
// allowed). False when the window is not finite or reversed, no chain of supported segments covers the window less
// the rounding of its dates (find_spk_window_chain), a directory or record range is bad, memory runs out, or nothing
// is loaded for two different bodies. A non-null out is first emptied, releasing the blobs it held.
bool build_spk_evaluator(const SpkKernel* kernel, std::int32_t target, std::int32_t center, EphemerisEvaluator* out,
                         double start_jd, double end_jd);
// As build_spk_evaluator over a kernel opened for this build only; one verification of the source, after the last
// read, covers the opening and the build. With `expected` given, the file opened must be that version (else false).
// *settled, when given, says whether the evaluator may outlive the build (built, from a version settled when it
// was opened: is_file_version_settled); false on failure.
bool build_spk_evaluator_from_path(const std::string& path, std::int32_t target, std::int32_t center,
                                   EphemerisEvaluator* out, double start_jd, double end_jd,
                                   const FileIdentity* expected = nullptr, bool* settled = nullptr);
// The cache alone (*out null on failure).
bool build_spk_cache(const SpkKernel* kernel, std::int32_t target, std::int32_t center, SpkEvaluationCache** out,
                     double start_jd, double end_jd);
// Null-safe release function of SPK evaluators.
void release_spk_cache(void* cache);

// Breadth-first chain search over the kernel's summaries that spk_summary_answers whose (target, center) pair covers
// the whole window [s0, s1] (gaps of at most 1e-6 s bridged). The shortest chain wins; among equals the first in
// queue and file order. Target equal to center gives an empty chain.
bool find_spk_chain(const SpkKernel* kernel, std::int32_t target, std::int32_t center, double s0, double s1,
                    std::vector<SpkChainLink>* chain);
// The chain a build over [start_jd, end_jd] (Julian dates, TDB) loads: find_spk_chain over the window in seconds
// less spk_time_rounding of its dates at each end (about 2e-4 s), since a window's end made of a segment's start or
// stop (a route's coverage is, rounded outward) may lie that far outside the segment. False for a window that is not
// finite or reversed.
bool find_spk_window_chain(const SpkKernel* kernel, std::int32_t target, std::int32_t center, double start_jd,
                           double end_jd, std::vector<SpkChainLink>* chain);
// The same search over the cache's loaded segments that hold the instant (spk_segment_holds). Target equal to center
// gives the first link alone.
bool find_spk_chain(const SpkEvaluationCache* cache, std::int32_t target, std::int32_t center,
                    const SplitJulianDate& t, std::vector<SpkChainLink>* chain);

// Loads every summary of each link's pair that spk_summary_answers and shares an instant with the window, appending
// one loaded segment to the cache per summary, in link then file order, and one resolved link per link after the
// first to cache->links. s0 and s1 are the seconds past J2000 of the window's first and last instants
// (sjd_seconds_since_j2000), and a summary's span is taken in the same seconds of its bounds made split dates, so
// that the records planned are exactly those that the instants of both choose: an instant on a bound answers from
// the record its seconds pick, never from a neighbour that a bound rounded the other way would leave. The words the
// summaries need (their records meeting the window; type 21's epochs and directory) are read once each into the
// pool, where summaries naming the same or overlapping words share them. False, the cache partly filled, when a
// directory or record range is bad, a read fails or memory runs out.
bool load_spk_segments(const SpkKernel* kernel, const std::vector<SpkChainLink>& chain, SpkEvaluationCache* cache,
                       double s0, double s1);

// Directory of a type 2 or 3 segment: init and interval (s), record size and record count. The readers hold the
// record size to what evaluation accepts (types 2 and 3: 2 + 3n or 2 + 6n, type 20: 3n + 3, n from 1 to 128) and
// N records to the segment, so that a directory read again at a build, after a rewrite, fails it before anything
// is read or allocated.
struct SpkChebyshevDirectory {
  double init = 0.0;
  double interval = 0.0;
  std::int32_t record_size = 0;
  std::int32_t record_count = 0;
  double distance_scale = 0.0;  // type 20 only
  double time_scale = 0.0;      // type 20 only
};
bool read_spk_type2_3_directory(const SpkKernel* kernel, const SpkSegmentSummary& summary,
                                SpkChebyshevDirectory* out);
bool read_spk_type20_directory(const SpkKernel* kernel, const SpkSegmentSummary& summary,
                               SpkChebyshevDirectory* out);

// True when t (a valid split date) lies in [start, stop] seconds past J2000, the bounds made split dates exactly.
bool spk_segment_holds(double start, double stop, const SplitJulianDate& t);
// True when `e` is an SPK evaluator (build_spk_evaluator's) that holds no data at t: t is a valid instant outside its
// window, or a link of its chain has no loaded segment whose span holds t. Such an instant lies beyond the segments
// the evaluator stands for, as an instant of a route's coverage may only by the outward rounding of its Julian dates.
// False for any other evaluator, and for an SPK evaluator with a chain at t whose evaluation fails there.
bool spk_evaluator_lacks_instant(const EphemerisEvaluator* e, const SplitJulianDate& t);
// State of target relative to center summed along the evaluation-form chain at t. The velocity is zero when
// `with_velocity` is false. For the cache's own pair with resolved links it neither searches nor allocates (same
// answer as the search: see spk_evaluator.cpp); any other pair is searched, which allocates.
bool spk_chain_state(const SpkEvaluationCache* cache, std::int32_t target, std::int32_t center,
                     const SplitJulianDate& t, bool with_velocity, StateVector* out);
// One loaded segment's state at t, which its summary's span must hold. Types 2, 3 and 20: the record that the floor
// of the instant's seconds from init over the record length picks among the loaded ones, at tau from the same
// seconds, refused when tau lies farther beyond +-1 than spk_time_rounding of its operands allows (a record that
// does not reach the instant), or when the part of that rounding that init adds beyond the instant and MID exceeds
// kSpkMaxTauRounding (an init too far out to tell, as a crafted one is). Type 21: the record of the first epoch past
// the instant's seconds.
bool eval_spk_segment(const SpkEvaluationCache* cache, const SpkLoadedSegment& segment, const SplitJulianDate& t,
                      bool with_velocity, StateVector* out);
// Acceleration as a difference of chain velocities: central with 0.001 day where the window allows, else one-sided
// with a step of at most 0.001 day that stays inside the window.
bool spk_acceleration_by_difference(const SpkEvaluationCache* cache, const SplitJulianDate& instant, Vector3* out);
bool has_type21_segment(const SpkEvaluationCache* cache);

// Evaluator functions; each requires a valid instant inside the window, both ends included.
bool spk_position_cb(const SplitJulianDate& tdb, const void* cache, Vector3* out);
bool spk_velocity_cb(const SplitJulianDate& tdb, const void* cache, Vector3* out);
bool spk_acceleration_cb(const SplitJulianDate& tdb, const void* cache, Vector3* out);
bool spk_state_cb(const SplitJulianDate& tdb, const void* cache, StateVector* out);

}  // namespace velmor::internal
