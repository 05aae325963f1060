#pragma once
#include <pybind11/pybind11.h>

#include "bazi/chinese_calendar.h"
#include "bazi/pillars.h"
#include "python/built_instance.h"

namespace velmor {

// The native object behind one Python NativeBaziContext; owned by the instance, never shared or copied.
struct BaziNativeContext {
  BaziContext bazi;
  ChineseCalendarContext calendar;  // UTC+8; finds the jie of the luck-cycle methods
};

}  // namespace velmor

namespace pybind11::detail {

// The self argument of every method: an instance its __init__ never built raises TypeError (built_instance.h).
template <>
class type_caster<velmor::BaziNativeContext> : public built_instance_caster<velmor::BaziNativeContext> {};

}  // namespace pybind11::detail
