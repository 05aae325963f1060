/*
 * Answers ephemeris state queries by walking route policies. For each spec it looks up the
 * registered routes of the spec's method for the requested target, center and frame, keeps those
 * covering the instant, ranks them, and evaluates them in two passes: first the spec's own source
 * family, then auxiliary SPK routes. Each evaluation visits or loads the route's time block
 * through the shared cache and the context's in-flight table. When a direct answer fails in frame
 * 1, via_spec_answer composes the state from heliocentric_answer legs for target and center and
 * checks the merged flags with route_spec_allows. The context's registry, cache and policy
 * pointers are set through the setters before any query, and public entry points reset their
 * outputs first and turn std::bad_alloc into kStatusOutOfMemory.
 */
#include "runtime/route_query.h"

#include <new>
#include <utility>

#include "formats/spk_evaluator.h"
#include "runtime/builtin_routes.h"
#include "runtime/composition.h"
#include "runtime/evaluator_factory.h"
#include "runtime/kernel_names.h"
#include "sources/body_provider.h"

namespace velmor {

// Clears every pointer, so each must be set again before querying; with a null registry or cache
// the query paths report kStatusRuntimeNotInitialized. A null context is ignored.
void inflight_table_holder_init(RouteQueryContext* context) {
  if (context == nullptr) return;
  context->registry = nullptr;
  context->cache = nullptr;
  context->default_policy = nullptr;
  context->rank_overrides = nullptr;
  context->body_table = nullptr;
  inflight_table_init(&context->inflight);
}

// Each setter stores the pointer as given, without copying what it points to, so the pointee must
// outlive every query made through the context; a null context does nothing.
void route_query_context_set_registry(RouteQueryContext* context, RuntimeRegistry* registry) {
  if (context != nullptr) context->registry = registry;
}
void route_query_context_set_cache(RouteQueryContext* context, RuntimeCache* cache) {
  if (context != nullptr) context->cache = cache;
}
void route_query_context_set_default_policy(RouteQueryContext* context, const RoutePolicy* policy) {
  if (context != nullptr) context->default_policy = policy;
}
void route_query_context_set_rank_overrides(RouteQueryContext* context, const SourceRankOverrides* overrides) {
  if (context != nullptr) context->rank_overrides = overrides;
}
void route_query_context_set_body_table(RouteQueryContext* context, BodyProviderTable* table) {
  if (context != nullptr) context->body_table = table;
}

// Wipes the diagnostic and echoes the request's target, center, frame and time, so a later failure
// still names what was asked; the kStatusOk set here is overwritten by finish on every exit.
void set_diagnostic_at_entry(const RouteRequest& request, EphemerisDiagnostic* diagnostic) {
  if (diagnostic == nullptr) return;
  *diagnostic = EphemerisDiagnostic{};
  diagnostic->status = kStatusOk;
  diagnostic->target_id = request.target;
  diagnostic->center_id = request.center;
  diagnostic->frame = request.frame;
  diagnostic->jd_tdb = request.time;
}

// Makes a route borrowed from a component answer name the requested pair and frame, in both the
// route and its block key; the path is emptied so no steps of the component route remain.
void relabel_route(EphemerisRoute* route, std::int32_t target, std::int32_t center, std::int32_t frame) {
  if (route == nullptr) return;
  route->target = target;
  route->center = center;
  route->block_key.target = target;
  route->block_key.center = center;
  route->frame = frame;
  route->path.clear();
}

// Narrows the coverage to its overlap with other, e.g. [100, 200] with [150, 300] gives [150,
// 200]. The split dates are recomputed from the narrowed Julian dates so both forms agree.
// Disjoint ranges leave a start after the end.
void intersect_route_coverage(EphemerisRoute* route, const EphemerisRoute& other) {
  if (route == nullptr) return;
  if (other.jd_start > route->jd_start) route->jd_start = other.jd_start;
  if (other.jd_end < route->jd_end) route->jd_end = other.jd_end;
  sjd_from_jd(route->jd_start, &route->sjd_start);
  sjd_from_jd(route->jd_end, &route->sjd_end);
}

namespace {

// Records the status in the diagnostic when there is one and returns it, so each exit reads return
// finish(d, s).
StatusCode finish(EphemerisDiagnostic* d, StatusCode s) {
  if (d != nullptr) d->status = s;
  return s;
}

void reset_result(StateResult* r) {
  r->state = StateVector{};
  r->route = EphemerisRoute{};
  r->from_cache = false;
}

// The single-step entry points copy routes into their results; exhausted memory there is -2, the result reset.
StatusCode out_of_memory(StateResult* r, SpecFlags* flags, EphemerisDiagnostic* d) {
  if (r != nullptr) reset_result(r);
  if (flags != nullptr) *flags = SpecFlags{};
  return finish(d, kStatusOutOfMemory);
}

// The registry's route-number list for the request's target, center and frame under method_id, or
// null when none. The memo lives for one policy walk and caches up to kCapacity lookups by linear
// scan; once full, later lookups go to the registry every time.
const std::vector<std::uint64_t>* lookup_route_numbers(const RuntimeRegistry* registry, const RouteRequest& q,
                                                       std::int32_t method_id, RouteLookupMemo* memo) {
  // Cheaper than the memo: most specs of a policy ask for a method no registered route has.
  if (!registry_has_method(registry, method_id)) return nullptr;
  if (memo != nullptr) {
    for (int i = 0; i < memo->count; ++i) {
      const RouteLookupMemo::Entry& e = memo->entries[i];
      if (e.target == q.target && e.center == q.center && e.frame == q.frame && e.method_id == method_id) {
        return e.route_numbers;
      }
    }
  }
  const std::vector<std::uint64_t>* numbers =
      find_route_numbers_unlocked(registry, q.target, q.center, q.frame, method_id);
  // A null result is stored too, so a repeated miss for the same question skips the registry
  // search.
  if (memo != nullptr && memo->count < RouteLookupMemo::kCapacity) {
    memo->entries[memo->count++] = {q.target, q.center, q.frame, method_id, numbers};
  }
  return numbers;
}

// The covering candidates of one question, ranked; small lists stay on the stack.
class CandidateList {
 public:
  std::size_t size() const { return size_; }
  const EphemerisRoute* operator[](std::size_t i) const { return i < kInline ? inline_[i] : heap_[i - kInline]; }
  // The first kInline entries fill the fixed arrays, later ones the vectors at index minus
  // kInline; a pointer and its rank always share one position.
  void push_back(const EphemerisRoute* r, std::int64_t rank) {  // may throw std::bad_alloc
    if (size_ < kInline) {
      inline_[size_] = r;
      inline_rank_[size_] = rank;
    } else {
      heap_.push_back(r);
      heap_rank_.push_back(rank);
    }
    ++size_;
  }
  // Stable: a later candidate moves ahead only past strictly lower ranks.
  void sort_by_rank() {
    // Insertion sort by descending rank. With ranks [5, 7, 7], the 7 at index 1 moves past the 5,
    // and the second 7 stops behind the first, since the loop only passes strictly lower ranks:
    // [7, 7, 5].
    for (std::size_t i = 1; i < size_; ++i) {
      const EphemerisRoute* r = at(i);
      const std::int64_t k = rank(i);
      std::size_t j = i;
      while (j > 0 && rank(j - 1) < k) {
        set(j, at(j - 1), rank(j - 1));
        --j;
      }
      set(j, r, k);
    }
  }

