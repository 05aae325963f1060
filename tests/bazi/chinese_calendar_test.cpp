#include "bazi/chinese_calendar.h"
#include "bazi/qiyun.h"
#include "bazi/siling.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "observe/model_registry.h"
#include "runtime/runtime_test_support.h"
#include "theories/builtin_theories.h"
#include "time/angles.h"

namespace velmor {
namespace {

class ChineseCalendar : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(testing_support::configure_builtin_runtime()); }

  void SetUp() override {
    QueryContext source;
    ASSERT_EQ(copy_default_query_context(&source), 0);
    ASSERT_EQ(chinese_calendar_context_init(&context_, &source, make_zone_config_minutes(480)), 0);
  }

  ChineseCalendarContext context_;
};

bool same_diagnostic(const EphemerisDiagnostic& a, const EphemerisDiagnostic& b) {
  return a.status == b.status && a.target_id == b.target_id && a.center_id == b.center_id && a.frame == b.frame &&
         a.jd_tdb.day == b.jd_tdb.day && std::memcmp(&a.jd_tdb.fraction, &b.jd_tdb.fraction, sizeof(double)) == 0 &&
         a.candidate_count == b.candidate_count && a.attempted_method_id == b.attempted_method_id &&
         a.nearest_coverage_start == b.nearest_coverage_start && a.nearest_coverage_end == b.nearest_coverage_end &&
         a.component_target_id == b.component_target_id && a.component_center_id == b.component_center_id &&
         a.component_method_id == b.component_method_id && a.time_scale_route == b.time_scale_route &&
         a.time_scale_fallback_reason == b.time_scale_fallback_reason && a.time_scale_flags == b.time_scale_flags &&
         a.tai_minus_utc_seconds == b.tai_minus_utc_seconds && a.dut1_seconds == b.dut1_seconds &&
         a.delta_t_seconds == b.delta_t_seconds;
}

bool same_term(const SolarTermResult& a, const SolarTermResult& b) {
  return a.term_index == b.term_index && std::memcmp(&a.target_longitude, &b.target_longitude, sizeof(double)) == 0 &&
         a.jd_ut.day == b.jd_ut.day && std::memcmp(&a.jd_ut.fraction, &b.jd_ut.fraction, sizeof(double)) == 0 &&
         a.civil_day == b.civil_day;
}

TEST_F(ChineseCalendar, ContextIsAimedAtTheSunFromTheEarth) {
  const QueryContext& q = context_.query;
  EXPECT_EQ(q.observer_body, 399);
  EXPECT_EQ(q.route_center_body, 399);
  EXPECT_EQ(q.settings.options, 0x1Du);
  EXPECT_EQ(q.settings.frame_kind, 2);
  ASSERT_EQ(q.settings.deflector_count, 1u);
  EXPECT_EQ(q.settings.deflectors[0].body, 10);
  EXPECT_EQ(q.settings.deflector_index, 0);
  EXPECT_EQ(q.settings.model_selection, &q.models);
  EXPECT_EQ(context_.zone.mode, 1);
  EXPECT_EQ(context_.zone.utc_offset_minutes, 480);

  QueryContext source;
  ASSERT_EQ(copy_default_query_context(&source), 0);
  ChineseCalendarContext other;
  EXPECT_EQ(chinese_calendar_context_init(&other, &source, ZoneConfig{0, 0, 540, 0, 0.0}), -1);
  EXPECT_EQ(chinese_calendar_context_init(nullptr, &source, default_zone_config()), -1);
  EXPECT_EQ(chinese_calendar_context_init(&other, nullptr, default_zone_config()), -1);
}

