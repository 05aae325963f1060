#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "sources/ephemeris_evaluator.h"
#include "time/file_bytes.h"
#include "time/split_date.h"

namespace velmor {

// The backing data of a route; keys the registry's resources and is part of the block cache key.
struct SourceKey {
  std::uint64_t source_id = 0;   // source family (product number, kernel key, 4 VKE1, 6 VKC1, 8 built-in)
  std::uint64_t source_key = 0;  // route number inside the family
  std::int32_t source_tag = 0;
  std::int32_t source_subtag = 0;
};
bool operator==(const SourceKey& a, const SourceKey& b);

// Key of one cache block: target, center, method id and block number (a discovery sequence number in a
// registered route, the block number once cut by route_block_for_time).
struct RouteBlockKey {
  std::int32_t target = 0;
  std::int32_t center = 0;
  std::int32_t method_id = 0;
  std::int32_t block = 0;
};
bool operator==(const RouteBlockKey& a, const RouteBlockKey& b);

// Route block modes: the whole coverage is one block, or a uniform grid (SPK routes write 1, OPM2 routes 2; both
// are treated alike).
inline constexpr std::uint32_t kRouteSingleBlock = 0;
inline constexpr std::uint32_t kRouteSpkGrid = 1;
inline constexpr std::uint32_t kRouteOpm2Grid = 2;

// The index file of a data root that routes were read from: the path it was read at and the version read there.
struct RouteIndex {
  std::string path;
  FileIdentity identity;
};

// One way to obtain the state of `target` relative to `center` over the TDB window [jd_start, jd_end).
// The split dates are filled by the registry from the Julian dates; writers leave them zero. Copied by value.
struct EphemerisRoute {
  RouteBlockKey block_key;
  SourceKey source;
  std::int32_t target = 0;     // NAIF body code
  std::int32_t center = 0;     // NAIF body code, never equal to target
  std::int32_t method_id = 0;  // 1 OPM2, 2 SPK, 4002 built-in theory, Kepler ids from their files; never 0
  std::int32_t frame = 0;      // 1 (J2000)
  MethodKind method_kind = 0;
  double jd_start = 0.0;  // TDB Julian date, inclusive
  double jd_end = 0.0;    // TDB Julian date, exclusive
  SplitJulianDate sjd_start{0, 0.0};
  SplitJulianDate sjd_end{0, 0.0};
  std::string path;  // empty for built-in routes
  std::uint32_t block_mode = kRouteSingleBlock;
  double block_epoch = 0.0;  // TDB Julian date of the grid origin
  double block_step = 0.0;   // days, > 0 on a grid
  std::int64_t block_first = 0;
  std::uint64_t block_count = 0;
  std::uint32_t catalog_index = 0;  // object index inside a VKC1 catalog; 0 otherwise
  // The index that gave the route, the one a build finding the route's file no longer answering it disowns; null for
  // a route that no index gave.
  std::shared_ptr<const RouteIndex> index;
};

// Block number of TDB instant t on the route's grid (0 for a single-block route). False for a null out, an invalid
// instant, a malformed coverage or grid, an instant outside [jd_start, jd_end), a block outside
// [block_first, block_first + block_count) or one beyond the 32-bit range.
bool route_block_index(const EphemerisRoute& route, const SplitJulianDate& t, std::int32_t* block);
// TDB Julian date where the cut window of block `block` begins: the later of the block's grid line and jd_start
// (jd_start itself for a single-block route). For a block that route_block_index gave, this is the jd_start of
// the route route_block_for_time cuts.
double route_block_window_start(const EphemerisRoute& route, std::int32_t block);
// A copy of the route cut to the block holding t: coverage intersected with the block, split dates recomputed,
// block_key {target, center, method_id, block}. Same failures as route_block_index, and false when the cut window
// is empty or its split dates cannot be formed; out is then unspecified.
bool route_block_for_time(const EphemerisRoute& route, const SplitJulianDate& t, EphemerisRoute* out);

// The 32-day block grid of SPK routes: epoch 0, step 32 days, first block floor(jd_start / 32), count
// ceil(jd_end / 32) - first. False, the route unchanged, when the coverage is not finite and ordered or a grid line
// lies outside the signed 64-bit range (kernels may hold any double as a segment bound).
bool set_spk_block_grid(EphemerisRoute* route);

}  // namespace velmor
