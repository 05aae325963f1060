#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "runtime/block_cache.h"
#include "runtime/ephemeris_route.h"
#include "runtime/inflight_load_table.h"
#include "runtime/route_policy.h"
#include "runtime/route_registry.h"
#include "runtime/route_request.h"
#include "sources/state_vector.h"
#include "time/split_date.h"
#include "time/status.h"

namespace velmor {

struct BodyProviderTable;

// The answer of a state query: the state of the request's target relative to its center (AU, AU/day, AU/day^2;
// parts not asked for are 0), the route that answered when the request asks for it (relabelled for composed
// answers; empty otherwise), and whether no block had to be loaded for it.
struct StateResult {
  StateVector state;
  EphemerisRoute route;
  bool from_cache = false;
};

// How a query was answered or why it failed. The time-scale fields are never set to anything but 0 here.
struct EphemerisDiagnostic {
  StatusCode status = 0;
  std::int32_t target_id = 0;  // the request's target, center, frame and instant, set at entry
  std::int32_t center_id = 0;
  std::int32_t frame = 0;
  SplitJulianDate jd_tdb{0, 0.0};
  std::int32_t candidate_count = 0;      // candidates evaluated by the last walk that evaluated any
  std::int32_t attempted_method_id = 0;  // method id of the last candidate that reached evaluation
  double nearest_coverage_start = 0.0;   // coverage of the last candidate whose grid did not hold the instant
  double nearest_coverage_end = 0.0;
  std::int32_t component_target_id = 0;  // the component pair of a composition that failed
  std::int32_t component_center_id = 0;
  std::int32_t component_method_id = 0;  // always 0
  std::uint8_t time_scale_route = 0;
  std::uint8_t time_scale_fallback_reason = 0;
  std::uint8_t time_scale_flags = 0;
  double tai_minus_utc_seconds = 0.0;
  double dut1_seconds = 0.0;
  double delta_t_seconds = 0.0;
};

// One evaluated candidate. `route` points at the candidate as registered (valid while its registry is unchanged).
struct CandidateResult {
  const EphemerisRoute* route = nullptr;
  bool evaluated = false;
  bool from_cache = false;
  bool loaded_now = false;  // this query built the block's evaluator
};

// What a query runs on: borrowed registry, cache, default policy, rank overrides and body table, and the owned
// single-flight table. Queries read the registry's routes and index without its lock: they must not change while
// queries run on the context (the runtime changes them only under its writer lock).
struct RouteQueryContext {
  RuntimeRegistry* registry = nullptr;
  RuntimeCache* cache = nullptr;
  const RoutePolicy* default_policy = nullptr;
  const SourceRankOverrides* rank_overrides = nullptr;
  BodyProviderTable* body_table = nullptr;  // kept for its owner; never read by a query
  InflightLoadTable inflight;
};

void inflight_table_holder_init(RouteQueryContext* context);
void route_query_context_set_registry(RouteQueryContext* context, RuntimeRegistry* registry);
void route_query_context_set_cache(RouteQueryContext* context, RuntimeCache* cache);
void route_query_context_set_default_policy(RouteQueryContext* context, const RoutePolicy* policy);
void route_query_context_set_rank_overrides(RouteQueryContext* context, const SourceRankOverrides* overrides);
void route_query_context_set_body_table(RouteQueryContext* context, BodyProviderTable* table);

// Registry lookups remembered within one query by (target, center, method id); composition asks the same
// questions under every spec of a policy. Lookups beyond its room are not remembered.
struct RouteLookupMemo {
  struct Entry {
    std::int32_t target;
    std::int32_t center;
    std::int32_t frame;
    std::int32_t method_id;
    const std::vector<std::uint64_t>* route_numbers;  // null: no route for the question
  };
  static constexpr int kCapacity = 16;
  Entry entries[kCapacity];
  int count = 0;
};

// The state of request.target relative to request.center at TDB instant request.time: walks the specs of the
// request's policy (else the context's default) in ranked order; per spec the covering candidates, best ranked
// first, then, for frame 1, heliocentric composition. 0 on success; -1 a null result; -2 memory exhausted; -1001 no
// route (or no policy); -1002 the instant outside a candidate's grid; -1003 a block that cannot be loaded; -1004 a
// fresh block that cannot be evaluated; -6001 a context without registry or cache; composition's statuses. -1001,
// -1002, -1010 and -1011 let the walk try the next spec; any other failure ends it. The diagnostic (may be null) is
// cleared and given the request's identity at entry, then filled along the way; its status is the result.
// Evaluation runs under the block cache's reader lock; loading a block runs the evaluator factory, which runs no
// lock. Nothing here queries the runtime, so callers may hold its reader lock.
StatusCode query_state_by_policy(RouteQueryContext* context, const RouteRequest& request, StateResult* result,
                                 EphemerisDiagnostic* diagnostic);
// True for the route failures -1001, -1002, -1010 and -1011 (no route, or no covering one, reaches the pair): the
// statuses after which the policy walk tries the next spec.
bool is_route_failure(StatusCode s);
// One spec: its own candidates (no auxiliary routes), else composition for frame 1.
StatusCode query_state_via_spec(RouteQueryContext* context, const RouteRequest& request, const RouteSpec& spec,
                                StateResult* result, EphemerisDiagnostic* diagnostic,
                                RouteLookupMemo* memo = nullptr);
// One spec, direct routes only; `flags` tells whether the answer came from the spec's own product or auxiliary data.
StatusCode evaluate_route_spec(RouteQueryContext* context, const RouteRequest& request, const RouteSpec& spec,
                               StateResult* result, SpecFlags* flags, EphemerisDiagnostic* diagnostic,
                               RouteLookupMemo* memo = nullptr);
// The candidates of one spec in two passes: own routes (every route for source id 0), then, when the spec admits
// SPK auxiliaries, SPK routes of other sources that are not known DE kernels.
StatusCode evaluate_spec_candidates(RouteQueryContext* context, const RouteRequest& request, const RouteSpec& spec,
                                    CandidateResult* candidate, StateVector* state, EphemerisDiagnostic* diagnostic,
                                    RouteLookupMemo* memo = nullptr);
// One candidate route at TDB instant t: its block from the cache, or built once under the single-flight table and
// cached (-1003 when the cache refuses it; a new block that does not answer is -1004 and not kept, or -1002 when it
// holds no data at t: an SPK route's coverage, its segments' bounds rounded outward to Julian dates, holds a few
// instants past them that no segment answers).
StatusCode evaluate_route_candidate(RouteQueryContext* context, const EphemerisRoute& route, const SplitJulianDate& t,
                                    std::int32_t parts, CandidateResult* candidate, StateVector* state,
                                    EphemerisDiagnostic* diagnostic);
// Cache visitor: evaluates the cached evaluator for the visit's body. `visit` is a BlockVisit; a failed visit sets
// `lacks_instant` when the evaluator holds no data at the instant (spk_evaluator_lacks_instant).
struct BlockVisit {
  std::int32_t body = 0;
  const SplitJulianDate* time = nullptr;
  std::int32_t parts = 0;
  StateVector* state = nullptr;
  bool lacks_instant = false;
};
bool evaluate_cached_block(const void* evaluator, void* visit);
// The zero state of a body relative to itself, with a zero-length route at the instant; from_cache true.
StatusCode zero_state_for_same_body(const RouteRequest& request, StateResult* result, EphemerisDiagnostic* diagnostic);
// The built-in theory's direct route, for specs that admit built-in auxiliaries (-1001 otherwise); marks the
// answer auxiliary.
StatusCode evaluate_builtin_fallback(RouteQueryContext* context, const RouteRequest& request, const RouteSpec& spec,
                                     StateResult* result, SpecFlags* flags, EphemerisDiagnostic* diagnostic,
                                     RouteLookupMemo* memo = nullptr);
// Direct routes of every spec of the policy, no composition; sets the diagnostic at entry.
StatusCode query_direct_state(RouteQueryContext* context, const RouteRequest& request, StateResult* result,
                              EphemerisDiagnostic* diagnostic);
StatusCode evaluate_request_candidates(RouteQueryContext* context, const RouteRequest& request,
                                       CandidateResult* candidate, StateVector* state,
                                       EphemerisDiagnostic* diagnostic);

// The answer of one step of the walk as the steps pass it to each other: the route is carried only for requests
// that report it, so a walk through many specs copies no route.
struct QueryAnswer {
  StateVector state;
  bool from_cache = false;
  SpecFlags flags;
  std::optional<EphemerisRoute> route;
};
// The steps behind evaluate_route_spec, query_state_via_spec, evaluate_builtin_fallback and heliocentric_state
// (composition.h), on QueryAnswer. `spk_auxiliaries` false evaluates the spec as if that switch were clear.
StatusCode route_spec_answer(RouteQueryContext* context, const RouteRequest& request, const RouteSpec& spec,
                             bool spk_auxiliaries, QueryAnswer* answer, EphemerisDiagnostic* diagnostic,
                             RouteLookupMemo* memo);
StatusCode via_spec_answer(RouteQueryContext* context, const RouteRequest& request, const RouteSpec& spec,
                           QueryAnswer* answer, EphemerisDiagnostic* diagnostic, RouteLookupMemo* memo);
StatusCode builtin_fallback_answer(RouteQueryContext* context, const RouteRequest& request, const RouteSpec& spec,
                                   QueryAnswer* answer, EphemerisDiagnostic* diagnostic, RouteLookupMemo* memo);
void reset_answer(QueryAnswer* answer);
// What via_spec_answer gives under a spec whose method id no route of the registry has (see the definition).
StatusCode answer_without_routes(const RouteRequest& request, QueryAnswer* answer, EphemerisDiagnostic* diagnostic);
// The zero route of a body relative to itself at the request's instant.
EphemerisRoute zero_route_for_same_body(const RouteRequest& request);

// Clears the diagnostic, then writes status 0 and the request's target, center, frame and instant. Null-safe.
void set_diagnostic_at_entry(const RouteRequest& request, EphemerisDiagnostic* diagnostic);
// A copy of `route` answering (target, center) in `frame`: target, center and the first two block-key words
// replaced, path emptied; source, method, coverage and grid kept.
void relabel_route(EphemerisRoute* route, std::int32_t target, std::int32_t center, std::int32_t frame);
// Narrows route's coverage to its intersection with other's, split dates recomputed.
void intersect_route_coverage(EphemerisRoute* route, const EphemerisRoute& other);

}  // namespace velmor