// Oracle: Skyfield 1.55 with DE421 (tools/make_solar_term_fixture.py), the apparent geocentric longitude in the true
// ecliptic of date, every term 1900-2049. Compared in TT (our UT instant plus our delta T) so that the ephemeris
// and the apparent place are measured, not the two delta T models; 1 s is the accuracy goal of the built-in
// theories (the Sun moves 0.04" per second).
TEST_F(ChineseCalendar, SolarTermsAgreeWithSkyfieldDe421) {
  std::ifstream in(std::string(VELMOR_SOURCE_DIR) + "/tests/bazi/fixtures/solar_terms_de421.txt");
  ASSERT_TRUE(in.good());
  std::string line;
  double max_tt = 0.0, sum_tt = 0.0, max_ut = 0.0, sum_ut = 0.0;
  int count = 0, row = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // Every fifth term keeps the run short; all 24 term indices still occur.
    if (row++ % 5 != 0) continue;
    int k = 0;
    long long tt_day = 0;
    double tt_fraction = 0.0, ut1 = 0.0;
    ASSERT_EQ(std::sscanf(line.c_str(), "%d %lld %lf %lf", &k, &tt_day, &tt_fraction, &ut1), 4);
    SCOPED_TRACE(line);
    SplitJulianDate probe;
    ASSERT_TRUE(sjd_from_jd(ut1 + 0.5, &probe));
    SolarTermResult term;
    ASSERT_EQ(find_solar_term(&context_, probe, 0, kAnySolarTerm, &term, nullptr), 0);
    ASSERT_EQ(term.term_index, k);
    EXPECT_NEAR(term.target_longitude, normalize_angle((270.0 + 15.0 * k) * kPi / 180.0), 1e-12);
    const double delta_t = registry_delta_t(context_.query.delta_t_model, context_.query.delta_t_ephemeris,
                                            term.jd_ut, nullptr, nullptr);
    const SplitJulianDate tt = sjd_add_days(term.jd_ut, delta_t / 86400.0);
    const double dtt = sjd_diff_days(SplitJulianDate{tt_day, tt_fraction}, tt) * 86400.0;
    const double dut = (sjd_to_jd(term.jd_ut) - ut1) * 86400.0;
    EXPECT_LT(std::fabs(dtt), 1.0);
    max_tt = std::max(max_tt, std::fabs(dtt));
    max_ut = std::max(max_ut, std::fabs(dut));
    sum_tt += dtt * dtt;
    sum_ut += dut * dut;
    ++count;
  }
  ASSERT_GT(count, 700);
  std::printf("solar terms vs Skyfield DE421, %d terms 1900-2049: TT max %.3f s rms %.3f s; UT max %.3f s rms %.3f s\n",
              count, max_tt, std::sqrt(sum_tt / count), max_ut, std::sqrt(sum_ut / count));
}

TEST_F(ChineseCalendar, TermAtTheInstantIsThePreviousTerm) {
  // The jie of early February 2024 (Li Chun), fed back in: it is its own previous jie again (found from another
  // start, so equal within the search's tolerance, inside the coincidence window), and the next jie is the
  // following one about 30 days later, not itself.
  SolarTermResult lichun;
  ASSERT_EQ(find_previous_jie(&context_, SplitJulianDate{2460346, 0.0}, &lichun, nullptr), 0);
  ASSERT_EQ(lichun.term_index, 3);
  SolarTermResult again, next;
  ASSERT_EQ(find_previous_jie(&context_, lichun.jd_ut, &again, nullptr), 0);
  EXPECT_EQ(again.term_index, 3);
  EXPECT_LT(std::fabs(sjd_minus(again.jd_ut, lichun.jd_ut)), kSolarTermCoincidenceDays);
  ASSERT_EQ(find_next_jie(&context_, lichun.jd_ut, &next, nullptr), 0);
  EXPECT_EQ(next.term_index, 5);
  EXPECT_NEAR(sjd_minus(next.jd_ut, lichun.jd_ut), 29.7, 1.0);
  // A few 1e-9 day to either side (the crossing search's tolerance) is still the same jie.
  for (const double offset : {-5e-9, 5e-9}) {
    SolarTermResult near;
    ASSERT_EQ(find_previous_jie(&context_, sjd_add_days(lichun.jd_ut, offset), &near, nullptr), 0);
    EXPECT_EQ(near.term_index, 3) << offset;
    EXPECT_LT(std::fabs(sjd_minus(near.jd_ut, lichun.jd_ut)), kSolarTermCoincidenceDays) << offset;
    ASSERT_EQ(find_next_jie(&context_, sjd_add_days(lichun.jd_ut, offset), &near, nullptr), 0);
    EXPECT_EQ(near.term_index, 5) << offset;
  }
  // A qi is found only by kind 0 and 2; the civil day is that of the instant in UTC+8.
  SolarTermResult any, qi;
  ASSERT_EQ(find_solar_term(&context_, SplitJulianDate{2460346, 0.0}, 1, kAnySolarTerm, &any, nullptr), 0);
  ASSERT_EQ(find_solar_term(&context_, SplitJulianDate{2460346, 0.0}, 1, kQiTerm, &qi, nullptr), 0);
  EXPECT_EQ(any.term_index, 4);
  EXPECT_TRUE(same_term(any, qi));
  EXPECT_EQ(lichun.civil_day, civil_day_number(lichun.jd_ut, 1.0 / 3.0));
}

