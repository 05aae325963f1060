#pragma once
#include <cstdint>

#include "runtime/route_registry.h"

namespace velmor {

// Source family and method id of the built-in analytic theories.
inline constexpr std::uint64_t kSourceBuiltin = 8;
inline constexpr std::int32_t kMethodIdBuiltin = 4002;

inline constexpr int kBuiltinRouteCount = 28;
struct BuiltinPair {
  std::int32_t target;
  std::int32_t center;
};
// The pairs served by the built-in theories, in registration order.
extern const BuiltinPair kBuiltinRoutePairs[kBuiltinRouteCount];

// The route of one built-in pair: method kind 4, source {8, T x 10000 + K, 1, 0}, the theory's closed coverage as
// the half-open window [start, nextafter(end, +inf)), one block. False for a pair without built-in coverage.
bool make_builtin_route(std::int32_t target, std::int32_t center, EphemerisRoute* out);
// Registers the 28 built-in routes in order. False for a null registry or at the first route that has no
// coverage or is refused (the routes before it stay registered).
bool register_builtin_routes(RuntimeRegistry* registry);

}  // namespace velmor
