#include "time/eop_table.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "time/angles.h"
#include "time/builtin_eop.h"
#include "time/file_bytes.h"
#include "time/gzip_member.h"
#include "time/split_date.h"

namespace velmor {
namespace {

constexpr double kMjdZero = 2400000.5;
// IERS Conventions 2010, eq. 5.13: s' = -47 microarcseconds per Julian century.
constexpr double kSPrimeRate = -4.7e-5;
// A finals2000A line is 187 characters; 80 bounds the row count of any text from above.
constexpr std::size_t kMinBytesPerRow = 80;
constexpr std::int32_t kMinLineLength = 86;
constexpr std::int32_t kMaxFieldWidth = 32;

// Fixed columns of the finals2000A layout (0-based offset, width).
struct Field {
  std::int32_t offset;
  std::int32_t width;
};
constexpr Field kMjd{7, 8};
constexpr Field kPolarX{18, 9};
constexpr Field kPolarY{37, 9};
constexpr Field kUt1MinusUtc{58, 10};
constexpr Field kLengthOfDay{79, 7};
constexpr Field kBulletinADx{97, 9};
constexpr Field kBulletinADy{116, 9};

bool parse_field(const char* line, std::int32_t length, Field f, double* out) {
  return parse_fixed_double(line, length, f.offset, f.width, out);
}

bool is_line_end(char c) { return c == '\n' || c == '\r'; }

// Parses, sorts and deduplicates into rows; the shared body of the text parser and both loaders.
bool parse_rows(const char* text, std::size_t length, EopRow* rows, std::uint64_t capacity, std::uint64_t* count) {
  std::uint64_t n = 0;
  std::size_t pos = 0;
  while (pos < length) {
    std::size_t end = pos;
    while (end < length && !is_line_end(text[end])) ++end;
    // A line longer than int32 cannot be a finals2000A line; it is skipped rather than truncated.
    if (end > pos && end - pos <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()) &&
        n < capacity && parse_eop_line(text + pos, static_cast<std::int32_t>(end - pos), &rows[n])) {
      ++n;
    }
    pos = end + 1;
  }
  if (n == 0) return false;
  std::sort(rows, rows + n, [](const EopRow& a, const EopRow& b) { return a.jd_utc < b.jd_utc; });
  const EopRow* last = std::unique(rows, rows + n, [](const EopRow& a, const EopRow& b) {
    return a.jd_utc == b.jd_utc;
  });
  *count = static_cast<std::uint64_t>(last - rows);
  return true;
}

// Allocates a row block bounded by the text length and parses into it; the block is freed unless it is handed out.
StatusCode table_from_text(const char* text, std::size_t length, EopTable* out) {
  const std::size_t capacity = std::max<std::size_t>(length / kMinBytesPerRow, 1);
  std::unique_ptr<EopRow[]> rows(new (std::nothrow) EopRow[capacity]);
  if (!rows) return kStatusOutOfMemory;
  std::uint64_t count = 0;
  if (!parse_rows(text, length, rows.get(), capacity, &count)) return kStatusBadFileFormat;
  out->rows = rows.release();
  out->count = count;
  return kStatusOk;
}

}  // namespace

bool parse_fixed_double(const char* line, std::int32_t line_length, std::int32_t offset, std::int32_t width,
                        double* out) {
  if (out == nullptr || line == nullptr || offset < 0 || width <= 0 || width >= kMaxFieldWidth) return false;
  if (offset > line_length || width > line_length - offset) return false;
  const char* p = line + offset;
  const char* end = p + width;
  while (p < end && (*p == ' ' || *p == '\t')) ++p;
  // from_chars does not take a '+'; accept one in front of a digit or point, as a C decimal parser would.
  if (p < end && *p == '+' && p + 1 < end && (std::isdigit(static_cast<unsigned char>(p[1])) || p[1] == '.')) ++p;
  double value = 0.0;
  const auto result = std::from_chars(p, end, value, std::chars_format::general);
  if (result.ec != std::errc() || result.ptr == p) return false;
  // finals2000A never holds nan or inf; refuse them rather than pass a poisoned row on.
  if (!std::isfinite(value)) return false;
  for (const char* q = result.ptr; q < end; ++q) {
    if (*q != ' ') return false;
  }
  *out = value;
  return true;
}

bool parse_eop_line(const char* line, std::int32_t length, EopRow* out) {
  if (line == nullptr || out == nullptr || length < kMinLineLength) return false;
  double mjd, x, y, dut1, lod;
  if (!parse_field(line, length, kMjd, &mjd) || !parse_field(line, length, kPolarX, &x) ||
      !parse_field(line, length, kPolarY, &y) || !parse_field(line, length, kUt1MinusUtc, &dut1) ||
      !parse_field(line, length, kLengthOfDay, &lod)) {
    return false;
  }
  double dx = 0.0, dy = 0.0;
  if (!parse_field(line, length, kBulletinADx, &dx)) dx = 0.0;
  if (!parse_field(line, length, kBulletinADy, &dy)) dy = 0.0;
  out->jd_utc = mjd + kMjdZero;
  out->ut1_minus_utc = dut1;
  out->xp = x * kArcsecondToRadian;
  out->yp = y * kArcsecondToRadian;
  out->s_prime = julian_centuries_from_jd(out->jd_utc) * kSPrimeRate * kArcsecondToRadian;
  out->lod = lod * 0.001;
  out->dx = dx * kArcsecondToRadian / 1000.0;
  out->dy = dy * kArcsecondToRadian / 1000.0;
  return true;
}

bool parse_eop_text(const char* text, std::int32_t length, EopRow* rows, std::uint64_t capacity,
                    std::uint64_t* count) {
  if (text == nullptr || length <= 0 || rows == nullptr || capacity == 0 || count == nullptr) return false;
  return parse_rows(text, static_cast<std::size_t>(length), rows, capacity, count);
}

StatusCode load_eop_file(const char* path, EopTable* out) {
  if (path == nullptr || out == nullptr) return kStatusInvalidArgument;
  try {
    std::vector<std::uint8_t> bytes;
    const StatusCode read = read_file_bytes(path, &bytes);
    if (read != kStatusOk) return read;
    return table_from_text(reinterpret_cast<const char*>(bytes.data()), bytes.size(), out);
  } catch (const std::bad_alloc&) {
    return kStatusOutOfMemory;
  } catch (...) {
    return kStatusInternalError;
  }
}

StatusCode load_builtin_eop(EopTable* out) {
  if (out == nullptr) return kStatusInvalidArgument;
  try {
    std::vector<std::uint8_t> text;
    if (!gunzip_buffer(builtin_eop_gzip_data(), builtin_eop_gzip_size(), &text)) return kStatusBlockLoadFailed;
    if (text.empty()) return kStatusBadFileFormat;
    return table_from_text(reinterpret_cast<const char*>(text.data()), text.size(), out);
  } catch (const std::bad_alloc&) {
    return kStatusOutOfMemory;
  } catch (...) {
    return kStatusInternalError;
  }
}

void free_eop_table(EopTable* table) {
  if (table == nullptr) return;
  delete[] table->rows;
  table->rows = nullptr;
  table->count = 0;
}

}  // namespace velmor