TEST_F(ChineseCalendar, RefusalsAndUnknownKinds) {
  SolarTermResult term;
  EphemerisDiagnostic diagnostic;
  EXPECT_EQ(find_solar_term(&context_, SplitJulianDate{2460346, std::nan("")}, 0, 0, &term, &diagnostic), -1);
  EXPECT_EQ(diagnostic.status, 0);
  EXPECT_EQ(find_solar_term(nullptr, SplitJulianDate{2460346, 0.0}, 0, 0, &term, &diagnostic), -1);
  EXPECT_EQ(find_solar_term(&context_, SplitJulianDate{2460346, 0.0}, 0, 0, nullptr, &diagnostic), -1);
  ChineseCalendarContext bad_zone = context_;
  bad_zone.zone.utc_offset_minutes = 900;
  EXPECT_EQ(find_solar_term(&bad_zone, SplitJulianDate{2460346, 0.0}, 0, 0, &term, &diagnostic), -1);
  // Kind 3 keeps no candidate: -5001 once the longitude at t has been computed (its diagnostic stays).
  EXPECT_EQ(find_solar_term(&context_, SplitJulianDate{2460346, 0.0}, 0, 3, &term, &diagnostic), -5001);
  EXPECT_EQ(diagnostic.status, 0);
  EXPECT_EQ(diagnostic.target_id, 10);
  EXPECT_EQ(diagnostic.center_id, 399);
  EXPECT_EQ(term.term_index, 0);
  EXPECT_TRUE(std::isnan(term.jd_ut.fraction));
}

TEST_F(ChineseCalendar, CivilDays) {
  // UTC+8: 17:00 UT is 01:00 the next day.
  EXPECT_EQ(local_civil_day_number(&context_, SplitJulianDate{2451545, 5.0 / 24.0}), 2451546);
  // A standard zone reads solar terms before 1960 from the historical tables, a custom zone never does.
  ChineseCalendarContext standard = context_;
  standard.zone = default_zone_config();
  const SplitJulianDate before_1960{2436919, 0.25};  // five days before the tabulated term of day 2436925
  EXPECT_EQ(event_civil_day(&standard, kEventSolarTerm, before_1960), 2436925);
  EXPECT_EQ(event_civil_day(&context_, kEventSolarTerm, before_1960), 2436920);
  EXPECT_EQ(local_civil_day_number(&standard, before_1960), 2436920);
  const SplitJulianDate after_1960{2436940, 0.25};
  EXPECT_EQ(event_civil_day(&standard, kEventSolarTerm, after_1960), 2436941);
}

// Skipping the candidates that cannot be chosen and sharing the samples of one instant change nothing that a
// successful search writes: the terms and the diagnostics are those of the plain search of every candidate through
// find_sun_longitude_crossing, bit for bit, for every kind and direction, and for a second look-up that reuses the
// first one's samples. Instants: random 1900-2100, jie instants fed back in and instants a hair off them.
TEST_F(ChineseCalendar, SharedSearchMatchesThePlainSearch) {
  std::mt19937_64 rng(15);
  std::uniform_real_distribution<double> jd(2415020.0, 2488070.0);
  std::vector<SplitJulianDate> instants;
  for (int i = 0; i < 6; ++i) {
    SplitJulianDate t;
    ASSERT_TRUE(sjd_from_jd(jd(rng), &t));
    instants.push_back(t);
    SolarTermResult jie;
    ASSERT_EQ(find_previous_jie(&context_, t, &jie, nullptr), 0);
    instants.push_back(jie.jd_ut);
    instants.push_back(sjd_add_days(jie.jd_ut, -3e-9));
  }
  const SolarTermSearchOptions plain{false, false};
  for (const SplitJulianDate& t : instants) {
    for (std::int32_t kind = 0; kind < 3; ++kind) {
      SolarTermSamples samples;
      for (std::int32_t after = 0; after < 2; ++after) {
        SCOPED_TRACE(testing::Message() << t.day << " " << t.fraction << " kind " << kind << " after " << after);
        SolarTermResult a, b;
        EphemerisDiagnostic da, db;
        SolarTermSamples own;
        const StatusCode sa = find_solar_term_sampled(&context_, t, after, kind, &a, &da, &samples);
        const StatusCode sb = find_solar_term_sampled(&context_, t, after, kind, &b, &db, &own, plain);
        ASSERT_EQ(sa, 0);
        ASSERT_EQ(sb, 0);
        EXPECT_TRUE(same_term(a, b));
        EXPECT_TRUE(same_diagnostic(da, db));
      }
    }
  }
}

