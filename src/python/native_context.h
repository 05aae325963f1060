#pragma once
#include "bazi/chinese_calendar.h"
#include "bazi/pillars.h"

namespace velmor {

// The native object behind one Python NativeBaziContext; owned by the instance, never shared or copied.
struct BaziNativeContext {
  BaziContext bazi;
  ChineseCalendarContext calendar;  // UTC+8; finds the jie of the luck-cycle methods
};

}  // namespace velmor
