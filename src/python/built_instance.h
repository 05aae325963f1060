#pragma once
#include <pybind11/pybind11.h>

#include <string>
#include <utility>

#include "time/split_date.h"

namespace pybind11::detail {

// The caster of a bound record that refuses an instance its __init__ never built. pybind11 refuses a class call
// whose __init__ never reached the base's, but an instance made by __new__ alone, or seen inside a subclass's
// __init__ before the base's, holds no record: the generic caster would hand the function freshly allocated,
// unwritten storage. This one raises TypeError instead, before the function runs. (A constructor takes its instance
// as value_and_holder and never comes here.)
template <typename T>
class built_instance_caster : public type_caster_base<T> {
 public:
  bool load(handle src, bool convert) { return this->template load_impl<built_instance_caster>(src, convert); }

  void load_value(value_and_holder&& v_h) {
    if (!v_h.holder_constructed()) {
      throw type_error(get_fully_qualified_tp_name(this->typeinfo->type) + ".__init__() was not called on this instance");
    }
    type_caster_base<T>::load_value(std::move(v_h));
  }
};

template <>
class type_caster<velmor::SplitJulianDate> : public built_instance_caster<velmor::SplitJulianDate> {};
template <>
class type_caster<velmor::CalendarDateTime> : public built_instance_caster<velmor::CalendarDateTime> {};

}  // namespace pybind11::detail

namespace velmor::python {

// Raises TypeError "cannot pickle 'NAME' object" for an instance of a class that refuse_pickling was given.
[[noreturn]] inline pybind11::object refuse_reduce(pybind11::handle self) {
  throw pybind11::type_error("cannot pickle '" + pybind11::detail::get_fully_qualified_tp_name(Py_TYPE(self.ptr())) +
                             "' object");
}

// Makes pickling and copying an instance of `cls` raise TypeError under every protocol, and a direct call of its
// __reduce__ too. Protocols 0 and 1, and the __reduce__ every class inherits from object, would otherwise
// reconstruct the instance through pybind11's base type, which aborts the process.
template <typename Class>
void refuse_pickling(Class& cls) {
  cls.def("__reduce_ex__", [](pybind11::handle self, pybind11::handle) { return refuse_reduce(self); });
  cls.def("__reduce__", [](pybind11::handle self) { return refuse_reduce(self); });
}

}  // namespace velmor::python
