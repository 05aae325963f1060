/*
 * Resets a solar-term record to its declared defaults.
 */
#include "bazi/solar_term.h"

namespace velmor {

void init_solar_term_result(SolarTermResult* out) { *out = SolarTermResult{}; }

}  // namespace velmor
