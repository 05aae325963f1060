#pragma once
#include <pybind11/pybind11.h>

#include "bazi/chinese_calendar.h"
#include "bazi/pillars.h"

namespace velmor {

// The native object behind one Python NativeBaziContext; owned by the instance, never shared or copied.
struct BaziNativeContext {
  BaziContext bazi;
  ChineseCalendarContext calendar;  // UTC+8; finds the jie of the luck-cycle methods
};

}  // namespace velmor

namespace pybind11::detail {

// The self argument of every method. pybind11 refuses a class call whose __init__ never reached the base's, but an
// instance made by __new__ alone, or seen inside a subclass's __init__ before the base's, holds no context: its
// generic caster would hand the method freshly allocated, unwritten storage. This one raises TypeError instead,
// before the method runs. (The constructor takes its instance as value_and_holder and never comes here.)
template <>
class type_caster<velmor::BaziNativeContext> : public type_caster_base<velmor::BaziNativeContext> {
 public:
  bool load(handle src, bool convert) { return load_impl<type_caster>(src, convert); }

  void load_value(value_and_holder&& v_h) {
    if (!v_h.holder_constructed()) {
      throw type_error("_pillarkit.NativeBaziContext.__init__() was not called on this instance");
    }
    type_caster_base::load_value(std::move(v_h));
  }
};

}  // namespace pybind11::detail
