/*
 * Holds the process-wide ephemeris runtime behind one reader-writer lock and rebuilds it from a
 * configuration. The runtime is a function-local static built on first use. Configuring, querying,
 * policy lookup, the summary and route access each take the lock before reaching it.
 * configure_runtime builds a new Earth-orientation table, grid, registry, cache and body table off
 * to the side and installs them only when all have succeeded. Replaced tables and grids move to
 * retired lists. wire_query_context must run after each install, because the query context points
 * into the runtime's members.
 */
#include "runtime/ephemeris_runtime.h"

#include <new>
#include <utility>

#include "runtime/builtin_routes.h"
#include "runtime/configured_sources.h"
#include "runtime/data_paths.h"
#include "runtime/shared_lock.h"
#include "time/pooled_file.h"

namespace velmor {

// A null config is ignored.
void runtime_config_init(RuntimeConfig* config) {
  if (config != nullptr) *config = RuntimeConfig{};
}

// free_eop_table releases the table's contents and delete frees the object itself; unique_ptr uses
// this as EopTablePtr's deleter.
void EopTableDelete::operator()(EopTable* table) const {
  free_eop_table(table);
  delete table;
}

void GridFileDelete::operator()(GridFile* grid) const {
  close_grid_file(grid);
  delete grid;
}

namespace {

// Used at construction and whenever a configuration asks for capacity 0.
constexpr std::uint64_t kDefaultCacheCapacity = 512;

// The runtime lock: its own static, constructed before the runtime (the first entry point takes it first) and so
// destroyed after it.
SharedLock& runtime_lock() {
  static SharedLock lock;
  return lock;
}

// The context keeps raw pointers to the registry, cache, body table, policies and overrides.
// Replacing any of them without calling this again would leave it reading the old ones. The
// default policy is key 0, or null when the map lacks it.
void wire_query_context(EphemerisRuntime* rt) {
  RouteQueryContext* x = &rt->query_context;
  route_query_context_set_registry(x, &rt->registry);
  route_query_context_set_cache(x, rt->cache.get());
  route_query_context_set_body_table(x, &rt->body_table);
  const auto it = rt->policies.find(0);
  route_query_context_set_default_policy(x, it == rt->policies.end() ? nullptr : &it->second);
  route_query_context_set_rank_overrides(x, &rt->rank_overrides);
}

struct RuntimeHolder {
  EphemerisRuntime runtime;
  RuntimeHolder() {
    EphemerisRuntime& rt = runtime;
    registry_construct(&rt.registry);
    // Allocated with nothrow: a failed allocation leaves a null cache, which runtime_summary
    // reports as capacity 0.
    rt.cache.reset(new (std::nothrow) RuntimeCache);
    if (rt.cache) cache_construct(rt.cache.get(), kDefaultCacheCapacity);
    inflight_table_holder_init(&rt.query_context);
    rank_overrides_init(&rt.rank_overrides);
    install_default_route_policies(&rt.policies);
    register_composite_body_providers(&rt.body_table);
    wire_query_context(&rt);
  }
  ~RuntimeHolder() {
    // Evaluators may hold data the registry's resources also hold; release the cache first.
    runtime.cache.reset();
    inflight_table_destroy(&runtime.query_context.inflight);
  }
};

// Called with the runtime lock held, so construction happens under it.
EphemerisRuntime& runtime_instance() {
  // The first caller constructs it; callers hold the runtime lock.
  static RuntimeHolder holder;
  return holder.runtime;
}

// Null and empty strings both mean the setting is absent.
bool is_set(const char* s) { return s != nullptr && s[0] != '\0'; }

// Runs under the writer lock. Every step before installing works on locals only, so an early false
// or an exception leaves the runtime as it was.
bool runtime_apply_config(EphemerisRuntime* rt, const RuntimeConfig& config) {
  // The kernels this configuration opens are kept to the open-file limit as it is now, which the descriptor pool
  // does not read per open.
  refresh_pooled_descriptor_limit();
  try {
    EopTablePtr eop;
    std::string eop_label;
    std::int32_t eop_kind = kEopSourceNone;
    std::int32_t eop_variant = 0;
    // eop_path takes precedence over use_builtin_eop; with neither set, the new runtime has no
    // table.
    if (is_set(config.eop_path)) {
      eop.reset(new EopTable);
      if (load_eop_file(config.eop_path, eop.get()) != kStatusOk) return false;
      eop_label = trim_trailing_separators(config.eop_path);
      eop_kind = kEopSourceFile;
    } else if (config.use_builtin_eop) {
      eop.reset(new EopTable);
      if (load_builtin_eop(eop.get()) != kStatusOk) return false;
      eop_label = "builtin:eop";
      eop_kind = kEopSourceBuiltin;
      eop_variant = 2;
    }

    GridFilePtr grid;
    std::string grid_label;
    if (is_set(config.grid_path)) {
      grid.reset(new GridFile);
      init_grid_file(grid.get());
      if (open_grid_file(grid.get(), config.grid_path) != kStatusOk) return false;
      grid_label = trim_trailing_separators(config.grid_path);
    }

    auto registry = std::make_unique<RuntimeRegistry>();
    registry_construct(registry.get());
    auto cache = std::make_unique<RuntimeCache>();
    cache_construct(cache.get(), config.cache_capacity == 0 ? kDefaultCacheCapacity : config.cache_capacity);

    if (!register_configured_sources(config, registry.get())) return false;
    if (config.load_packaged_data && !register_builtin_routes(registry.get())) return false;

    BodyProviderTable bodies;
    // Bodies are marked available from the target of each new route; target 0 is skipped.
    for (const EphemerisRoute& r : registry->routes) {
      if (r.target != 0 && !mark_body_available(&bodies, r.target)) return false;
    }
    if (!register_composite_body_providers(&bodies)) return false;

    // Nothing of the runtime has changed so far. Make room for the retired table and grid first, so that nothing
    // below can fail once installing has begun.
    if (rt->eop) rt->retired_eop.reserve(rt->retired_eop.size() + 1);
    if (rt->grid) rt->retired_grids.reserve(rt->retired_grids.size() + 1);
    registry_assign(&rt->registry, registry.get());
    // Its status is not checked: the reserve above has already made room for the retired table.
    runtime_set_eop_table(rt, std::move(eop));
    rt->cache = std::move(cache);
    if (rt->grid) rt->retired_grids.push_back(std::move(rt->grid));
    rt->grid = std::move(grid);
    rt->eop_label = std::move(eop_label);
    rt->eop_source_kind = eop_kind;
    rt->eop_source_variant = eop_variant;
    rt->grid_label = std::move(grid_label);
    // The old body table ends up in the local and is destroyed on return.
    std::swap(rt->body_table, bodies);
    // The cache pointer changed above, so the context must be rewired.
    wire_query_context(rt);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

StatusCode runtime_set_eop_table(EphemerisRuntime* runtime, EopTablePtr table) {
  if (runtime == nullptr) return kStatusInvalidArgument;
  try {
    // If push_back throws, the vector's strong guarantee keeps runtime->eop in place, so the
    // runtime is unchanged.
    if (runtime->eop) runtime->retired_eop.push_back(std::move(runtime->eop));
    runtime->eop = std::move(table);
    return kStatusOk;
  } catch (const std::bad_alloc&) {
    return kStatusOutOfMemory;
  } catch (...) {
    return kStatusInternalError;
  }
}

bool configure_runtime(const RuntimeConfig& config) {
  // The writer hold spans the whole rebuild, so queries never see a half-installed runtime.
  SharedWriteHold hold(&runtime_lock());
  return runtime_apply_config(&runtime_instance(), config);
}

// An explicit policy pointer wins over policy_key. A looked-up pointer points into the policies
// map, which is never changed after construction.
bool resolve_request_policy(const EphemerisRuntime& runtime, const RouteRequest& request, RouteRequest* copy) {
  if (copy == nullptr) return false;
  *copy = request;
  if (copy->policy != nullptr) return true;
  const auto it = runtime.policies.find(copy->policy_key);
  if (it == runtime.policies.end()) return false;
  copy->policy = &it->second;
  return true;
}

StatusCode runtime_query_state(const RouteRequest& request, StateResult* result, EphemerisDiagnostic* diagnostic) {
  SharedReadHold hold(&runtime_lock());
  EphemerisRuntime& rt = runtime_instance();
  RouteRequest resolved;
  if (!resolve_request_policy(rt, request, &resolved)) {
    // A failed lookup clears the result, so the caller never reads a stale state.
    if (result != nullptr) *result = StateResult{};
    set_diagnostic_at_entry(request, diagnostic);
    if (diagnostic != nullptr) diagnostic->status = kStatusInvalidArgument;
    return kStatusInvalidArgument;
  }
  return query_state_by_policy(&rt.query_context, resolved, result, diagnostic);
}

const RoutePolicy* runtime_find_policy(std::uint64_t key) {
  SharedReadHold hold(&runtime_lock());
  const EphemerisRuntime& rt = runtime_instance();
  const auto it = rt.policies.find(key);
  // The pointer is still valid after the hold is released, because the policies map is never
  // modified.
  return it == rt.policies.end() ? nullptr : &it->second;
}

bool runtime_summary(RuntimeSummary* out) {
  if (out == nullptr) return false;
  // The lock is inside the try, so a bad_alloc from the label copies releases the hold and returns
  // false.
  try {
    SharedReadHold hold(&runtime_lock());
    EphemerisRuntime& rt = runtime_instance();
    *out = RuntimeSummary{};
    out->route_count = route_count(&rt.registry);
    out->cache_capacity = rt.cache ? rt.cache->capacity : 0;
    out->cache_bytes = cache_byte_total(rt.cache.get());
    out->has_eop = rt.eop != nullptr;
    out->eop_label = rt.eop_label;
    out->eop_source_kind = rt.eop_source_kind;
    out->eop_source_variant = rt.eop_source_variant;
    out->retired_eop_count = rt.retired_eop.size();
    out->has_grid = rt.grid != nullptr;
    out->grid_label = rt.grid_label;
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// The route is copied under the shared hold, so a concurrent configure cannot replace the registry
// during the copy.
bool runtime_route_at(std::uint64_t i, EphemerisRoute* out) {
  SharedReadHold hold(&runtime_lock());
  return route_at(&runtime_instance().registry, i, out);
}

}  // namespace velmor
