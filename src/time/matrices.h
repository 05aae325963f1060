#pragma once

namespace velmor {

// Nine doubles in row-major order; applying M to v gives M v with v as a column.
struct Matrix3 {
  double m[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
};

}  // namespace velmor
