// Module definition of _pillarkit: the interpreter check, multi-phase initialisation, and NativeBaziContext with
// its constructor and twenty methods in their fixed registration order.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "python/methods.h"

namespace py = pybind11;
using velmor::BaziNativeContext;
namespace m = velmor::python;

// PYBIND11_MODULE checks the interpreter against the version this module was compiled for, builds a multi-phase
// definition (create, exec, multiple interpreters) and runs the body below only for the first module object.
PYBIND11_MODULE(_pillarkit, mod, py::multiple_interpreters::not_supported()) {
  mod.attr("__doc__") = "Direct pybind11 bindings for the optional Velmor BaZi extension";

  py::class_<BaziNativeContext, std::unique_ptr<BaziNativeContext>> cls(mod, "NativeBaziContext");
  cls.def(py::init(&m::make_native_context), py::arg("earth_palace_mode") = 0, py::arg("qiyun_direction_mode") = 0,
          py::arg("qiyun_time_model") = 0, py::arg("dayun_boundary_model") = 0,
          py::arg("source_paths") = py::list(), py::arg("data_root") = py::str(""),
          py::arg("load_packaged_data") = true, py::arg("strict_discovery") = false);
  cls.def("get_kong_wang", &m::get_kong_wang);
  cls.def("get_ten_god", &m::get_ten_god);
  cls.def("get_hidden_stems", &m::get_hidden_stems);
  cls.def("calc_stem_relation", &m::calc_stem_relation);
  cls.def("calc_branch_relation", &m::calc_branch_relation);
  cls.def("calc_branch_triple_relation", &m::calc_branch_triple_relation);
  cls.def("get_life_stage", &m::get_life_stage);
  cls.def("calc_liunian", &m::calc_liunian);
  cls.def("calc_liuyue", &m::calc_liuyue);
  cls.def("calc_liuri", &m::calc_liuri);
  cls.def("calc_liushi", &m::calc_liushi);
  cls.def("calc_chart", &m::calc_chart);
  cls.def("calc_xiaoyun", &m::calc_xiaoyun);
  cls.def("fill_xiaoyun", &m::fill_xiaoyun);
  cls.def("calc_qiyun", &m::calc_qiyun);
  cls.def("fill_dayun", &m::fill_dayun);
  cls.def("calc_renyuan_siling", &m::calc_renyuan_siling);
  cls.def("get_renyuan_siling_segments", &m::get_renyuan_siling_segments);
  cls.def("collect_chart_relations", &m::collect_chart_relations, py::arg("chart"),
          py::arg("pillar_mask") = 255u, py::arg("relation_mask") = 0xFFFFu);
  cls.def("collect_target_shen_sha", &m::collect_target_shen_sha, py::arg("chart"), py::arg("target"),
          py::arg("target_kind"), py::arg("gender") = py::none());
  velmor::python::refuse_pickling(cls);
}
