/*
 * Turns one Kepler source into an EphemerisRoute: either a parsed VKE1 elements file, numbered by
 * its place in discovery, or one object of an open VKC1 catalog, numbered by its index. Both
 * functions reset the route first and fill it only after every check and the path copy have
 * passed, so a false return leaves an empty route.
 */
#include "runtime/kepler_routes.h"

#include <limits>
#include <new>

#include "formats/vke1_file.h"

namespace velmor {

bool parse_kepler_elements_text(const std::string& path, std::uint64_t k, std::vector<KeplerElements>* sets,
                                EphemerisRoute* route, FileIdentity* identity) {
  if (sets == nullptr || route == nullptr) return false;
  sets->clear();
  *route = EphemerisRoute{};
  // The route number goes into the block key as an int32, so k is capped at the largest int32
  // (2147483647) before the cast below.
  constexpr std::uint64_t kMaxRouteNumber = std::numeric_limits<std::int32_t>::max();
  Vke1File file;
  if (!read_vke1_file(path, &file, identity) || k > kMaxRouteNumber || path.empty()) return false;
  // Copying the path is the only step here that can throw; the route is reset again so that a
  // failed copy leaves no partly filled route.
  try {
    route->path = path;
  } catch (const std::bad_alloc&) {
    *route = EphemerisRoute{};
    return false;
  }
  const auto number = static_cast<std::int32_t>(k);
  route->block_key = RouteBlockKey{file.target, file.center, file.method_id, number};
  route->source = SourceKey{kSourceVke1, k, 1, 0};
  route->target = file.target;
  route->center = file.center;
  route->method_id = file.method_id;
  route->frame = 1;
  route->method_kind = kMethodKeplerElements;
  route->jd_start = file.jd_start;
  route->jd_end = file.jd_end;
  *sets = std::move(file.elements);
  return true;
}

bool make_catalog_entry_route(const std::string& path, const KeplerCatalog* view, std::uint32_t i,
                              EphemerisRoute* route) {
  if (route == nullptr) return false;
  *route = EphemerisRoute{};
  if (view == nullptr || view->header == nullptr || view->objects == nullptr || path.empty()) return false;
  // The object index also becomes the int32 number of the block key, so an index above 2147483647
  // gets no route.
  if (i > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) return false;
  CatalogObject o;
  if (!read_catalog_object(*view, i, &o) || o.frame != 1) return false;
  // Method ids above the signed range would turn negative in the route; a validated catalog holds none that the
  // route policies know, so such an object gets no route.
  if (o.method_id > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) return false;
  try {
    route->path = path;
  } catch (const std::bad_alloc&) {
    *route = EphemerisRoute{};
    return false;
  }
  const auto index = static_cast<std::int32_t>(i);
  const auto method_id = static_cast<std::int32_t>(o.method_id);
  route->block_key = RouteBlockKey{o.target, o.center, method_id, index};
  route->source = SourceKey{kSourceVkc1, i, catalog_source_tag(*view), 0};
  route->target = o.target;
  route->center = o.center;
  route->method_id = method_id;
  route->frame = 1;
  route->method_kind = kMethodKeplerCatalogEntry;
  route->jd_start = o.start;
  route->jd_end = o.end;
  route->catalog_index = i;
  return true;
}

}  // namespace velmor
