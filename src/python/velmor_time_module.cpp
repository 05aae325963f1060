// Companion module that registers the Python classes of SplitJulianDate and CalendarDateTime in pybind11's shared
// registry, so that _pillarkit can take and return them. Values are copied in and out.
#include <pybind11/pybind11.h>

#include <string>

#include "python/built_instance.h"
#include "time/split_date.h"

namespace py = pybind11;
using velmor::CalendarDateTime;
using velmor::SplitJulianDate;

namespace {

std::string format_double(double x) {
  return py::repr(py::float_(x)).cast<std::string>();
}

}  // namespace

// The module is declared as not supporting multiple interpreters. Its class objects live in one
// interpreter's shared pybind11 registry.
PYBIND11_MODULE(_velmor_time, mod, py::multiple_interpreters::not_supported()) {
  mod.attr("__doc__") = "Python classes of the Velmor split Julian date and civil date-time records";

  py::class_<SplitJulianDate> split(mod, "SplitJulianDate");
  // Both fields default to zero. The constructor stores the values as given, with no range or
  // normalisation step.
  split.def(py::init([](std::int64_t day, double fraction) { return SplitJulianDate{day, fraction}; }),
           py::arg("day") = 0, py::arg("fraction") = 0.0)
      .def_readonly("day", &SplitJulianDate::day)
      .def_readonly("fraction", &SplitJulianDate::fraction)
      .def("__eq__", [](const SplitJulianDate& a, const SplitJulianDate& b) {
        // The fraction is compared as an exact double, so two values that differ only in their
        // last bit are unequal.
        return a.day == b.day && a.fraction == b.fraction;
      }, py::is_operator())
      .def("__hash__", [](const SplitJulianDate& a) {
        // The hash covers the same fields as __eq__, so objects that compare equal also hash
        // equal.
        return py::hash(py::make_tuple(a.day, a.fraction));
      })
      .def("__repr__", [](const SplitJulianDate& a) {
        return "SplitJulianDate(day=" + std::to_string(a.day) + ", fraction=" + format_double(a.fraction) + ")";
      });

  velmor::python::refuse_pickling(split);

  py::class_<CalendarDateTime> civil(mod, "CalendarDateTime");
  // The defaults are year 0, month 1, day 1 and zero time. Nothing here checks ranges, so month 13
  // constructs without error.
  civil.def(py::init([](std::int32_t year, std::int32_t month, std::int32_t day, std::int32_t hour,
                       std::int32_t minute, double second) {
             return CalendarDateTime{year, month, day, hour, minute, second};
           }),
           py::arg("year") = 0, py::arg("month") = 1, py::arg("day") = 1, py::arg("hour") = 0,
           py::arg("minute") = 0, py::arg("second") = 0.0)
      .def_readonly("year", &CalendarDateTime::year)
      .def_readonly("month", &CalendarDateTime::month)
      .def_readonly("day", &CalendarDateTime::day)
      .def_readonly("hour", &CalendarDateTime::hour)
      .def_readonly("minute", &CalendarDateTime::minute)
      .def_readonly("second", &CalendarDateTime::second)
      .def("__eq__", [](const CalendarDateTime& a, const CalendarDateTime& b) {
        return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour &&
               a.minute == b.minute && a.second == b.second;
      }, py::is_operator())
      .def("__hash__", [](const CalendarDateTime& a) {
        return py::hash(py::make_tuple(a.year, a.month, a.day, a.hour, a.minute, a.second));
      })
      .def("__repr__", [](const CalendarDateTime& a) {
        // The integers go through std::to_string, while the second goes through format_double, so
        // it prints like a Python float.
        return "CalendarDateTime(year=" + std::to_string(a.year) + ", month=" + std::to_string(a.month) +
               ", day=" + std::to_string(a.day) + ", hour=" + std::to_string(a.hour) +
               ", minute=" + std::to_string(a.minute) + ", second=" + format_double(a.second) + ")";
      });
  velmor::python::refuse_pickling(civil);
}
