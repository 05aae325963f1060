#pragma once
#include <cstdint>
#include <vector>

#include "observe/frame_rotation.h"
#include "sources/state_vector.h"
#include "time/matrices.h"
#include "time/status.h"

namespace velmor {

struct RoutePolicy;

// Model ids of a body-state computation (registry families); -1 means the family's first preferred model.
struct ModelSelection {
  std::int32_t tt_to_tdb_model = 0;
  std::int32_t precession_model = -1;
  std::int32_t nutation_model = -1;
  std::int32_t reserved = 0;            // must be 0
  std::int32_t frame_matrix_model = 0;  // of frame kind 7
};

// A light-deflecting body: NAIF id, Schwarzschild radius (AU) and the lower bound of the deflection denominator.
struct DeflectorEntry {
  std::int32_t body = 0;
  double schwarzschild_radius_au = 0.0;
  double deflection_limiter = 0.0;
};

// Observation settings (option bits and frame kinds as the observation pipeline defines them).
struct ObserveSettings {
  std::uint32_t options = 5;  // light time and spherical output
  FrameKind frame_kind = 2;   // true ecliptic of date
  std::int32_t reserved[2] = {0, 0};
  std::int32_t aberration_model = 0;
  std::int32_t deflection_variant = 0;
  std::int32_t light_time_iterations = 8;
  double light_time_tolerance = 1e-13;  // days
  double derivative_step = 0.001;       // days
  double pole_offset_dx = 0.0;          // radians, frame kind 7
  double pole_offset_dy = 0.0;
  double pole_offset_dx_rate = 0.0;  // radians per day
  double pole_offset_dy_rate = 0.0;
  MatrixModelFunction frame_callback = nullptr;  // frame kind 8
  std::uintptr_t frame_callback_data = 0;
  ModelSelection* model_selection = nullptr;  // the owning context's `models`
  double observer_offsets[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};  // position, velocity, acceleration; option 0x100
  const DeflectorEntry* deflectors = nullptr;                 // borrowed
  std::uint64_t deflector_count = 0;
  std::int32_t deflector_index = -1;  // central body of aberration and body-list mode; -1 none
};

// Every setting of a body-state computation. Its `settings.model_selection` points at its own `models`: copies and
// moves re-aim it at the new owner. The deflector list and the route policy are borrowed.
struct QueryContext {
  std::vector<std::uint8_t> set_bits;  // bit n set: setting n given explicitly (2, 3 observer offsets; 5 deflectors)
  ModelSelection models;
  ObserveSettings settings;
  std::int32_t delta_t_model = 0;
  std::int32_t delta_t_ephemeris = 0;
  std::int32_t observer_body = 399;
  std::int32_t route_center_body = 10;
  std::uint64_t policy_key = 0;
  const RoutePolicy* policy = nullptr;  // owned by the runtime, valid for the process

  QueryContext() { settings.model_selection = &models; }
  // Copying the set bits may throw std::bad_alloc; copy_default_query_context reports it as -2.
  QueryContext(const QueryContext& other);
  QueryContext(QueryContext&& other) noexcept;
  QueryContext& operator=(const QueryContext& other);
  QueryContext& operator=(QueryContext&& other) noexcept;
  ~QueryContext() = default;

 private:
  // Every field but the set bits, the model selection aimed at this context's own models.
  void copy_settings(const QueryContext& other);
};

// The Sun's entry of the default deflector list.
inline constexpr std::int32_t kSunBody = 10;

void model_selection_init(ModelSelection* out);
// Defaults; the ModelSelection pointer stays null (its owner aims it).
void observe_settings_init(ObserveSettings* out);
// The defaults, with the route policy of key 0 from the process-wide runtime (created on first use). Null-safe.
void query_context_init(QueryContext* out);
void clear_deflector_entry(DeflectorEntry* entry);

// A copy of the process-wide default context (created on first use), taken under its mutex: its set bits in
// storage of its own, its model selection aimed at its own models, its deflectors pointing into the default's list
// (null and 0 while that list is empty). 0; -1 for a null out; -2 when the copy cannot be allocated (out unchanged).
StatusCode copy_default_query_context(QueryContext* out);

// Stores the observer and route-center ids, clears option 0x100, zeroes the observer offsets and clears set-bits
// 2 and 3. 0; -1 for a null context.
StatusCode query_context_set_bodies(QueryContext* context, std::int32_t observer, std::int32_t route_center);
// Makes the process-wide Sun entry {10, 1.97412574336e-8, 0} the deflector list (index 0, count 1) and sets bit 5.
// 0; -1 for a null context; -2, the context unchanged, when bit 5 cannot be stored.
StatusCode query_context_set_default_deflectors(QueryContext* context);

// Explicit-setting bits. set: 0; -1 for a null context or n of 2^61 or more; -2 when the array would pass 1 MiB or
// cannot grow (the array unchanged). clear: trailing zero bytes are dropped, so no bit set means empty. test: false
// for bits beyond the array.
StatusCode set_bits_set(QueryContext* context, std::uint64_t n);
void set_bits_clear(QueryContext* context, std::uint64_t n);
bool set_bits_test(const QueryContext* context, std::uint64_t n);

// All nine doubles finite.
bool state9_is_finite(const StateVector& s);

}  // namespace velmor
