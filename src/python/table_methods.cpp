// Table, pillar, chart and relation methods: convert, call one core function, convert back.
#include <pybind11/stl.h>

#include "bazi/chart.h"
#include "bazi/day_pillar.h"
#include "bazi/pillars.h"
#include "bazi/relations.h"
#include "bazi/shen_sha.h"
#include "python/chart_dicts.h"
#include "python/methods.h"

namespace velmor::python {

// The context is not used. Both output slots start at 0 and are returned as a two-item list, so a
// slot the core leaves unwritten reads as 0. A failing status raises RuntimeError with the text
// "Bazi.get_kong_wang: <message>".
std::vector<std::uint8_t> get_kong_wang(BaziNativeContext&, std::uint8_t pillar) {
  std::uint8_t out[2] = {0, 0};
  const StatusCode status = bazi_get_kong_wang(pillar, out);
  if (status != kStatusOk) raise_status("Bazi.get_kong_wang", status);
  return {out[0], out[1]};
}

// The byte result is widened to int, so Python receives a plain integer. On a failing status it
// raises before the output is read.
int get_ten_god(BaziNativeContext&, std::uint8_t day_stem, std::uint8_t other_stem) {
  std::uint8_t out = 0;
  const StatusCode status = bazi_get_ten_god(day_stem, other_stem, &out);
  if (status != kStatusOk) raise_status("Bazi.get_ten_god", status);
  return out;
}

std::vector<std::uint8_t> get_hidden_stems(BaziNativeContext&, std::uint8_t branch) {
  std::uint8_t stems[3] = {0, 0, 0};
  std::uint8_t count = 0;
  const StatusCode status = bazi_get_hidden_stems(branch, stems, &count);
  if (status != kStatusOk) raise_status("Bazi.get_hidden_stems", status);
  // The count is clamped to the three-slot buffer. A reported count of 2 returns stems[0..1], and
  // anything above 3 still returns only the three slots.
  return std::vector<std::uint8_t>(stems, stems + (count < 3 ? count : 3));
}

namespace {

using PairRelation = StatusCode (*)(std::uint8_t, std::uint8_t, std::uint32_t*, std::uint8_t*);

// The one body of the stem and branch pair methods.
py::dict pair_relation(const char* context, PairRelation relation, std::uint8_t a, std::uint8_t b) {
  // The flags start at 0 and the element at kNone, so relation_pair_to_dict gets defined values
  // for any output the core leaves unwritten.
  std::uint32_t flags = 0;
  std::uint8_t element = kNone;
  const StatusCode status = relation(a, b, &flags, &element);
  if (status != kStatusOk) raise_status(context, status);
  return relation_pair_to_dict(flags, element);
}

}  // namespace

// Shares pair_relation with calc_branch_relation. Only the context text and the core function
// differ, so both return the same dict shape.
py::dict calc_stem_relation(BaziNativeContext&, std::uint8_t a, std::uint8_t b) {
  return pair_relation("Bazi.calc_stem_relation", &bazi_calc_stem_relation, a, b);
}

py::dict calc_branch_relation(BaziNativeContext&, std::uint8_t a, std::uint8_t b) {
  return pair_relation("Bazi.calc_branch_relation", &bazi_calc_branch_relation, a, b);
}

// Takes three branches, so it cannot use the two-argument PairRelation pointer. It repeats that
// body and returns the same dict shape as the pair methods.
py::dict calc_branch_triple_relation(BaziNativeContext&, std::uint8_t a, std::uint8_t b, std::uint8_t c) {
  std::uint32_t flags = 0;
  std::uint8_t element = kNone;
  const StatusCode status = bazi_calc_branch_triple_relation(a, b, c, &flags, &element);
  if (status != kStatusOk) raise_status("Bazi.calc_branch_triple_relation", status);
  return relation_pair_to_dict(flags, element);
}

// The mode is passed through unchanged. The core function decides which values are valid and
// signals the others by a failing status.
int get_life_stage(BaziNativeContext&, std::uint8_t stem, std::uint8_t branch, std::int32_t mode) {
  std::uint8_t out = 0;
  const StatusCode status = bazi_get_life_stage(stem, branch, mode, &out);
  if (status != kStatusOk) raise_status("Bazi.get_life_stage", status);
  return out;
}

// The pillar code starts at kNoPillar and is returned as a plain int. The same holds for
// calc_liuyue, calc_liuri and calc_liushi.
int calc_liunian(BaziNativeContext&, std::int32_t year) {
  GanzhiCode out = kNoPillar;
  const StatusCode status = bazi_calc_liunian(year, &out);
  if (status != kStatusOk) raise_status("Bazi.calc_liunian", status);
  return out;
}

int calc_liuyue(BaziNativeContext&, std::uint8_t year_pillar, std::uint8_t month_branch) {
  GanzhiCode out = kNoPillar;
  const StatusCode status = bazi_calc_liuyue(year_pillar, month_branch, &out);
  if (status != kStatusOk) raise_status("Bazi.calc_liuyue", status);
  return out;
}

// The CalendarDateTime arrives by value. Its Python class is the one registered by the
// _velmor_time module.
int calc_liuri(BaziNativeContext&, CalendarDateTime date) {
  GanzhiCode out = kNoPillar;
  const StatusCode status = bazi_calc_liuri(date, &out);
  if (status != kStatusOk) raise_status("Bazi.calc_liuri", status);
  return out;
}

int calc_liushi(BaziNativeContext&, std::uint8_t day_pillar, std::uint8_t hour_branch) {
  GanzhiCode out = kNoPillar;
  const StatusCode status = bazi_calc_liushi(day_pillar, hour_branch, &out);
  if (status != kStatusOk) raise_status("Bazi.calc_liushi", status);
  return out;
}

// The length check comes first, so the four reads below stay in range. A wrong length raises
// ValueError rather than a status RuntimeError. This is the only method here that reads the
// context, through self.bazi.
py::dict calc_chart(BaziNativeContext& self, const std::vector<std::uint8_t>& pillars) {
  if (pillars.size() != kChartPillarCount) throw py::value_error("pillars has an invalid length");
  const BaziPillars native{pillars[0], pillars[1], pillars[2], pillars[3]};
  BaziChart chart;
  // The chart is initialised before the core call, so any field the core does not set holds its
  // initial value when it is converted to a dict.
  init_bazi_chart(&chart);
  const StatusCode status = bazi_calc_chart(&self.bazi, native, &chart);
  if (status != kStatusOk) raise_status("Bazi.calc_chart", status);
  return chart_to_dict(chart);
}

py::list collect_chart_relations(BaziNativeContext&, const py::dict& chart, std::uint32_t pillar_mask,
                                 std::uint32_t relation_mask) {
  const BaziChart native = chart_from_dict(chart);
  std::uint64_t count = 0;
  // This is the first of two passes. A null buffer with capacity 0 asks only for the number of
  // relations. For example, a count of 3 sizes the buffer to three zeroed entries for the second
  // pass.
  StatusCode status = bazi_collect_chart_relations(&native, pillar_mask, relation_mask, nullptr, 0, &count);
  if (status != kStatusOk) raise_status("Bazi.collect_chart_relations count", status);
  std::vector<ChartRelation> buffer(count, ChartRelation{0, 0, 0});
  // An empty result passes null again instead of the data pointer of an empty vector. The count is
  // then overwritten with the number the second pass reports.
  status = bazi_collect_chart_relations(&native, pillar_mask, relation_mask, count == 0 ? nullptr : buffer.data(),
                                        count, &count);
  if (status != kStatusOk) raise_status("Bazi.collect_chart_relations", status);
  py::list result;
  for (std::uint64_t i = 0; i < count; ++i) result.append(chart_relation_to_dict(buffer[i]));
  return result;
}

namespace {

// None selects the entry without gender; any other gender must convert to int32 (pybind11's cast error otherwise)
// and goes to the gender entry as an unsigned value, so a negative one fails there.
StatusCode shen_sha_call(const BaziChart& chart, std::uint8_t target, std::int32_t target_kind,
                         const py::object& gender, std::uint64_t* buffer, std::uint64_t capacity,
                         std::uint64_t* count) {
  if (gender.is_none()) return bazi_collect_target_shen_sha(&chart, target, target_kind, buffer, capacity, count);
  const auto value = gender.cast<std::int32_t>();
  // A negative gender wraps in this cast. For example, -1 reaches the core as 4294967295, which it
  // then rejects.
  return bazi_collect_target_shen_sha_gender(&chart, target, target_kind, static_cast<std::uint32_t>(value), buffer,
                                             capacity, count);
}

}  // namespace

// Uses the same two-pass sizing as collect_chart_relations. The gender is examined in both passes,
// so both go to the same core entry.
std::vector<std::uint64_t> collect_target_shen_sha(BaziNativeContext&, const py::dict& chart, std::uint8_t target,
                                                   std::int32_t target_kind, const py::object& gender) {
  const BaziChart native = chart_from_dict(chart);
  std::uint64_t count = 0;
  StatusCode status = shen_sha_call(native, target, target_kind, gender, nullptr, 0, &count);
  if (status != kStatusOk) raise_status("Bazi.collect_target_shen_sha count", status);
  std::vector<std::uint64_t> buffer(count, 0);
  status = shen_sha_call(native, target, target_kind, gender, count == 0 ? nullptr : buffer.data(), count, &count);
  if (status != kStatusOk) raise_status("Bazi.collect_target_shen_sha", status);
  // The buffer is resized to the count reported by the second pass, so the returned list has
  // exactly that many codes.
  buffer.resize(count);
  return buffer;
}

}  // namespace velmor::python
