/*
 * Checks the mapping from status codes to message text and the exception built from it.
 * status_message gives fixed text for each code in its table and "unknown Velmor status" for any
 * other code. throw_on_status does nothing on 0 and otherwise throws std::runtime_error.
 */
#include "python/status_messages.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace velmor {
namespace {

TEST(StatusMessages, TableAndUnknownCodes) {
  struct Case { StatusCode code; const char* message; };
  // Codes that fall between listed ones (-5, -1005, -1009), a positive code and one past the last
  // group (-7000) all get the unknown text.
  constexpr Case kCases[] = {
      {0, "ok"}, {-1, "invalid argument"}, {-2, "out of memory"}, {-4, "unsupported operation"},
      {-1002, "ephemeris route exists but does not cover the requested time"},
      {-1012, "composite ephemeris components use incompatible methods"}, {-2003, "unsupported file format"},
      {-3002, "leap second data is unavailable for the requested time"},
      {-5001, "event was not found within the search bounds"}, {-6003, "runtime registry operation failed"},
      {-5, "unknown Velmor status"}, {-1005, "unknown Velmor status"}, {-1009, "unknown Velmor status"},
      {1, "unknown Velmor status"}, {-7000, "unknown Velmor status"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.code);
    EXPECT_STREQ(status_message(c.code), c.message);
  }
}

TEST(StatusMessages, ThrowOnStatusComposesContextAndMessage) {
  // Status 0 is success, so no exception is thrown whatever the context string.
  EXPECT_NO_THROW(throw_on_status(0, "Bazi.fill_dayun"));
  try {
    throw_on_status(-5001, "Bazi.calc_qiyun");
    FAIL() << "no throw";
  } catch (const std::runtime_error& e) {
    // The message is the context, a colon and a space, then the status text.
    EXPECT_EQ(std::string(e.what()), "Bazi.calc_qiyun: event was not found within the search bounds");
  }
}

}  // namespace
}  // namespace velmor
