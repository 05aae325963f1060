// Luck-cycle and solar-term methods: convert, call one core function, convert back.
#include <vector>

#include "bazi/luck_pillars.h"
#include "bazi/qiyun.h"
#include "bazi/siling.h"
#include "python/chart_dicts.h"
#include "python/luck_dicts.h"
#include "python/methods.h"
#include "python/status_messages.h"

namespace velmor::python {

namespace {

// Counts the core refuses whatever the buffer: asked for without allocating a buffer first.
constexpr std::uint64_t kXiaoyunCountLimit = std::uint64_t{1} << 31;

}  // namespace

// The context is unused; the result starts as kNoPillar and any non-OK status raises RuntimeError
// "Bazi.calc_xiaoyun: <message>".
int calc_xiaoyun(BaziNativeContext&, const py::dict& chart, std::int32_t direction, std::int32_t age) {
  const BaziChart native = chart_from_dict(chart);
  GanzhiCode out = kNoPillar;
  throw_on_status(bazi_calc_xiaoyun(&native, direction, age, &out), "Bazi.calc_xiaoyun");
  return out;
}

py::list fill_xiaoyun(BaziNativeContext&, const py::dict& chart, std::int32_t direction, std::int32_t first_age,
                      std::uint64_t count) {
  const BaziChart native = chart_from_dict(chart);
  std::uint64_t written = 0;
  // A count of 3 allocates three items; a count of 2^31 or more allocates nothing and hands the
  // core a null buffer of capacity 0, so the core's status raises instead of a huge allocation
  // being attempted.
  std::vector<XiaoyunItem> items(count < kXiaoyunCountLimit ? count : 0);
  throw_on_status(bazi_fill_xiaoyun(&native, direction, first_age, count, items.empty() ? nullptr : items.data(),
                                    items.size(), &written),
                  "Bazi.fill_xiaoyun");
  py::list result;
  // Only the first written items are converted; written may be smaller than count.
  for (std::uint64_t i = 0; i < written; ++i) result.append(xiaoyun_to_dict(items[i]));
  return result;
}

py::dict calc_qiyun(BaziNativeContext& self, SplitJulianDate birth, CalendarDateTime birth_civil,
                    const py::dict& chart, std::int32_t gender) {
  // The chart dict is checked before any ephemeris work begins.
  const BaziChart native = chart_from_dict(chart);
  QiyunResult result;
  init_qiyun_result(&result);
  EphemerisDiagnostic diagnostic;
  // Uses both the bazi and calendar records; on failure the exception carries only the status
  // text, and the diagnostic is returned only on success.
  throw_on_status(
      bazi_calc_qiyun(&self.bazi, &self.calendar, birth, birth_civil, &native, gender, &result, &diagnostic),
      "Bazi.calc_qiyun");
  return value_with_diagnostic(qiyun_to_dict(result), diagnostic);
}

py::list fill_dayun(BaziNativeContext& self, CalendarDateTime birth_civil, const py::dict& chart,
                    const py::dict& qiyun, std::uint64_t count) {
  const BaziChart native_chart = chart_from_dict(chart);
  // The chart is read before the qiyun dict, so a bad chart is reported first.
  const QiyunResult native_qiyun = qiyun_from_dict(qiyun);
  // Sized to the full count before the core call; a count of 0 passes a null buffer with capacity
  // 0.
  std::vector<DayunItem> items(count);
  std::uint64_t written = 0;
  throw_on_status(bazi_fill_dayun(&self.bazi, birth_civil, &native_chart, &native_qiyun, count,
                                  items.empty() ? nullptr : items.data(), items.size(), &written),
                  "Bazi.fill_dayun");
  py::list result;
  for (std::uint64_t i = 0; i < written; ++i) result.append(dayun_to_dict(items[i]));
  return result;
}

py::dict calc_renyuan_siling(BaziNativeContext& self, SplitJulianDate birth, const py::dict& chart,
                             std::int32_t table_model, std::int32_t time_model) {
  const BaziChart native = chart_from_dict(chart);
  RenyuanSilingResult result;
  init_renyuan_siling_result(&result);
  EphemerisDiagnostic diagnostic;
  // Only the calendar record is needed here, not the bazi settings.
  throw_on_status(
      bazi_calc_renyuan_siling(&self.calendar, birth, &native, table_model, time_model, &result, &diagnostic),
      "Bazi.calc_renyuan_siling");
  return value_with_diagnostic(siling_to_dict(result), diagnostic);
}

// Two calls: the first, with no buffer, only learns the count, and the second fills a buffer of
// that size and resets count to the number written, which bounds the loop.
py::list get_renyuan_siling_segments(BaziNativeContext&, std::uint8_t month_branch, std::int32_t table_model) {
  std::uint64_t count = 0;
  throw_on_status(bazi_get_renyuan_siling_segments(month_branch, table_model, nullptr, 0, &count),
                  "Bazi.get_renyuan_siling_segments count");
  std::vector<RenyuanSilingSegment> segments(count);
  throw_on_status(bazi_get_renyuan_siling_segments(month_branch, table_model,
                                                   segments.empty() ? nullptr : segments.data(), segments.size(),
                                                   &count),
                  "Bazi.get_renyuan_siling_segments");
  py::list result;
  for (std::uint64_t i = 0; i < count; ++i) result.append(siling_segment_to_dict(segments[i]));
  return result;
}

}  // namespace velmor::python
