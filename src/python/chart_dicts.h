#pragma once
// Dict layouts of the chart, the relation pair and the chart relation, and the reader of chart dicts. Keys are the
// record field names, inserted in field order; every value is a new Python object.
#include <pybind11/pybind11.h>

#include <cstdint>

#include "bazi/chart.h"
#include "bazi/relations.h"

namespace velmor::python {

namespace py = pybind11;

// Looks a key up (KeyError when missing) and converts its value at once (pybind11's cast error otherwise; for a
// registered class, None fails as an argument mismatch of the calling method).
template <typename T>
T read_dict_key(const py::dict& dict, const char* key) {
  const py::object value = dict[key];
  return py::cast<T>(value);
}

// Chart dict: eight keys, each a list of 4 ints (the two hidden keys lists of 4 lists of 3).
py::dict chart_to_dict(const BaziChart& chart);

// Rebuilds a chart from a chart dict without changing it; keys other than the eight are ignored. All eight keys
// are looked up and converted in key order before any length is checked. Raises KeyError for a missing key,
// RuntimeError (pybind11's cast error) for a value that is not a sequence of ints 0-255 (of such sequences for the
// hidden keys), ValueError "<key> has an invalid length" for a value without exactly 4 items, and ValueError
// "hidden_stems row has an invalid length" or "hidden_ten_gods row has an invalid length" for a row of other than 3.
// The bytes themselves are not validated.
BaziChart chart_from_dict(const py::dict& dict);

// Pair dict of the stem, branch and triple relation methods: flags, combined_element_id.
py::dict relation_pair_to_dict(std::uint32_t flags, std::uint8_t combined_element_id);

// Relation dict of one chart relation: kind, pillar_mask, combined_element_id.
py::dict chart_relation_to_dict(const ChartRelation& relation);

}  // namespace velmor::python
