#pragma once
#include <cstdint>
#include <vector>

#include "formats/file_source.h"
#include "formats/opm2_format.h"
#include "time/split_date.h"

namespace velmor {

// Restricts a decode to the segments that cover [window_start, window_end) (TDB Julian dates). Applied only when
// use_window is set and window_start < window_end.
struct Opm2LoadOptions {
  bool use_window = false;
  double window_start = 0.0;
  double window_end = 0.0;
};

// The precessing-frame terms of model kind 5.
struct Opm2FrameModel {
  std::uint16_t degree = 0;  // e: the base series has e + 1 coefficients per component
  std::uint16_t component_count = 0;
  std::uint16_t fixed_word = 0;
  double epoch_jd = 0.0;    // TDB
  double time_scale = 0.0;  // days
  double period = 0.0;      // time-scale units
  double angle_terms[12] = {};  // per angle: constant, rate, cosine, sine
  std::vector<double> base_series;  // 3 (e + 1): x, then y, then z
};

// A decoded product (kilometres and days). Keeps no pointer into the image it was decoded from.
struct Opm2Product {
  Opm2EpheInfo identity;  // after a windowed decode, start and end are the window's
  Opm2GridInfo grid;      // after a windowed decode, first index and count are the kept segments' (F', S')
  std::uint32_t domain_kind = 0;
  double pad_before = 0.0;  // days (domain kind 1)
  double pad_after = 0.0;
  bool relative_pads = false;
  double relative_pad = 0.0;  // segment lengths (domain kind 2)
  SplitJulianDate start;
  SplitJulianDate end;
  SplitJulianDate origin;
  std::vector<SplitJulianDate> segment_starts;  // one per kept segment
  std::vector<double> scales;                   // n
  std::vector<std::int64_t> coefficients;       // value j of component c of kept segment s at (3 s + c) n + j
  std::vector<double> x_series;                 // model kinds 2 to 4
  std::vector<double> y_series;
  std::vector<double> rotation_series;  // m (constant, slope) pairs
  std::uint32_t rotation_count = 0;     // m: 3 or 4 for model kinds 2 to 4
  double first_mid = 0.0;               // middle of the file's first segment, always of the whole file
  double last_mid = 0.0;
  Opm2FrameModel frame_model;  // model kind 5
  std::uint64_t footprint = 0;  // bytes: 8 per decoded number (the product keeps nothing of the image)
};

// Where the coefficient fields of a product lie: for coefficient j of component c (run r = c n + j, n = widths / 3),
// S fields of widths[r] bits from bit first_bit[r] of the byte at offset first_byte[r] of the product's bytes.
struct Opm2FieldRuns {
  std::uint64_t segment_count = 0;  // S
  std::vector<std::uint8_t> widths;
  std::vector<std::uint64_t> first_byte;
  std::vector<std::uint8_t> first_bit;
};

// Everything a decode needs but the coefficient fields, read and checked once per product: the head of every
// product decoded from it (identity, the whole file's grid, domain, scales, model terms and mids; no coefficients
// or segment times) and where the fields lie.
struct Opm2Layout {
  Opm2Product head;
  Opm2FieldRuns runs;
};

void init_opm2_product(Opm2Product* p);
// Frees every vector.
void destroy_opm2_product(Opm2Product* p);
// Null-safe: destroys and deletes a product from load_opm2_product.
void free_opm2_product(void* product);

// A new product decoded from the image (windowed when window_start < window_end), or null on any failure,
// memory exhaustion included.
Opm2Product* load_opm2_product(const std::uint8_t* image, std::uint64_t size, double window_start,
                               double window_end);
Opm2Product* load_opm2_product(const std::uint8_t* image, std::uint64_t size);

// Reads and checks every chunk of the product in `source` but the coefficient fields: the header, the directory, EPHE,
// GRID, DOMN, QNTB, MODL and RCOF's header and width table, each by offset, so that the cost grows with those chunks
// and not with the product. False (layout emptied) on any malformed chunk, failed read or exhausted memory.
bool read_opm2_layout(const internal::FileSource& source, Opm2Layout* layout);
// Decodes the product of `layout` (windowed as decode_opm2_product says), reading from `fields` only the bytes that
// hold the coefficient fields of the kept segments. `fields` reads the same bytes as the source of the layout.
bool decode_opm2_window(const Opm2Layout& layout, const internal::FileSource& fields, bool use_window,
                        Opm2Product* product, double window_start, double window_end);
// A new product of decode_opm2_window (windowed when window_start < window_end), or null on any failure.
Opm2Product* load_opm2_window(const Opm2Layout& layout, const internal::FileSource& fields, double window_start,
                              double window_end);

// Decodes every chunk into a product made by init_opm2_product. A window must lie inside the product's span and
// keeps the segments from floor((ws - origin) / L) to ceil((we - origin) / L). False on any malformed chunk.
bool decode_opm2_product(const std::uint8_t* image, std::uint64_t size, bool use_window, Opm2Product* product,
                         double window_start, double window_end);
// Decodes the RCOF chunk for file segment count S and n scales, keeping `kept` segments after skipping `skipped`.
// The stream layout is checked against the chunk before anything is allocated. False on any mismatch.
bool decode_opm2_coefficients(const std::uint8_t* chunk, std::uint64_t length, std::uint64_t segment_count,
                              std::uint32_t scale_count, std::uint64_t skipped, std::uint64_t kept,
                              std::vector<std::int64_t>* out);
// Fills start, end, origin and the kept segments' start instants. False for a degenerate grid.
bool build_opm2_segment_times(Opm2Product* product);
// Kept-segment index of TDB instant t: within 1e-9 day of the end (either side) the last segment; false outside
// [start - 1e-9, end + 1e-9] or outside the kept segments.
bool find_opm2_segment(const Opm2Product& product, const SplitJulianDate& t, std::uint64_t* index);

}  // namespace velmor
