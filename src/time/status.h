/*
 * Defines the integer status values as constants of one shared type. Zero means success. Negative
 * values are grouped by range: -1 to -4 for generic argument, memory, internal and unsupported
 * failures, and the -1000s for route, block and composite problems. The -2000s cover files and
 * discovery, the -3000s Earth orientation and leap seconds, the -5000s events, and the -6000s
 * runtime, cache and registry failures.
 */
#pragma once
#include <cstdint>

namespace velmor {

// Signed 32-bit status of every library entry point: 0 is success, failures are negative and grouped by family.
using StatusCode = std::int32_t;

inline constexpr StatusCode kStatusOk = 0;
inline constexpr StatusCode kStatusInvalidArgument = -1;
inline constexpr StatusCode kStatusOutOfMemory = -2;
inline constexpr StatusCode kStatusInternalError = -3;
inline constexpr StatusCode kStatusUnsupported = -4;
inline constexpr StatusCode kStatusNoRoute = -1001;
inline constexpr StatusCode kStatusRouteNotCovered = -1002;
inline constexpr StatusCode kStatusBlockLoadFailed = -1003;
inline constexpr StatusCode kStatusBlockEvalFailed = -1004;
inline constexpr StatusCode kStatusCompositeMissing = -1010;
inline constexpr StatusCode kStatusCompositeNotCovered = -1011;
inline constexpr StatusCode kStatusCompositeIncompatible = -1012;
inline constexpr StatusCode kStatusFileNotFound = -2001;
inline constexpr StatusCode kStatusBadFileFormat = -2002;
inline constexpr StatusCode kStatusUnsupportedFileFormat = -2003;
inline constexpr StatusCode kStatusDiscoveryFailed = -2004;
inline constexpr StatusCode kStatusEopNotCovered = -3001;
inline constexpr StatusCode kStatusLeapSecondUnavailable = -3002;
inline constexpr StatusCode kStatusEventNotFound = -5001;
inline constexpr StatusCode kStatusRuntimeNotInitialized = -6001;
inline constexpr StatusCode kStatusCacheInsertFailed = -6002;
inline constexpr StatusCode kStatusRegistryFailed = -6003;

}  // namespace velmor
