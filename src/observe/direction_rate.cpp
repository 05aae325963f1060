/*
 * Defines finite3, true only when all three components are finite.
 */
#include "observe/direction_rate.h"

#include <cmath>

namespace velmor {

bool finite3(const Vector3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

}  // namespace velmor
