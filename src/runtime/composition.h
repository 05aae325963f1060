#pragma once
#include <cstdint>
#include <unordered_map>

#include "runtime/route_policy.h"
#include "runtime/route_query.h"
#include "sources/ephemeris_evaluator.h"
#include "sources/state_vector.h"
#include "time/physical_constants.h"
#include "time/split_date.h"
#include "time/status.h"

namespace velmor {

// The planet centre (x99) a satellite id orbits, or 0 when the id is not a satellite: 1..999 with b mod 100 in
// 1..98 and b div 100 in 1..9; 10000..99999 with thousands digit 0 or 5 and b mod 1000 not 0.
std::int32_t satellite_parent(std::int32_t body);
// The system barycentre (1..9) of a planet centre 199..999 (399 excluded: the Earth goes through the Earth-Moon
// barycentre), or 0.
std::int32_t planet_barycentre(std::int32_t body);

// The state of `body` relative to the Sun (10) at TDB instant t under one spec: a direct route to the Sun, else
// through the Earth-Moon barycentre (399, 301), the satellite's planet, the solar-system barycentre, the planet's
// system barycentre (with the built-in fallback when the spec admits it). `flags` tells which data answered. The
// route, relabelled to (body, 10) and narrowed to the intersection of its parts, is filled when `report_route` is
// set. On failure the status of the satellite road when the body has a parent, else of the direct route.
StatusCode heliocentric_state(RouteQueryContext* context, std::int32_t body, std::int32_t frame,
                              const SplitJulianDate& t, std::int32_t parts, std::uint64_t policy_key,
                              const RouteSpec& spec, bool report_route, StateResult* result, SpecFlags* flags,
                              EphemerisDiagnostic* diagnostic, RouteLookupMemo* memo = nullptr);

// heliocentric_state on the walk's own answer record; the route is carried only when `report_route` is set.
StatusCode heliocentric_answer(RouteQueryContext* context, std::int32_t body, std::int32_t frame,
                               const SplitJulianDate& t, std::int32_t parts, std::uint64_t policy_key,
                               const RouteSpec& spec, bool report_route, QueryAnswer* answer,
                               EphemerisDiagnostic* diagnostic, RouteLookupMemo* memo);

// A composite body provider: the arguments and the statuses of query_state_by_policy. Providers run inside the
// caller's query and take the locks it takes; they must not query or configure the runtime themselves.
using CompositeBodyProvider = StatusCode (*)(RouteQueryContext* context, const RouteRequest& request,
                                             StateResult* result, EphemerisDiagnostic* diagnostic);

struct BodyEntry {
  bool has_route = false;  // some registered route has this target
  CompositeBodyProvider provider = nullptr;
};

// Bodies that have a route, with composite providers for planet centres, the Earth and the Moon. Written only
// while the runtime's writer lock is held; no query of this system reads it.
struct BodyProviderTable {
  std::unordered_map<std::int32_t, BodyEntry, BodyIdHash> entries;
};

// False for body 0 or exhausted memory.
bool mark_body_available(BodyProviderTable* table, std::int32_t body);
// False for body 0, a null provider or exhausted memory.
bool set_body_provider(BodyProviderTable* table, std::int32_t body, CompositeBodyProvider provider);
// Installs derive_earth_state (399), derive_moon_state (301) and derive_planet_centre_state (199, 299, 499 to 999).
bool register_composite_body_providers(BodyProviderTable* table);

// A planet centre from its barycentre relative to the request's center plus the centre relative to the barycentre
// (199 and 299 are their barycentres). -1001 and -1002 of a component become -1010 and -1011. The route is
// always filled.
StatusCode derive_planet_centre_state(RouteQueryContext* context, const RouteRequest& request, StateResult* result,
                                      EphemerisDiagnostic* diagnostic);
// The Earth (earth true) or the Moon from the Earth-Moon barycentre and the geocentric Moon.
StatusCode derive_earth_or_moon_state(RouteQueryContext* context, const RouteRequest& request, bool earth,
                                      StateResult* result, EphemerisDiagnostic* diagnostic);
StatusCode derive_earth_state(RouteQueryContext* context, const RouteRequest& request, StateResult* result,
                              EphemerisDiagnostic* diagnostic);
StatusCode derive_moon_state(RouteQueryContext* context, const RouteRequest& request, StateResult* result,
                             EphemerisDiagnostic* diagnostic);

}  // namespace velmor
