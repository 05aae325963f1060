/*
 * Finds a body's state relative to the Sun by trying a direct route first and then, in a fixed
 * order, compositions of other states: the Earth-Moon barycentre with the geocentric Moon, a
 * satellite's planet plus the satellite, the solar-system barycentre minus the Sun, and a system
 * barycentre plus its planet centre. Intermediate bodies recurse through heliocentric_answer.
 * Composition bundles the arguments every sub-request shares, so each step names only a target and
 * center, and compose/relabelled merge component answers into one. Providers registered in a
 * BodyProviderTable build planet centres, the Earth and the Moon from two component queries. The
 * public entry points turn memory exhaustion into kStatusOutOfMemory.
 */
#include "runtime/composition.h"

#include <new>
#include <utility>

namespace velmor {

// Pure arithmetic on the id. For example, 301 gives satellite 1 and planet 3, so the result is
// 399, while 399 itself has satellite 99 and gives 0.
std::int32_t satellite_parent(std::int32_t b) {
  if (b >= 1 && b <= 999) {
    const std::int32_t satellite = b % 100;
    const std::int32_t planet = b / 100;
    return (satellite >= 1 && satellite <= 98 && planet >= 1 && planet <= 9) ? planet * 100 + 99 : 0;
  }
  // Five-digit ids: 65001 has thousands digit (65001/1000)%10 = 5 and remainder 1, so it gives
  // 6*100+99 = 699. 20000 gives 0 because b % 1000 is 0.
  if (b >= 10000 && b <= 99999) {
    const std::int32_t thousands = (b / 1000) % 10;
    return ((thousands == 0 || thousands == 5) && b % 1000 != 0) ? (b / 10000) * 100 + 99 : 0;
  }
  return 0;
}

// Only these eight centres map; 399 and every other id give 0, which callers read as no
// system-barycentre step.
std::int32_t planet_barycentre(std::int32_t b) {
  switch (b) {
    case 199: return 1;
    case 299: return 2;
    case 499: return 4;
    case 599: return 5;
    case 699: return 6;
    case 799: return 7;
    case 899: return 8;
    case 999: return 9;
    default: return 0;
  }
}

namespace {

// Each exit that reports a status passes through here, so the diagnostic's status matches the
// returned one; a null diagnostic is allowed.
StatusCode finish(EphemerisDiagnostic* d, StatusCode s) {
  if (d != nullptr) d->status = s;
  return s;
}

// Records which sub-request failed; the method id is reset to 0 alongside.
void set_component(EphemerisDiagnostic* d, std::int32_t target, std::int32_t center) {
  if (d == nullptr) return;
  d->component_target_id = target;
  d->component_center_id = center;
  d->component_method_id = 0;
}

// The arguments every sub-request of one composition shares.
struct Composition {
  RouteQueryContext* context;
  std::int32_t frame;
  // The struct lives only within one heliocentric_answer call, so the pointers to that call's t
  // and spec stay valid for its whole life.
  const SplitJulianDate* time;
  std::int32_t parts;
  std::uint64_t policy_key;
  const RouteSpec* spec;
  bool report_route;
  EphemerisDiagnostic* diagnostic;
  RouteLookupMemo* memo;

