/*
 * Converts qiyun, luck-cycle, commanding-stem and ephemeris-diagnostic records into Python dicts,
 * and converts qiyun dicts back. qiyun_from_dict reads the same 14 keys that qiyun_to_dict writes,
 * so the two must keep their key names in step. Numeric fields become py::int_ or py::float_; date
 * fields go through py::cast, which yields instances of their registered classes.
 * value_with_diagnostic pairs a value dict with diagnostic_to_dict's output, which is the shape
 * that calc_qiyun and calc_renyuan_siling return.
 */
#include "python/luck_dicts.h"

#include "python/chart_dicts.h"

namespace velmor::python {

// The interval, start age and offset seconds are floats; the rest of the numbers are ints.
py::dict qiyun_to_dict(const QiyunResult& q) {
  py::dict dict;
  dict["direction"] = py::int_(q.direction);
  dict["time_model"] = py::int_(q.time_model);
  dict["reference_jie_index"] = py::int_(q.reference_jie_index);
  dict["jie_interval_days"] = py::float_(q.jie_interval_days);
  dict["start_age_years"] = py::float_(q.start_age_years);
  dict["offset_years"] = py::int_(q.offset_years);
  dict["offset_months"] = py::int_(q.offset_months);
  dict["offset_days"] = py::int_(q.offset_days);
  dict["offset_hours"] = py::int_(q.offset_hours);
  dict["offset_minutes"] = py::int_(q.offset_minutes);
  dict["offset_seconds"] = py::float_(q.offset_seconds);
  // py::cast rather than py::int_: the split Julian dates and civil time become instances of their
  // registered classes, not plain numbers.
  dict["reference_jie_jd_ut"] = py::cast(q.reference_jie_jd_ut);
  dict["start_jd_ut"] = py::cast(q.start_jd_ut);
  dict["start_civil_time"] = py::cast(q.start_civil_time);
  return dict;
}

QiyunResult qiyun_from_dict(const py::dict& dict) {
  QiyunResult q;
  // Initialised first, so any QiyunResult field that is not read from the dict keeps its init
  // value.
  init_qiyun_result(&q);
  q.direction = read_dict_key<std::int32_t>(dict, "direction");
  q.time_model = read_dict_key<std::int32_t>(dict, "time_model");
  // Read as uint8, so a value outside 0-255 fails the cast instead of wrapping.
  q.reference_jie_index = read_dict_key<std::uint8_t>(dict, "reference_jie_index");
  q.jie_interval_days = read_dict_key<double>(dict, "jie_interval_days");
  q.start_age_years = read_dict_key<double>(dict, "start_age_years");
  q.offset_years = read_dict_key<std::int32_t>(dict, "offset_years");
  q.offset_months = read_dict_key<std::int32_t>(dict, "offset_months");
  q.offset_days = read_dict_key<std::int32_t>(dict, "offset_days");
  q.offset_hours = read_dict_key<std::int32_t>(dict, "offset_hours");
  q.offset_minutes = read_dict_key<std::int32_t>(dict, "offset_minutes");
  q.offset_seconds = read_dict_key<double>(dict, "offset_seconds");
  // Keys are read strictly in this order, so the first bad key decides which error is raised; a
  // dict with a missing "direction" and a bad date reports only the KeyError.
  q.reference_jie_jd_ut = read_dict_key<SplitJulianDate>(dict, "reference_jie_jd_ut");
  q.start_jd_ut = read_dict_key<SplitJulianDate>(dict, "start_jd_ut");
  q.start_civil_time = read_dict_key<CalendarDateTime>(dict, "start_civil_time");
  return q;
}

// Both ends of each cycle come as virtual ages, as split Julian dates and as civil times.
py::dict dayun_to_dict(const DayunItem& item) {
  py::dict dict;
  dict["index"] = py::int_(item.index);
  dict["ganzhi"] = py::int_(item.ganzhi);
  dict["start_virtual_age"] = py::int_(item.start_virtual_age);
  dict["end_virtual_age"] = py::int_(item.end_virtual_age);
  dict["start_jd_ut"] = py::cast(item.start_jd_ut);
  dict["end_jd_ut"] = py::cast(item.end_jd_ut);
  dict["start_civil_time"] = py::cast(item.start_civil_time);
  dict["end_civil_time"] = py::cast(item.end_civil_time);
  return dict;
}

py::dict xiaoyun_to_dict(const XiaoyunItem& item) {
  py::dict dict;
  dict["age"] = py::int_(static_cast<std::uint32_t>(item.age));
  dict["ganzhi"] = py::int_(item.ganzhi);
  return dict;
}

// The day measures since the jie and the segment bounds are floats; previous_jie_jd_ut becomes a
// registered date instance.
py::dict siling_to_dict(const RenyuanSilingResult& r) {
  py::dict dict;
  dict["table_model"] = py::int_(r.table_model);
  dict["time_model"] = py::int_(r.time_model);
  dict["month_branch_id"] = py::int_(r.month_branch_id);
  dict["stem_id"] = py::int_(r.stem_id);
  dict["origin_kind"] = py::int_(r.origin_kind);
  dict["segment_index"] = py::int_(r.segment_index);
  dict["previous_jie_index"] = py::int_(r.previous_jie_index);
  dict["days_since_jie"] = py::float_(r.days_since_jie);
  dict["segment_start_day"] = py::float_(r.segment_start_day);
  dict["segment_end_day"] = py::float_(r.segment_end_day);
  dict["previous_jie_jd_ut"] = py::cast(r.previous_jie_jd_ut);
  return dict;
}

// Same segment fields as the result dict, with start_day and end_day as floats.
py::dict siling_segment_to_dict(const RenyuanSilingSegment& s) {
  py::dict dict;
  dict["stem_id"] = py::int_(s.stem_id);
  dict["origin_kind"] = py::int_(s.origin_kind);
  dict["segment_index"] = py::int_(s.segment_index);
  dict["start_day"] = py::float_(s.start_day);
  dict["end_day"] = py::float_(s.end_day);
  return dict;
}

// jd_tdb is the only field cast to a registered class; the coverage bounds and the time-scale
// offsets in seconds go out as floats.
py::dict diagnostic_to_dict(const EphemerisDiagnostic& d) {
  py::dict dict;
  dict["status"] = py::int_(d.status);
  dict["target_id"] = py::int_(d.target_id);
  dict["center_id"] = py::int_(d.center_id);
  dict["frame"] = py::int_(d.frame);
  dict["jd_tdb"] = py::cast(d.jd_tdb);
  dict["candidate_count"] = py::int_(d.candidate_count);
  dict["attempted_method_id"] = py::int_(d.attempted_method_id);
  dict["nearest_coverage_start"] = py::float_(d.nearest_coverage_start);
  dict["nearest_coverage_end"] = py::float_(d.nearest_coverage_end);
  dict["component_target_id"] = py::int_(d.component_target_id);
  dict["component_center_id"] = py::int_(d.component_center_id);
  dict["component_method_id"] = py::int_(d.component_method_id);
  dict["time_scale_route"] = py::int_(d.time_scale_route);
  dict["time_scale_fallback_reason"] = py::int_(d.time_scale_fallback_reason);
  dict["time_scale_flags"] = py::int_(d.time_scale_flags);
  dict["tai_minus_utc_seconds"] = py::float_(d.tai_minus_utc_seconds);
  dict["dut1_seconds"] = py::float_(d.dut1_seconds);
  dict["delta_t_seconds"] = py::float_(d.delta_t_seconds);
  return dict;
}

// py::dict is a reference handle, so the caller's dict object itself, not a copy, becomes the
// "value" entry.
py::dict value_with_diagnostic(py::dict value, const EphemerisDiagnostic& diagnostic) {
  py::dict dict;
  dict["value"] = std::move(value);
  dict["diagnostic"] = diagnostic_to_dict(diagnostic);
  return dict;
}

}  // namespace velmor::python
