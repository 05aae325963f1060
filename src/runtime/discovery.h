#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "formats/spk_kernel.h"
#include "runtime/ephemeris_route.h"
#include "time/file_bytes.h"

// Discovery turns data files into routes without registering them. Each handler recognises its files by the
// name's extension, opens just enough of a file to describe it and appends its routes. Nothing here throws.
namespace velmor {

// Handler answers.
inline constexpr std::int32_t kDiscoveryNotHandled = 0;  // not this handler's kind; the list is untouched
inline constexpr std::int32_t kDiscoveryAccepted = 1;    // the file's routes were appended (possibly none)
inline constexpr std::int32_t kDiscoveryFailed = 2;      // this handler's kind, but unreadable; no route of it left

// Routes numbered by position take their 1-based position in the list they are appended to (length + 1). A handler
// that accepts a file writes to *read, when given, the identity of the version it read the routes from, as the
// descriptor it read through gave it (fstat), so that what a scan read can be told from what a listing of its root saw.
using DiscoveryHandler = std::int32_t (*)(const std::string& path, bool strict, std::vector<EphemerisRoute>* routes,
                                          FileIdentity* read);

// Most routes one SPK kernel may give (direct and derived). Derived routes grow with the product of the segment
// counts sharing a center, so a crafted kernel could otherwise demand billions of routes.
inline constexpr std::size_t kMaxRoutesPerKernel = 65536;
// The most routes probe_spk_file takes from a kernel of `size` bytes: one a summary (internal::most_daf_summaries of
// the size, S), and one for each ordered pair of summaries of one center with its principal body on one side, at
// most S^2 / 2; never more than kMaxRoutesPerKernel.
std::uint64_t most_kernel_routes(std::uint64_t size);

// Appends the handlers in order: OPM2, SPK, VKE1, VKC1. The adders do nothing for a null list.
void register_builtin_discovery_handlers(std::vector<DiscoveryHandler>* handlers);
void add_opm2_probe(std::vector<DiscoveryHandler>* handlers);
void add_spk_probe(std::vector<DiscoveryHandler>* handlers);
void add_vke1_probe(std::vector<DiscoveryHandler>* handlers);
void add_vkc1_probe(std::vector<DiscoveryHandler>* handlers);

// OPM2 product (".opm2" without case, gzip members undone): one route from its EPHE and GRID chunks, method 1,
// source {product number or 1, position, 1, 0}, block grid mode 2.
std::int32_t probe_opm2_file(const std::string& path, bool strict, std::vector<EphemerisRoute>* routes,
                             FileIdentity* read = nullptr);
// SPK kernel (".bsp"/".spk" without case): one route per segment of type 2, 3, 20 or 21 in frame 1, sorted by
// compare_spk_summaries (segments of one pair and span, such as one segment listed several times, give one), then
// the routes derived between two segments of one center whose principal body is one of
// their targets, over their common window. Every route of the file shares source_key = list length + 1 and the
// source_id classify_kernel_name gives. Fails for a kernel without a usable segment, one whose routes leave the
// block grid's 64-bit range or one giving more than kMaxRoutesPerKernel routes.
std::int32_t probe_spk_file(const std::string& path, bool strict, std::vector<EphemerisRoute>* routes,
                            FileIdentity* read = nullptr);
// VKE1 text (".vke1" exactly): one route, method kind 3, source {4, position, 1, 0}.
std::int32_t probe_vke1_file(const std::string& path, bool strict, std::vector<EphemerisRoute>* routes,
                             FileIdentity* read = nullptr);
// VKC1 catalog (".vkc1" exactly): one route per object i, method kind 7, source {6, i, tag, 0}. Fails for a
// catalog whose source tag is 0, which the registry would refuse to hold.
std::int32_t probe_vkc1_file(const std::string& path, bool strict, std::vector<EphemerisRoute>* routes,
                             FileIdentity* read = nullptr);

// An SPK route of `path` over [start, stop] seconds past J2000 (TDB): method 2, kind 2, block grid mode 1 with
// epoch 0 and 32-day steps, fourth block word `position`. Its coverage holds every instant from start to stop (the
// bounds made split dates exactly, as evaluation compares them), its dates rounded outward by an ulp or two. False
// for a null out, an empty path, target equal to center, a frame other than 1, stop not after start, bounds that
// make no dates, a position beyond int32 or a block grid whose first block or end falls outside the 64-bit range.
bool make_spk_route(const std::string& path, std::int32_t target, std::int32_t center, std::int32_t frame,
                    std::uint64_t source_id, std::uint64_t position, std::uint64_t source_key, EphemerisRoute* out,
                    double start, double stop);
// Orders segment summaries by center, target, start, stop, then index in record.
bool compare_spk_summaries(const internal::SpkSegmentSummary& a, const internal::SpkSegmentSummary& b);

// Offers one file to the handlers (null entries skipped) until one answers. True when a handler accepted it and
// added at least one route; the list is emptied first and holds nothing on false.
bool probe_file(const std::string& path, const std::vector<DiscoveryHandler>& handlers, bool strict,
                std::vector<EphemerisRoute>* routes);

// A file a scan took routes from, with the identity of the version its handler read.
struct ReadFile {
  std::string path;
  FileIdentity identity;
};

// What a directory scan met, beyond its routes.
struct DiscoveryReport {
  // Every entry could be examined and every data file gave routes: the scan a strict discovery would accept.
  bool complete = false;
  // The files that gave routes, in scan order.
  std::vector<ReadFile> read;
};

// Scans directory D recursively: the regular files in byte order of their full paths, each offered to the
// handlers. A file a handler refuses, or accepts without routes, fails a strict scan and is skipped otherwise;
// files no handler recognises never matter. False for an empty D, one that is not a directory or cannot be
// listed, a failed strict scan, or no route found; the list is emptied first. `report` may be null.
bool discover_routes(const std::string& directory, const std::vector<DiscoveryHandler>& handlers, bool strict,
                     std::vector<EphemerisRoute>* routes, DiscoveryReport* report = nullptr);

}  // namespace velmor
