#pragma once
// The Chinese calendar context: a query context aimed at the Sun's apparent geocentric longitude in the true
// ecliptic of date, and a calendar zone. On it the solar terms around an instant are found (the jie, odd term
// indices, start the BaZi months) and instants get their civil day numbers.
#include <cstdint>
#include <vector>

#include "bazi/civil_days.h"
#include "bazi/solar_term.h"
#include "observe/query_context.h"
#include "runtime/route_query.h"
#include "time/split_date.h"
#include "time/status.h"

namespace velmor {

struct ChineseCalendarContext {
  QueryContext query;
  ZoneConfig zone;
};

// Term kinds of find_solar_term.
inline constexpr std::int32_t kAnySolarTerm = 0;
inline constexpr std::int32_t kJieTerm = 1;  // odd term indices
inline constexpr std::int32_t kQiTerm = 2;   // even term indices

// The QueryContext defaults (which create the process-wide runtime on first use) and the standard zone.
void chinese_calendar_context_defaults(ChineseCalendarContext* out);

// A context from a copy of source: observer and route center the Earth, options 0x1D, frame kind 2 (true ecliptic
// of date), the Sun as the only deflector. 0; -1 for a null pointer or an invalid zone. Copying the source's set
// bits may throw std::bad_alloc.
StatusCode chinese_calendar_context_init(ChineseCalendarContext* out, const QueryContext* source,
                                         const ZoneConfig& zone);

// The solar term of the given kind nearest before t (after 0; a term within kSolarTermCoincidenceDays of t counts
// as before) or after t (after 1), t in UT. Returns 0 with the term; -1 for a null context or output, an invalid t
// or zone; -5001 when no term qualifies (always for a kind other than 0-2); statuses of the body-state API and the
// crossing search pass through. The output is reset first; the diagnostic (may be null) is that of the last
// longitude sample, or of the failing call.
StatusCode find_solar_term(const ChineseCalendarContext* context, const SplitJulianDate& t, std::int32_t after,
                           std::int32_t kind, SolarTermResult* out, EphemerisDiagnostic* diagnostic);
StatusCode find_previous_jie(const ChineseCalendarContext* context, const SplitJulianDate& t, SolarTermResult* out,
                             EphemerisDiagnostic* diagnostic);
StatusCode find_next_jie(const ChineseCalendarContext* context, const SplitJulianDate& t, SolarTermResult* out,
                         EphemerisDiagnostic* diagnostic);

// Civil day number of an event instant in the context's zone: a standard zone takes solar terms (kind 1) and new
// moons (other kinds) before 1960 from the historical tables; otherwise floor(t + offset + 0.5).
std::int64_t event_civil_day(const ChineseCalendarContext* context, std::int32_t kind, const SplitJulianDate& t);
// floor(t + offset + 0.5) in the context's zone, whatever its mode.
std::int64_t local_civil_day_number(const ChineseCalendarContext* context, const SplitJulianDate& t);

// The longitude samples that the term searches of one instant take, kept for further look-ups of that instant
// (the previous and the next jie of a forward start of luck). Every search of an instant starts 40 days before it,
// so its candidates and look-ups walk the same offsets; each offset is evaluated once and its diagnostic replayed.
struct SolarTermSamples {
  struct Sample {
    double offset;
    StatusCode status;
    double longitude;
    double rate;
    EphemerisDiagnostic diagnostic;
  };
  SplitJulianDate t;                   // the instant the samples belong to ({0, NaN}: none yet)
  bool have_longitude = false;         // the apparent longitude at t itself
  StatusCode longitude_status = 0;
  double longitude = 0.0;
  EphemerisDiagnostic longitude_diagnostic;
  std::vector<Sample> samples;
  std::uint64_t evaluations = 0;       // body-state calls made, for measurements
  std::uint64_t requests = 0;          // body-state results asked for, each answered by a call or a kept sample
};

// How find_solar_term_sampled searches: skipping the candidate terms that cannot be chosen and sharing samples
// change no successful result and no diagnostic written with it; both off is the plain search of every candidate.
struct SolarTermSearchOptions {
  bool skip_unreachable_candidates = true;
  bool share_samples = true;
};

// find_solar_term with the samples of earlier look-ups of the same t (samples may be null: none kept; samples of
// another instant are dropped first). A sample that cannot be kept for want of memory is evaluated again later.
StatusCode find_solar_term_sampled(const ChineseCalendarContext* context, const SplitJulianDate& t,
                                   std::int32_t after, std::int32_t kind, SolarTermResult* out,
                                   EphemerisDiagnostic* diagnostic, SolarTermSamples* samples,
                                   const SolarTermSearchOptions& options = SolarTermSearchOptions{});

}  // namespace velmor
