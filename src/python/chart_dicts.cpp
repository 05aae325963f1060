/*
 * Converts BaziChart records to and from Python dicts of small ints, and builds the dicts for
 * relation results. chart_to_dict turns the four pillar codes and seven per-pillar arrays into
 * lists through byte_list and byte_rows. chart_from_dict reads the same eight keys through
 * read_dict_key, checks the outer lengths, then checks each row while copying into a chart that
 * init_bazi_chart has prepared. Both directions share the key names, so a dict from chart_to_dict
 * has the shape chart_from_dict reads.
 */
#include "python/chart_dicts.h"

#include <pybind11/stl.h>

#include <string>
#include <vector>

namespace velmor::python {

namespace {

using ByteList = std::vector<std::uint8_t>;
using ByteRows = std::vector<ByteList>;

// The pillars are also spelled out by hand as year, month, day and hour in both chart functions,
// so this count must stay 4.
constexpr std::size_t kPillarCount = kChartPillarCount;
// Row width of hidden_stems and hidden_ten_gods; byte_rows takes rows of exactly this length, so
// it must match the second dimension of those arrays.
constexpr std::size_t kSlotCount = 3;

// Presizes the list and assigns each slot, so every byte becomes a Python int 0-255; a count of 0
// gives an empty list.
py::list byte_list(const std::uint8_t* bytes, std::size_t count) {
  py::list list(count);
  for (std::size_t i = 0; i < count; ++i) list[i] = py::int_(bytes[i]);
  return list;
}

// Always yields kPillarCount lists of kSlotCount ints, read from a two-dimensional array that
// decays to a pointer to its rows.
py::list byte_rows(const std::uint8_t (*rows)[kSlotCount]) {
  py::list list(kPillarCount);
  for (std::size_t i = 0; i < kPillarCount; ++i) list[i] = byte_list(rows[i], kSlotCount);
  return list;
}

// Every length failure is a ValueError named after its key, e.g. a 3-item "extra" raises "extra
// has an invalid length".
void check_length(std::size_t size, std::size_t expected, const std::string& name) {
  if (size != expected) throw py::value_error(name + " has an invalid length");
}

}  // namespace

py::dict chart_to_dict(const BaziChart& chart) {
  const std::uint8_t pillars[4] = {chart.pillars.year, chart.pillars.month, chart.pillars.day, chart.pillars.hour};
  py::dict dict;
  dict["pillars"] = byte_list(pillars, kPillarCount);
  dict["extra"] = byte_list(chart.extra, kPillarCount);
  dict["hidden_stem_count"] = byte_list(chart.hidden_stem_count, kPillarCount);
  dict["hidden_stems"] = byte_rows(chart.hidden_stems);
  dict["visible_ten_gods"] = byte_list(chart.visible_ten_gods, kPillarCount);
  dict["hidden_ten_gods"] = byte_rows(chart.hidden_ten_gods);
  dict["life_stages"] = byte_list(chart.life_stages, kPillarCount);
  dict["nayin_ids"] = byte_list(chart.nayin_ids, kPillarCount);
  return dict;
}

BaziChart chart_from_dict(const py::dict& dict) {
  BaziChart chart;
  // Initialised first, so any chart field not carried by the dict keeps its init value rather than
  // indeterminate bytes.
  init_bazi_chart(&chart);

  const auto pillars = read_dict_key<ByteList>(dict, "pillars");
  const auto extra = read_dict_key<ByteList>(dict, "extra");
  const auto hidden_stem_count = read_dict_key<ByteList>(dict, "hidden_stem_count");
  const auto hidden_stems = read_dict_key<ByteRows>(dict, "hidden_stems");
  const auto visible_ten_gods = read_dict_key<ByteList>(dict, "visible_ten_gods");
  const auto hidden_ten_gods = read_dict_key<ByteRows>(dict, "hidden_ten_gods");
  const auto life_stages = read_dict_key<ByteList>(dict, "life_stages");
  const auto nayin_ids = read_dict_key<ByteList>(dict, "nayin_ids");

  // Runs only after all eight reads, so a missing later key raises KeyError even when an earlier
  // value already has the wrong length.
  check_length(pillars.size(), kPillarCount, "pillars");
  check_length(extra.size(), kPillarCount, "extra");
  check_length(hidden_stem_count.size(), kPillarCount, "hidden_stem_count");
  check_length(hidden_stems.size(), kPillarCount, "hidden_stems");
  check_length(visible_ten_gods.size(), kPillarCount, "visible_ten_gods");
  check_length(hidden_ten_gods.size(), kPillarCount, "hidden_ten_gods");
  check_length(life_stages.size(), kPillarCount, "life_stages");
  check_length(nayin_ids.size(), kPillarCount, "nayin_ids");

  // The outer lengths were checked above, so indices 0 to 3 are in range here.
  chart.pillars = BaziPillars{pillars[0], pillars[1], pillars[2], pillars[3]};
  for (std::size_t i = 0; i < kPillarCount; ++i) {
    // Rows are checked as the loop reaches them; a short row at pillar 2 throws after rows 0 and 1
    // were copied, but the exception discards the local chart, so no part of it is returned.
    check_length(hidden_stems[i].size(), kSlotCount, "hidden_stems row");
    check_length(hidden_ten_gods[i].size(), kSlotCount, "hidden_ten_gods row");
    chart.extra[i] = extra[i];
    chart.hidden_stem_count[i] = hidden_stem_count[i];
    chart.visible_ten_gods[i] = visible_ten_gods[i];
    chart.life_stages[i] = life_stages[i];
    chart.nayin_ids[i] = nayin_ids[i];
    for (std::size_t j = 0; j < kSlotCount; ++j) {
      chart.hidden_stems[i][j] = hidden_stems[i][j];
      chart.hidden_ten_gods[i][j] = hidden_ten_gods[i][j];
    }
  }
  return chart;
}

// Flags go out as a Python int covering the full unsigned 32-bit range.
py::dict relation_pair_to_dict(std::uint32_t flags, std::uint8_t combined_element_id) {
  py::dict dict;
  dict["flags"] = py::int_(flags);
  dict["combined_element_id"] = py::int_(combined_element_id);
  return dict;
}

py::dict chart_relation_to_dict(const ChartRelation& relation) {
  py::dict dict;
  dict["kind"] = py::int_(relation.kind);
  dict["pillar_mask"] = py::int_(relation.pillar_mask);
  dict["combined_element_id"] = py::int_(relation.combined_element_id);
  return dict;
}

}  // namespace velmor::python