 private:
  static constexpr std::size_t kInline = 16;
  const EphemerisRoute* at(std::size_t i) const { return (*this)[i]; }
  std::int64_t rank(std::size_t i) const { return i < kInline ? inline_rank_[i] : heap_rank_[i - kInline]; }
  void set(std::size_t i, const EphemerisRoute* r, std::int64_t k) {
    if (i < kInline) {
      inline_[i] = r;
      inline_rank_[i] = k;
    } else {
      heap_[i - kInline] = r;
      heap_rank_[i - kInline] = k;
    }
  }
  // Only the first size_ slots (at most kInline) are written; every access goes through an index
  // below size_.
  const EphemerisRoute* inline_[kInline];
  std::int64_t inline_rank_[kInline];
  std::vector<const EphemerisRoute*> heap_;
  std::vector<std::int64_t> heap_rank_;
  std::size_t size_ = 0;
};

// The bounds are asymmetric: a zero difference passes the start test and fails the end test, so an
// instant equal to sjd_start is covered and one equal to sjd_end is not.
bool route_covers(const EphemerisRoute& r, const SplitJulianDate& t) {
  return sjd_diff_days(r.sjd_start, t) >= 0.0 && sjd_diff_days(r.sjd_end, t) < 0.0;
}

// The registered routes answering (q.target, q.center, q.frame, method_id) that cover q.time, in registration
// order, then ranked (sort_candidates_by_rank). False when there is none.
bool collect_candidates(RouteQueryContext* x, const RouteRequest& q, std::int32_t method_id,
                        const std::vector<std::uint64_t>& numbers, CandidateList* out) {
  const std::vector<EphemerisRoute>& routes = x->registry->routes;
  for (const std::uint64_t i : numbers) {
    // A number past the end of the route vector is skipped.
    if (i >= routes.size()) continue;
    const EphemerisRoute& r = routes[i];
    // Each listed route is checked again against the question, and a route whose start is not
    // before its end never counts as covering.
    if (r.method_id != method_id || r.target != q.target || r.center != q.center || r.frame != q.frame ||
        !(r.jd_start < r.jd_end) || !route_covers(r, q.time)) {
      continue;
    }
    // Without overrides every rank is 0 and the sort is skipped, leaving registration order.
    out->push_back(&r, x->rank_overrides != nullptr ? route_rank(*x->rank_overrides, r) : 0);
  }
  if (out->size() > 1 && x->rank_overrides != nullptr) out->sort_by_rank();
  return out->size() != 0;
}

enum class CandidateClass { kOwn, kAuxiliary, kNeither };

// A spec with source 0 owns every route. Otherwise a route of another source is auxiliary only
// when the switch is on, it is an SPK route and its source is not a known DE kernel; e.g. spec
// source 5, SPK route of non-DE source 7, switch on: kAuxiliary. Anything else is neither and is
// never evaluated.
CandidateClass classify_candidate(const RouteSpec& spec, bool spk_auxiliaries, const EphemerisRoute& r) {
  if (spec.source_id == 0 || spec.source_id == r.source.source_id) return CandidateClass::kOwn;
  if (spk_auxiliaries && r.method_kind == kMethodSpk && !is_known_de_kernel(r.source.source_id)) {
    return CandidateClass::kAuxiliary;
  }
  return CandidateClass::kNeither;
}

// The two passes over one spec's ranked candidates; `evaluated` counts the candidates tried.
StatusCode walk_candidates(RouteQueryContext* x, const RouteRequest& q, const RouteSpec& spec, bool spk_auxiliaries,
                           const CandidateList& candidates, CandidateResult* w, StateVector* v,
                           EphemerisDiagnostic* d, std::int32_t* evaluated) {
  // Holds the status of the last candidate tried, so a failure reports why the final attempt
  // failed; kStatusNoRoute stays when no candidate was of either pass's class.
  StatusCode s = kStatusNoRoute;
  for (const CandidateClass pass : {CandidateClass::kOwn, CandidateClass::kAuxiliary}) {
    // Candidates of the second class are tried only after every own candidate has failed, and only
    // with auxiliaries on.
    if (pass == CandidateClass::kAuxiliary && !spk_auxiliaries) break;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      const EphemerisRoute& r = *candidates[i];
      if (classify_candidate(spec, spk_auxiliaries, r) != pass) continue;
      s = evaluate_route_candidate(x, r, q.time, q.parts, w, v, d);
      ++*evaluated;
      if (s == kStatusOk) return kStatusOk;
    }
  }
  return s;
}

// Reports kStatusNoRoute at the first empty step: no number list, no covering candidate, or
// covering candidates of which none is of the spec's class (n == 0). Only when something was
// evaluated does the diagnostic get the count and the last status.
StatusCode spec_candidates(RouteQueryContext* x, const RouteRequest& q, const RouteSpec& spec, bool spk_auxiliaries,
                           CandidateResult* w, StateVector* v, EphemerisDiagnostic* d, RouteLookupMemo* memo) {
  if (x == nullptr || x->registry == nullptr || x->cache == nullptr || w == nullptr || v == nullptr) {
    return finish(d, kStatusRuntimeNotInitialized);
  }
  const std::vector<std::uint64_t>* numbers = lookup_route_numbers(x->registry, q, spec.method_id, memo);
  if (numbers == nullptr) return finish(d, kStatusNoRoute);
  CandidateList candidates;
  if (!collect_candidates(x, q, spec.method_id, *numbers, &candidates)) return finish(d, kStatusNoRoute);
  std::int32_t n = 0;
  const StatusCode s = walk_candidates(x, q, spec, spk_auxiliaries, candidates, w, v, d, &n);
  if (n == 0) return finish(d, kStatusNoRoute);
  if (d != nullptr) d->candidate_count = n;
  return finish(d, s);
}

// What build_block needs, passed as void* through visit_or_load_block; the pointers refer to the
// caller's stack and are used only during that call.
struct BlockBuild {
  RouteQueryContext* context;
  const EphemerisRoute* route;
  const SplitJulianDate* time;
};

// Loader callback for the cache: finds the route's block at the time, builds an evaluator for it
// and hands it over in *payload with its size in *bytes, while build_block_evaluator decides
// *keep. On a failed build or an exception the evaluator made here is released and nothing is
// handed over.
StatusCode build_block(void* data, void** payload, std::uint64_t* bytes, bool* keep) {
  const BlockBuild& b = *static_cast<const BlockBuild*>(data);
  EphemerisEvaluator* e = nullptr;
  try {
    EphemerisRoute block;
    if (!route_block_for_time(*b.route, *b.time, &block)) return kStatusRouteNotCovered;
    e = new_ephemeris_evaluator();
    if (e == nullptr) return kStatusBlockLoadFailed;
    if (!build_block_evaluator(block, b.context->registry, e, keep)) {
      release_evaluator(e);
      return kStatusBlockLoadFailed;
    }
    *payload = e;
    *bytes = cached_evaluator_bytes(*e);
    return kStatusOk;
  } catch (...) {
    release_evaluator(e);
    return kStatusBlockLoadFailed;
  }
}

// Built once, on first use: the built-in source and method with priority 0 and both switches off,
// so the fallback never itself reaches for auxiliary routes.
const RouteSpec& builtin_fallback_spec() {
  static const RouteSpec spec = [] {
    RouteSpec s;
    s.source_id = kSourceBuiltin;
    s.method_id = kMethodIdBuiltin;
    return s;
  }();
  return spec;
}

}  // namespace

