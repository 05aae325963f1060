#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "runtime/ephemeris_route.h"
#include "runtime/route_registry.h"

namespace velmor {

// One kind of data a policy admits: a source family (0: any) and a method id, with its priority (larger first;
// ties by insertion `sequence`) and the two switches that admit auxiliary data.
struct RouteSpec {
  std::uint64_t source_id = 0;
  std::int32_t method_id = 0;  // never 0
  std::int32_t priority = 0;
  std::uint64_t sequence = 0;
  bool spk_auxiliaries = false;      // the query's second pass may use SPK routes of other non-DE sources
  bool builtin_auxiliaries = false;  // composition may fall back on the built-in theory for planet centres
  std::string label;                 // never interpreted
};

// Specs sorted by route_spec_before. A policy is never changed once the runtime has built it.
struct RoutePolicy {
  std::vector<RouteSpec> specs;
  std::uint64_t next_sequence = 0;
};

struct PolicyKeyHash {
  std::size_t operator()(std::uint64_t key) const noexcept;  // FNV-1a 64 over the key's eight bytes
};
using RoutePolicyMap = std::unordered_map<std::uint64_t, RoutePolicy, PolicyKeyHash>;

// A key to look up as its ASCII-lowercased bytes (an override map's keys are lowercase), without a lowered copy.
struct LoweredLookup {
  std::string_view text;
};
struct StringFnvHash {
  using is_transparent = void;
  std::size_t operator()(const std::string& s) const noexcept;  // FNV-1a 64 over the bytes
  std::size_t operator()(LoweredLookup k) const noexcept;      // the same over the lowered bytes
};
struct LoweredKeyEqual {
  using is_transparent = void;
  bool operator()(const std::string& a, const std::string& b) const noexcept { return a == b; }
  bool operator()(LoweredLookup k, const std::string& key) const noexcept;
  bool operator()(const std::string& key, LoweredLookup k) const noexcept { return (*this)(k, key); }
};
// Ranks given to data files by lowercased full path or by lowercased file name; empty in this system.
struct SourceRankOverrides {
  std::unordered_map<std::string, std::int32_t, StringFnvHash, LoweredKeyEqual> by_path;
  std::unordered_map<std::string, std::int32_t, StringFnvHash, LoweredKeyEqual> by_file_name;
};

// Which parts of a composed answer came from where: some part from a route of the spec's own (non-zero) source
// family, some part from auxiliary data (second pass or built-in fallback).
struct SpecFlags {
  bool own_product = false;
  bool auxiliary = false;
};

// The flags of an answer composed of `into`'s part and `other`'s.
inline void combine_flags(SpecFlags* into, const SpecFlags& other) {
  into->own_product = into->own_product || other.own_product;
  into->auxiliary = into->auxiliary || other.auxiliary;
}

// Adds the spec (source, method), or updates an existing one's priority and switches (and label when `label` is
// not null) keeping its sequence; then re-sorts. False for method id 0 (nothing changed) or exhausted memory.
bool add_route_spec(RoutePolicy* policy, std::uint64_t source_id, std::int32_t method_id, std::int32_t priority,
                    const char* label, bool spk_auxiliaries, bool builtin_auxiliaries);
// a is tried before b: higher priority, or equal priority and earlier sequence.
bool route_spec_before(const RouteSpec& a, const RouteSpec& b);
// Replaces *policies by the four built-in policies: key 0 the default (53 specs), 1 any OPM2, 2 any SPK, 3 the
// built-in theory only. False at the first spec that cannot be added (the policies built so far stay).
bool install_default_route_policies(RoutePolicyMap* policies);
// False exactly when the spec admits auxiliaries and the answer used auxiliary data but none of the spec's own.
bool route_spec_allows(const RouteSpec& spec, const SpecFlags& flags);

void rank_overrides_init(SourceRankOverrides* overrides);
bool rank_overrides_empty(const SourceRankOverrides& overrides);
// The part after the last '/' or '\' (the whole path without one), ASCII letters lowercased.
std::string lowercase_basename(const std::string& path);
// The override rank of the route's file (full path first, then file name, each compared with its ASCII letters
// lowered). False, *rank 0, when none. Allocates nothing.
bool lookup_rank_override(const SourceRankOverrides& overrides, const EphemerisRoute& route, std::int32_t* rank);
// Override, else an OPM2 route's product number, else an SPK route's kernel priority, else 0.
std::int64_t route_rank(const SourceRankOverrides& overrides, const EphemerisRoute& route);
// -1 when a ranks above b, 1 below, 0 equal.
int compare_route_rank(const SourceRankOverrides& overrides, const EphemerisRoute& a, const EphemerisRoute& b);
// Stable sort by rank, highest first; unchanged without overrides.
void sort_candidates_by_rank(std::vector<EphemerisRoute>* candidates, const SourceRankOverrides* overrides);
// The policy's specs in the order the query tries them: the policy's own order, re-ranked per method (2, then 1)
// by the registered routes' override ranks when overrides exist. May throw std::bad_alloc.
std::vector<const RouteSpec*> order_policy_by_rank(const RoutePolicy& policy, RuntimeRegistry* registry,
                                                   const SourceRankOverrides* overrides);

}  // namespace velmor
