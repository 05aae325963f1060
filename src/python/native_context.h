#pragma once
#include "bazi/pillars.h"

namespace velmor {

// The native object behind one Python NativeBaziContext; owned by the instance, never shared or copied.
struct BaziNativeContext {
  BaziContext bazi;
};

}  // namespace velmor
