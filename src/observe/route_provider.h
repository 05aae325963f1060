#pragma once
#include <cstdint>

#include "runtime/route_policy.h"
#include "runtime/route_query.h"
#include "sources/body_provider.h"
#include "time/split_date.h"
#include "time/status.h"

namespace velmor {

// One body's states relative to a center, asked of the ephemeris runtime (or of a query context of the caller's),
// with a one-entry cache of the last answer. Owned by its creator, which also owns the provider made from it; not
// shared between threads.
struct RouteProviderContext {
  RouteQueryContext* query_context = nullptr;  // used when use_runtime is 0
  std::uint8_t use_runtime = 1;                // 1: the process-wide runtime
  std::uint64_t policy_key = 0;
  const RoutePolicy* policy = nullptr;
  std::int32_t body = 0;
  std::int32_t center = 0;
  std::uint32_t capability_bits = 1;  // parts always fetched together: 1, 3 or 7
  SplitJulianDate cached_instant;     // {0, NaN} while empty
  std::uint32_t cached_bits = 0;
  StateResult cached;
  StatusCode last_status = 0;  // of the latest query that reached the runtime, kept when it failed
  EphemerisDiagnostic last_diagnostic;
  std::uint8_t all_from_cache = 1;  // cleared once an answer handed out was not from the block cache
  std::uint8_t queried = 0;         // set by the first query that reached the runtime
  std::uint32_t query_count = 0;    // queries that reached dispatch_route_query
};

// The defaults above.
void route_provider_context_init(RouteProviderContext* context);
// Fills `provider` with the route functions over `context` (byte size 456, kind 8; no position-and-velocity slot).
void make_route_provider(BodyProvider* provider, RouteProviderContext* context);

// TDB instant; true when the part was obtained and is finite. The failure's status stays in the context.
bool route_provider_position(const SplitJulianDate& tdb, const void* context, Vector3* out);
bool route_provider_velocity(const SplitJulianDate& tdb, const void* context, Vector3* out);
bool route_provider_acceleration(const SplitJulianDate& tdb, const void* context, Vector3* out);
bool route_provider_state(const SplitJulianDate& tdb, const void* context, StateVector* out);

// The state at tdb with at least the wanted part bits (and always the context's capability bits): from the cache
// when the same instant was answered with those parts, else from dispatch_route_query. True when a finite state was
// obtained.
bool cached_route_query(const SplitJulianDate& tdb, RouteProviderContext* context, std::uint32_t wanted,
                        StateResult* out);
// The request's answer: the zero state for a body relative to itself (no lock, no runtime), else the runtime's or
// the context's query. -1 for a same-body request without a result or a context that names neither.
StatusCode dispatch_route_query(RouteProviderContext* context, const RouteRequest& request, StateResult* result,
                                EphemerisDiagnostic* diagnostic);

}  // namespace velmor
