#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "formats/vll1_grid.h"
#include "runtime/block_cache.h"
#include "runtime/composition.h"
#include "runtime/route_policy.h"
#include "runtime/route_query.h"
#include "runtime/route_registry.h"
#include "runtime/route_request.h"
#include "time/eop_table.h"
#include "time/status.h"

namespace velmor {

// What a configuration asks of the runtime. Strings are NUL-terminated and only read during configure_runtime.
struct RuntimeConfig {
  std::uint64_t cache_capacity = 512;  // slots of the new block cache; 0 means 512
  const char* const* source_paths = nullptr;  // explicit files or directories; each must yield routes
  std::uint64_t source_path_count = 0;
  const char* data_root = nullptr;  // first candidate data root; null or empty: none
  const char* eop_path = nullptr;   // IERS finals2000A text; null or empty: none
  const char* grid_path = nullptr;  // VLL1 grid file; null or empty: none
  bool load_packaged_data = true;   // collect data roots ($VELMOR_DATA_ROOT, "data", "../data") and the built-ins
  bool use_builtin_eop = false;     // the built-in Earth-orientation table when eop_path is not set
  bool strict_discovery = false;    // strict discovery for the explicit source paths
};

// Writes the defaults above.
void runtime_config_init(RuntimeConfig* config);

struct EopTableDelete {
  void operator()(EopTable* table) const;
};
struct GridFileDelete {
  void operator()(GridFile* grid) const;
};
using EopTablePtr = std::unique_ptr<EopTable, EopTableDelete>;
using GridFilePtr = std::unique_ptr<GridFile, GridFileDelete>;

// Earth-orientation source kinds.
inline constexpr std::int32_t kEopSourceNone = 0;
inline constexpr std::int32_t kEopSourceFile = 100;
inline constexpr std::int32_t kEopSourceBuiltin = 101;

// The process-wide ephemeris runtime: created empty (no routes, default policies) on first use under the runtime
// lock, rebuilt by each successful configure_runtime, destroyed at process exit. Replaced Earth-orientation tables
// and grid files are retired, not freed, until exit.
struct EphemerisRuntime {
  RuntimeRegistry registry;
  std::unique_ptr<RuntimeCache> cache;  // null only if its allocation failed at construction
  BodyProviderTable body_table;
  RoutePolicyMap policies;  // built once at construction, never changed
  SourceRankOverrides rank_overrides;  // never filled by this library
  RouteQueryContext query_context;
  EopTablePtr eop;
  std::string eop_label;  // the trimmed eop_path, "builtin:eop" or empty
  std::int32_t eop_source_kind = kEopSourceNone;
  std::int32_t eop_source_variant = 0;  // 2 for the built-in table
  std::vector<EopTablePtr> retired_eop;
  GridFilePtr grid;
  std::string grid_label;
  std::vector<GridFilePtr> retired_grids;
};

// Rebuilds the runtime from `config` under the runtime's writer lock (waiting for running queries; new queries
// wait behind it): new Earth-orientation table and grid, a new registry filled from the source paths, the data
// roots and (with packaged data on) the 28 built-in routes, a new block cache and body table, installed together.
// False, the runtime exactly as before, when any of them fails (a bad table or grid, a source path that yields no
// route, a failed built-in route, exhausted memory). Data roots that are missing or empty never fail it.
bool configure_runtime(const RuntimeConfig& config);

// The state of request.target relative to request.center (see query_state_by_policy) under the runtime's reader
// lock. The request's policy is its `policy` pointer, else the policy of `policy_key`; an unknown key gives -1
// with the diagnostic set to the request's identity. Any number of queries run in parallel.
StatusCode runtime_query_state(const RouteRequest& request, StateResult* result, EphemerisDiagnostic* diagnostic);
// The policy of `key` (0 the default, 1 any OPM2, 2 any SPK, 3 the built-in theory only), or null. The pointer
// stays valid for the life of the process.
const RoutePolicy* runtime_find_policy(std::uint64_t key);

// What the runtime holds now, read under its reader lock (for tests and diagnostics).
struct RuntimeSummary {
  std::uint64_t route_count = 0;
  std::uint64_t cache_capacity = 0;  // 0 when the runtime has no cache
  std::uint64_t cache_bytes = 0;     // what the cached blocks hold (cached_evaluator_bytes)
  bool has_eop = false;
  std::string eop_label;
  std::int32_t eop_source_kind = kEopSourceNone;
  std::int32_t eop_source_variant = 0;
  std::uint64_t retired_eop_count = 0;
  bool has_grid = false;
  std::string grid_label;
};
bool runtime_summary(RuntimeSummary* out);
// A copy of the runtime's route number i; false (out reset) past the end.
bool runtime_route_at(std::uint64_t i, EphemerisRoute* out);

// Internal steps, exposed for the runtime's own tests.
// Copies the request and fills a null policy from its key; false when the key is unknown.
bool resolve_request_policy(const EphemerisRuntime& runtime, const RouteRequest& request, RouteRequest* copy);
// Makes `table` (possibly null) the current table, retiring the previous one: 0, -2 when memory runs out while
// retiring, -3 on any other exception (the runtime then unchanged).
StatusCode runtime_set_eop_table(EphemerisRuntime* runtime, EopTablePtr table);

}  // namespace velmor
