#pragma once
#include <cstdint>

#include "time/split_date.h"

namespace velmor {

// TDB - TT in seconds by the full Fairhead & Bretagnon (1990) series with the topocentric terms of Moyer (1981) and
// Murray (1983), as in the IAU SOFA routine. t: Julian millennia from J2000 (TDB, TT serves); ut: UT1 as a fraction
// of a day (only its fractional part counts); elong: east longitude in radians; u, v: distance from the Earth's
// spin axis and north of the equatorial plane in km. A non-finite t is returned unchanged; NaN when another
// argument is not finite.
double tdb_minus_tt_fb(double t, double ut, double elong, double u, double v);
// TDB - TT in seconds at a TT instant by a seven-term series (about 10 microseconds near J2000); NaN for an
// instant that does not normalise.
double tdb_minus_tt_short(const SplitJulianDate& tt);
// TDB - TT in seconds at a TT instant by the full series at the geocentre; NaN for an instant that does not
// normalise.
double tdb_minus_tt_full(const SplitJulianDate& tt);

// TT from TDB by fixed-point iteration TT = TDB - (TDB - TT)(TT), with the full series when model is 1 and the short
// one otherwise. Runs at most `iterations` steps, stopping early when a step moves less than `tolerance` days (a
// tolerance of 0 runs every step). False, out untouched, for a null out, an instant that does not normalise,
// iterations <= 0, a negative or non-finite tolerance, or an offset or intermediate instant that is not finite.
bool tt_from_tdb(const SplitJulianDate& tdb, std::int32_t model, std::int32_t iterations, SplitJulianDate* out,
                 double tolerance);

}  // namespace velmor
