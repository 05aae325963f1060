/*
 * Builds one ephemeris route for each pair served by a built-in theory and registers them all.
 * make_builtin_route asks the theory for its coverage, derives a source number from target and
 * center, and fills a route with the built-in method and source. register_builtin_routes walks the
 * fixed pair table in order and stops at the first pair it cannot build or add.
 */
#include "runtime/builtin_routes.h"

#include <cmath>
#include <limits>
#include <new>

#include "theories/builtin_theories.h"

namespace velmor {

const BuiltinPair kBuiltinRoutePairs[kBuiltinRouteCount] = {
    {1, 10},    {2, 10},    {3, 10},    {4, 10},    {5, 10},    {6, 10},    {7, 10},
    {8, 10},    {9, 10},    {10, 0},    {301, 399}, {399, 10},  {401, 499}, {402, 499},
    {499, 4},   {501, 599}, {502, 599}, {503, 599}, {504, 599}, {599, 5},   {901, 999},
    {902, 999}, {903, 999}, {904, 999}, {905, 999}, {999, 9},   {801, 899}, {899, 8},
};

bool make_builtin_route(std::int32_t target, std::int32_t center, EphemerisRoute* out) {
  if (out == nullptr) return false;
  double start = 0.0;
  double end = 0.0;
  if (!get_builtin_coverage(target, center, &start, &end)) return false;
  // Encodes the pair as a source number. For example, target 399 and center 10 give 399 × 10000 +
  // 10 = 3990010.
  const std::int32_t number = target * 10000 + center;
  EphemerisRoute r;
  r.block_key = {target, center, kMethodIdBuiltin, number};
  r.source = {kSourceBuiltin, static_cast<std::uint64_t>(number), 1, 0};
  r.target = target;
  r.center = center;
  r.method_id = kMethodIdBuiltin;
  r.frame = 1;
  r.method_kind = kMethodBuiltinTheory;
  r.jd_start = start;
  // The theory's window is closed; the route's is half-open, so its end is the next double.
  r.jd_end = std::nextafter(end, std::numeric_limits<double>::infinity());
  *out = std::move(r);
  return true;
}

bool register_builtin_routes(RuntimeRegistry* registry) {
  if (registry == nullptr) return false;
  try {
    for (const BuiltinPair& pair : kBuiltinRoutePairs) {
      EphemerisRoute r;
      if (!make_builtin_route(pair.target, pair.center, &r) || !add_route(registry, std::move(r))) return false;
    }
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace velmor
