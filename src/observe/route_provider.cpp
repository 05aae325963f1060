/*
 * Adapts a RouteProviderContext into a BodyProvider: make_route_provider stores the context
 * pointer and four part functions, each of which calls cached_route_query with part bits 1, 3 or
 * 7. That function widens the bits, answers from a one-entry cache when the same instant already
 * has those parts, and otherwise calls dispatch_route_query. dispatch_route_query serves a body
 * relative to itself directly and sends anything else to the process-wide runtime or to the
 * context's own query context. Status, diagnostic, cache and counter are written back into the
 * context through the provider's const data pointer, so one context must not be used by two
 * threads at once.
 */
#include "observe/route_provider.h"

#include <limits>

#include "observe/query_context.h"
#include "runtime/ephemeris_runtime.h"
#include "time/vectors.h"

namespace velmor {
namespace {

// The byte size a route provider reports (the size of its context in the layout the providers were defined with).
constexpr std::uint64_t kRouteProviderByteSize = 456;

// The context arrives through the provider's const data pointer; its cache is its own to update.
RouteProviderContext* mutable_context(const void* context) {
  // This holds only because make_route_provider stores a non-const RouteProviderContext as the
  // data pointer; any other data passed here would be written as one.
  return static_cast<RouteProviderContext*>(const_cast<void*>(context));
}

bool fetch(const SplitJulianDate& tdb, const void* context, std::uint32_t wanted, StateResult* result) {
  return cached_route_query(tdb, mutable_context(context), wanted, result);
}

}  // namespace

void route_provider_context_init(RouteProviderContext* context) {
  if (context != nullptr) *context = RouteProviderContext{};
}

void make_route_provider(BodyProvider* provider, RouteProviderContext* context) {
  if (provider == nullptr) return;
  *provider = BodyProvider{};
  // The provider keeps the pointer, not a copy, so the context must outlive it.
  provider->data = context;
  provider->data_size = kRouteProviderByteSize;
  provider->position = route_provider_position;
  provider->velocity = route_provider_velocity;
  provider->position_velocity = nullptr;
  provider->acceleration = route_provider_acceleration;
  provider->state = route_provider_state;
  provider->kind = kMethodCustom;
}

bool route_provider_position(const SplitJulianDate& tdb, const void* context, Vector3* out) {
  if (out == nullptr) return false;
  StateResult r;
  if (!fetch(tdb, context, 1, &r)) return false;
  *out = r.state.position;
  return vector_is_finite(*out);
}

bool route_provider_velocity(const SplitJulianDate& tdb, const void* context, Vector3* out) {
  if (out == nullptr) return false;
  StateResult r;
  // Bits 3 ask for position and velocity; the acceleration and state functions below ask for 7,
  // all three parts.
  if (!fetch(tdb, context, 3, &r)) return false;
  *out = r.state.velocity;
  return vector_is_finite(*out);
}

bool route_provider_acceleration(const SplitJulianDate& tdb, const void* context, Vector3* out) {
  if (out == nullptr) return false;
  StateResult r;
  if (!fetch(tdb, context, 7, &r)) return false;
  *out = r.state.acceleration;
  return vector_is_finite(*out);
}

bool route_provider_state(const SplitJulianDate& tdb, const void* context, StateVector* out) {
  if (out == nullptr) return false;
  StateResult r;
  if (!fetch(tdb, context, 7, &r)) return false;
  *out = r.state;
  return state9_is_finite(*out);
}

bool cached_route_query(const SplitJulianDate& tdb, RouteProviderContext* context, std::uint32_t wanted,
                        StateResult* out) {
  if (context == nullptr || out == nullptr) return false;
  // A wanted value of 0 counts as position, and bits above 4 are dropped. Capability bits always
  // ride along, and each higher part pulls in the lower ones: wanted 2 with capability 1 gives 3,
  // and wanted 4 gives 7.
  std::uint32_t bits = (wanted & 7u) == 0 ? 1u : (wanted & 7u);
  bits |= context->capability_bits & 7u;
  if ((bits & 2u) != 0) bits |= 1u;
  if ((bits & 4u) != 0) bits |= 3u;

  // A hit needs an earlier successful query at exactly the same instant whose bits cover the new
  // ones: cached 7 answers a request for 3 (3 & ~7 = 0), but cached 1 does not answer 3.
  if (context->queried != 0 && context->last_status == kStatusOk && sjd_equal(tdb, context->cached_instant) &&
      (bits & ~context->cached_bits) == 0) {
    *out = context->cached;
  } else {
    RouteRequest request;
    request.target = context->body;
    request.center = context->center;
    request.frame = 1;
    request.time = tdb;
    request.parts = static_cast<std::int32_t>(bits);
    request.policy_key = context->policy_key;
    request.policy = context->policy;
    EphemerisDiagnostic diagnostic;
    const StatusCode status = dispatch_route_query(context, request, out, &diagnostic);
    // Status and diagnostic are kept even on failure, and a failing status bars later cache hits
    // until a query succeeds; the cached state itself is replaced only on success.
    context->last_status = status;
    context->queried = 1;
    context->last_diagnostic = diagnostic;
    if (status != kStatusOk) return false;
    context->cached_bits = bits;
    context->cached_instant = tdb;
    context->cached = *out;
  }
  // The flag is sticky: once any answer, fresh or cached, has from_cache false, it stays 0.
  context->all_from_cache = (context->all_from_cache != 0 && out->from_cache) ? 1 : 0;
  // A status of 0 with a non-finite state still returns false, with out already written.
  return state9_is_finite(out->state);
}

StatusCode dispatch_route_query(RouteProviderContext* context, const RouteRequest& request, StateResult* result,
                                EphemerisDiagnostic* diagnostic) {
  // The count happens before any check, so same-body and refused requests count too.
  if (context != nullptr) ++context->query_count;
  // A body relative to itself is the zero state, valid over all time, and this path needs no
  // context.
  if (request.target == request.center) {
    if (result == nullptr) return kStatusInvalidArgument;
    *result = StateResult{};
    result->route.target = request.target;
    result->route.center = request.center;
    result->route.frame = request.frame;
    result->route.jd_start = -std::numeric_limits<double>::infinity();
    result->route.jd_end = std::numeric_limits<double>::infinity();
    result->from_cache = true;
    if (diagnostic != nullptr) {
      *diagnostic = EphemerisDiagnostic{};
      diagnostic->status = kStatusOk;
      diagnostic->target_id = request.target;
      diagnostic->center_id = request.center;
      diagnostic->frame = request.frame;
      diagnostic->jd_tdb = request.time;
    }
    return kStatusOk;
  }
  if (context == nullptr) return kStatusInvalidArgument;
  // The runtime wins whenever use_runtime is set, whatever query_context holds.
  if (context->use_runtime != 0) return runtime_query_state(request, result, diagnostic);
  if (context->query_context != nullptr) {
    return query_state_by_policy(context->query_context, request, result, diagnostic);
  }
  return kStatusInvalidArgument;
}

}  // namespace velmor
