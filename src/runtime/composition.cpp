#include "runtime/composition.h"

#include <new>
#include <utility>

namespace velmor {

std::int32_t satellite_parent(std::int32_t b) {
  if (b >= 1 && b <= 999) {
    const std::int32_t satellite = b % 100;
    const std::int32_t planet = b / 100;
    return (satellite >= 1 && satellite <= 98 && planet >= 1 && planet <= 9) ? planet * 100 + 99 : 0;
  }
  if (b >= 10000 && b <= 99999) {
    const std::int32_t thousands = (b / 1000) % 10;
    return ((thousands == 0 || thousands == 5) && b % 1000 != 0) ? (b / 10000) * 100 + 99 : 0;
  }
  return 0;
}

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

StatusCode finish(EphemerisDiagnostic* d, StatusCode s) {
  if (d != nullptr) d->status = s;
  return s;
}

void set_component(EphemerisDiagnostic* d, std::int32_t target, std::int32_t center) {
  if (d == nullptr) return;
  d->component_target_id = target;
  d->component_center_id = center;
  d->component_method_id = 0;
}

void combine_flags(SpecFlags* into, const SpecFlags& other) {
  into->own_product = into->own_product || other.own_product;
  into->auxiliary = into->auxiliary || other.auxiliary;
}

// The arguments every sub-request of one composition shares.
struct Composition {
  RouteQueryContext* context;
  std::int32_t frame;
  const SplitJulianDate* time;
  std::int32_t parts;
  std::uint64_t policy_key;
  const RouteSpec* spec;
  bool report_route;
  EphemerisDiagnostic* diagnostic;
  RouteLookupMemo* memo;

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
  StatusCode evaluate(std::int32_t target, std::int32_t center, StateResult* r, SpecFlags* f) const {
    return evaluate_route_spec(context, request(target, center), *spec, r, f, diagnostic, memo);
  }
  StatusCode fallback(std::int32_t target, std::int32_t center, StateResult* r, SpecFlags* f) const {
    return evaluate_builtin_fallback(context, request(target, center), *spec, r, f, diagnostic, memo);
  }
  StatusCode heliocentric(std::int32_t body, StateResult* r, SpecFlags* f) const {
    return heliocentric_state(context, body, frame, *time, parts, policy_key, *spec, report_route, r, f, diagnostic,
                              memo);
  }
};

// R = A (+ or -) B with the combined flags and cache bit; the route is A's relabelled to (body, 10), narrowed to
// B's coverage.
StatusCode compose(const Composition& c, std::int32_t body, const StateResult& a, const SpecFlags& fa,
                   const StateResult& b, const SpecFlags& fb, StateVector state, StateResult* r, SpecFlags* f) {
  r->state = state;
  if (c.report_route) {
    r->route = a.route;
    relabel_route(&r->route, body, 10, c.frame);
    intersect_route_coverage(&r->route, b.route);
  }
  r->from_cache = a.from_cache && b.from_cache;
  *f = fa;
  combine_flags(f, fb);
  return finish(c.diagnostic, kStatusOk);
}

}  // namespace

StatusCode heliocentric_state(RouteQueryContext* context, std::int32_t body, std::int32_t frame,
                              const SplitJulianDate& t, std::int32_t parts, std::uint64_t policy_key,
                              const RouteSpec& spec, bool report_route, StateResult* result, SpecFlags* flags,
                              EphemerisDiagnostic* diagnostic, RouteLookupMemo* memo) {
  if (result != nullptr) {
    result->state = StateVector{};
    result->route = EphemerisRoute{};
    result->from_cache = false;
  }
  if (flags != nullptr) *flags = SpecFlags{};
  if (result == nullptr || flags == nullptr) return finish(diagnostic, kStatusInvalidArgument);
  const Composition c{context, frame, &t, parts, policy_key, &spec, report_route, diagnostic, memo};

  if (body == 10) return zero_state_for_same_body(c.request(10, 10), result, diagnostic);

  if (body == 0) {
    StateResult sun;
    SpecFlags fs;
    const StatusCode e = c.evaluate(10, 0, &sun, &fs);
    if (e != kStatusOk) {
      set_component(diagnostic, 10, 0);
      return finish(diagnostic, e);
    }
    result->state = negate_state(sun.state);
    if (report_route) {
      result->route = std::move(sun.route);
      relabel_route(&result->route, 0, 10, frame);
    }
    result->from_cache = sun.from_cache;
    *flags = fs;
    return finish(diagnostic, kStatusOk);
  }

  const StatusCode direct = c.evaluate(body, 10, result, flags);
  if (direct == kStatusOk) return kStatusOk;

  if (body == 399 || body == 301) {
    StateResult emb;
    SpecFlags fe;
    const StatusCode e = c.heliocentric(3, &emb, &fe);
    if (e != kStatusOk) return finish(diagnostic, e);
    StateResult moon;
    SpecFlags fm;
    const StatusCode s = c.evaluate(301, 399, &moon, &fm);
    if (s != kStatusOk) {
      set_component(diagnostic, 301, 399);
      return finish(diagnostic, s);
    }
    const StateVector state =
        body == 399 ? subtract_states(emb.state, scale_state(moon.state, kMoonMassFraction))
                    : add_states(emb.state, scale_state(moon.state, kEarthMassFraction));
    return compose(c, body, emb, fe, moon, fm, state, result, flags);
  }

  const std::int32_t parent = satellite_parent(body);
  StatusCode satellite_status = direct;
  if (parent != 0) {
    StateResult planet;
    SpecFlags fp;
    satellite_status = c.heliocentric(parent, &planet, &fp);
    if (satellite_status == kStatusOk) {
      StateResult relative;
      SpecFlags fr;
      satellite_status = c.evaluate(body, parent, &relative, &fr);
      if (satellite_status == kStatusOk) {
        return compose(c, body, planet, fp, relative, fr, add_states(planet.state, relative.state), result, flags);
      }
      set_component(diagnostic, body, parent);
    }
  }

  {
    StateResult from_ssb;
    SpecFlags fb;
    if (c.evaluate(body, 0, &from_ssb, &fb) == kStatusOk) {
      StateResult sun;
      SpecFlags fz;
      if (c.evaluate(10, 0, &sun, &fz) == kStatusOk) {
        return compose(c, body, from_ssb, fb, sun, fz, subtract_states(from_ssb.state, sun.state), result, flags);
      }
    }
  }

  const std::int32_t barycentre = planet_barycentre(body);
  if (barycentre != 0) {
    StateResult system;
    SpecFlags fg;
    if (c.heliocentric(barycentre, &system, &fg) == kStatusOk) {
      if (body == 199 || body == 299) {
        // Mercury and Venus have no moons: the system barycentre is the planet.
        result->state = system.state;
        if (report_route) {
          result->route = std::move(system.route);
          relabel_route(&result->route, body, 10, frame);
        }
        result->from_cache = system.from_cache;
        *flags = fg;
        return finish(diagnostic, kStatusOk);
      }
      StateResult centre;
      SpecFlags fr;
      if (c.evaluate(body, barycentre, &centre, &fr) == kStatusOk ||
          c.fallback(body, barycentre, &centre, &fr) == kStatusOk) {
        return compose(c, body, system, fg, centre, fr, add_states(system.state, centre.state), result, flags);
      }
    }
  }
  // Steps that failed after the satellite road leave their writes but not their status.
  result->state = StateVector{};
  result->route = EphemerisRoute{};
  result->from_cache = false;
  *flags = SpecFlags{};
  return finish(diagnostic, parent != 0 ? satellite_status : direct);
}