void reset_answer(QueryAnswer* answer) {
  answer->state = StateVector{};
  answer->from_cache = false;
  answer->flags = SpecFlags{};
  answer->route.reset();
}

// A zero-length route at the request time naming target, center and frame, with the remaining
// block-key fields 0 and no source or method set; it accompanies the zero state of a body relative
// to itself.
EphemerisRoute zero_route_for_same_body(const RouteRequest& request) {
  EphemerisRoute r;
  r.block_key = {request.target, request.center, 0, 0};
  r.target = request.target;
  r.center = request.center;
  r.frame = request.frame;
  r.jd_start = r.jd_end = sjd_to_jd(request.time);
  r.sjd_start = r.sjd_end = request.time;
  return r;
}

// Evaluates one spec directly. On failure the state is zeroed; on success the route is copied only
// when reported (an empty route when none was evaluated), and the flags follow from the class of
// the route that answered.
StatusCode route_spec_answer(RouteQueryContext* context, const RouteRequest& request, const RouteSpec& spec,
                             bool spk_auxiliaries, QueryAnswer* answer, EphemerisDiagnostic* diagnostic,
                             RouteLookupMemo* memo) {
  reset_answer(answer);
  CandidateResult candidate;
  const StatusCode s =
      spec_candidates(context, request, spec, spk_auxiliaries, &candidate, &answer->state, diagnostic, memo);
  if (s != kStatusOk) {
    answer->state = StateVector{};
    return finish(diagnostic, s);
  }
  if (request.report_route) {
    if (candidate.evaluated && candidate.route != nullptr) {
      answer->route = *candidate.route;
    } else {
      answer->route.emplace();
    }
  }
  answer->from_cache = candidate.from_cache;
  if (candidate.route != nullptr) {
    const CandidateClass c = classify_candidate(spec, spk_auxiliaries, *candidate.route);
    // A source-0 spec owns every route, so its answers never count as its own product.
    answer->flags.own_product = c == CandidateClass::kOwn && spec.source_id != 0;
    answer->flags.auxiliary = c == CandidateClass::kAuxiliary;
  }
  return finish(diagnostic, kStatusOk);
}

