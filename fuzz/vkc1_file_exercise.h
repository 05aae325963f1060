// Drives the catalog file road over one untrusted input: a catalog written to a file and validated from it (the
// process then remembers that version, when the file had settled before it was read), its entry routes configured,
// then the file rewritten in place at its size with its modification time restored, so that its identity is
// unchanged, and every object built again through a few windows. Shared by the libFuzzer target, which runs each
// input at once on a file just written, and the corpus replay test, which writes every input's file first and lets
// them settle.
//
// The input: a 32-bit little-endian length n, the n bytes of the catalog first written, then the bytes of the
// rewrite, laid over the file from its first byte (the file's later bytes stay as they were; bytes past its size are
// dropped).
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "formats/vkc1_catalog.h"
#include "runtime/evaluator_factory.h"
#include "runtime/kepler_routes.h"
#include "sources/ephemeris_evaluator.h"
#include "temp_data_file.h"
#include "time/file_bytes.h"
#include "time/little_endian.h"

namespace velmor {

struct Vkc1FileExerciseResult {
  bool validated = false;
  bool remembered = false;      // the validation was remembered under the file's identity
  bool identity_kept = false;   // the rewrite left the identity as it was
  int routes = 0;
  int builds_before = 0;        // successful builds before the rewrite
  int builds_after = 0;         // and after it
  bool consistent = true;       // before the rewrite, every build from the file matched the build from the view
  bool sound = true;            // after it, every build that succeeded (of a remembered version) answered with its
                                // route's pair, from rows within the validated element table, exactly as those
                                // rewritten rows build
};

namespace vkc1_file_exercise {

// Objects built per input, as in the in-memory catalog target.
inline constexpr std::uint32_t kMaxObjects = 64;

// The same positions at the window's ends and middle (both builds failing at an instant counts as the same).
inline bool same_positions(const EphemerisEvaluator& a, const EphemerisEvaluator& b, double start, double end) {
  for (const double jd : {start, 0.5 * (start + end), end}) {
    SplitJulianDate t;
    if (!sjd_from_jd(jd, &t)) continue;
    Vector3 pa, pb;
    const bool ok_a = a.position(t, a.blobs[0], &pa);
    const bool ok_b = b.position(t, b.blobs[0], &pb);
    if (ok_a != ok_b || (ok_a && std::memcmp(&pa, &pb, sizeof pa) != 0)) return false;
  }
  return true;
}

// The windows built of a route: its whole window, its first half and a short one from its middle.
inline void windows_of(const EphemerisRoute& route, double (*out)[2]) {
  const double s = route.jd_start, e = route.jd_end, m = 0.5 * (s + e);
  const double w[3][2] = {{s, e}, {s, m}, {m, m + (e - s) / 64}};
  std::memcpy(out, w, sizeof w);
}

// Calls visit(k, block) for each window of each route k, `block` being the route cut to that window.
template <typename Visit>
inline void for_each_window(const std::vector<EphemerisRoute>& routes, Visit visit) {
  for (std::size_t k = 0; k < routes.size(); ++k) {
    double windows[3][2];
    windows_of(routes[k], windows);
    for (const auto& w : windows) {
      EphemerisRoute block = routes[k];
      block.jd_start = w[0];
      block.jd_end = w[1];
      visit(k, block);
    }
  }
}

}  // namespace vkc1_file_exercise

// The file an input first writes: the catalog of its first n bytes (none for an input too short to say n).
inline std::unique_ptr<fuzz_support::TempDataFile> vkc1_exercise_file(const std::uint8_t* data, std::size_t size) {
  const std::size_t n = size < 4 ? 0 : std::min<std::size_t>(load_u32_le(data), size - 4);
  return std::make_unique<fuzz_support::TempDataFile>(".vkc1", size < 4 ? data : data + 4, n);
}

// The exercise of an input over `file`, which vkc1_exercise_file made of it.
inline Vkc1FileExerciseResult exercise_vkc1_file(const fuzz_support::TempDataFile& file, const std::uint8_t* data,
                                                 std::size_t size) {
  using namespace vkc1_file_exercise;
  Vkc1FileExerciseResult r;
  if (size < 4 || !file.ok()) return r;
  const std::size_t n = std::min<std::size_t>(load_u32_le(data), size - 4);
  const std::uint8_t* const first = data + 4;
  KeplerCatalog view;
  init_kepler_catalog(&view);
  r.validated = open_kepler_catalog(&view, file.path());
  FileIdentity identity;
  CatalogLayout layout;
  if (!r.validated || !stat_file_identity(file.path(), &identity)) {
    destroy_kepler_catalog(&view);
    return r;
  }
  r.remembered = find_validated_catalog(identity, &layout);
  // Configured as the runtime configures a catalog: a route per object, each with the identity of its file.
  std::vector<EphemerisRoute> routes;
  std::vector<ResourceEntry> entries;
  for (std::uint32_t i = 0; i < std::min(view.object_count, kMaxObjects); ++i) {
    EphemerisRoute route;
    ResourceEntry entry;
    if (!make_catalog_entry_route(file.path(), &view, i, &route) || !load_route_resource(route, &entry)) continue;
    routes.push_back(route);
    entries.push_back(entry);
  }
  r.routes = static_cast<int>(routes.size());
  for_each_window(routes, [&](std::size_t k, const EphemerisRoute& block) {
    const double s = block.jd_start, e = block.jd_end;
    EphemerisEvaluator built, expected;
    const bool ok = build_route_evaluator(block, &entries[k], &built);
    const bool ok_expected = build_kepler_evaluator_from_open_catalog(view, block.catalog_index, &expected, s, e);
    r.builds_before += ok ? 1 : 0;
    if (ok != ok_expected || (ok && !same_positions(built, expected, s, e))) r.consistent = false;
  });
  destroy_kepler_catalog(&view);

  std::vector<std::uint8_t> rewritten(first, first + n);
  std::memcpy(rewritten.data(), first + n, std::min(n, size - 4 - n));
  r.identity_kept = file.rewrite_keeping_identity(0, rewritten.data(), rewritten.size());
  FileIdentity after;
  r.identity_kept = r.identity_kept && stat_file_identity(file.path(), &after) && after == identity;
  // What the rewritten rows build, read at the validated layout: the object rows and the element table where
  // validation found them, of the counts it found.
  KeplerCatalog seen;
  init_kepler_catalog(&seen);
  seen.image = rewritten.data();
  seen.size = rewritten.size();
  seen.header = rewritten.data();
  seen.objects = rewritten.data() + layout.objects_offset;
  seen.elements = rewritten.data() + layout.elements_offset;
  seen.object_count = layout.object_count;
  seen.element_count = layout.element_count;
  for_each_window(routes, [&](std::size_t k, const EphemerisRoute& block) {
    const double s = block.jd_start, e = block.jd_end;
    EphemerisEvaluator built;
    if (!build_route_evaluator(block, &entries[k], &built)) return;
    ++r.builds_after;
    // A version not remembered is validated again whole, rewritten bytes and all.
    if (!r.remembered) return;
    CatalogObject o;
    EphemerisEvaluator expected;
    const std::uint32_t i = block.catalog_index;
    if (!read_catalog_object(seen, i, &o) || o.target != block.target || o.center != block.center ||
        !build_kepler_evaluator_from_open_catalog(seen, i, &expected, s, e) || !same_positions(built, expected, s, e)) {
      r.sound = false;
    }
  });
  destroy_kepler_catalog(&seen);
  return r;
}

}  // namespace velmor
