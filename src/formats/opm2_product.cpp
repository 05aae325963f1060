/*
 * Decodes a product of this format in two stages. read_opm2_layout reads the directory and the
 * small chunks (identity, grid, domain, scales, model terms) into a head product, and plans where
 * each coefficient's run of fields starts in the RCOF chunk. decode_opm2_window then copies that
 * head, decodes from the runs only the segments that overlap an optional time window, and builds
 * the segment start times. The in-memory entry points wrap an image as a file source and run both
 * stages. Allocation and length errors are caught at each public entry and returned as false or
 * null; find_opm2_segment maps a split Julian date to a kept segment.
 */
#include "formats/opm2_product.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>

#include "formats/file_source.h"

namespace velmor {
namespace {

// 2^63 as an exact double; the upper bound that keeps to_int64's cast inside int64.
constexpr double kTwoPow63 = 9223372036854775808.0;
constexpr double kSegmentTolerance = 1e-9;  // days, at both ends of the span
// Also keeps the mask (1 << width) - 1 in BitReader::read defined, since width never reaches 64.
constexpr std::uint8_t kMaxFieldBits = 63;
constexpr std::uint64_t kDomainBytes = 24;
constexpr std::uint64_t kRcofHeadBytes = 24;

// Floor or ceiling of a finite double as int64, refused outside [-2^63, 2^63) before the cast.
bool to_int64(double v, std::int64_t* out) {
  // The negated test also refuses NaN, for which every comparison is false. The range is half-open
  // because -2^63 is an int64 and 2^63 is not.
  if (!(v >= -kTwoPow63 && v < kTwoPow63)) return false;
  *out = static_cast<std::int64_t>(v);
  return true;
}

// Little-endian bit stream over [begin, end) of a chunk. A field of up to 63 bits may start at any bit of a
// byte, so up to 70 bits are buffered: the buffer is 128 bits wide.
struct BitReader {
  const std::uint8_t* bytes;
  std::uint64_t index;
  std::uint64_t end;
  unsigned __int128 buffer = 0;
  unsigned count = 0;

  // Refills a byte at a time until width bits are buffered and takes them from the low end, so a
  // byte's low bit comes first. For example, width 5 from an empty buffer reads one byte, returns
  // its low 5 bits and keeps 3. False when the bytes end first; the buffer is then left partly
  // filled.
  bool read(unsigned width, std::uint64_t* value) {
    while (count < width) {
      if (index >= end) return false;
      // count < width <= 63 before each shift, so a byte lands at most at bit 62 and the highest
      // buffered bit is 69, inside 128.
      buffer |= static_cast<unsigned __int128>(bytes[index++]) << count;
      count += 8;
    }
    *value = static_cast<std::uint64_t>(buffer) & ((std::uint64_t{1} << width) - 1);
    buffer >>= width;
    count -= width;
    return true;
  }