// Only for a spec with builtin_auxiliaries: answers through the built-in spec, then marks the
// whole answer auxiliary and not own, whatever class the fixed spec computed, so route_spec_allows
// can weigh it as auxiliary data.
StatusCode builtin_fallback_answer(RouteQueryContext* context, const RouteRequest& request, const RouteSpec& spec,
                                   QueryAnswer* answer, EphemerisDiagnostic* diagnostic, RouteLookupMemo* memo) {
  reset_answer(answer);
  if (!spec.builtin_auxiliaries) return finish(diagnostic, kStatusNoRoute);
  const RouteSpec& fixed = builtin_fallback_spec();
  const StatusCode s = route_spec_answer(context, request, fixed, fixed.spk_auxiliaries, answer, diagnostic, memo);
  if (s != kStatusOk) return s;
  answer->flags = SpecFlags{false, true};
  return finish(diagnostic, kStatusOk);
}

// Answers a request under one spec: directly first; then, only in frame 1, a body relative to
// itself gets the zero state, and otherwise the state is the target's heliocentric_answer, minus
// the center's unless the center is 10. Each composed answer is checked with route_spec_allows on
// its merged flags.
StatusCode via_spec_answer(RouteQueryContext* context, const RouteRequest& request, const RouteSpec& spec,
                           QueryAnswer* answer, EphemerisDiagnostic* diagnostic, RouteLookupMemo* memo) {
  // The direct attempt never uses auxiliary routes: the spec as if both switches were clear.
  const StatusCode direct = route_spec_answer(context, request, spec, false, answer, diagnostic, memo);
  if (direct == kStatusOk) {
    if (!route_spec_allows(spec, answer->flags)) {
      reset_answer(answer);
      return finish(diagnostic, kStatusNoRoute);
    }
    return kStatusOk;
  }
  // Any frame other than 1 returns the direct failure unchanged.
  if (request.frame != 1) return finish(diagnostic, direct);
  if (request.target == request.center) {
    // The zero state's route is filled whether or not the request reports it.
    answer->route = zero_route_for_same_body(request);
    answer->from_cache = true;
    return finish(diagnostic, kStatusOk);
  }

  QueryAnswer a;
  // A failing leg's status is returned as is, with the diagnostic as that leg left it.
  StatusCode s = heliocentric_answer(context, request.target, 1, request.time, request.parts, request.policy_key,
                                     spec, request.report_route, &a, diagnostic, memo);
  if (s != kStatusOk) return finish(diagnostic, s);
  // For center 10 the target leg already is the answer, so only its route is relabelled.
  if (request.center == 10) {
    if (!route_spec_allows(spec, a.flags)) return finish(diagnostic, kStatusNoRoute);
    answer->state = a.state;
    if (request.report_route && a.route) {
      answer->route = std::move(a.route);
      relabel_route(&*answer->route, request.target, request.center, request.frame);
    }
    answer->from_cache = a.from_cache;
    answer->flags = a.flags;
    return finish(diagnostic, kStatusOk);
  }
  QueryAnswer b;
  s = heliocentric_answer(context, request.center, request.frame, request.time, request.parts, request.policy_key,
                          spec, request.report_route, &b, diagnostic, memo);
  if (s != kStatusOk) return finish(diagnostic, s);
  SpecFlags f = a.flags;
  combine_flags(&f, b.flags);
  if (!route_spec_allows(spec, f)) return finish(diagnostic, kStatusNoRoute);
  // Target leg minus center leg; both were taken at the same time with the same parts.
  answer->state = subtract_states(a.state, b.state);
  // A route is reported only when both legs produced one: the target leg's, relabelled and cut to
  // the coverage both legs share.
  if (request.report_route && a.route && b.route) {
    answer->route = std::move(a.route);
    relabel_route(&*answer->route, request.target, request.center, request.frame);
    intersect_route_coverage(&*answer->route, *b.route);
  }
  // From cache only when both legs were; the flags are the union, e.g. own from one leg and
  // auxiliary from the other gives both.
  answer->from_cache = a.from_cache && b.from_cache;
  answer->flags = f;
  return finish(diagnostic, kStatusOk);
}

