// Drives the OPM2 file road over one untrusted image written to a file: the product opened by range and built
// through several windows, each build cold (a product just opened) and again from the page cache, each compared with
// the decode of the whole image in memory, under a page budget the image chooses, mostly of a few pages, so that
// pages are dropped within a product and across products. Shared by the libFuzzer target, which runs each input at
// once on a file just written (whose builds then keep no pages), and the corpus replay test, which writes every
// input's file first and lets them settle.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "formats/opm2_evaluator.h"
#include "formats/opm2_file.h"
#include "formats/opm2_product.h"
#include "sources/ephemeris_evaluator.h"
#include "support/page_budget.h"
#include "temp_data_file.h"

namespace velmor {

struct Opm2FileExerciseResult {
  bool opened = false;
  int builds = 0;  // successful builds from the file
  // Every build from the file built exactly what the decode in memory built, or both failed, and after each the
  // pages held stayed within the budget and the product's within its capacity.
  bool consistent = true;
};

namespace opm2_file_exercise {

// The windows, as fractions of the product's span: the whole product (no window), its first and last sixteenth, a
// point inside, the middle and one chosen by the image's last two bytes.
struct Window {
  bool use;
  double from, to;
};

// The page budget an image sets for its run, from its third-last byte b: b % 16 pages, none to three times the pages
// of an image of 4 KiB, so that products that fit in the budget and products that do not, the drops within a
// product and across two, and the walk and jump rule of the larger ones all run; 0, as most products end, keeps the
// default budget, so that pages are held whole.
inline std::uint64_t page_budget_pages(const std::uint8_t* data, std::size_t size) {
  const unsigned b = size >= 3 ? data[size - 3] : 0;
  return b == 0 ? kOpm2DefaultPageBudget / kOpm2PageBytes : b % 16;
}

inline bool same_product(const EphemerisEvaluator& a, const EphemerisEvaluator& b) {
  const auto& pa = *static_cast<const Opm2Product*>(a.blobs[0]);
  const auto& pb = *static_cast<const Opm2Product*>(b.blobs[0]);
  if (pa.coefficients != pb.coefficients || pa.segment_starts.size() != pb.segment_starts.size() ||
      pa.footprint != pb.footprint || pa.grid.first_index != pb.grid.first_index ||
      pa.grid.segment_count != pb.grid.segment_count ||
      std::memcmp(&pa.identity.jd_start, &pb.identity.jd_start, sizeof(double)) != 0 ||
      std::memcmp(&pa.identity.jd_end, &pb.identity.jd_end, sizeof(double)) != 0) {
    return false;
  }
  // The states too, at instants across the window: a product decoded alike answers alike to the bit.
  for (int k = 0; k <= 8; ++k) {
    SplitJulianDate t;
    if (!sjd_from_jd(pa.identity.jd_start + (pa.identity.jd_end - pa.identity.jd_start) * (k / 8.0), &t)) continue;
    StateVector sa, sb;
    const bool ok_a = a.state(t, a.blobs[0], &sa);
    const bool ok_b = b.state(t, b.blobs[0], &sb);
    if (ok_a != ok_b || (ok_a && std::memcmp(&sa, &sb, sizeof sa) != 0)) return false;
  }
  return true;
}

}  // namespace opm2_file_exercise

// The exercise of an image over `file`, a TempDataFile holding it.
inline Opm2FileExerciseResult exercise_opm2_file(const fuzz_support::TempDataFile& file, const std::uint8_t* data,
                                                 std::size_t size) {
  using opm2_file_exercise::Window;
  Opm2FileExerciseResult r;
  if (!file.ok()) return r;
  // Set before any product opens, since whether a product fits is judged as it opens.
  const std::uint64_t budget = opm2_file_exercise::page_budget_pages(data, size);
  const test_support::ScopedPageBudget scoped_budget(budget);
  std::shared_ptr<const Opm2File> product;
  r.opened = open_opm2_file(file.path(), nullptr, &product) == kStatusOk;
  if (!r.opened) return r;
  // A gzip member is decoded from its inflated bytes, which the open kept.
  const std::uint8_t* image = product->is_inflated ? product->inflated.data() : data;
  const std::size_t image_size = product->is_inflated ? product->inflated.size() : size;
  const double a = size >= 2 ? data[size - 2] / 256.0 : 0.0;
  const double b = size >= 1 ? data[size - 1] / 256.0 : 1.0;
  const Window windows[] = {{false, 0, 1},    {true, 0, 1.0 / 16}, {true, 15.0 / 16, 1},
                            {true, 0.5, 0.5}, {true, 0.25, 0.75},  {true, a < b ? a : b, a < b ? b : a}};
  const double start = product->layout.head.identity.jd_start;
  const double span = product->layout.head.identity.jd_end - start;
  const auto build_and_compare = [&](const Opm2File& from, const Window& w) {
    const Opm2LoadOptions options{true, start + span * w.from, start + span * w.to};
    EphemerisEvaluator built, decoded;
    const bool ok = build_opm2_evaluator_from_file(from, w.use ? &options : nullptr, &built);
    const bool ok_decoded = build_opm2_evaluator(image, image_size, w.use ? &options : nullptr, &decoded);
    r.builds += ok ? 1 : 0;
    if (ok != ok_decoded || (ok && !opm2_file_exercise::same_product(built, decoded))) r.consistent = false;
    if (opm2_held_page_count() > budget || opm2_cached_page_count(from) > opm2_page_capacity(from)) {
      r.consistent = false;
    }
  };
  // Cold: each window from a product of its own, opened as the version first opened. They stay open to the end, so
  // that their pages and the later ones' share the budget.
  std::vector<std::shared_ptr<const Opm2File>> cold;
  for (const Window& w : windows) {
    cold.emplace_back();
    if (open_opm2_file(file.path(), &product->identity, &cold.back()) != kStatusOk) {
      r.consistent = false;
      continue;
    }
    build_and_compare(*cold.back(), w);
  }
  // Then every window twice from one product, the later builds finding the pages the earlier ones kept.
  for (int pass = 0; pass < 2; ++pass) {
    for (const Window& w : windows) build_and_compare(*product, w);
  }
  return r;
}

}  // namespace velmor
