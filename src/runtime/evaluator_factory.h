#pragma once
#include <cstdint>
#include <string>

#include "runtime/ephemeris_route.h"
#include "runtime/route_registry.h"
#include "sources/ephemeris_evaluator.h"

namespace velmor {

// Source family of custom-method routes: the bytes "CSTMETHD" from the most significant one.
inline constexpr std::uint64_t kSourceCustomMethod = 0x4353544D45544844ull;

// Makes a blob from an in-memory image or from a name; true when *blob and *blob_size were written.
using CustomBlobFromMemory = bool (*)(const void* data, std::uint64_t size, void** blob, std::uint64_t* blob_size);
using CustomBlobByName = bool (*)(const char* name, void** blob, std::uint64_t* blob_size);

// One custom evaluation method, keyed by the route's source_key. The blob callbacks run while a query builds a
// block, with the runtime's reader lock held; the evaluation functions run under the runtime's and the block
// cache's reader locks. None of them may query or configure the runtime: the call deadlocks as soon as a
// reconfiguration waits for the runtime's writer lock.
struct CustomMethodEntry {
  void* user = nullptr;  // not read by the build
  std::int32_t target = 0;
  std::int32_t center = 0;
  std::int32_t method_id = 0;
  std::int32_t frame = 0;
  std::uint64_t reserved_a = 0;
  std::uint64_t reserved_b = 0;
  const void* data = nullptr;  // in-memory image, may be null
  std::uint64_t data_size = 0;
  bool load_by_name = false;  // take the blob from open_by_name(name) instead of data
  std::string name;
  CustomBlobByName open_by_name = nullptr;
  PositionFunction position = nullptr;
  VelocityFunction velocity = nullptr;
  AccelerationFunction acceleration = nullptr;
  CustomBlobFromMemory load_from_memory = nullptr;  // null: the image bytes are copied
  BlobReleaseFunction release = nullptr;            // null: std::free (copied images come from std::malloc)
};

// Stores (or replaces) the custom method of source key `key`. False on exhausted memory or a null position.
bool register_custom_method(std::uint64_t key, const CustomMethodEntry& entry);
// A copy of the method of `key`; false when there is none.
bool find_custom_method(std::uint64_t key, CustomMethodEntry* out);

// Builds the evaluator of one route block (the route cut to its block; its coverage is the build window) by its
// method kind: OPM2 and SPK and Kepler files from a usable resource entry (same kind and source, data present) or
// else from the path, the built-in theory from the pair, catalog entries from the catalog file, custom methods from
// their registry. A product, Kepler file or catalog read from its path must be the version of the file the entry
// names, when the entry of the route knows one, and must still answer the route: the product its pair, the Kepler
// file its body, center, method and coverage, the catalog's object row its body, center, method and window within
// the layout validated. A file that no longer answers its route (besides those mismatches: a product file that is
// no product, a kernel resource without a chain of segments covering the route, a Kepler file of the configured
// version that does not parse) is distrusted and the index that gave the route disowned (distrust_indexed_file); a
// failure to open or read a file, memory exhaustion or another failure of a builder is not. False for a null out, an
// empty window, an unknown kind, a file that is no longer the configured one or no longer answers the route, or a
// failing builder. *settled, when given, says whether the evaluator may outlive this build (be cached): every byte
// it was built from was read from a version settled as its reading began (is_file_version_settled: the entry's
// data settled, or the file read now), or it read no file; false on failure and for a kernel built from its path
// without a resource. Runs no lock.
bool build_route_evaluator(const EphemerisRoute& route, const ResourceEntry* entry, EphemerisEvaluator* out,
                           bool* settled = nullptr);
// Opens the data behind the route once, checked to be what the route describes: an OPM2 product opened for reading
// by range (its layout read, never the whole file) whose product answers the route's pair (a gzip-compressed
// product is refused), an SPK kernel, the element sets of a VKE1 file that still answers the route (a product or
// Kepler file that does not is distrusted, as above), or, for a catalog entry, no data but the catalog's identity. The
// entry carries the identity of the file it read. Data read from a version not settled as the reading began comes
// back dropped, the entry holding the identity alone (the version later builds must find). False, out reset,
// otherwise (kinds 4 and 8 included).
bool load_route_resource(const EphemerisRoute& route, ResourceEntry* out);
// The evaluator of one route block as a query's single-flight leader builds it: from the registry's resource for
// the block's source, else from a resource loaded now (stored in the registry when its data was read settled,
// else only its version, the data serving this build alone), else from the path; an OPM2 evaluator built from a
// resource keeps the product, and with it the pages of its file that the builds share, alive. A gzip-compressed
// product is inflated once for the build. Whatever is read from a file now must be the version the registry's entry
// names (the file as it was configured): a file truncated, replaced or rewritten since fails the build, while blocks
// built from bytes already in memory stay as they are. Without a registry every block is built from its path. False
// when the build fails. *settled, when given, is build_route_evaluator's: whether the evaluator may be cached.
bool build_block_evaluator(const EphemerisRoute& block, RuntimeRegistry* registry, EphemerisEvaluator* out,
                           bool* settled = nullptr);
// A custom-method evaluator (kind 8) from the entry registered under route.source.source_key.
bool build_custom_method_evaluator(const EphemerisRoute& route, EphemerisEvaluator* out);

}  // namespace velmor
