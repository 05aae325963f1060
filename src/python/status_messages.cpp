#include "python/status_messages.h"

#include <stdexcept>

namespace velmor {

const char* status_message(StatusCode status) {
  switch (status) {
    case 0: return "ok";
    case -1: return "invalid argument";
    case -2: return "out of memory";
    case -3: return "internal error";
    case -4: return "unsupported operation";
    case -1001: return "no ephemeris route matches the request";
    case -1002: return "ephemeris route exists but does not cover the requested time";
    case -1003: return "ephemeris block load failed";
    case -1004: return "ephemeris block evaluation failed";
    case -1010: return "composite ephemeris component is missing";
    case -1011: return "composite ephemeris component does not cover the requested time";
    case -1012: return "composite ephemeris components use incompatible methods";
    case -2001: return "file not found";
    case -2002: return "bad file format";
    case -2003: return "unsupported file format";
    case -2004: return "file discovery failed";
    case -3001: return "earth orientation data does not cover the requested time";
    case -3002: return "leap second data is unavailable for the requested time";
    case -5001: return "event was not found within the search bounds";
    case -6001: return "runtime service is not initialized";
    case -6002: return "runtime cache insert failed";
    case -6003: return "runtime registry operation failed";
    default: return "unknown Velmor status";
  }
}

std::string status_error_text(const char* context, StatusCode status) {
  std::string text(context);
  text += ": ";
  text += status_message(status);
  return text;
}

void throw_on_status(StatusCode status, const char* context) {
  if (status == 0) return;
  throw std::runtime_error(status_error_text(context, status));
}

}  // namespace velmor
