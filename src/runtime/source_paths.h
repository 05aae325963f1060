#pragma once
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "runtime/ephemeris_route.h"
#include "runtime/route_registry.h"

// Registration of the routes found under explicit source paths (each must yield routes) and under data roots
// (may be missing or empty; their routes never duplicate coverage already registered), with the renumbering that
// keeps every registered route's SourceKey naming one file. Nothing here throws: exhausted memory and other
// exceptions become the false result.
namespace velmor {

using SourceKeySet = std::unordered_set<SourceKey, SourceKeyHash>;

// Discovers the routes of a trimmed path: a data root through its index (or a scan that refreshes it), any other
// directory by a scan, a regular file by probe_file. True when the road taken succeeded with at least one route.
bool scan_source_path(const std::string& path, bool strict, std::vector<EphemerisRoute>* routes);
// scan_source_path on the trimmed path, then register_discovered_routes. False for a null or empty path, a path
// that is missing, neither a directory nor a regular file, or yields no route, and for a failed renumbering or
// registration (routes added before then stay).
bool register_source_path(const char* path, bool strict, RuntimeRegistry* registry);
// Renumbers a copy of the list and registers every route in order, preloading each one's data. False for a null
// registry, an empty list, a failed renumbering or a route add_route refuses.
bool register_discovered_routes(const std::vector<EphemerisRoute>& routes, RuntimeRegistry* registry);

// Makes the source keys of OPM2, SPK and Kepler-file routes (kinds 1, 2, 3, 6) and catalog entries (kind 7) unique
// against every route and resource already in the registry and against each other, changing source_key only.
// Routes of one file that share a key keep sharing one; a catalog keeps its relative numbering, moved as a block to
// the lowest free run when any of its keys is taken. A key is taken when a registered route or a resource holds it
// for another file, or this call has handed it out. False for a null list or registry, a catalog holding one key
// twice or spanning 2^64 - 2 numbers or more, or no free run for a catalog.
bool assign_unique_route_numbers(std::vector<EphemerisRoute>* routes, RuntimeRegistry* registry);
// The first source_key from `start` (1 when 0) that neither `in_use` nor the registry (routes or resources, when
// given) holds under the same source id, tag and subtag; wraps from the largest value to 1, never returns 0.
std::uint64_t next_free_route_number(RuntimeRegistry* registry, std::uint64_t source_id, std::int32_t source_tag,
                                     std::int32_t source_subtag, std::uint64_t start, const SourceKeySet& in_use);

// Puts the route's data into the registry's resources: an OPM2 entry without data (read on first use) but with the
// identity of the file as it is now, or, for the other kinds, the opened data (for a catalog entry, the catalog's
// identity) when no entry exists yet. Failures are ignored: the data is then opened when the route is first
// evaluated.
void preload_route_data(const EphemerisRoute& route, RuntimeRegistry* registry);

// Registers the routes of each candidate that is an existing directory, scanned without strict discovery, dropping
// every route whose coverage overlaps (not merely touches) one registered before it under the same target, center,
// method id and frame: routes already in the registry, of earlier candidates or earlier in the same candidate
// (interval_overlaps_coverage, which allows for the outward rounding of coverages; a route costs a logarithm of the
// routes of its key). A candidate whose discovery or renumbering fails is skipped. False for a null registry or a route add_route
// refuses.
bool register_data_roots(const std::vector<std::string>& candidates, RuntimeRegistry* registry);

}  // namespace velmor
