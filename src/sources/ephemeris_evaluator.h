#pragma once
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "sources/state_vector.h"
#include "time/split_date.h"
#include "time/vectors.h"

namespace velmor {

// Kind of ephemeris method, shared by routes and evaluators. 5 and 6 are not used.
using MethodKind = std::int32_t;
inline constexpr MethodKind kMethodOpm2 = 1;
inline constexpr MethodKind kMethodSpk = 2;
inline constexpr MethodKind kMethodKeplerElements = 3;  // VKE1 files and every evaluator built from a catalog entry
inline constexpr MethodKind kMethodBuiltinTheory = 4;
inline constexpr MethodKind kMethodKeplerCatalogEntry = 7;  // routes only; their evaluators carry 3
inline constexpr MethodKind kMethodCustom = 8;

// Evaluation functions: TDB instant, the builder's blob, then the output(s). True when the output was written.
// Units: AU, AU/day, AU/day^2. They only read the blob, so one blob may be evaluated from several threads.
using PositionFunction = bool (*)(const SplitJulianDate& tdb, const void* blob, Vector3* position);
using VelocityFunction = bool (*)(const SplitJulianDate& tdb, const void* blob, Vector3* velocity);
using PositionVelocityFunction = bool (*)(const SplitJulianDate& tdb, const void* blob, Vector3* position,
                                          Vector3* velocity);
using AccelerationFunction = bool (*)(const SplitJulianDate& tdb, const void* blob, Vector3* acceleration);
using StateFunction = bool (*)(const SplitJulianDate& tdb, const void* blob, StateVector* state);
// Frees one blob.
using BlobReleaseFunction = void (*)(void* blob);

// FNV-1a 64 over the four bytes of a body id, lowest byte first.
struct BodyIdHash {
  std::size_t operator()(std::int32_t body) const noexcept;
};

// A ready evaluator for one route block. It owns its blobs (freed by `release` through reset_ephemeris_evaluator)
// and keeps the opened data behind its route alive through `route_data`. Not changed after its builder returns.
// Move-only: a move hands the blobs over and leaves the source empty; assigning to an evaluator and destroying one
// release the blobs it still holds.
struct EphemerisEvaluator {
  EphemerisEvaluator() = default;
  EphemerisEvaluator(const EphemerisEvaluator&) = delete;
  EphemerisEvaluator& operator=(const EphemerisEvaluator&) = delete;
  EphemerisEvaluator(EphemerisEvaluator&& other) noexcept;
  EphemerisEvaluator& operator=(EphemerisEvaluator&& other) noexcept;
  ~EphemerisEvaluator();

  std::int32_t reserved = 0;
  MethodKind method_kind = 0;
  PositionFunction position = nullptr;  // set in every built evaluator
  VelocityFunction velocity = nullptr;
  PositionVelocityFunction position_velocity = nullptr;
  AccelerationFunction acceleration = nullptr;
  StateFunction state = nullptr;
  std::vector<void*> blobs;  // every builder of this library stores exactly one
  std::unordered_map<std::int32_t, std::uint64_t, BodyIdHash> body_blob_index;  // for multi-blob evaluators
  std::shared_ptr<const void> route_data;
  std::uint64_t data_size = 0;  // bytes held by the blobs, as the builder reports it
  BlobReleaseFunction release = nullptr;
};

// Releases the blobs e still holds (as reset_ephemeris_evaluator), then every field zero or null, no route data,
// an empty map. Every builder starts with this, so an evaluator can be built again without leaking. Null-safe.
void init_ephemeris_evaluator(EphemerisEvaluator* e);
// Calls `release` once on each non-null blob in list order, empties the blob list and the map, drops the route
// data and zeroes data_size; kind and functions stay. Null-safe; a second call releases nothing.
void reset_ephemeris_evaluator(EphemerisEvaluator* e);
// Drops the route data and frees the storage of the map and the blob list without releasing the blobs (call
// reset_ephemeris_evaluator first for an evaluator that still holds blobs). Null-safe.
void destroy_ephemeris_evaluator(EphemerisEvaluator* e);
// destroy_ephemeris_evaluator, then `delete e` when bit 0 of flags is set (e must come from new).
void delete_ephemeris_evaluator(EphemerisEvaluator* e, std::uint32_t flags);
// Release function the block cache stores with each evaluator allocated by new: reset, destroy, delete. Null-safe.
void release_evaluator(EphemerisEvaluator* e);
// A new empty evaluator, or null when memory is exhausted.
EphemerisEvaluator* new_ephemeris_evaluator();

}  // namespace velmor
