#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "time/split_date.h"

namespace velmor {
namespace {

// Oracle: pyerfa cal2jd / jd2cal (tools/make_calendar_fixture.py), Gregorian dates from the 1582 reform on.
// Day numbers must agree exactly; the time of day to 1e-11 day (under a microsecond), the rounding of adding and
// removing the half day in doubles.
TEST(CalendarOracle, MatchesErfaAfterTheReform) {
  std::ifstream in(std::string(VELMOR_SOURCE_DIR) + "/tests/time/fixtures/calendar_erfa.txt");
  std::string line;
  int civil = 0;
  int julian = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    SCOPED_TRACE(line);
    std::istringstream s(line);
    char kind;
    s >> kind;
    if (kind == 'C') {
      int y, m, d;
      double mjd;
      s >> y >> m >> d >> mjd;
      SplitJulianDate t;
      ASSERT_TRUE(calendar_to_sjd(CalendarDateTime{y, m, d, 0, 0, 0.0}, &t));
      EXPECT_EQ(sjd_to_jd(t), mjd + 2400000.5);
      ++civil;
    } else {
      std::int64_t day;
      double fraction, fd;
      int y, m, d;
      s >> day >> fraction >> y >> m >> d >> fd;
      CalendarDateTime c;
      ASSERT_TRUE(sjd_to_calendar(SplitJulianDate{day, fraction}, &c));
      EXPECT_EQ(c.year, y);
      EXPECT_EQ(c.month, m);
      EXPECT_EQ(c.day, d);
      EXPECT_NEAR((c.hour * 3600.0 + c.minute * 60.0 + c.second) / 86400.0, fd, 1e-11);
      ++julian;
    }
  }
  EXPECT_EQ(civil, 11);
  EXPECT_EQ(julian, 40);
}

}  // namespace
}  // namespace velmor