// via_spec_answer under a spec whose method id no registered route has, without walking it: every lookup of that
// walk finds nothing, so it answers only a body relative to itself and otherwise ends with -1001, having written
// the component (10, 0) exactly when it reached the solar-system barycentre (a target 0, or the Sun from it). A
// policy walk with the built-in routes only passes about fifty such specs.
StatusCode answer_without_routes(const RouteRequest& request, QueryAnswer* answer, EphemerisDiagnostic* diagnostic) {
  reset_answer(answer);
  if (request.frame == 1) {
    if (request.target == request.center) {
      answer->route = zero_route_for_same_body(request);
      answer->from_cache = true;
      return finish(diagnostic, kStatusOk);
    }
    // Only the barycentre questions leave the component fields written, as the composition walk
    // would.
    if (diagnostic != nullptr && (request.target == 0 || (request.target == 10 && request.center == 0))) {
      diagnostic->component_target_id = 10;
      diagnostic->component_center_id = 0;
      diagnostic->component_method_id = 0;
    }
  }
  return finish(diagnostic, kStatusNoRoute);
}

namespace {

// Moves the route out only when present; otherwise result->route keeps the reset value every
// caller gave it.
void to_result(QueryAnswer* answer, StateResult* result) {
  result->state = answer->state;
  if (answer->route) result->route = std::move(*answer->route);
  result->from_cache = answer->from_cache;
}

}  // namespace

