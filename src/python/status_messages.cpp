/*
 * Turns core status codes into English text and C++ exceptions. throw_on_status raises only for a
 * status other than kStatusOk, through raise_status, which throws std::runtime_error with
 * "<context>: <message>". For example, a failing fill_dayun call yields "Bazi.fill_dayun: invalid
 * argument".
 */
#include "python/status_messages.h"

#include <stdexcept>

namespace velmor {

// Any code not listed falls to "unknown Velmor status", so the returned text is never null.
const char* status_message(StatusCode status) {
  switch (status) {
    case kStatusOk: return "ok";
    case kStatusInvalidArgument: return "invalid argument";
    case kStatusOutOfMemory: return "out of memory";
    case kStatusInternalError: return "internal error";
    case kStatusUnsupported: return "unsupported operation";
    case kStatusNoRoute: return "no ephemeris route matches the request";
    case kStatusRouteNotCovered: return "ephemeris route exists but does not cover the requested time";
    case kStatusBlockLoadFailed: return "ephemeris block load failed";
    case kStatusBlockEvalFailed: return "ephemeris block evaluation failed";
    case kStatusCompositeMissing: return "composite ephemeris component is missing";
    case kStatusCompositeNotCovered: return "composite ephemeris component does not cover the requested time";
    case kStatusCompositeIncompatible: return "composite ephemeris components use incompatible methods";
    case kStatusFileNotFound: return "file not found";
    case kStatusBadFileFormat: return "bad file format";
    case kStatusUnsupportedFileFormat: return "unsupported file format";
    case kStatusDiscoveryFailed: return "file discovery failed";
    case kStatusEopNotCovered: return "earth orientation data does not cover the requested time";
    case kStatusLeapSecondUnavailable: return "leap second data is unavailable for the requested time";
    case kStatusEventNotFound: return "event was not found within the search bounds";
    case kStatusRuntimeNotInitialized: return "runtime service is not initialized";
    case kStatusCacheInsertFailed: return "runtime cache insert failed";
    case kStatusRegistryFailed: return "runtime registry operation failed";
    default: return "unknown Velmor status";
  }
}

// Context first, then ": ", then the message, e.g. "BaziContext initialization: unsupported
// operation".
std::string status_error_text(const char* context, StatusCode status) {
  std::string text(context);
  text += ": ";
  text += status_message(status);
  return text;
}

// Always throws, even for kStatusOk; callers that only have a status use throw_on_status instead.
void raise_status(const char* context, StatusCode status) {
  throw std::runtime_error(status_error_text(context, status));
}

// The argument order is the reverse of raise_status: status first, then context.
void throw_on_status(StatusCode status, const char* context) {
  if (status != kStatusOk) raise_status(context, status);
}

}  // namespace velmor
