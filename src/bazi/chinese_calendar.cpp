#include "bazi/chinese_calendar.h"

#include <cmath>

#include "observe/body_state.h"
#include "observe/longitude_crossing.h"
#include "time/angles.h"

namespace velmor {

namespace {

constexpr std::int32_t kSun = 10;
constexpr std::int32_t kEarth = 399;
// Light time (0x01), spherical output (0x04), aberration (0x08) and deflection (0x10); true ecliptic of date.
constexpr std::uint32_t kCalendarOptions = 0x1D;
constexpr FrameKind kTrueEclipticOfDate = 2;
constexpr double kSectorRadians = 0.2617993877991494;  // pi / 12: one solar term
constexpr double kSearchLeadDays = 40.0;               // every search starts this long before the instant
constexpr double kSearchWindowDays = 400.0;
// Candidates' crossings come in the order of the angles they need from the first sample; angles closer than this
// to the birth's own angle are searched rather than decided.
constexpr double kOrderToleranceRadians = 1e-8;

bool kind_keeps(std::int32_t kind, int k) {
  switch (kind) {
    case kAnySolarTerm: return true;
    case kJieTerm: return k % 2 == 0;
    case kQiTerm: return k % 2 == 1;
    default: return false;
  }
}

int mod24(int x) { return ((x % 24) + 24) % 24; }

// The crossing search's sampler with the samples of one instant in front of it. A sample already taken at the same
// offset is answered from the list, its diagnostic copied as the body-state call wrote it.
struct SharedSampler {
  LongitudeSampler sampler;
  SolarTermSamples* samples;
  EphemerisDiagnostic* diagnostic;  // the caller's, written as the sample writes it; may be null
};

StatusCode shared_sample(void* state, double* out, double offset) {
  auto* shared = static_cast<SharedSampler*>(state);
  SolarTermSamples* samples = shared->samples;
  ++samples->requests;
  if (!std::isfinite(offset)) {
    shared->sampler.diagnostic = shared->diagnostic;
    return sample_body_longitude(&shared->sampler, out, offset);
  }
  for (const SolarTermSamples::Sample& s : samples->samples) {
    if (s.offset != offset) continue;
    if (shared->diagnostic != nullptr) *shared->diagnostic = s.diagnostic;
    if (s.status == kStatusOk) {
      out[0] = s.longitude;
      out[1] = s.rate;
    }
    return s.status;
  }
  EphemerisDiagnostic diagnostic;
  if (shared->diagnostic != nullptr) diagnostic = *shared->diagnostic;
  shared->sampler.diagnostic = &diagnostic;
  double pair[2] = {0.0, 0.0};
  const StatusCode status = sample_body_longitude(&shared->sampler, pair, offset);
  ++samples->evaluations;
  if (shared->diagnostic != nullptr) *shared->diagnostic = diagnostic;
  try {
    samples->samples.push_back(SolarTermSamples::Sample{offset, status, pair[0], pair[1], diagnostic});
  } catch (...) {
    // Not kept: a later search evaluates this offset again.
  }
  if (status == kStatusOk) {
    out[0] = pair[0];
    out[1] = pair[1];
  }
  return status;
}

// The first crossing of target after s, as find_sun_longitude_crossing finds it, through the shared samples.
StatusCode search_crossing(const ChineseCalendarContext& context, const SplitJulianDate& s, double target,
                           SplitJulianDate* out, EphemerisDiagnostic* diagnostic, SolarTermSamples* samples,
                           bool share) {
  if (!share) return find_sun_longitude_crossing(&context.query, s, 0, out, diagnostic, target);
  *out = sjd_unset();
  if (diagnostic != nullptr) *diagnostic = EphemerisDiagnostic{};
  SharedSampler shared{LongitudeSampler{}, samples, diagnostic};
  shared.sampler.context = &context.query;
  shared.sampler.body = kSun;
  shared.sampler.flags = kBodyStateRates | kBodyStateRadians;
  shared.sampler.time_is_ut = true;
  shared.sampler.t0 = s;
  shared.sampler.direction = 1;
  double offset = 0.0;
  const StatusCode status =
      search_longitude_crossing(&shared_sample, &shared, &offset, normalize_angle(target), kSearchWindowDays);
  if (status == kStatusOk) {
    *out = sjd_add_days(s, offset);
    return kStatusOk;
  }
  if (diagnostic != nullptr && diagnostic->status == kStatusOk) {
    diagnostic->status = status;
    diagnostic->target_id = kSun;
    diagnostic->jd_tdb = s;
  }
  return status;
}

struct Candidate {
  int k = 0;
  double target = 0.0;
  bool search = true;  // searched at all
  bool needed = true;  // its crossing may be the answer, so its failure is the call's
};

// Marks the candidates whose crossing cannot be the term asked for. Every candidate's search starts with the same
// sample L(s); crossings come in the order of D = angle from L(s) to the target, and the instant t lies at
// delta = angle from L(s) to L(t). So the previous term is the candidate with the largest D <= delta (or the one
// below it when that one is within the tolerance of delta), the next term the smallest D >= delta (or the one
// above it). Targets within the tolerance of L(s) itself may be found at s or a year later: they are searched.
void mark_reachable(Candidate* candidates, int count, double d_start, double delta, std::int32_t after) {
  double d[7];
  for (int i = 0; i < count; ++i) {
    d[i] = normalize_angle(candidates[i].target - d_start);
    candidates[i].search = d[i] < kOrderToleranceRadians || d[i] > kTwoPi - kOrderToleranceRadians;
    candidates[i].needed = candidates[i].search;
  }
  const double eps = kOrderToleranceRadians;
  int first = -1;
  for (int i = 0; i < count; ++i) {
    const bool fits = after == 0 ? d[i] <= delta + eps : d[i] >= delta - eps;
    if (!fits) continue;
    if (first < 0 || (after == 0 ? d[i] > d[first] : d[i] < d[first])) first = i;
  }
  if (first < 0) return;
  candidates[first].search = candidates[first].needed = true;
  if (!(std::fabs(d[first] - delta) <= eps)) return;
  int second = -1;
  for (int i = 0; i < count; ++i) {
    const bool beyond = after == 0 ? d[i] < d[first] : d[i] > d[first];
    if (!beyond) continue;
    if (second < 0 || (after == 0 ? d[i] > d[second] : d[i] < d[second])) second = i;
  }
  if (second >= 0) candidates[second].search = candidates[second].needed = true;
}

void reset_samples(SolarTermSamples* samples, const SplitJulianDate& t) {
  samples->t = t;
  samples->have_longitude = false;
  samples->samples.clear();
}

}  // namespace

void chinese_calendar_context_defaults(ChineseCalendarContext* out) {
  query_context_init(&out->query);
  out->zone = default_zone_config();
}

StatusCode chinese_calendar_context_init(ChineseCalendarContext* out, const QueryContext* source,
                                         const ZoneConfig& zone) {
  if (out == nullptr || source == nullptr || !is_valid_zone_config(zone)) return kStatusInvalidArgument;
  chinese_calendar_context_defaults(out);
  out->query = *source;
  out->zone = zone;
  out->query.settings.model_selection = &out->query.models;
  query_context_set_bodies(&out->query, kEarth, kEarth);
  out->query.settings.options = kCalendarOptions;
  out->query.settings.frame_kind = kTrueEclipticOfDate;
  return query_context_set_default_deflectors(&out->query);
}

std::int64_t event_civil_day(const ChineseCalendarContext* context, std::int32_t kind, const SplitJulianDate& t) {
  if (context == nullptr) return 0;
  const double offset = zone_offset_days(context->zone);
  if (context->zone.mode == 1) return civil_day_number(t, offset);
  return historical_event_day(kind, t, sjd_to_jd(t), offset);
}

std::int64_t local_civil_day_number(const ChineseCalendarContext* context, const SplitJulianDate& t) {
  if (context == nullptr) return 0;
  return civil_day_number(t, zone_offset_days(context->zone));
}

StatusCode find_solar_term_sampled(const ChineseCalendarContext* context, const SplitJulianDate& t,
                                   std::int32_t after, std::int32_t kind, SolarTermResult* out,
                                   EphemerisDiagnostic* diagnostic, SolarTermSamples* samples,
                                   const SolarTermSearchOptions& options) {
  if (out != nullptr) init_solar_term_result(out);
  if (diagnostic != nullptr) *diagnostic = EphemerisDiagnostic{};
  if (context == nullptr || out == nullptr || !sjd_is_valid(t) || !is_valid_zone_config(context->zone)) {
    return kStatusInvalidArgument;
  }
  SolarTermSamples local;
  if (samples == nullptr || !options.share_samples) samples = &local;
  if (samples->t.day != t.day || !(samples->t.fraction == t.fraction)) reset_samples(samples, t);

  // Apparent longitude at t.
  ++samples->requests;
  if (!samples->have_longitude) {
    double state[6] = {0, 0, 0, 0, 0, 0};
    EphemerisDiagnostic written;
    samples->longitude_status = compute_body_state_ut(&context->query, kSun, t, kBodyStateRadians, state, &written);
    ++samples->evaluations;
    samples->longitude = state[0];
    samples->longitude_diagnostic = written;
    samples->have_longitude = true;
  }
  if (diagnostic != nullptr) *diagnostic = samples->longitude_diagnostic;
  if (samples->longitude_status != kStatusOk) return samples->longitude_status;
  const double longitude = normalize_angle(samples->longitude);
  const int c = static_cast<int>(std::floor(longitude / kSectorRadians));
  const SplitJulianDate s = sjd_add_days(t, -kSearchLeadDays);

  Candidate candidates[7];
  int count = 0;
  for (int i = -3; i <= 3; ++i) {
    const int k = mod24(c + i + 5);
    if (!kind_keeps(kind, k)) continue;
    candidates[count].k = k;
    candidates[count].target = mod24(k - 5) * kSectorRadians;
    ++count;
  }

  if (options.skip_unreachable_candidates && count > 0) {
    // The first sample of every search, taken here without touching the caller's diagnostic.
    SharedSampler shared{LongitudeSampler{}, samples, nullptr};
    shared.sampler.context = &context->query;
    shared.sampler.body = kSun;
    shared.sampler.flags = kBodyStateRates | kBodyStateRadians;
    shared.sampler.time_is_ut = true;
    shared.sampler.t0 = s;
    shared.sampler.direction = 1;
    double first[2] = {0.0, 0.0};
    if (options.share_samples && shared_sample(&shared, first, 0.0) == kStatusOk && std::isfinite(first[0])) {
      const double start = normalize_angle(first[0]);
      mark_reachable(candidates, count, start, normalize_angle(longitude - start), after);
      // The last candidate is always searched, last, so that the diagnostic ends with its last sample.
      candidates[count - 1].search = true;
    }
  }

  bool kept = false;
  SolarTermResult best;
  EphemerisDiagnostic settled;
  for (int n = 0; n < count; ++n) {
    const Candidate& candidate = candidates[n];
    if (!candidate.search) continue;
    SplitJulianDate crossing;
    const StatusCode status =
        search_crossing(*context, s, candidate.target, &crossing, diagnostic, samples, options.share_samples);
    if (status != kStatusOk) {
      // A candidate searched only for the diagnostic's sake does not fail the call: the diagnostic goes back to
      // the last search that could decide it.
      if (candidate.needed) return status;
      if (diagnostic != nullptr) *diagnostic = settled;
      continue;
    }
    if (diagnostic != nullptr) settled = *diagnostic;
    const double d = sjd_minus(crossing, t);
    const bool qualifies = after == 0 ? d <= kSolarTermCoincidenceDays : d > kSolarTermCoincidenceDays;
    if (!qualifies) continue;
    if (kept) {
      int order = 0;
      if (!sjd_compare(crossing, best.jd_ut, &order)) continue;
      if (after == 0 ? order <= 0 : order >= 0) continue;
    }
    best.term_index = static_cast<std::uint8_t>((candidate.k + 1) % 24);
    best.target_longitude = candidate.target;
    best.jd_ut = crossing;
    best.civil_day = event_civil_day(context, kEventSolarTerm, crossing);
    kept = true;
  }
  if (!kept) return kStatusEventNotFound;
  *out = best;
  return kStatusOk;
}

StatusCode find_solar_term(const ChineseCalendarContext* context, const SplitJulianDate& t, std::int32_t after,
                           std::int32_t kind, SolarTermResult* out, EphemerisDiagnostic* diagnostic) {
  return find_solar_term_sampled(context, t, after, kind, out, diagnostic, nullptr);
}

StatusCode find_previous_jie(const ChineseCalendarContext* context, const SplitJulianDate& t, SolarTermResult* out,
                             EphemerisDiagnostic* diagnostic) {
  return find_solar_term(context, t, 0, kJieTerm, out, diagnostic);
}

StatusCode find_next_jie(const ChineseCalendarContext* context, const SplitJulianDate& t, SolarTermResult* out,
                         EphemerisDiagnostic* diagnostic) {
  return find_solar_term(context, t, 1, kJieTerm, out, diagnostic);
}

}  // namespace velmor
