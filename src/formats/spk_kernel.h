#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "formats/file_source.h"

// Reader of JPL DAF/SPK kernels (little-endian only). Opening reads the file record and the chain of summary
// records; segment data is read later, on demand, by byte range. Nothing here throws: every failure is a false
// result or an empty source.
namespace velmor::internal {

// One segment descriptor. Times are TDB seconds past J2000 (JD 2451545); addresses are 1-based DAF word addresses.
struct SpkSegmentSummary {
  double start = 0.0;
  double stop = 0.0;
  std::int32_t target = 0;
  std::int32_t center = 0;
  std::int32_t frame = 0;
  std::int32_t data_type = 0;
  std::int32_t begin_address = 0;
  std::int32_t end_address = 0;
  std::int32_t summary_record = 0;
  std::int32_t index_in_record = 0;
};

// An opened kernel: its source and every segment summary in file order (of every data type). Never changed after
// opening; reads go by offset through a descriptor of the process-wide pool (time/pooled_file.h), so several threads
// may read one kernel at once and a kernel holds no descriptor of its own. A file renamed over the kernel's path is
// never read: while the pool keeps the descriptor it reads the file opened, and once the pool has closed it the path
// must still name the version the kernel was opened from (its FileIdentity), else every read fails. The opening and
// each evaluator build verify the source once after their last read, so a file rewritten, truncated, grown or
// renamed over meanwhile fails them and no build mixes two contents.
struct SpkKernel {
  FileSource source;
  std::vector<SpkSegmentSummary> summaries;
  std::int32_t first_summary_record = 0;  // FWARD
  std::int32_t last_summary_record = 0;   // BWARD
  std::int32_t first_free_address = 0;    // FREE
  // Set by open_spk_kernel: the version opened, and whether what is read from it may outlive the read
  // (is_file_version_settled when it was opened), the kernel itself held for later builds included.
  FileIdentity identity;
  bool settled = false;
};

inline constexpr std::uint64_t kDafRecordBytes = 1024;

// A count stored as a double (NSUM, NEXT, RSIZE, N, MAXDIM): finite, from 0 to 2147483647 and within 1e-9 of a whole
// number, which is taken as floor(x + 0.5). False, nothing written, otherwise.
bool daf_whole_count(double x, std::int32_t* out);

// True when record `record` (1-based, 1024 bytes each) lies wholly inside a file of `file_size` bytes.
bool is_daf_record_inside(std::int64_t record, std::uint64_t file_size);

// The most summaries read_daf_summaries gives for a file of `file_size` bytes: a chain it reads visits each record
// of the file at most once (one that comes back to a record loops until the visit bound refuses the file), and a
// record holds at most 25 summaries (ND = 2, NI = 6: 5 words each after the 3 control words).
std::uint64_t most_daf_summaries(std::uint64_t file_size);

// Reads the file record and walks the summary records of `source` into `kernel`. On success the kernel takes the
// source (it then owns the context); on failure the kernel's summaries are left empty and the source stays the
// caller's. Refuses a file under 1024 bytes, an identification word not starting "DAF/SPK", ND != 2, NI != 6,
// summary records outside the file, a "BIG-IEEE" format word, a bad NEXT or NSUM, a chain visiting more records than
// the file holds, any summary whose span is not finite and ordered or whose data words leave the file, and a source
// that fails its verification after the last record is read.
bool read_daf_summaries(const FileSource& source, SpkKernel* kernel);
// read_daf_summaries without the closing verification, for a reader that goes on reading the source and verifies
// after its own last read (an evaluator built straight from a path): one identity check then covers both.
bool read_daf_summaries_unverified(const FileSource& source, SpkKernel* kernel);

// Opens and reads the kernel at `path` into a new kernel (*out); false leaves *out null.
bool open_spk_kernel(const std::string& path, SpkKernel** out);
// Null-safe: releases the source and frees the kernel.
void destroy_spk_kernel(SpkKernel* kernel);

// `length` bytes at byte `offset` of the kernel's source. False for a null buffer, a zero length, a source without a
// read function or a range that leaves the source.
bool read_file_source_bytes(const SpkKernel* kernel, std::uint64_t offset, void* buffer, std::uint64_t length);
// The little-endian double at 1-based word address `word`; false when it lies outside the source.
bool read_daf_double(const SpkKernel* kernel, std::int64_t word, double* out);
// `count` doubles from word address `word` into *out (replacing its contents); false for count 0 or above 2^61 - 1,
// a range that leaves the source, a failed read or memory exhaustion (then *out is empty).
bool read_daf_doubles(const SpkKernel* kernel, std::int64_t word, std::uint64_t count, std::vector<double>* out);
// The same into `count` doubles at `out`, which the caller provides; on failure their contents are unspecified.
bool read_daf_doubles(const SpkKernel* kernel, std::int64_t word, std::uint64_t count, double* out);

}  // namespace velmor::internal
