#include "bazi/civil_days.h"

#include <bit>
#include <cmath>

namespace velmor {

namespace {

constexpr std::int64_t kTableScale = 1000000000;  // table values are Julian dates in units of 1e-9 day
// The tables hold the traditional calendar; from this Julian date (1960-01-01) on plain rounding is used.
constexpr double kHistoricalTablesEnd = 2436935.0;

// Event index of a Julian date: one solar term per 365.2422 / 24 days from JD 2451259 (the March equinox of 1999,
// index 53265), one new moon per 29.5306 days from JD 2451551 (index 33655), each shifted by a lead of 7 or 14 days
// so that a date near an event maps to that event.
double event_index(std::int32_t kind, double jd) {
  if (kind == kEventSolarTerm) return std::floor((jd + 7.0 - 2451259.0) / 365.2422 * 24.0) + 53265.0;
  return std::floor((jd + 14.0 - 2451551.0) / 29.5306) + 33655.0;
}

}  // namespace

ZoneConfig default_zone_config() { return ZoneConfig{}; }

ZoneConfig make_zone_config_minutes(std::int32_t minutes) {
  return ZoneConfig{1, 0, minutes, 0, minutes * 0.25};
}

bool is_valid_zone_config(const ZoneConfig& zone) {
  const auto mode = static_cast<std::uint32_t>(zone.mode);
  const auto kind = static_cast<std::uint32_t>(zone.offset_kind);
  if (mode > 1 || kind > 1) return false;
  if (mode == 0) return kind == 0 && zone.utc_offset_minutes == 480;
  if (kind == 0) return zone.utc_offset_minutes >= -840 && zone.utc_offset_minutes <= 840;
  return std::isfinite(zone.longitude_degrees) && zone.longitude_degrees >= -180.0 &&
         zone.longitude_degrees <= 180.0;
}

double zone_offset_days(const ZoneConfig& zone) {
  if (zone.offset_kind == 1) return zone.longitude_degrees / 360.0;
  return zone.utc_offset_minutes / 1440.0;
}

std::int64_t civil_day_number(const SplitJulianDate& t, double offset_days) {
  return sjd_add_days(t, offset_days + 0.5).day;
}

bool historical_table_day(const HistoricalEventTable& table, std::uint32_t x, std::int64_t* out) {
  if (out == nullptr) return false;
  for (std::uint32_t i = 0; i < table.segment_count; ++i) {
    const HistoricalSegment& row = table.segments[i];
    if (x >= row.first && x - row.first < row.count) {
      *out = (row.base + static_cast<std::int64_t>(x - row.first) * row.step + kTableScale / 2) / kTableScale;
      return true;
    }
  }
  if (x < table.tail_first || x - table.tail_first >= table.tail_count) return false;
  const std::uint32_t g = x - table.tail_first;
  const std::int64_t offset = table.tail_term_offsets != nullptr ? table.tail_term_offsets[g % 24] : 0;
  std::int64_t day = (static_cast<std::int64_t>(g) * table.tail_step + table.tail_base + offset + kTableScale / 2) /
                     kTableScale;
  const std::uint32_t word = g / 64;
  const std::uint32_t block = g / 256;
  if (word >= table.correction_word_count || block >= table.rank_count) return false;
  const std::uint64_t bit = std::uint64_t{1} << (g % 64);
  if ((table.correction_words[word] & bit) != 0) {
    std::uint32_t rank = table.ranks[block];
    for (std::uint32_t w = 4 * block; w < word; ++w) rank += std::popcount(table.correction_words[w]);
    rank += std::popcount(table.correction_words[word] & (bit - 1));
    if (rank / 64 >= table.sign_word_count) return false;
    day += ((table.sign_words[rank / 64] >> (rank % 64)) & 1) != 0 ? 1 : -1;
  }
  *out = day;
  return true;
}

std::int64_t historical_event_day(std::int32_t kind, const SplitJulianDate& t, double jd, double offset_days) {
  if (jd < kHistoricalTablesEnd) {
    const HistoricalEventTable& table = kind == kEventSolarTerm ? kHistoricalSolarTerms : kHistoricalNewMoons;
    const double x = event_index(kind, jd);
    std::int64_t day = 0;
    if (x >= 0.0 && x < static_cast<double>(table.tail_first + table.tail_count) &&
        historical_table_day(table, static_cast<std::uint32_t>(x), &day)) {
      return day;
    }
  }
  return civil_day_number(t, offset_days);
}

}  // namespace velmor
