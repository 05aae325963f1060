#pragma once
// Dict layouts of the luck-cycle and commanding-stem records, and the reader of qiyun dicts. Keys are the record
// field names, inserted in field order; dates become new instances of their registered classes.
#include <pybind11/pybind11.h>

#include "bazi/luck_pillars.h"
#include "bazi/qiyun.h"
#include "bazi/siling.h"
#include "python/built_instance.h"
#include "runtime/route_query.h"

namespace velmor::python {

namespace py = pybind11;

// Qiyun value dict: the 14 fields of QiyunResult.
py::dict qiyun_to_dict(const QiyunResult& qiyun);

// Rebuilds a QiyunResult from a qiyun value dict, key by key in field order, without changing the dict; other keys
// are ignored. KeyError for a missing key; RuntimeError (pybind11's cast error) for a value that does not convert:
// a float or an out-of-range int for an int32 field, anything but an int 0-255 for reference_jie_index, a non-number
// for a float field (ints are accepted), a non-date for a date field. None for a date field fails the calling
// method as an argument mismatch (TypeError). No range or consistency checks.
QiyunResult qiyun_from_dict(const py::dict& dict);

// Dayun dict: the 8 fields of DayunItem. Xiaoyun dict: age, ganzhi.
py::dict dayun_to_dict(const DayunItem& item);
py::dict xiaoyun_to_dict(const XiaoyunItem& item);

// Siling value dict: the 11 fields of RenyuanSilingResult. Segment dict: the 5 fields of RenyuanSilingSegment.
py::dict siling_to_dict(const RenyuanSilingResult& result);
py::dict siling_segment_to_dict(const RenyuanSilingSegment& segment);

// Diagnostic dict: the 18 fields of EphemerisDiagnostic.
py::dict diagnostic_to_dict(const EphemerisDiagnostic& diagnostic);

// The result of the two solar-term methods: {"value": value, "diagnostic": diagnostic_to_dict(diagnostic)}.
py::dict value_with_diagnostic(py::dict value, const EphemerisDiagnostic& diagnostic);

}  // namespace velmor::python
