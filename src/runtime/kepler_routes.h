#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/ephemeris_route.h"
#include "formats/vkc1_catalog.h"
#include "formats/kepler_elements.h"

namespace velmor {

// Source families of the Kepler routes.
inline constexpr std::uint64_t kSourceVke1 = 4;
inline constexpr std::uint64_t kSourceVkc1 = 6;

// Reads the Kepler-elements text file at `path` into its element sets (file order) and its route: method kind 3,
// source {4, k, 1, 0}, block key {target, center, method id, k}, coverage from the file, one block. `k` is the
// 1-based position the route takes in its discovery list. False for a null output, an unreadable or invalid file
// or k > 2147483647; *sets is then empty and *route an empty route. The identity of the version read goes to
// *identity when asked.
bool parse_kepler_elements_text(const std::string& path, std::uint64_t k, std::vector<KeplerElements>* sets,
                                EphemerisRoute* route, FileIdentity* identity = nullptr);

// The route of object i of an open catalog: method kind 7, source {6, i, the catalog's source tag, 0}, block key
// {target, center, method id, i}, the object's window, catalog_index i. False, *route reset to an empty route,
// for a null view or out, a view without objects, i out of range or beyond int32, an empty path or a frame other
// than 1.
bool make_catalog_entry_route(const std::string& path, const KeplerCatalog* view, std::uint32_t i,
                              EphemerisRoute* route);

}  // namespace velmor
