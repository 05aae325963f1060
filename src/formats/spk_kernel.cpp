/*
 * Opens a little-endian DAF/SPK kernel in three steps: it checks the file record, walks the
 * forward chain of summary records and collects every segment summary. Segment words are then read
 * on demand by 1-based word address. read_daf_summaries_unverified does the walking and writes to
 * the kernel only once the whole chain has been accepted. read_daf_summaries adds the source
 * verification, and open_spk_kernel adds opening the path and recording the file's identity and
 * settled state. The word readers turn address w into byte offset (w - 1) * 8 and check the range
 * against the source size before any read.
 */
#include "formats/spk_kernel.h"

#include "time/little_endian.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

namespace velmor::internal {
namespace {

// Number of 1024-byte summary-record bytes taken by NSUM summaries of ND = 2, NI = 6 (5 words each).
constexpr std::uint64_t kSummaryBytes = 40;
// Each summary record starts with three 8-byte control words, so (1024 - 24) / 40 = 25 summaries
// fit in one record.
constexpr std::uint64_t kSummaryHeaderBytes = 24;

bool check_file_record(const unsigned char* rec, std::uint64_t size, std::int32_t* fward, std::int32_t* bward,
                       std::int32_t* free_address) {
  // Only the first seven bytes are compared, so any identification word beginning with them
  // passes.
  if (std::memcmp(rec, "DAF/SPK", 7) != 0) return false;
  // ND and NI at bytes 8 and 12 fix the 40-byte summary layout that read_summary decodes; any
  // other shape is refused.
  if (load_i32_le(rec + 8) != 2 || load_i32_le(rec + 12) != 6) return false;
  const std::int32_t f = load_i32_le(rec + 76);
  const std::int32_t b = load_i32_le(rec + 80);
  const std::int32_t free_word = load_i32_le(rec + 84);
  // FWARD and BWARD must name whole records inside the file; FREE need only be positive, since
  // nothing here reads at it.
  if (!is_daf_record_inside(f, size) || !is_daf_record_inside(b, size) || free_word <= 0) return false;
  // A big-endian file is refused, because every load here is little-endian.
  if (std::memcmp(rec + 88, "BIG-IEEE", 8) == 0) return false;
  *fward = f;
  *bward = b;
  *free_address = free_word;
  return true;
}

bool read_summary(const unsigned char* p, std::uint64_t size, SpkSegmentSummary* out) {
  SpkSegmentSummary s;
  s.start = load_f64_le(p);
  s.stop = load_f64_le(p + 8);
  s.target = load_i32_le(p + 16);
  s.center = load_i32_le(p + 20);
  s.frame = load_i32_le(p + 24);
  s.data_type = load_i32_le(p + 28);
  s.begin_address = load_i32_le(p + 32);
  s.end_address = load_i32_le(p + 36);
  if (!std::isfinite(s.start) || !std::isfinite(s.stop) || s.start > s.stop) return false;
  if (s.begin_address < 1 || s.end_address < s.begin_address) return false;
  // Word addresses are 1-based, so word 129 starts at byte 1024; a segment of words 129..256 spans
  // 1024 bytes and needs a file of at least 2048.
  const std::uint64_t first_byte = (static_cast<std::uint64_t>(s.begin_address) - 1) * 8;
  const std::uint64_t words =
      static_cast<std::uint64_t>(static_cast<std::int64_t>(s.end_address) - s.begin_address + 1);
  // Compared by subtraction, so first_byte + words * 8 is never formed; words is below 2^32, so
  // words * 8 cannot wrap.
  if (first_byte > size || size - first_byte < words * 8) return false;
  *out = s;
  return true;
}

// `count` words from 1-based word address `word` lie inside the kernel's source: count from 1 to 2^61 - 1.
bool is_daf_range_inside(const SpkKernel* kernel, std::int64_t word, std::uint64_t count) {
  if (kernel == nullptr || word < 1 || count == 0 || count > (std::uint64_t{1} << 61) - 1) return false;
  const std::uint64_t size = kernel->source.size;
  // Compared before multiplying, so (word - 1) * 8 cannot wrap for a huge word. With an 8000-byte
  // source, word 1000 and count 1 give offset 7992 with one word left, which is accepted; word
  // 1001 gives offset 8000 with none left, which is refused.
  if (static_cast<std::uint64_t>(word) - 1 > size / 8) return false;
  const std::uint64_t offset = (static_cast<std::uint64_t>(word) - 1) * 8;
  return offset <= size && (size - offset) / 8 >= count;
}

}  // namespace

bool daf_whole_count(double x, std::int32_t* out) {
  if (!std::isfinite(x) || x < 0.0 || x > 2147483647.0) return false;
  // Example: 3.0000000001 rounds to 3 and lies 1e-10 away, so 3 is written; 2.5 rounds to 3 but
  // lies 0.5 away and is refused.
  const double rounded = std::floor(x + 0.5);
  if (std::fabs(x - rounded) > 1e-9) return false;
  *out = static_cast<std::int32_t>(rounded);
  return true;
}

bool is_daf_record_inside(std::int64_t record, std::uint64_t file_size) {
  if (file_size < kDafRecordBytes || record <= 0) return false;
  // Record r occupies bytes (r - 1) * 1024 up to r * 1024, so it fits when r is at most the count
  // of whole records; a 3000-byte file holds only records 1 and 2.
  return static_cast<std::uint64_t>(record) <= file_size / kDafRecordBytes;
}

std::uint64_t most_daf_summaries(std::uint64_t file_size) {
  // Example: a 4096-byte file has 4 records of at most 25 summaries each, so at most 100.
  return file_size / kDafRecordBytes * ((kDafRecordBytes - kSummaryHeaderBytes) / kSummaryBytes);
}

bool read_daf_summaries_unverified(const FileSource& source, SpkKernel* kernel) {
  if (kernel == nullptr || source.read == nullptr || source.size < kDafRecordBytes) return false;
  // The first records in one read: the chain of summary records starts among them in a kernel without a long comment
  // area (record 2 when there is none, 3 in DE421), and every read of a file is a system call, which costs as much
  // as the rest of an opening.
  constexpr std::uint64_t kHeadRecords = 4;
  unsigned char head[kHeadRecords * kDafRecordBytes];
  // A two-record file reads only 2048 bytes; the size check above guarantees the first record,
  // which check_file_record needs.
  const std::uint64_t head_bytes = std::min(source.size / kDafRecordBytes, kHeadRecords) * kDafRecordBytes;
  if (!source.read(source.context, 0, head, head_bytes)) return false;
  std::int32_t fward = 0, bward = 0, free_address = 0;
  if (!check_file_record(head, source.size, &fward, &bward, &free_address)) return false;

  std::vector<SpkSegmentSummary> summaries;
  try {
    // Allowing one visit per record plus one means a NEXT that loops back exhausts this bound and
    // refuses the file instead of walking forever.
    const std::uint64_t max_visits = source.size / kDafRecordBytes + 1;
    std::uint64_t visited = 0;
    std::int64_t r = fward;
    while (r > 0) {
      if (!is_daf_record_inside(r, source.size) || visited + 1 > max_visits) return false;
      ++visited;
      const std::uint64_t at = (static_cast<std::uint64_t>(r) - 1) * kDafRecordBytes;
      unsigned char read_record[kDafRecordBytes];
      const unsigned char* record = read_record;
      // A record already held in the head buffer is used from there without another read.
      if (at + kDafRecordBytes <= head_bytes) {
        record = head + at;
      } else if (!source.read(source.context, at, read_record, kDafRecordBytes)) {
        return false;
      }
      std::int32_t nsum = 0, next = 0;
      // NSUM is the third control word and NEXT the first; both are doubles that must hold whole
      // counts.
      if (!daf_whole_count(load_f64_le(record + 16), &nsum)) return false;
      // Refuses an NSUM above 25, the most that fit after the control words, before any summary is
      // read.
      if (static_cast<std::uint64_t>(nsum) * kSummaryBytes + kSummaryHeaderBytes > kDafRecordBytes) return false;
      if (!daf_whole_count(load_f64_le(record), &next)) return false;
      for (std::int32_t j = 0; j < nsum; ++j) {
        SpkSegmentSummary s;
        if (!read_summary(record + kSummaryHeaderBytes + kSummaryBytes * static_cast<std::uint64_t>(j), source.size,
                          &s))
          return false;
        s.summary_record = static_cast<std::int32_t>(r);
        s.index_in_record = j;
        summaries.push_back(s);
      }
      // A NEXT of 0 ends the chain through the loop condition.
      r = next;
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  // The kernel is written only after the whole chain succeeded, so a failure anywhere above leaves
  // it unchanged.
  kernel->source = source;
  kernel->summaries = std::move(summaries);
  kernel->first_summary_record = fward;
  kernel->last_summary_record = bward;
  kernel->first_free_address = free_address;
  return true;
}

bool read_daf_summaries(const FileSource& source, SpkKernel* kernel) {
  if (!read_daf_summaries_unverified(source, kernel)) return false;
  if (verify_source(source)) return true;
  *kernel = SpkKernel{};  // the source goes back to the caller
  return false;
}

bool open_spk_kernel(const std::string& path, SpkKernel** out) {
  // Taken before the file is opened, so the settled judgement covers everything from opening to
  // the last read.
  const FileClockTime began = file_clock_now();
  FileIdentity identity;
  FileSource source = open_file_source(path, &identity);
  if (out == nullptr) {
    // No kernel took the source, so it is released here.
    release_file_source(&source);
    return false;
  }
  *out = nullptr;
  SpkKernel* kernel = new (std::nothrow) SpkKernel;
  if (kernel == nullptr) {
    release_file_source(&source);
    return false;
  }
  if (!read_daf_summaries(source, kernel)) {
    // On failure the source was left with this function, so it is released before the kernel is
    // freed.
    release_file_source(&source);
    delete kernel;
    return false;
  }
  kernel->identity = identity;
  kernel->settled = is_file_version_settled(identity, began);
  *out = kernel;
  return true;
}

void destroy_spk_kernel(SpkKernel* kernel) {
  if (kernel == nullptr) return;
  release_file_source(&kernel->source);
  delete kernel;
}

bool read_file_source_bytes(const SpkKernel* kernel, std::uint64_t offset, void* buffer, std::uint64_t length) {
  return kernel != nullptr && read_source_bytes(kernel->source, offset, buffer, length);
}

bool read_daf_double(const SpkKernel* kernel, std::int64_t word, double* out) {
  if (kernel == nullptr || out == nullptr || word < 1) return false;
  const std::uint64_t offset = (static_cast<std::uint64_t>(word) - 1) * 8;
  // Word w occupies bytes 8(w - 1) to 8w - 1, so w must not exceed the count of whole 8-byte words
  // in the source.
  if (static_cast<std::uint64_t>(word) > kernel->source.size / 8) return false;
  unsigned char bytes[8];
  if (!read_file_source_bytes(kernel, offset, bytes, 8)) return false;
  *out = load_f64_le(bytes);
  return true;
}

bool read_daf_doubles(const SpkKernel* kernel, std::int64_t word, std::uint64_t count, double* out) {
  if (out == nullptr || !is_daf_range_inside(kernel, word, count)) return false;
  // Bytes go straight into the caller's doubles; on a little-endian host they already are the
  // values.
  if (!read_file_source_bytes(kernel, (static_cast<std::uint64_t>(word) - 1) * 8, out, count * 8)) return false;
  if constexpr (std::endian::native == std::endian::big) {
    // On a big-endian host each double is decoded in place from its little-endian bytes.
    for (std::uint64_t i = 0; i < count; ++i) out[i] = load_f64_le(reinterpret_cast<const unsigned char*>(out + i));
  }
  return true;
}

bool read_daf_doubles(const SpkKernel* kernel, std::int64_t word, std::uint64_t count, std::vector<double>* out) {
  if (out == nullptr || !is_daf_range_inside(kernel, word, count)) return false;
  try {
    out->resize(count);
  } catch (const std::bad_alloc&) {
    out->clear();
    // Shrinking after a failed growth releases any storage, so *out is left empty.
    out->shrink_to_fit();
    return false;
  }
  if (!read_daf_doubles(kernel, word, count, out->data())) {
    out->clear();
    return false;
  }
  return true;
}

}  // namespace velmor::internal