bool mark_body_available(BodyProviderTable* table, std::int32_t body) {
  if (table == nullptr || body == 0) return false;
  try {
    table->entries[body].has_route = true;
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool set_body_provider(BodyProviderTable* table, std::int32_t body, CompositeBodyProvider provider) {
  if (table == nullptr || body == 0 || provider == nullptr) return false;
  try {
    table->entries[body].provider = provider;
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool register_composite_body_providers(BodyProviderTable* table) {
  if (!set_body_provider(table, 399, derive_earth_state) || !set_body_provider(table, 301, derive_moon_state)) {
    return false;
  }
  for (const std::int32_t body : {199, 299, 499, 599, 699, 799, 899, 999}) {
    if (!set_body_provider(table, body, derive_planet_centre_state)) return false;
  }
  return true;
}

namespace {

StatusCode composite_status(StatusCode s) {
  if (s == kStatusNoRoute) return kStatusCompositeMissing;
  if (s == kStatusRouteNotCovered) return kStatusCompositeNotCovered;
  return s;
}

RouteRequest component_request(const RouteRequest& q, std::int32_t target, std::int32_t center) {
  RouteRequest c = q;
  c.target = target;
  c.center = center;
  c.report_route = true;
  return c;
}

StatusCode component_failure(EphemerisDiagnostic* d, std::int32_t target, std::int32_t center, StatusCode s) {
  set_component(d, target, center);
  return finish(d, composite_status(s));
}

}  // namespace

StatusCode derive_planet_centre_state(RouteQueryContext* context, const RouteRequest& request, StateResult* result,
                                      EphemerisDiagnostic* diagnostic) {
  if (context == nullptr || result == nullptr) return finish(diagnostic, kStatusInvalidArgument);
  *result = StateResult{};
  const std::int32_t g = planet_barycentre(request.target);
  if (g == 0) return finish(diagnostic, kStatusNoRoute);
  StateResult y;
  StatusCode s = query_state_by_policy(context, component_request(request, g, request.center), &y, diagnostic);
  if (s != kStatusOk) return component_failure(diagnostic, g, request.center, s);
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
  intersect_route_coverage(&result->route, z.route);
  result->from_cache = y.from_cache && z.from_cache;
  return finish(diagnostic, kStatusOk);
}

StatusCode derive_earth_or_moon_state(RouteQueryContext* context, const RouteRequest& request, bool earth,
                                      StateResult* result, EphemerisDiagnostic* diagnostic) {
  if (context == nullptr || result == nullptr) return finish(diagnostic, kStatusInvalidArgument);
  *result = StateResult{};
  StateResult e;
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

StatusCode derive_earth_state(RouteQueryContext* context, const RouteRequest& request, StateResult* result,
                              EphemerisDiagnostic* diagnostic) {
  return derive_earth_or_moon_state(context, request, true, result, diagnostic);
}

StatusCode derive_moon_state(RouteQueryContext* context, const RouteRequest& request, StateResult* result,
                             EphemerisDiagnostic* diagnostic) {
  return derive_earth_or_moon_state(context, request, false, result, diagnostic);
}

}  // namespace velmor
