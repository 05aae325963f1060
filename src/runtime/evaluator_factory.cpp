#include "runtime/evaluator_factory.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

#include "formats/kepler_elements.h"
#include "formats/opm2_file.h"
#include "formats/spk_evaluator.h"
#include "formats/spk_kernel.h"
#include "formats/vkc1_catalog.h"
#include "runtime/index_trust.h"
#include "runtime/kepler_routes.h"
#include "runtime/route_policy.h"
#include "theories/builtin_theories.h"

namespace velmor {

using internal::SpkChainLink;
using internal::SpkKernel;
using internal::build_spk_evaluator;
using internal::build_spk_evaluator_from_path;
using internal::find_spk_window_chain;
using internal::open_spk_kernel;
using internal::destroy_spk_kernel;

namespace {

struct CustomMethodRegistry {
  std::mutex mutex;
  std::unordered_map<std::uint64_t, CustomMethodEntry, PolicyKeyHash> entries;
};

CustomMethodRegistry& custom_method_registry() {
  static CustomMethodRegistry registry;
  return registry;
}

void free_copied_blob(void* blob) { std::free(blob); }

bool entry_of_route(const EphemerisRoute& route, const ResourceEntry* entry) {
  return entry != nullptr && entry->method_kind == route.method_kind && entry->source == route.source;
}

bool usable_entry(const EphemerisRoute& route, const ResourceEntry* entry) {
  return entry_of_route(route, entry) && entry->data != nullptr;
}

// The version of the file the route was configured from, when the entry knows it; null otherwise.
const FileIdentity* configured_identity(const EphemerisRoute& route, const ResourceEntry* entry) {
  if (!entry_of_route(route, entry) || !is_file_identity_known(entry->identity)) return nullptr;
  return &entry->identity;
}

// A file read again from its path must still be the configured version: a product renamed over it, cut or
// rewritten would give blocks of another content beside the ones already built.
bool is_configured_version(const FileIdentity& read, const FileIdentity* expected) {
  return expected == nullptr || read == *expected;
}

// A data file read for a route no longer answers it: the route came from a scan or an index of another content,
// and the index that gave it must not stand for the file again.
bool refuse_changed_file(const EphemerisRoute& route) {
  distrust_indexed_file(route);
  return false;
}

// The product's pair must be the route's: a file replaced under the same name must not answer for another body.
bool answers_pair(const Opm2File& file, const EphemerisRoute& route) {
  if (file.layout.head.identity.target == route.target && file.layout.head.identity.center == route.center) {
    return true;
  }
  return refuse_changed_file(route);
}

bool build_opm2_from_file(const Opm2File& file, const EphemerisRoute& route, EphemerisEvaluator* out) {
  Opm2LoadOptions options;
  options.use_window = true;
  options.window_start = route.jd_start;
  options.window_end = route.jd_end;
  return answers_pair(file, route) && build_opm2_evaluator_from_file(file, &options, out);
}

// open_opm2_file for the route's product: a file that is no longer a product does not answer the route.
StatusCode open_route_product(const EphemerisRoute& route, const FileIdentity* expected,
                              std::shared_ptr<const Opm2File>* out) {
  const StatusCode opened = open_opm2_file(route.path, expected, out);
  if (opened == kStatusBadFileFormat) refuse_changed_file(route);
  return opened;
}

// The builders of each kind below set *settled to whether the data they build from was read settled.
bool build_opm2_route(const EphemerisRoute& route, const ResourceEntry* entry, EphemerisEvaluator* out,
                      bool* settled) {
  if (usable_entry(route, entry)) {
    const auto* file = static_cast<const Opm2File*>(entry->data.get());
    if (file->is_inflated) return false;
    *settled = entry->settled;
    return build_opm2_from_file(*file, route, out);
  }
  if (route.path.empty()) return false;
  std::shared_ptr<const Opm2File> file;
  if (open_route_product(route, configured_identity(route, entry), &file) != kStatusOk) return false;
  *settled = file->settled;
  return build_opm2_from_file(*file, route, out);
}

bool build_catalog_entry_route(const EphemerisRoute& route, const ResourceEntry* entry, EphemerisEvaluator* out,
                               bool* settled) {
  if (route.path.empty()) return false;
  // The object row must still be the route's: a catalog rewritten in place under its identity may hold another.
  CatalogObjectKey object;
  object.target = route.target;
  object.center = route.center;
  object.method_id = static_cast<std::uint32_t>(route.method_id);
  const StatusCode built = build_catalog_entry_evaluator(route.path, route.catalog_index,
                                                         configured_identity(route, entry), &object, out,
                                                         route.jd_start, route.jd_end, settled);
  if (built == kStatusBadFileFormat) return refuse_changed_file(route);
  return built == kStatusOk;
}

bool build_spk_route(const EphemerisRoute& route, const ResourceEntry* entry, EphemerisEvaluator* out,
                     bool* settled) {
  if (usable_entry(route, entry)) {
    const auto* kernel = static_cast<const SpkKernel*>(entry->data.get());
    *settled = entry->settled;
    if (build_spk_evaluator(kernel, route.target, route.center, out, route.jd_start, route.jd_end)) return true;
    // A kernel without a chain of segments covering the route no longer answers it; the build's other failures (a
    // record range, a read, memory) say nothing of that.
    std::vector<SpkChainLink> chain;
    if (!find_spk_window_chain(kernel, route.target, route.center, route.jd_start, route.jd_end, &chain)) {
      return refuse_changed_file(route);
    }
    return false;
  }
  if (route.path.empty()) return false;
  return build_spk_evaluator_from_path(route.path, route.target, route.center, out, route.jd_start, route.jd_end,
                                       configured_identity(route, entry), settled);
}

// The element sets of the route's Kepler-elements file as it is now, the identity of the version read and whether
// it was settled as the read began. The file must be the `expected` version when that is given and still describe
// the route: its body, center and method, a coverage holding the route's window.
bool read_route_elements(const EphemerisRoute& route, const FileIdentity* expected, std::vector<KeplerElements>* sets,
                         FileIdentity* identity, bool* settled) {
  EphemerisRoute parsed;
  *identity = FileIdentity{};
  const FileClockTime began = file_clock_now();
  if (!parse_kepler_elements_text(route.path, route.source.source_key, sets, &parsed, identity)) {
    // The identity is written once the file was read whole: the configured version's text is then no Kepler file.
    const bool read_whole = is_file_identity_known(*identity) && is_configured_version(*identity, expected);
    return read_whole ? refuse_changed_file(route) : false;
  }
  if (sets->empty() || !is_configured_version(*identity, expected)) return false;
  if (parsed.target != route.target || parsed.center != route.center || parsed.method_id != route.method_id ||
      parsed.frame != route.frame || !(route.jd_start >= parsed.jd_start) || !(route.jd_end <= parsed.jd_end)) {
    return refuse_changed_file(route);
  }
  *settled = is_file_version_settled(*identity, began);
  return true;
}

bool build_kepler_route(const EphemerisRoute& route, const ResourceEntry* entry, EphemerisEvaluator* out,
                        bool* settled) {
  if (usable_entry(route, entry)) {
    const auto* sets = static_cast<const std::vector<KeplerElements>*>(entry->data.get());
    if (sets->empty()) return false;
    *settled = entry->settled;
    return build_kepler_evaluator(sets->data(), sets->size(), out, route.jd_start, route.jd_end);
  }
  if (route.path.empty()) return false;
  std::vector<KeplerElements> sets;
  FileIdentity identity;
  return read_route_elements(route, configured_identity(route, entry), &sets, &identity, settled) &&
         build_kepler_evaluator(sets.data(), sets.size(), out, route.jd_start, route.jd_end);
}

bool build_of_kind(const EphemerisRoute& route, const ResourceEntry* entry, EphemerisEvaluator* out, bool* settled) {
  switch (route.method_kind) {
    case kMethodOpm2:
      return build_opm2_route(route, entry, out, settled);
    case kMethodSpk:
      return build_spk_route(route, entry, out, settled);
    case kMethodKeplerElements:
      return build_kepler_route(route, entry, out, settled);
    case kMethodBuiltinTheory:
      *settled = true;
      return build_builtin_evaluator(route.target, route.center, out, route.jd_start, route.jd_end);
    case kMethodKeplerCatalogEntry:
      return build_catalog_entry_route(route, entry, out, settled);
    case kMethodCustom:
      *settled = true;
      return build_custom_method_evaluator(route, out);
    default:
      return false;
  }
}

}  // namespace

bool register_custom_method(std::uint64_t key, const CustomMethodEntry& entry) {
  if (entry.position == nullptr) return false;
  try {
    CustomMethodRegistry& registry = custom_method_registry();
    std::lock_guard<std::mutex> hold(registry.mutex);
    registry.entries[key] = entry;
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool find_custom_method(std::uint64_t key, CustomMethodEntry* out) {
  if (out == nullptr) return false;
  try {
    CustomMethodRegistry& registry = custom_method_registry();
    std::lock_guard<std::mutex> hold(registry.mutex);
    const auto it = registry.entries.find(key);
    if (it == registry.entries.end()) return false;
    *out = it->second;
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool build_route_evaluator(const EphemerisRoute& route, const ResourceEntry* entry, EphemerisEvaluator* out,
                           bool* settled) {
  bool from_settled = false;
  bool built = false;
  try {
    built = out != nullptr && route.jd_start < route.jd_end && build_of_kind(route, entry, out, &from_settled);
  } catch (const std::bad_alloc&) {
  }
  if (settled != nullptr) *settled = built && from_settled;
  return built;
}

namespace {

// load_route_resource, its data kept whether settled or not, refusing a file that is not the `expected` version
// (when given). A product that opens but was inflated from a gzip member is refused as a resource (an
// inflated copy of a large product is not worth keeping) but handed back through *inflated when it is given, for
// the one build that follows.
bool load_resource(const EphemerisRoute& route, ResourceEntry* out, std::shared_ptr<const Opm2File>* inflated,
                   const FileIdentity* expected) {
  if (out == nullptr) return false;
  *out = ResourceEntry{};
  if (route.path.empty() || route.source.source_id == 0) return false;
  try {
    out->source = route.source;
    out->method_kind = route.method_kind;
    out->path = route.path;
    switch (route.method_kind) {
      case kMethodOpm2: {
        std::shared_ptr<const Opm2File> file;
        if (open_route_product(route, expected, &file) != kStatusOk) break;
        if (file->is_inflated) {
          if (inflated != nullptr) *inflated = std::move(file);
          break;
        }
        if (!answers_pair(*file, route)) break;
        out->byte_size = file->source.size;
        out->identity = file->identity;
        out->settled = file->settled;
        out->data = std::move(file);
        return true;
      }
      case kMethodSpk: {
        SpkKernel* kernel = nullptr;
        if (!open_spk_kernel(route.path, &kernel)) break;
        out->identity = kernel->identity;
        out->settled = kernel->settled;
        out->byte_size = kernel->source.size;
        out->data = std::shared_ptr<const SpkKernel>(kernel, [](const SpkKernel* k) {
          destroy_spk_kernel(const_cast<SpkKernel*>(k));
        });
        if (!is_configured_version(out->identity, expected)) break;
        return true;
      }
      case kMethodKeplerElements: {
        auto sets = std::make_shared<std::vector<KeplerElements>>();
        if (!read_route_elements(route, expected, sets.get(), &out->identity, &out->settled)) break;
        out->byte_size = sets->size() * sizeof(KeplerElements);
        out->data = std::move(sets);
        return true;
      }
      case kMethodKeplerCatalogEntry:
        // No data: every build reads the catalog again, so only the version it must find is kept.
        if (!stat_file_identity(route.path, &out->identity) || !is_configured_version(out->identity, expected)) break;
        return true;
      default:
        break;
    }
  } catch (const std::bad_alloc&) {
  }
  *out = ResourceEntry{};
  return false;
}

// What the registry may keep of a loaded resource: all of it when its data was read settled, else only the version
// its file must be.
ResourceEntry storable(const ResourceEntry& loaded) {
  ResourceEntry kept = loaded;
  if (!loaded.settled) {
    kept.data.reset();
    kept.byte_size = 0;
  }
  return kept;
}

// Stores `loaded` for later builds as storable() says and sets *entry to what this build uses: the entry the
// registry then holds when it keeps the data (another builder's, when one stored it first, so that all build from
// one), else `loaded`, which serves this build alone.
void hold_loaded_resource(RuntimeRegistry* registry, ResourceEntry loaded, ResourceEntry* entry) {
  if (loaded.settled) {
    if (put_resource(registry, loaded, entry)) return;
  } else {
    put_resource(registry, storable(loaded));
  }
  *entry = std::move(loaded);
}

}  // namespace

bool load_route_resource(const EphemerisRoute& route, ResourceEntry* out) {
  if (!load_resource(route, out, nullptr, nullptr)) return false;
  *out = storable(*out);
  return true;
}

bool build_block_evaluator(const EphemerisRoute& block, RuntimeRegistry* registry, EphemerisEvaluator* out,
                           bool* settled) {
  if (settled != nullptr) *settled = false;
  if (out == nullptr) return false;
  try {
    // The registry's entry gives the data to build from, or at least the version of the file the route was
    // configured from, which any data loaded now must match.
    ResourceEntry entry;
    bool have_entry = false;
    std::shared_ptr<const Opm2File> inflated;
    if (registry != nullptr) {
      have_entry = get_resource(registry, block.source, &entry);
      if (!have_entry || (!entry.data && block.method_kind != kMethodKeplerCatalogEntry)) {
        ResourceEntry loaded;
        if (load_resource(block, &loaded, &inflated, configured_identity(block, have_entry ? &entry : nullptr))) {
          hold_loaded_resource(registry, std::move(loaded), &entry);
          have_entry = true;
        }
      }
    }
    bool built = false;
    bool from_settled = false;
    if (inflated != nullptr && block.method_kind == kMethodOpm2 && block.jd_start < block.jd_end) {
      // The build from the path would read and inflate the same file again.
      built = build_opm2_from_file(*inflated, block, out);
      from_settled = inflated->settled;
    } else {
      built = build_route_evaluator(block, have_entry ? &entry : nullptr, out, &from_settled);
    }
    if (!built) return false;
    // The evaluator keeps the product's bytes alive; the registry holds them only weakly.
    if (block.method_kind == kMethodOpm2 && entry.data) out->route_data = entry.data;
    if (settled != nullptr) *settled = from_settled;
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool build_custom_method_evaluator(const EphemerisRoute& route, EphemerisEvaluator* out) {
  if (out == nullptr || route.method_kind != kMethodCustom || route.source.source_id != kSourceCustomMethod ||
      route.source.source_tag != 1 || route.source.source_subtag != 0) {
    return false;
  }
  CustomMethodEntry m;
  if (!find_custom_method(route.source.source_key, &m)) return false;
  if (m.target != route.target || m.center != route.center || m.method_id != route.method_id ||
      m.frame != route.frame) {
    return false;
  }
  void* blob = nullptr;
  std::uint64_t size = 0;
  bool made = false;
  if (m.load_by_name) {
    if (m.open_by_name != nullptr && !m.name.empty()) made = m.open_by_name(m.name.c_str(), &blob, &size);
  } else if (m.load_from_memory != nullptr) {
    made = m.load_from_memory(m.data, m.data_size, &blob, &size);
  } else if (m.data != nullptr && m.data_size != 0 && m.data_size <= SIZE_MAX) {
    blob = std::malloc(static_cast<std::size_t>(m.data_size));
    if (blob != nullptr) {
      std::memcpy(blob, m.data, static_cast<std::size_t>(m.data_size));
      size = m.data_size;
      made = true;
    }
  }
  const BlobReleaseFunction release = m.release != nullptr ? m.release : free_copied_blob;
  if (!made || blob == nullptr || size == 0) {
    // A callback that reported failure but handed out a blob still gave it to us.
    if (blob != nullptr) release(blob);
    return false;
  }
  try {
    init_ephemeris_evaluator(out);
    out->method_kind = kMethodCustom;
    out->position = m.position;
    out->velocity = m.velocity;
    out->acceleration = m.acceleration;
    out->release = release;
    out->blobs.push_back(blob);
    out->data_size = size;
    return true;
  } catch (const std::bad_alloc&) {
    release(blob);
    init_ephemeris_evaluator(out);
    return false;
  }
}

}  // namespace velmor