  // Drops buffered bits when enough are held; otherwise empties the buffer, jumps whole bytes and
  // loads the next byte shifted by the leftover bits. For example, an empty buffer and 11 bits:
  // one byte jumped, and the next byte >> 3 leaves 5 bits.
  bool skip(std::uint64_t bits) {
    if (bits <= count) {
      buffer >>= bits;
      count -= static_cast<unsigned>(bits);
      return true;
    }
    bits -= count;
    buffer = 0;
    count = 0;
    const std::uint64_t whole = bits / 8;
    // Compared against end - index rather than index + whole, so a huge skip cannot wrap.
    if (whole > end - index) return false;
    index += whole;
    const unsigned rest = static_cast<unsigned>(bits % 8);
    if (rest != 0) {
      if (index >= end) return false;
      buffer = bytes[index++] >> rest;
      count = 8 - rest;
    }
    return true;
  }
};

// Zigzag mapping: 0 to 0, 1 to -1, 2 to 1, 3 to -2; 0 - (u & 1) is all ones for odd u.
std::int64_t zigzag_decode(std::uint64_t u) { return static_cast<std::int64_t>((u >> 1) ^ (0 - (u & 1))); }

// Layout: u32 kind at 0, f64 a at 8, f64 b at 16. Kind 1 keeps a and b as absolute pads; kind 2
// needs a == b and keeps one relative pad. Any other kind, or a pad that is negative or not
// finite, is refused.
bool decode_domain(const std::uint8_t* chunk, std::uint64_t length, Opm2Product* p) {
  if (length != kDomainBytes) return false;
  const std::uint32_t kind = load_u32_le(chunk);
  const double a = load_f64_le(chunk + 8);
  const double b = load_f64_le(chunk + 16);
  if (!std::isfinite(a) || !std::isfinite(b) || !(a >= 0.0) || !(b >= 0.0)) return false;
  p->domain_kind = kind;
  if (kind == 1) {
    p->pad_before = a;
    p->pad_after = b;
    p->relative_pads = false;
    p->relative_pad = 0.0;
    return true;
  }
  if (kind == 2 && a == b) {
    p->pad_before = 0.0;
    p->pad_after = 0.0;
    p->relative_pads = true;
    p->relative_pad = a;
    return true;
  }
  return false;
}

// Layout: u16 components (must be 3), u16 n, a flag byte whose low bit must be set, then n doubles
// from byte 8, so n = 4 gives 40 bytes. Every scale must be finite and positive.
bool decode_scales(const std::uint8_t* chunk, std::uint64_t length, Opm2Product* p) {
  if (length < 8) return false;
  const std::uint16_t components = load_u16_le(chunk);
  const std::uint16_t n = load_u16_le(chunk + 2);
  if (components != 3 || n < 1 || (chunk[4] & 1) == 0) return false;
  if (length != 8 * (static_cast<std::uint64_t>(n) + 1)) return false;
  p->scales.resize(n);
  for (std::uint32_t j = 0; j < n; ++j) {
    const double s = load_f64_le(chunk + 8 + 8 * static_cast<std::uint64_t>(j));
    if (!std::isfinite(s) || !(s > 0.0)) return false;
    p->scales[j] = s;
  }
  return true;
}

// Follows model_kind from the decoded identity. Kinds 2-4 hold c x values, c y values, then 2m
// rotation values, m being 4 from 10 doubles up and 3 below. For example, 14 doubles give m 4 and
// c 3: x at 0-2, y at 3-5, rotation at 6-13. With 8 doubles, m is 3 and c is 1.
bool decode_model(const std::uint8_t* chunk, std::uint64_t length, Opm2Product* p) {
  const std::uint32_t kind = p->identity.model_kind;
  if (kind == 1) return length == 0;
  if (kind >= 2 && kind <= 4) {
    if (length % 8 != 0) return false;
    const std::uint64_t count = length / 8;
    if (count % 2 != 0 || count < 8) return false;
    const std::uint32_t m = count >= 10 ? 4 : 3;
    const std::uint64_t c = (count - 2 * m) / 2;
    std::vector<double> values(count);
    for (std::uint64_t i = 0; i < count; ++i) {
      values[i] = load_f64_le(chunk + 8 * i);
      if (!std::isfinite(values[i])) return false;
    }
    p->x_series.assign(values.begin(), values.begin() + c);
    p->y_series.assign(values.begin() + c, values.begin() + 2 * c);
    p->rotation_series.assign(values.begin() + 2 * c, values.end());
    p->rotation_count = m;
    return true;
  }
  if (kind == 5) {
    // Kind 5: u16 degree e, component count and fixed word, then epoch, time scale and period at
    // 8, 16 and 24, twelve angle terms in 32-127, then 3(e + 1) base coefficients from 128; e = 2
    // gives 200 bytes.
    if (length < 32 || length % 8 != 0) return false;
    Opm2FrameModel& f = p->frame_model;
    f.degree = load_u16_le(chunk);
    const std::uint64_t per_component = static_cast<std::uint64_t>(f.degree) + 1;
    if (length != 128 + 24 * per_component) return false;
    f.component_count = load_u16_le(chunk + 2);
    f.fixed_word = load_u16_le(chunk + 4);
    f.epoch_jd = load_f64_le(chunk + 8);
    f.time_scale = load_f64_le(chunk + 16);
    f.period = load_f64_le(chunk + 24);
    if (f.component_count != 3 || f.fixed_word != 1) return false;
    if (!std::isfinite(f.epoch_jd) || !std::isfinite(f.time_scale) || f.time_scale == 0.0 ||
        !std::isfinite(f.period) || f.period == 0.0) {
      return false;
    }
    for (int k = 0; k < 12; ++k) f.angle_terms[k] = load_f64_le(chunk + 32 + 8 * k);
    f.base_series.resize(3 * per_component);
    for (std::uint64_t i = 0; i < 3 * per_component; ++i) f.base_series[i] = load_f64_le(chunk + 128 + 8 * i);
    return true;
  }
  return false;
}

// What a product holds, reported as its evaluator's data size. The image (a file read by range, or a gzip member
// inflated for one build) is never kept, so it is not counted.
std::uint64_t compute_footprint(const Opm2Product& p) {
  // Each segment start counts as two 8-byte numbers, every other entry as one.
  const std::uint64_t numbers = p.coefficients.size() + 2 * p.segment_starts.size() + p.scales.size() +
                                p.x_series.size() + p.y_series.size() + p.rotation_series.size() +
                                p.frame_model.base_series.size();
  return 8 * numbers;
}

bool mids_usable(const Opm2Product& p) {
  return std::isfinite(p.first_mid) && std::isfinite(p.last_mid) && p.first_mid <= p.last_mid;
}

// The RCOF header (its first 24 bytes) of a chunk of `length` bytes for n = `scale_count`: three components, the
// width table W and the bit data D placed so that W + 3n <= D <= length.
bool check_rcof_head(const std::uint8_t* head, std::uint64_t length, std::uint32_t scale_count, std::uint64_t* table,
                     std::uint64_t* data) {
  // Header fields at offsets 0, 2, 4, 8 and 16: components, n, width table size, W and D, the last
  // two relative to the chunk.
  const std::uint16_t components = load_u16_le(head);
  const std::uint16_t n = load_u16_le(head + 2);
  const std::uint32_t table_size = load_u32_le(head + 4);
  const std::uint64_t w = load_u64_le(head + 8);
  const std::uint64_t d = load_u64_le(head + 16);
  if (components != 3 || n < 1 || n != scale_count) return false;
  const std::uint64_t widths_count = 3 * static_cast<std::uint64_t>(n);
  if (table_size != widths_count) return false;
  // Written so that a W near 2^64 cannot wrap.
  if (d > length || w > d || widths_count > d - w) return false;
  *table = w;
  *data = d;
  return true;
}

// Where each coefficient's run of S fields starts, from the widths and the three streams that follow D in a chunk at
// `chunk_offset`; the streams must fill the chunk exactly. With S < 2^31 and at most 65535 x 63 bits per segment,
// every bit count below stays far from 2^64.
bool plan_field_runs(const std::vector<std::uint8_t>& widths, std::uint64_t chunk_offset, std::uint64_t data,
                     std::uint64_t length, std::uint64_t segment_count, Opm2FieldRuns* runs) {
  // The three component streams follow one another from D. Inside a stream, run j holds
  // segment_count fields of width w, so it starts at S times the sum of the earlier widths. For
  // example, widths 5 and 7 with S 10: run 1 starts at bit 50, byte 6 bit 2, and the stream takes
  // 15 bytes.
  if (segment_count == 0 || segment_count > kOpm2MaxSegments || widths.empty() || widths.size() % 3 != 0) return false;
  const std::uint64_t n = widths.size() / 3;
  runs->segment_count = segment_count;
  runs->widths = widths;
  runs->first_byte.assign(widths.size(), 0);
  runs->first_bit.assign(widths.size(), 0);
  std::uint64_t position = data;
  for (std::uint64_t c = 0; c < 3; ++c) {
    std::uint64_t bits = 0;  // from the stream's start to the current run
    for (std::uint64_t j = 0; j < n; ++j) {
      const std::uint8_t w = widths[c * n + j];
      if (w < 1 || w > kMaxFieldBits) return false;
      // first_byte includes chunk_offset, so read_field_runs reads from the source directly,
      // without the chunk's offset.
      runs->first_byte[c * n + j] = chunk_offset + position + bits / 8;
      runs->first_bit[c * n + j] = static_cast<std::uint8_t>(bits % 8);
      bits += segment_count * w;
    }
    const std::uint64_t stream_bytes = (bits + 7) / 8;
    // position never passes length, so length - position cannot wrap.
    if (stream_bytes > length - position) return false;
    position += stream_bytes;
  }
  // The streams must end exactly at the chunk's end; trailing bytes are refused.
  return position == length;
}

// Decodes the fields of segments [skipped, skipped + kept) of every run, reading from each run only the bytes
// that hold them, into the product's layout: value j of component c of kept segment s at (3 s + c) n + j.
bool read_field_runs(const Opm2FieldRuns& runs, const internal::FileSource& source, std::uint64_t skipped,
                     std::uint64_t kept, std::vector<std::int64_t>* out) {
  // Reads, for each run, only the bytes holding bits [begin, end) of the kept segments. For
  // example, first_bit 2, width 7, skipped 3 and kept 2 give bits 23-37: bytes 2-4 are read and 7
  // bits are skipped. Output slot (3 s + c) n + j puts a segment's three components together.
  const std::uint64_t count = runs.segment_count;
  if (kept == 0 || skipped > count || kept > count - skipped || runs.widths.empty()) return false;
  const std::uint64_t runs_count = runs.widths.size();  // 3n
  const std::uint64_t n = runs_count / 3;
  const std::uint64_t values = runs_count * kept;  // < 3 x 2^16 x 2^31
  // A count beyond what the vector can hold is refused before assign.
  if (values > out->max_size()) return false;
  out->assign(values, 0);
  std::vector<std::uint8_t> bytes;
  for (std::uint64_t r = 0; r < runs_count; ++r) {
    const unsigned w = runs.widths[r];
    const std::uint64_t begin = runs.first_bit[r] + skipped * w;  // bits from the run's first byte
    const std::uint64_t end = begin + kept * w;
    const std::uint64_t first = begin / 8;
    bytes.resize(static_cast<std::size_t>((end + 7) / 8 - first));
    if (!internal::read_source_bytes(source, runs.first_byte[r] + first, bytes.data(), bytes.size())) return false;
    BitReader reader{bytes.data(), 0, bytes.size()};
    if (!reader.skip(begin % 8)) return false;
    const std::uint64_t c = r / n;
    const std::uint64_t j = r % n;
    for (std::uint64_t s = 0; s < kept; ++s) {
      std::uint64_t u = 0;
      if (!reader.read(w, &u)) return false;
      (*out)[(3 * s + c) * n + j] = zigzag_decode(u);
    }
  }
  return true;
}

// Reads the chunk `e` whole into *out.
bool read_chunk(const internal::FileSource& source, const Opm2DirectoryEntry& e, std::vector<std::uint8_t>* out) {
  // A zero-length chunk needs no read and leaves *out empty.
  if (e.length > out->max_size()) return false;
  out->resize(static_cast<std::size_t>(e.length));
  return e.length == 0 || internal::read_source_bytes(source, e.offset, out->data(), e.length);
}

// Order matters: EPHE gives the model kind and the date range, GRID the segment count the runs
// need, and QNTB the n that the RCOF header must match.
bool layout_steps(const internal::FileSource& source, Opm2Layout* layout) {
  Opm2Product* p = &layout->head;
  std::uint8_t header[kOpm2HeaderMinBytes];
  std::vector<Opm2DirectoryEntry> entries;
  if (!read_opm2_directory_from(source, header, &entries)) return false;
  const auto* ephe = find_opm2_chunk(entries, kOpm2TagEphe);
  const auto* grid = find_opm2_chunk(entries, kOpm2TagGrid);
  const auto* domn = find_opm2_chunk(entries, kOpm2TagDomn);
  const auto* qntb = find_opm2_chunk(entries, kOpm2TagQntb);
  const auto* rcof = find_opm2_chunk(entries, kOpm2TagRcof);
  const auto* modl = find_opm2_chunk(entries, kOpm2TagModl);
  // One buffer is reused for every chunk; read_chunk resizes it each time.
  std::vector<std::uint8_t> bytes;
  if (ephe->length != kOpm2EpheBytes || !read_chunk(source, *ephe, &bytes) ||
      !decode_opm2_ephe(bytes.data(), bytes.size(), &p->identity)) {
    return false;
  }
  if (grid->length != kOpm2GridBytes || !read_chunk(source, *grid, &bytes) ||
      !decode_opm2_grid(bytes.data(), bytes.size(), &p->grid)) {
    return false;
  }
  const std::int64_t first = p->grid.first_index;
  const double length_days = p->grid.segment_days;
  const double origin = p->grid.origin_jd;
  // Midpoints of the first and last whole segment; for example, F = 10, 32-day segments, origin 0
  // and S = 4 give 336 and 432.
  p->first_mid = (static_cast<double>(first) + 0.5) * length_days + origin;
  p->last_mid =
      (static_cast<double>(first + static_cast<std::int64_t>(p->grid.segment_count)) - 0.5) * length_days + origin;
  if (!mids_usable(*p)) return false;

  if (domn->length != kDomainBytes || !read_chunk(source, *domn, &bytes) ||
      !decode_domain(bytes.data(), bytes.size(), p)) {
    return false;
  }
  // QNTB is 8 (n + 1) bytes for n < 2^16: its length is checked against its first word before it is read.
  std::uint8_t scales_head[8];
  // Only the first 8 bytes are read to learn n, so a declared length that disagrees is refused
  // before a large read.
  if (qntb->length < 8 || !internal::read_source_bytes(source, qntb->offset, scales_head, 8)) return false;
  if (qntb->length != 8 * (static_cast<std::uint64_t>(load_u16_le(scales_head + 2)) + 1)) return false;
  if (!read_chunk(source, *qntb, &bytes) || !decode_scales(bytes.data(), bytes.size(), p)) return false;
  // Model terms of kind 1 are empty and of kind 5 hold e + 1 base coefficients a component (e read first), so only
  // kinds 2 to 4 read a chunk whose length is the file's to choose.
  const std::uint32_t kind = p->identity.model_kind;
  if (kind < 1 || kind > 5 || (kind == 1 && modl->length != 0)) return false;
  if (kind == 5) {
    std::uint8_t degree[2];
    // The degree is read alone first so that the chunk length is checked before the whole chunk is
    // read.
    if (modl->length < 32 || !internal::read_source_bytes(source, modl->offset, degree, 2) ||
        modl->length != 128 + 24 * (static_cast<std::uint64_t>(load_u16_le(degree)) + 1)) {
      return false;
    }
  }
  if (!read_chunk(source, *modl, &bytes) || !decode_model(bytes.data(), bytes.size(), p)) return false;

  std::uint8_t rcof_head[kRcofHeadBytes];
  std::uint64_t table = 0;
  std::uint64_t data = 0;
  // n fits in 16 bits, since it came from a u16 in QNTB.
  const auto n = static_cast<std::uint32_t>(p->scales.size());
  if (rcof->length < kRcofHeadBytes || !internal::read_source_bytes(source, rcof->offset, rcof_head, kRcofHeadBytes) ||
      !check_rcof_head(rcof_head, rcof->length, n, &table, &data)) {
    return false;
  }
  std::vector<std::uint8_t> widths(3 * static_cast<std::size_t>(n));
  // check_rcof_head ensured W + 3n <= D <= length, so the table lies inside the chunk.
  if (!internal::read_source_bytes(source, rcof->offset + table, widths.data(), widths.size())) return false;
  if (!plan_field_runs(widths, rcof->offset, data, rcof->length, p->grid.segment_count, &layout->runs)) return false;
  return true;
}

// Starts from a copy of the head each time, so one layout serves many windows. Without a window
// every segment is decoded. With one, floor and ceil of the window's offsets in segments are
// intersected with [F, F + S). For example, origin 0, 32-day segments, F 0, S 10 and window 40-100
// keep segments 1-3: skipped 1, kept 3.
bool window_steps(const Opm2Layout& layout, const internal::FileSource& fields, bool use_window, Opm2Product* p,
                  double ws, double we) {
  *p = layout.head;
  const std::int64_t first = p->grid.first_index;
  const std::uint64_t count = p->grid.segment_count;
  const double length_days = p->grid.segment_days;
  const double origin = p->grid.origin_jd;
  // Kept segments [kept_first, kept_end) as segment numbers; decode_opm2_grid guarantees first + count fits.
  std::int64_t kept_first = first;
  std::int64_t kept_end = first + static_cast<std::int64_t>(count);
  if (use_window) {
    if (!(ws < we) || count == 0 || !(length_days > 0.0)) return false;
    // The window must lie inside the product's own date range.
    if (!(ws >= p->identity.jd_start) || !(we <= p->identity.jd_end)) return false;
    const double lo = std::floor((ws - origin) / length_days);
    const double hi = std::ceil((we - origin) / length_days);
    std::int64_t lo_index = 0;
    std::int64_t hi_index = 0;
    if (!std::isfinite(lo) || !std::isfinite(hi) || !to_int64(lo, &lo_index) || !to_int64(hi, &hi_index)) {
      return false;
    }
    kept_first = std::max(first, lo_index);
    kept_end = std::min(kept_end, hi_index);
    if (!(kept_first < kept_end)) return false;
  }
  // Unsigned differences, taken after kept_first >= first and kept_first < kept_end hold, so no
  // signed difference can overflow.
  const std::uint64_t kept = static_cast<std::uint64_t>(kept_end) - static_cast<std::uint64_t>(kept_first);
  const std::uint64_t skipped = static_cast<std::uint64_t>(kept_first) - static_cast<std::uint64_t>(first);
  if (!read_field_runs(layout.runs, fields, skipped, kept, &p->coefficients)) return false;
  // The range is rewritten only after the fields are decoded. jd_start and jd_end become the
  // window itself, not segment edges, so build_opm2_segment_times works on the kept segments.
  if (use_window) {
    p->identity.jd_start = ws;
    p->identity.jd_end = we;
    p->grid.first_index = kept_first;
    p->grid.segment_count = kept;
  }
  if (!build_opm2_segment_times(p)) return false;
  // Taken after the segment starts are built, so they are counted.
  p->footprint = compute_footprint(*p);
  // first_mid and last_mid still come from the file's whole grid, not the window.
  if (p->rotation_count != 0) {
    if (p->rotation_series.size() < 2 * static_cast<std::uint64_t>(p->rotation_count)) return false;
    if (p->grid.segment_count == 0 || !(length_days > 0.0) || !mids_usable(*p)) return false;
  }
  if (p->identity.model_kind == 5) {
    if (p->grid.segment_count == 0 || !(length_days > 0.0)) return false;
    if (p->frame_model.time_scale == 0.0 || p->frame_model.period == 0.0) return false;
  }
  return true;
}

}  // namespace

void init_opm2_product(Opm2Product* p) {
  if (p != nullptr) *p = Opm2Product{};
}

// Swapping with empty vectors releases their storage, not just their sizes; other fields and the
// struct itself stay.
void destroy_opm2_product(Opm2Product* p) {
  if (p == nullptr) return;
  std::vector<SplitJulianDate>().swap(p->segment_starts);
  std::vector<double>().swap(p->scales);
  std::vector<std::int64_t>().swap(p->coefficients);
  std::vector<double>().swap(p->x_series);
  std::vector<double>().swap(p->y_series);
  std::vector<double>().swap(p->rotation_series);
  std::vector<double>().swap(p->frame_model.base_series);
}

// Only for an Opm2Product allocated with new, as load_opm2_window does.
void free_opm2_product(void* product) {
  auto* p = static_cast<Opm2Product*>(product);
  if (p == nullptr) return;
  destroy_opm2_product(p);
  delete p;
}

// On any failure, an allocation error included, the layout is reset to empty, so no part-built
// layout remains.
bool read_opm2_layout(const internal::FileSource& source, Opm2Layout* layout) {
  if (layout == nullptr) return false;
  try {
    *layout = Opm2Layout{};
    if (layout_steps(source, layout)) return true;
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  *layout = Opm2Layout{};
  return false;
}

// On failure *product may be left partly written, since window_steps overwrites it first.
bool decode_opm2_window(const Opm2Layout& layout, const internal::FileSource& fields, bool use_window,
                        Opm2Product* product, double window_start, double window_end) {
  if (product == nullptr) return false;
  try {
    return window_steps(layout, fields, use_window, product, window_start, window_end);
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
}

Opm2Product* load_opm2_window(const Opm2Layout& layout, const internal::FileSource& fields, double window_start,
                              double window_end) {
  auto* p = new (std::nothrow) Opm2Product();
  if (p == nullptr) return nullptr;
  // A window is used only when start < end, so (0, 0) from the short overload below decodes every
  // segment.
  if (!decode_opm2_window(layout, fields, window_start < window_end, p, window_start, window_end)) {
    free_opm2_product(p);
    return nullptr;
  }
  return p;
}

bool decode_opm2_product(const std::uint8_t* image, std::uint64_t size, bool use_window, Opm2Product* product,
                         double window_start, double window_end) {
  if (image == nullptr || product == nullptr) return false;
  // One memory source serves both the layout and the fields.
  const internal::FileSource source = internal::memory_file_source(image, size);
  Opm2Layout layout;
  return read_opm2_layout(source, &layout) &&
         decode_opm2_window(layout, source, use_window, product, window_start, window_end);
}

Opm2Product* load_opm2_product(const std::uint8_t* image, std::uint64_t size, double window_start,
                               double window_end) {
  if (image == nullptr) return nullptr;
  const internal::FileSource source = internal::memory_file_source(image, size);
  Opm2Layout layout;
  if (!read_opm2_layout(source, &layout)) return nullptr;
  return load_opm2_window(layout, source, window_start, window_end);
}

Opm2Product* load_opm2_product(const std::uint8_t* image, std::uint64_t size) {
  return load_opm2_product(image, size, 0.0, 0.0);
}

// Works on an RCOF chunk already in memory: chunk_offset is 0, so run positions are relative to
// the chunk. check_rcof_head keeps W + 3n inside the chunk, so the width copy below stays in
// bounds.
bool decode_opm2_coefficients(const std::uint8_t* chunk, std::uint64_t length, std::uint64_t segment_count,
                              std::uint32_t scale_count, std::uint64_t skipped, std::uint64_t kept,
                              std::vector<std::int64_t>* out) {
  if (chunk == nullptr || out == nullptr || length < kRcofHeadBytes) return false;
  try {
    std::uint64_t table = 0;
    std::uint64_t data = 0;
    if (!check_rcof_head(chunk, length, scale_count, &table, &data)) return false;
    const std::vector<std::uint8_t> widths(chunk + table, chunk + table + 3 * static_cast<std::uint64_t>(scale_count));
    Opm2FieldRuns runs;
    return plan_field_runs(widths, 0, data, length, segment_count, &runs) &&
           read_field_runs(runs, internal::memory_file_source(chunk, length), skipped, kept, out);
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
}

// Converts start, end and origin, then each kept segment's start (first_index + i) x days +
// origin. Each start and start + days must be finite and strictly ordered, so a segment length
// lost to rounding at that magnitude is refused.
bool build_opm2_segment_times(Opm2Product* p) {
  if (p == nullptr) return false;
  const std::uint64_t kept = p->grid.segment_count;
  const double length_days = p->grid.segment_days;
  if (kept == 0 || !(length_days > 0.0)) return false;
  if (!sjd_from_jd(p->identity.jd_start, &p->start) || !sjd_from_jd(p->identity.jd_end, &p->end) ||
      !sjd_from_jd(p->grid.origin_jd, &p->origin)) {
    return false;
  }
  // The kept range lies inside the file's [F, F + S), whose end decode_opm2_grid checked to fit in int64.
  if (p->grid.first_index > std::numeric_limits<std::int64_t>::max() - static_cast<std::int64_t>(kept)) return false;
  p->segment_starts.clear();
  p->segment_starts.reserve(kept);
  for (std::uint64_t i = 0; i < kept; ++i) {
    const double t = static_cast<double>(p->grid.first_index + static_cast<std::int64_t>(i)) * length_days +
                     p->grid.origin_jd;
    if (!std::isfinite(t) || !std::isfinite(t + length_days) || !(t + length_days > t)) return false;
    SplitJulianDate s;
    if (!sjd_from_jd(t, &s)) return false;
    p->segment_starts.push_back(s);
  }
  return true;
}

// t may lie outside [start, end] by at most the tolerance. Within it of the end, t maps to the
// last segment, so the range's own end is found. Otherwise the segment is floor((t - origin) /
// days) less first_index; for example, origin 0, 32-day segments, first_index 1 and t = 70 give m
// 2 and index 1.
bool find_opm2_segment(const Opm2Product& p, const SplitJulianDate& t, std::uint64_t* index) {
  if (index == nullptr) return false;
  const std::uint64_t kept = p.grid.segment_count;
  if (kept != p.segment_starts.size() || !(p.grid.segment_days > 0.0)) return false;
  const double from_start = sjd_minus(t, p.start);
  const double from_end = sjd_minus(t, p.end);
  if (!std::isfinite(from_start) || !std::isfinite(from_end)) return false;
  if (from_start < -kSegmentTolerance || from_end > kSegmentTolerance) return false;
  if (std::abs(from_end) <= kSegmentTolerance) {
    *index = kept - 1;
    return true;
  }
  const double m = std::floor(sjd_minus(t, p.origin) / p.grid.segment_days);
  std::int64_t segment = 0;
  if (!std::isfinite(m) || !to_int64(m, &segment)) return false;
  // segment - F' in unsigned arithmetic, after the sign test, so that no signed difference can overflow.
  if (segment < p.grid.first_index) return false;
  const std::uint64_t i = static_cast<std::uint64_t>(segment) - static_cast<std::uint64_t>(p.grid.first_index);
  if (i >= kept) return false;
  *index = i;
  return true;
}

}  // namespace velmor
