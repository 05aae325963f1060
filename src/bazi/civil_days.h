#pragma once
// Civil day numbers of instants in a calendar zone, and the historical tables that give the traditional calendar's
// days of solar terms and new moons before 1960 (Beijing time).
#include <cstdint>

#include "time/split_date.h"
#include "time/status.h"

namespace velmor {

// A calendar zone: a fixed offset east of UTC given in minutes or by a longitude.
struct ZoneConfig {
  std::int32_t mode = 0;                 // 0 standard (UTC+8, historical tables), 1 custom
  std::int32_t offset_kind = 0;          // 0: utc_offset_minutes; 1: longitude_degrees / 360 days
  std::int32_t utc_offset_minutes = 480;
  std::int32_t reserved = 0;
  double longitude_degrees = 120.0;      // east longitude
};

// The standard zone {0, 0, 480, 0, 120.0}.
ZoneConfig default_zone_config();
// A custom zone of m minutes east of UTC: {1, 0, m, 0, m * 0.25}.
ZoneConfig make_zone_config_minutes(std::int32_t minutes);
// Standard zones: offset_kind 0 and exactly 480 minutes. Custom zones: minutes in [-840, 840], or a finite
// longitude in [-180, 180]. Mode and offset_kind are compared as unsigned.
bool is_valid_zone_config(const ZoneConfig& zone);
// The zone's offset in days: minutes / 1440 (offset_kind 0) or longitude / 360 (offset_kind 1).
double zone_offset_days(const ZoneConfig& zone);

// floor(t + offset_days + 0.5) computed on the split date: the civil day number of t in a zone. 0 when t + offset
// cannot be normalised (a non-finite fraction or offset).
std::int64_t civil_day_number(const SplitJulianDate& t, double offset_days);

// Event kinds of the historical tables.
inline constexpr std::int32_t kEventSolarTerm = 1;  // any other kind means a new moon

// Civil day of a solar term (kind 1) or new moon (other kinds) at instant t with Julian date jd (t as a double). Before
// JD 2436935 the day comes from the historical tables of the event whose index the date maps to, as tabulated;
// otherwise (and for dates that map outside the tables or do not compare) it is civil_day_number(t, offset_days).
std::int64_t historical_event_day(std::int32_t kind, const SplitJulianDate& t, double jd, double offset_days);

// One linear piece of a historical table: for first <= x < first + count the x-th event falls on day
// (base + (x - first) step) / 10^9, rounded half up. Julian dates are kept in units of 10^-9 day.
struct HistoricalSegment {
  std::uint32_t first;
  std::uint32_t count;
  std::int64_t base;
  std::int64_t step;
};

// One table: segments, then a linear tail from tail_first on with a per-term offset (solar terms) and a correction
// of +-1 day for each set bit of the correction bitmap (bit g for tail entry g; rank r of a set bit picks sign bit r,
// set for +1). ranks[b] is the number of set correction bits before bit 256 b.
struct HistoricalEventTable {
  const HistoricalSegment* segments;
  std::uint32_t segment_count;
  std::uint32_t tail_first;
  std::uint32_t tail_count;
  std::int64_t tail_base;
  std::int64_t tail_step;
  const std::int64_t* tail_term_offsets;  // 24 entries indexed by g mod 24, or null
  const std::uint64_t* correction_words;
  std::uint32_t correction_word_count;
  const std::uint16_t* ranks;
  std::uint32_t rank_count;
  const std::uint64_t* sign_words;
  std::uint32_t sign_word_count;
};

extern const HistoricalEventTable kHistoricalSolarTerms;
extern const HistoricalEventTable kHistoricalNewMoons;

// Day of the x-th event of a table, x in [0, tail_first + tail_count). False for an x outside the table or a
// correction bit whose sign lies beyond the sign bitmap.
bool historical_table_day(const HistoricalEventTable& table, std::uint32_t x, std::int64_t* out);

}  // namespace velmor
