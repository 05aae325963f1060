// Table, pillar, chart and relation methods: convert, call one core function, convert back.
#include "bazi/day_pillar.h"
#include "bazi/pillars.h"
#include "python/methods.h"

namespace velmor::python {

std::vector<std::uint8_t> get_kong_wang(BaziNativeContext&, std::uint8_t pillar) {
  std::uint8_t out[2] = {0, 0};
  const StatusCode status = bazi_get_kong_wang(pillar, out);
  if (status != kStatusOk) raise_status("Bazi.get_kong_wang", status);
  return {out[0], out[1]};
}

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
  return std::vector<std::uint8_t>(stems, stems + (count < 3 ? count : 3));
}

py::dict calc_stem_relation(BaziNativeContext&, std::uint8_t, std::uint8_t) {
  raise_status("Bazi.calc_stem_relation", kStatusUnsupported);
}

py::dict calc_branch_relation(BaziNativeContext&, std::uint8_t, std::uint8_t) {
  raise_status("Bazi.calc_branch_relation", kStatusUnsupported);
}

py::dict calc_branch_triple_relation(BaziNativeContext&, std::uint8_t, std::uint8_t, std::uint8_t) {
  raise_status("Bazi.calc_branch_triple_relation", kStatusUnsupported);
}

int get_life_stage(BaziNativeContext&, std::uint8_t stem, std::uint8_t branch, std::int32_t mode) {
  std::uint8_t out = 0;
  const StatusCode status = bazi_get_life_stage(stem, branch, mode, &out);
  if (status != kStatusOk) raise_status("Bazi.get_life_stage", status);
  return out;
}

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

py::dict calc_chart(BaziNativeContext&, const std::vector<std::uint8_t>&) {
  raise_status("Bazi.calc_chart", kStatusUnsupported);
}

py::list collect_chart_relations(BaziNativeContext&, const py::dict&, std::uint32_t, std::uint32_t) {
  raise_status("Bazi.collect_chart_relations", kStatusUnsupported);
}

std::vector<std::uint64_t> collect_target_shen_sha(BaziNativeContext&, const py::dict&, std::uint8_t, std::int32_t,
                                                   const py::object&) {
  raise_status("Bazi.collect_target_shen_sha", kStatusUnsupported);
}

}  // namespace velmor::python