// Cache visit callback: picks the provider for the visit's body and writes its state. On failure
// it records whether the evaluator's data lacks the instant, which evaluate_route_candidate reads
// to turn the failure into not covered.
bool evaluate_cached_block(const void* evaluator, void* visit) {
  const auto* e = static_cast<const EphemerisEvaluator*>(evaluator);
  auto* v = static_cast<BlockVisit*>(visit);
  if (e == nullptr || v == nullptr || v->state == nullptr || v->time == nullptr) return false;
  BodyProvider provider;
  const bool answered = select_body_provider(e, v->body, &provider) &&
                        query_body_state(*v->time, &provider, static_cast<std::uint32_t>(v->parts), v->state);
  v->lacks_instant = !answered && internal::spk_evaluator_lacks_instant(e, *v->time);
  return answered;
}

// Evaluates one route at t: maps t to a block index, visits that block in the cache or loads it
// with build_block, and fills the candidate on success, with from_cache the negation of
// loaded_now. Coverage failures report the route's range as nearest coverage.
StatusCode evaluate_route_candidate(RouteQueryContext* context, const EphemerisRoute& route, const SplitJulianDate& t,
                                    std::int32_t parts, CandidateResult* candidate, StateVector* state,
                                    EphemerisDiagnostic* diagnostic) {
  // The candidate is cleared before the state check, so even an invalid-argument exit leaves it
  // empty.
  if (candidate == nullptr) return finish(diagnostic, kStatusInvalidArgument);
  *candidate = CandidateResult{};
  if (state == nullptr) return finish(diagnostic, kStatusInvalidArgument);
  if (context == nullptr || context->cache == nullptr) return finish(diagnostic, kStatusRuntimeNotInitialized);
  if (diagnostic != nullptr) diagnostic->attempted_method_id = route.method_id;
  const auto not_covered = [&] {
    if (diagnostic != nullptr) {
      diagnostic->nearest_coverage_start = route.jd_start;
      diagnostic->nearest_coverage_end = route.jd_end;
    }
    return finish(diagnostic, kStatusRouteNotCovered);
  };
  std::int32_t block = 0;
  if (!route_block_index(route, t, &block)) return not_covered();
  const CacheKey key = cache_key_for_block(route, block);
  BlockVisit visit{route.target, &t, parts, state};
  BlockBuild build{context, &route, &t};
  bool loaded_now = false;
  const StatusCode s = visit_or_load_block(context->cache, &context->inflight, key, evaluate_cached_block, &visit,
                                           build_block, &build, release_cached_evaluator, &loaded_now);
  // The instant lies only in the rounding of the coverage, beyond the data: as outside it, so that the walk goes on.
  if (s == kStatusBlockEvalFailed && visit.lacks_instant) return not_covered();
  if (s != kStatusOk) return finish(diagnostic, s);
  candidate->route = &route;
  candidate->evaluated = true;
  candidate->from_cache = !loaded_now;
  candidate->loaded_now = loaded_now;
  return finish(diagnostic, kStatusOk);
}

// The spec's own auxiliary switch applies here, so auxiliary SPK routes may answer.
StatusCode evaluate_spec_candidates(RouteQueryContext* context, const RouteRequest& request, const RouteSpec& spec,
                                    CandidateResult* candidate, StateVector* state, EphemerisDiagnostic* diagnostic,
                                    RouteLookupMemo* memo) {
  return spec_candidates(context, request, spec, spec.spk_auxiliaries, candidate, state, diagnostic, memo);
}

// One spec, directly, with its own switch; no composition and no route_spec_allows check. Null
// outputs give kStatusInvalidArgument after resetting whichever is present.
StatusCode evaluate_route_spec(RouteQueryContext* context, const RouteRequest& request, const RouteSpec& spec,
                               StateResult* result, SpecFlags* flags, EphemerisDiagnostic* diagnostic,
                               RouteLookupMemo* memo) {
  if (result != nullptr) reset_result(result);
  if (flags != nullptr) *flags = SpecFlags{};
  if (result == nullptr || flags == nullptr) return finish(diagnostic, kStatusInvalidArgument);
  try {
    QueryAnswer answer;
    const StatusCode s = route_spec_answer(context, request, spec, spec.spk_auxiliaries, &answer, diagnostic, memo);
    if (s == kStatusOk) {
      to_result(&answer, result);
      *flags = answer.flags;
    }
    return s;
  } catch (const std::bad_alloc&) {
    return out_of_memory(result, flags, diagnostic);
  }
}

