/*
 * Declares the free functions that module.cpp registers as NativeBaziContext's constructor and
 * methods. Each method takes the context by reference as self, and its type_caster raises
 * TypeError for an instance whose __init__ never ran. Integers, byte vectors and dates are
 * converted by pybind11 before the body runs, and core statuses become RuntimeError through
 * throw_on_status.
 */
#pragma once
// Bodies of NativeBaziContext's constructor and methods. Arguments arrive converted by pybind11; every failure
// leaves as a C++ exception that pybind11 translates (std::runtime_error to RuntimeError).
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "python/native_context.h"
#include "python/status_messages.h"
#include "time/split_date.h"

namespace velmor::python {

namespace py = pybind11;

// The constructor body: its unique_ptr becomes the instance's holder, as the class is declared
// with that holder; module.cpp supplies the keyword defaults.
std::unique_ptr<BaziNativeContext> make_native_context(std::int32_t earth_palace_mode,
                                                       std::int32_t qiyun_direction_mode,
                                                       std::int32_t qiyun_time_model,
                                                       std::int32_t dayun_boundary_model,
                                                       const std::vector<std::string>& source_paths,
                                                       const std::string& data_root, bool load_packaged_data,
                                                       bool strict_discovery);

// Table, pillar, chart and relation methods.
std::vector<std::uint8_t> get_kong_wang(BaziNativeContext& self, std::uint8_t pillar);
// Returned as a plain int rather than a byte.
int get_ten_god(BaziNativeContext& self, std::uint8_t day_stem, std::uint8_t other_stem);
std::vector<std::uint8_t> get_hidden_stems(BaziNativeContext& self, std::uint8_t branch);
py::dict calc_stem_relation(BaziNativeContext& self, std::uint8_t a, std::uint8_t b);
py::dict calc_branch_relation(BaziNativeContext& self, std::uint8_t a, std::uint8_t b);
py::dict calc_branch_triple_relation(BaziNativeContext& self, std::uint8_t a, std::uint8_t b, std::uint8_t c);
int get_life_stage(BaziNativeContext& self, std::uint8_t stem, std::uint8_t branch, std::int32_t mode);
int calc_liunian(BaziNativeContext& self, std::int32_t year);
int calc_liuyue(BaziNativeContext& self, std::uint8_t year_pillar, std::uint8_t month_branch);
int calc_liuri(BaziNativeContext& self, CalendarDateTime date);
int calc_liushi(BaziNativeContext& self, std::uint8_t day_pillar, std::uint8_t hour_branch);
// The pillar codes arrive as a byte vector converted from any Python sequence of ints 0-255.
py::dict calc_chart(BaziNativeContext& self, const std::vector<std::uint8_t>& pillars);
// In module.cpp pillar_mask defaults to 255 and relation_mask to 0xFFFF.
py::list collect_chart_relations(BaziNativeContext& self, const py::dict& chart, std::uint32_t pillar_mask,
                                 std::uint32_t relation_mask);
// gender is taken as a py::object so that its None default can be told apart from a given value.
std::vector<std::uint64_t> collect_target_shen_sha(BaziNativeContext& self, const py::dict& chart,
                                                   std::uint8_t target, std::int32_t target_kind,
                                                   const py::object& gender);

// Luck-cycle and solar-term methods.
int calc_xiaoyun(BaziNativeContext& self, const py::dict& chart, std::int32_t direction, std::int32_t age);
// count is unsigned 64-bit; counts of 2^31 and above reach the core without a buffer.
py::list fill_xiaoyun(BaziNativeContext& self, const py::dict& chart, std::int32_t direction,
                      std::int32_t first_age, std::uint64_t count);
py::dict calc_qiyun(BaziNativeContext& self, SplitJulianDate birth, CalendarDateTime birth_civil,
                    const py::dict& chart, std::int32_t gender);
// qiyun is a dict in the layout of qiyun_to_dict, read back by qiyun_from_dict.
py::list fill_dayun(BaziNativeContext& self, CalendarDateTime birth_civil, const py::dict& chart,
                    const py::dict& qiyun, std::uint64_t count);
py::dict calc_renyuan_siling(BaziNativeContext& self, SplitJulianDate birth, const py::dict& chart,
                             std::int32_t table_model, std::int32_t time_model);
// Needs no context state: the segments depend only on the month branch and table model.
py::list get_renyuan_siling_segments(BaziNativeContext& self, std::uint8_t month_branch, std::int32_t table_model);

}  // namespace velmor::python