  // Every field but target and center comes from the shared arguments, so sub-requests of one
  // composition differ only in their pair of bodies.
  RouteRequest request(std::int32_t target, std::int32_t center) const {
    RouteRequest q;
    q.target = target;
    q.center = center;
    q.frame = frame;
    q.time = *time;
    q.parts = parts;
    q.policy_key = policy_key;
    q.report_route = report_route;
    return q;
  }
  // evaluate looks up the spec's own routes with its SPK auxiliaries, fallback uses the built-in
  // fallback, and heliocentric reruns the whole walk for an intermediate body.
  StatusCode evaluate(std::int32_t target, std::int32_t center, QueryAnswer* a) const {
    return route_spec_answer(context, request(target, center), *spec, spec->spk_auxiliaries, a, diagnostic, memo);
  }
  StatusCode fallback(std::int32_t target, std::int32_t center, QueryAnswer* a) const {
    return builtin_fallback_answer(context, request(target, center), *spec, a, diagnostic, memo);
  }
  StatusCode heliocentric(std::int32_t body, QueryAnswer* a) const {
    return heliocentric_answer(context, body, frame, *time, parts, policy_key, *spec, report_route, a, diagnostic,
                               memo);
  }
};

// out = `state` with the flags and cache bits of a and b; the route is a's relabelled to (body, 10), narrowed to
// b's coverage.
StatusCode compose(const Composition& c, std::int32_t body, QueryAnswer* a, const QueryAnswer& b, StateVector state,
                   QueryAnswer* out) {
  // The route is moved only when both components carry one; relabelling makes a's route describe
  // (body, 10), and intersecting with b's coverage keeps only times both parts answer.
  out->state = state;
  if (c.report_route && a->route && b.route) {
    out->route = std::move(a->route);
    relabel_route(&*out->route, body, 10, c.frame);
    intersect_route_coverage(&*out->route, *b.route);
  }
  // The result counts as cached only when both parts were; flags start from a's and take in b's
  // through combine_flags.
  out->from_cache = a->from_cache && b.from_cache;
  out->flags = a->flags;
  combine_flags(&out->flags, b.flags);
  return finish(c.diagnostic, kStatusOk);
}

// out = a as the state of `body`, its route relabelled.
StatusCode relabelled(const Composition& c, std::int32_t body, QueryAnswer* a, StateVector state, QueryAnswer* out) {
  // A single component, so nothing narrows the route.
  out->state = state;
  if (c.report_route && a->route) {
    out->route = std::move(a->route);
    relabel_route(&*out->route, body, 10, c.frame);
  }
  out->from_cache = a->from_cache;
  out->flags = a->flags;
  return finish(c.diagnostic, kStatusOk);
}

}  // namespace

StatusCode heliocentric_answer(RouteQueryContext* context, std::int32_t body, std::int32_t frame,
                               const SplitJulianDate& t, std::int32_t parts, std::uint64_t policy_key,
                               const RouteSpec& spec, bool report_route, QueryAnswer* out,
                               EphemerisDiagnostic* diagnostic, RouteLookupMemo* memo) {
  // Resetting first means an early return never leaves earlier contents in out.
  reset_answer(out);
  const Composition c{context, frame, &t, parts, policy_key, &spec, report_route, diagnostic, memo};

  // The Sun relative to itself needs no lookup: the reset state stands, with a zero route when
  // requested, and the answer is marked cached since nothing was evaluated.
  if (body == 10) {
    if (report_route) out->route = zero_route_for_same_body(c.request(10, 10));
    out->from_cache = true;
    return finish(diagnostic, kStatusOk);
  }

  // Body 0 is reached as the negated state of the Sun relative to it.
  if (body == 0) {
    QueryAnswer sun;
    const StatusCode e = c.evaluate(10, 0, &sun);
    if (e != kStatusOk) {
      set_component(diagnostic, 10, 0);
      return finish(diagnostic, e);
    }
    return relabelled(c, 0, &sun, negate_state(sun.state), out);
  }

  // A direct route wins outright; its status stays in `direct` for the final failure report.
  const StatusCode direct = c.evaluate(body, 10, out);
  if (direct == kStatusOk) return kStatusOk;

  // The recursion for body 3 cannot loop back here: satellite_parent(3) and planet_barycentre(3)
  // are both 0, so it ends after the direct and solar-system-barycentre steps.
  if (body == 399 || body == 301) {
    QueryAnswer emb;
    const StatusCode e = c.heliocentric(3, &emb);
    if (e != kStatusOk) return finish(diagnostic, e);
    QueryAnswer moon;
    const StatusCode s = c.evaluate(301, 399, &moon);
    if (s != kStatusOk) {
      set_component(diagnostic, 301, 399);
      return finish(diagnostic, s);
    }
    // Earth = barycentre - geocentric Moon * kMoonMassFraction; Moon = barycentre + geocentric
    // Moon * kEarthMassFraction. The barycentre answer supplies the route.
    const StateVector state =
        body == 399 ? subtract_states(emb.state, scale_state(moon.state, kMoonMassFraction))
                    : add_states(emb.state, scale_state(moon.state, kEarthMassFraction));
    return compose(c, body, &emb, moon, state, out);
  }

  // Satellite road: the planet centre's heliocentric state, itself possibly built from its system
  // barycentre, plus the satellite relative to that centre.
  const std::int32_t parent = satellite_parent(body);
  // Holds the last failure of the satellite road, or the direct failure when there is no parent.
  StatusCode satellite_status = direct;
  if (parent != 0) {
    QueryAnswer planet;
    satellite_status = c.heliocentric(parent, &planet);
    if (satellite_status == kStatusOk) {
      QueryAnswer relative;
      satellite_status = c.evaluate(body, parent, &relative);
      if (satellite_status == kStatusOk) {
        return compose(c, body, &planet, relative, add_states(planet.state, relative.state), out);
      }
      set_component(diagnostic, body, parent);
    }
  }

  {
    // Failures here and at the barycentre step are not kept; the walk just moves on.
    QueryAnswer from_ssb;
    if (c.evaluate(body, 0, &from_ssb) == kStatusOk) {
      QueryAnswer sun;
      if (c.evaluate(10, 0, &sun) == kStatusOk) {
        return compose(c, body, &from_ssb, sun, subtract_states(from_ssb.state, sun.state), out);
      }
    }
  }

  // A planet centre is its system barycentre's heliocentric state plus the centre relative to that
  // barycentre. The built-in fallback is tried only when the spec's own route fails.
  const std::int32_t barycentre = planet_barycentre(body);
  if (barycentre != 0) {
    QueryAnswer system;
    if (c.heliocentric(barycentre, &system) == kStatusOk) {
      // Mercury and Venus have no moons: the system barycentre is the planet.
      if (body == 199 || body == 299) return relabelled(c, body, &system, system.state, out);
      QueryAnswer centre;
      if (c.evaluate(body, barycentre, &centre) == kStatusOk || c.fallback(body, barycentre, &centre) == kStatusOk) {
        return compose(c, body, &system, centre, add_states(system.state, centre.state), out);
      }
    }
  }
  // The steps after the satellite road leave their diagnostic writes but not their status.
  reset_answer(out);
  // A satellite whose planet resolved but whose relative route failed reports that relative
  // failure, not the direct route's.
  return finish(diagnostic, parent != 0 ? satellite_status : direct);
}

StatusCode heliocentric_state(RouteQueryContext* context, std::int32_t body, std::int32_t frame,
                              const SplitJulianDate& t, std::int32_t parts, std::uint64_t policy_key,
                              const RouteSpec& spec, bool report_route, StateResult* result, SpecFlags* flags,
                              EphemerisDiagnostic* diagnostic, RouteLookupMemo* memo) {
  // Both outputs are cleared before the null check, so a caller passing one null still gets the
  // other reset.
  if (result != nullptr) *result = StateResult{};
  if (flags != nullptr) *flags = SpecFlags{};
  if (result == nullptr || flags == nullptr) return finish(diagnostic, kStatusInvalidArgument);
  try {
    QueryAnswer answer;
    const StatusCode s =
        heliocentric_answer(context, body, frame, t, parts, policy_key, spec, report_route, &answer, diagnostic, memo);
    // heliocentric_answer has already written the failing status into the diagnostic on every
    // failure path.
    if (s != kStatusOk) return s;
    result->state = answer.state;
    if (answer.route) {
      result->route = std::move(*answer.route);
    } else if (body == 10) {
      // The Sun's zero state carries its route whether or not the request reports it.
      RouteRequest q;
      q.target = q.center = 10;
      q.frame = frame;
      q.time = t;
      result->route = zero_route_for_same_body(q);
    }
    result->from_cache = answer.from_cache;
    *flags = answer.flags;
    return kStatusOk;
  } catch (const std::bad_alloc&) {
    *result = StateResult{};
    *flags = SpecFlags{};
    // Memory exhaustion anywhere in the walk leaves both outputs reset.
    return finish(diagnostic, kStatusOutOfMemory);
  }
}

bool mark_body_available(BodyProviderTable* table, std::int32_t body) {
  if (table == nullptr || body == 0) return false;
  try {
    // operator[] creates a default entry for a new body, which is where memory can run out; an
    // existing provider stays.
    table->entries[body].has_route = true;
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool set_body_provider(BodyProviderTable* table, std::int32_t body, CompositeBodyProvider provider) {
  if (table == nullptr || body == 0 || provider == nullptr) return false;
  try {
    // As above; an existing has_route flag is kept.
    table->entries[body].provider = provider;
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool register_composite_body_providers(BodyProviderTable* table) {
  // Stops at the first failure, leaving providers already installed in place; a null table fails
  // on the first call.
  if (!set_body_provider(table, 399, derive_earth_state) || !set_body_provider(table, 301, derive_moon_state)) {
    return false;
  }
  for (const std::int32_t body : {199, 299, 499, 599, 699, 799, 899, 999}) {
    if (!set_body_provider(table, body, derive_planet_centre_state)) return false;
  }
  return true;
}

namespace {

// Only the two route-missing statuses are rewritten, which lets callers tell a missing component
// from a missing direct route.
StatusCode composite_status(StatusCode s) {
  if (s == kStatusNoRoute) return kStatusCompositeMissing;
  if (s == kStatusRouteNotCovered) return kStatusCompositeNotCovered;
  return s;
}

RouteRequest component_request(const RouteRequest& q, std::int32_t target, std::int32_t center) {
  RouteRequest c = q;
  c.target = target;
  c.center = center;
  // Components always report routes, because the provider's result route is built by relabelling
  // and intersecting theirs.
  c.report_route = true;
  return c;
}

StatusCode component_failure(EphemerisDiagnostic* d, std::int32_t target, std::int32_t center, StatusCode s) {
  set_component(d, target, center);
  return finish(d, composite_status(s));
}

StatusCode planet_centre_state(RouteQueryContext* context, const RouteRequest& request, StateResult* result,
                               EphemerisDiagnostic* diagnostic) {
  if (context == nullptr || result == nullptr) return finish(diagnostic, kStatusInvalidArgument);
  *result = StateResult{};
  const std::int32_t g = planet_barycentre(request.target);
  // Any target outside the eight planet centres, 399 included, returns a plain no-route status
  // rather than a composite one.
  if (g == 0) return finish(diagnostic, kStatusNoRoute);
  StateResult y;
  // The barycentre goes through the policy query; the centre offset below only through a direct
  // route.
  StatusCode s = query_state_by_policy(context, component_request(request, g, request.center), &y, diagnostic);
  if (s != kStatusOk) return component_failure(diagnostic, g, request.center, s);
  // For Mercury and Venus, the barycentre state stands for the planet, and its route is relabelled
  // to the request's target and center.
  if (request.target == 199 || request.target == 299) {
    result->state = y.state;
    result->route = std::move(y.route);
    relabel_route(&result->route, request.target, request.center, request.frame);
    result->from_cache = y.from_cache;
    return finish(diagnostic, kStatusOk);
  }
  StateResult z;
  s = query_direct_state(context, component_request(request, request.target, g), &z, diagnostic);
  if (s != kStatusOk) return component_failure(diagnostic, request.target, g, s);
  result->state = add_states(y.state, z.state);
  result->route = std::move(y.route);
  relabel_route(&result->route, request.target, request.center, request.frame);
  // The barycentre's route, narrowed to times the centre offset also covers; cached only when both
  // parts are.
  intersect_route_coverage(&result->route, z.route);
  result->from_cache = y.from_cache && z.from_cache;
  return finish(diagnostic, kStatusOk);
}

StatusCode earth_or_moon_state(RouteQueryContext* context, const RouteRequest& request, bool earth,
                               StateResult* result, EphemerisDiagnostic* diagnostic) {
  if (context == nullptr || result == nullptr) return finish(diagnostic, kStatusInvalidArgument);
  *result = StateResult{};
  StateResult e;
  // The Earth-Moon barycentre comes by policy relative to the request's center, and the geocentric
  // Moon by direct route only; the same mass-fraction rule as the heliocentric walk combines them.
  StatusCode s = query_state_by_policy(context, component_request(request, 3, request.center), &e, diagnostic);
  if (s != kStatusOk) return component_failure(diagnostic, 3, request.center, s);
  StateResult m;
  s = query_direct_state(context, component_request(request, 301, 399), &m, diagnostic);
  if (s != kStatusOk) return component_failure(diagnostic, 301, 399, s);
  result->state = earth ? subtract_states(e.state, scale_state(m.state, kMoonMassFraction))
                        : add_states(e.state, scale_state(m.state, kEarthMassFraction));
  result->route = std::move(e.route);
  relabel_route(&result->route, request.target, request.center, request.frame);
  intersect_route_coverage(&result->route, m.route);
  result->from_cache = e.from_cache && m.from_cache;
  return finish(diagnostic, kStatusOk);
}

// The providers' components are copied routes; exhausted memory there is -2, the result reset.
StatusCode provider_out_of_memory(StateResult* result, EphemerisDiagnostic* diagnostic) {
  if (result != nullptr) *result = StateResult{};
  return finish(diagnostic, kStatusOutOfMemory);
}

}  // namespace

StatusCode derive_planet_centre_state(RouteQueryContext* context, const RouteRequest& request, StateResult* result,
                                      EphemerisDiagnostic* diagnostic) {
  // Both wrappers turn a bad_alloc thrown by the work into a reset result and kStatusOutOfMemory.
  try {
    return planet_centre_state(context, request, result, diagnostic);
  } catch (const std::bad_alloc&) {
    return provider_out_of_memory(result, diagnostic);
  }
}

StatusCode derive_earth_or_moon_state(RouteQueryContext* context, const RouteRequest& request, bool earth,
                                      StateResult* result, EphemerisDiagnostic* diagnostic) {
  try {
    return earth_or_moon_state(context, request, earth, result, diagnostic);
  } catch (const std::bad_alloc&) {
    return provider_out_of_memory(result, diagnostic);
  }
}

StatusCode derive_earth_state(RouteQueryContext* context, const RouteRequest& request, StateResult* result,
                              EphemerisDiagnostic* diagnostic) {
  return derive_earth_or_moon_state(context, request, true, result, diagnostic);
}

StatusCode derive_moon_state(RouteQueryContext* context, const RouteRequest& request, StateResult* result,
                             EphemerisDiagnostic* diagnostic) {
  return derive_earth_or_moon_state(context, request, false, result, diagnostic);
}

}  // namespace velmor