// The zero state of a body relative to itself, marked as from cache since nothing is loaded.
StatusCode zero_state_for_same_body(const RouteRequest& request, StateResult* result, EphemerisDiagnostic* diagnostic) {
  if (result == nullptr) return finish(diagnostic, kStatusInvalidArgument);
  result->state = StateVector{};
  result->route = zero_route_for_same_body(request);
  result->from_cache = true;
  return finish(diagnostic, kStatusOk);
}

StatusCode evaluate_builtin_fallback(RouteQueryContext* context, const RouteRequest& request, const RouteSpec& spec,
                                     StateResult* result, SpecFlags* flags, EphemerisDiagnostic* diagnostic,
                                     RouteLookupMemo* memo) {
  if (result != nullptr) reset_result(result);
  if (flags != nullptr) *flags = SpecFlags{};
  // Null outputs give kStatusNoRoute here, after resetting whichever output is present.
  if (result == nullptr || flags == nullptr) return finish(diagnostic, kStatusNoRoute);
  try {
    QueryAnswer answer;
    const StatusCode s = builtin_fallback_answer(context, request, spec, &answer, diagnostic, memo);
    if (s == kStatusOk) {
      to_result(&answer, result);
      *flags = answer.flags;
    }
    return s;
  } catch (const std::bad_alloc&) {
    return out_of_memory(result, flags, diagnostic);
  }
}

// The full single-spec path of via_spec_answer, with composition; result is filled only on
// success.
StatusCode query_state_via_spec(RouteQueryContext* context, const RouteRequest& request, const RouteSpec& spec,
                                StateResult* result, EphemerisDiagnostic* diagnostic, RouteLookupMemo* memo) {
  if (result == nullptr) return finish(diagnostic, kStatusInvalidArgument);
  reset_result(result);
  try {
    QueryAnswer answer;
    const StatusCode s = via_spec_answer(context, request, spec, &answer, diagnostic, memo);
    if (s == kStatusOk) to_result(&answer, result);
    return s;
  } catch (const std::bad_alloc&) {
    return out_of_memory(result, nullptr, diagnostic);
  }
}

// The statuses after which a policy walk tries the next spec; any other status, success included,
// ends the walk.
bool is_route_failure(StatusCode s) {
  return s == kStatusNoRoute || s == kStatusRouteNotCovered || s == kStatusCompositeMissing ||
         s == kStatusCompositeNotCovered;
}

// Tries the request's policy, or the default one, spec by spec through via_spec_answer, in policy
// order or rank order when overrides exist, stopping at success or at a non-route failure. With
// every spec failing by route, the last spec's status is returned.
StatusCode query_state_by_policy(RouteQueryContext* context, const RouteRequest& request, StateResult* result,
                                 EphemerisDiagnostic* diagnostic) {
  if (result != nullptr) reset_result(result);
  set_diagnostic_at_entry(request, diagnostic);
  if (result == nullptr || context == nullptr) return finish(diagnostic, kStatusInvalidArgument);
  const RoutePolicy* policy = request.policy != nullptr ? request.policy : context->default_policy;
  if (policy == nullptr || policy->specs.empty()) return finish(diagnostic, kStatusNoRoute);
  try {
    RouteLookupMemo memo;
    QueryAnswer answer;
    StatusCode s = kStatusNoRoute;
    // Skipping is only possible when a spec would reach the registry at all; without registry or
    // cache every spec goes through via_spec_answer and fails as not initialized.
    const bool can_skip = context->registry != nullptr && context->cache != nullptr;
    bool after_empty_spec = false;
    const auto walk = [&](const RouteSpec& spec) {
      if (can_skip && !registry_has_method(context->registry, spec.method_id)) {
        // Such a spec writes the same whatever the spec: right after another one it changes nothing.
        if (!after_empty_spec) s = answer_without_routes(request, &answer, diagnostic);
        after_empty_spec = true;
      } else {
        s = via_spec_answer(context, request, spec, &answer, diagnostic, &memo);
        after_empty_spec = false;
      }
      // True ends the walk: on success, or on a status such as kStatusBlockEvalFailed that another
      // spec would not mend.
      return s == kStatusOk || !is_route_failure(s);
    };
    bool stopped = false;
    // Without overrides the ranked order is the policy's own; skip building it.
    if (context->rank_overrides == nullptr || context->registry == nullptr ||
        rank_overrides_empty(*context->rank_overrides)) {
      for (const RouteSpec& spec : policy->specs) {
        if ((stopped = walk(spec))) break;
      }
    } else {
      for (const RouteSpec* spec : order_policy_by_rank(*policy, context->registry, context->rank_overrides)) {
        if ((stopped = walk(*spec))) break;
      }
    }
    // After a walk that ran out of specs, result keeps its reset state.
    if (stopped && s == kStatusOk) to_result(&answer, result);
    return finish(diagnostic, s);
  } catch (const std::bad_alloc&) {
    reset_result(result);
    return finish(diagnostic, kStatusOutOfMemory);
  }
}