// Near the end of the built-in theories' coverage the plain search fails: the candidate terms behind the first
// sample need a year-long search that runs off the coverage. Those candidates cannot be chosen, so the skipping
// search does not run them and finds the jie.
TEST_F(ChineseCalendar, UnreachableCandidatesDoNotFailNearTheCoverageEnd) {
  double start = 0.0, end = 0.0;
  ASSERT_TRUE(get_builtin_coverage(399, 10, &start, &end));
  SplitJulianDate t;
  ASSERT_TRUE(sjd_from_jd(end - 100.0, &t));
  SolarTermResult a, b;
  EXPECT_EQ(find_solar_term_sampled(&context_, t, 0, kJieTerm, &a, nullptr, nullptr), 0);
  EXPECT_LT(sjd_minus(a.jd_ut, t), 0.0);
  const SolarTermSearchOptions plain{false, false};
  EXPECT_EQ(find_solar_term_sampled(&context_, t, 0, kJieTerm, &b, nullptr, nullptr, plain), -5001);
}

// The entries measure from the calendar's jie: a forward start of luck from the next jie found for the birth, the
// commanding stem from the previous one; refused arguments leave the outputs at their defaults.
TEST_F(ChineseCalendar, LuckEntriesMeasureFromTheJie) {
  const BaziContext bazi{0, 0, 0, 0};
  BaziChart chart;
  init_bazi_chart(&chart);
  chart.pillars = BaziPillars{0x66, 0x75, 0x64, 0x97};
  const SplitJulianDate birth{2448026, 0.7708333333333334};  // 1990-05-15 14:30 at UTC+8
  const CalendarDateTime civil{1990, 5, 15, 14, 30, 0.0};
  SolarTermResult previous, next;
  ASSERT_EQ(find_previous_jie(&context_, birth, &previous, nullptr), 0);
  ASSERT_EQ(find_next_jie(&context_, birth, &next, nullptr), 0);

  QiyunResult forward, expected;
  EphemerisDiagnostic diagnostic, next_diagnostic;
  ASSERT_EQ(bazi_calc_qiyun(&bazi, &context_, birth, civil, &chart, 1, &forward, &diagnostic), 0);
  ASSERT_EQ(qiyun_from_jie_terms(bazi, birth, civil, 1, previous, &next, &expected), 0);
  EXPECT_EQ(forward.reference_jie_index, next.term_index);
  EXPECT_TRUE(sjd_equal(forward.reference_jie_jd_ut, next.jd_ut));
  EXPECT_EQ(forward.jie_interval_days, expected.jie_interval_days);
  EXPECT_TRUE(sjd_equal(forward.start_jd_ut, expected.start_jd_ut));
  // The diagnostic is that of the next-jie look-up, as a look-up of its own writes it.
  SolarTermResult unused;
  ASSERT_EQ(find_next_jie(&context_, birth, &unused, &next_diagnostic), 0);
  EXPECT_TRUE(same_diagnostic(diagnostic, next_diagnostic));

  RenyuanSilingResult siling;
  ASSERT_EQ(bazi_calc_renyuan_siling(&context_, birth, &chart, 0, 1, &siling, nullptr), 0);
  EXPECT_EQ(siling.previous_jie_index, previous.term_index);
  EXPECT_EQ(siling.days_since_jie, 9.0);
  EXPECT_EQ(siling.stem_id, 6);

  QiyunResult refused;
  EXPECT_EQ(bazi_calc_qiyun(&bazi, &context_, birth, civil, &chart, 2, &refused, nullptr), -1);
  EXPECT_TRUE(std::isnan(refused.jie_interval_days));
  EXPECT_EQ(refused.reference_jie_index, 255);
  const BaziContext other_mode{0, 1, 0, 0};
  EXPECT_EQ(bazi_calc_qiyun(&other_mode, &context_, birth, civil, &chart, 1, &refused, nullptr), -1);
  EXPECT_EQ(bazi_calc_qiyun(&bazi, &context_, birth, CalendarDateTime{1990, 5, 15, 14, 30, std::nan("")}, &chart,
                            1, &refused, nullptr), -1);
  EXPECT_EQ(bazi_calc_renyuan_siling(&context_, birth, &chart, 2, 0, &siling, nullptr), -1);
  EXPECT_EQ(siling.stem_id, 255);
}

}  // namespace
}  // namespace velmor