// Like the policy walk but direct only: no composition, no zero state, no flag check. n counts
// candidates tried over all specs; a spec with none of its class tried leaves s untouched, so the
// status comes from the last spec that evaluated something.
StatusCode evaluate_request_candidates(RouteQueryContext* context, const RouteRequest& request,
                                       CandidateResult* candidate, StateVector* state,
                                       EphemerisDiagnostic* diagnostic) {
  // The default policy is required even when the request brings its own.
  if (context == nullptr || context->registry == nullptr || context->cache == nullptr ||
      context->default_policy == nullptr || candidate == nullptr || state == nullptr) {
    return finish(diagnostic, kStatusRuntimeNotInitialized);
  }
  const RoutePolicy* policy = request.policy != nullptr ? request.policy : context->default_policy;
  if (policy->specs.empty()) return finish(diagnostic, kStatusNoRoute);
  try {
    RouteLookupMemo memo;
    std::int32_t n = 0;
    StatusCode s = kStatusNoRoute;
    const auto try_spec = [&](const RouteSpec& spec) {
      const std::vector<std::uint64_t>* numbers =
          lookup_route_numbers(context->registry, request, spec.method_id, &memo);
      if (numbers == nullptr) return false;
      CandidateList candidates;
      if (!collect_candidates(context, request, spec.method_id, *numbers, &candidates)) return false;
      const std::int32_t before = n;
      const StatusCode last = walk_candidates(context, request, spec, spec.spk_auxiliaries, candidates, candidate,
                                              state, diagnostic, &n);
      if (n == before) return false;  // nothing of this spec's class covers the instant
      s = last;
      return s == kStatusOk;
    };
    bool answered = false;
    if (context->rank_overrides == nullptr || rank_overrides_empty(*context->rank_overrides)) {
      for (const RouteSpec& spec : policy->specs) {
        if ((answered = try_spec(spec))) break;
      }
    } else {
      for (const RouteSpec* spec : order_policy_by_rank(*policy, context->registry, context->rank_overrides)) {
        if ((answered = try_spec(*spec))) break;
      }
    }
    // No spec evaluated anything: kStatusNoRoute without a candidate count.
    if (n == 0) return finish(diagnostic, kStatusNoRoute);
    if (diagnostic != nullptr) diagnostic->candidate_count = n;
    return finish(diagnostic, answered ? kStatusOk : s);
  } catch (const std::bad_alloc&) {
    return finish(diagnostic, kStatusOutOfMemory);
  }
}

// Direct evaluation only; the route is copied just when reported and a candidate was evaluated,
// and memory exhaustion during that copy resets the result.
StatusCode query_direct_state(RouteQueryContext* context, const RouteRequest& request, StateResult* result,
                              EphemerisDiagnostic* diagnostic) {
  if (result != nullptr) reset_result(result);
  set_diagnostic_at_entry(request, diagnostic);
  if (result == nullptr) return finish(diagnostic, kStatusInvalidArgument);
  CandidateResult candidate;
  const StatusCode s = evaluate_request_candidates(context, request, &candidate, &result->state, diagnostic);
  if (s != kStatusOk) {
    result->state = StateVector{};
    return finish(diagnostic, s);
  }
  if (request.report_route && candidate.evaluated && candidate.route != nullptr) {
    try {
      result->route = *candidate.route;
    } catch (const std::bad_alloc&) {
      return out_of_memory(result, nullptr, diagnostic);
    }
  }
  result->from_cache = candidate.from_cache;
  return finish(diagnostic, kStatusOk);
}

}  // namespace velmor
