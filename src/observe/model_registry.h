#pragma once
#include <cstdint>

#include "time/matrices.h"
#include "time/nutation.h"
#include "time/refraction.h"
#include "time/split_date.h"
#include "time/vectors.h"
#include "time/visibility.h"

namespace velmor {

// Process-wide registry of the interchangeable scientific models, one family per kind of model, each keyed by a
// 32-bit model id. The built-in models are registered on the first lookup, find, checked order change or correction
// pair registration (ensure_builtin_models). One mutex guards every family; it is held only while an entry is read
// or written, and providers are called after it is released, so a provider may use the registry itself. No function
// here lets an exception out. "user" pointers are handed through unchanged; the built-in models ignore them unless
// their description says otherwise.

struct TdbToTtOptions {
  std::int32_t iterations = 0;
  double tolerance = 0.0;  // days
};

// Parameters of an Earth-rotation frame-matrix model.
struct FrameModelParams {
  double reserved[3] = {0.0, 0.0, 0.0};  // read by no built-in model
  double pole_offset_dx = 0.0;           // radians
  double pole_offset_dy = 0.0;           // radians
  std::int32_t precession_model = -1;
  std::int32_t nutation_model = -1;
};

// What an aberration model receives; AU and days.
struct AberrationRequest {
  Vector3 body_position;  // observed body relative to the observer, after deflection
  Vector3 body_velocity;
  Vector3 body_acceleration;
  Vector3 observer_position;  // observer relative to the central (deflecting) body
  Vector3 observer_velocity;
  Vector3 observer_acceleration;
  Vector3 observer_route_velocity;  // observer's velocity and acceleration relative to the route center
  Vector3 observer_route_acceleration;
  double inverse_light_speed = 0.0;    // days per AU
  double schwarzschild_radius = 0.0;   // of the central body, AU
  std::uint8_t second_rate = 0;        // 1: the second rate is wanted
};

using DeltaTProvider = double (*)(const SplitJulianDate& ut, const void* user);  // seconds
using DeltaTCorrectionProvider = double (*)(const SplitJulianDate& date, std::int32_t delta_t_model,
                                            std::int32_t ephemeris, const void* user);  // seconds
using TtToTdbProvider = double (*)(const SplitJulianDate& tt, const void* user);  // TDB - TT, seconds
using TdbToTtProvider = bool (*)(const SplitJulianDate& tdb, const TdbToTtOptions* options, SplitJulianDate* tt);
using PrecessionProvider = bool (*)(const SplitJulianDate& tt, const void* user, Matrix3* out, double* obliquity);
using NutationProvider = bool (*)(const SplitJulianDate& tt, const void* user, NutationAngles* out);
using FrameMatrixProvider = bool (*)(const SplitJulianDate& first, const SplitJulianDate& second,
                                     const FrameModelParams* params, Matrix3* out);
using AberrationProvider = bool (*)(const AberrationRequest* request, Vector3* direction, Vector3* rate,
                                    Vector3* second_rate);
using RefractionProvider = double (*)(const RefractionInput* input);  // radians
using VisibilityProvider = bool (*)(const VisibilityInput* input, VisibilityResult* result);

// A registered model of a family in which id -1 stands for the first preferred model.
template <typename Provider>
struct ModelEntry {
  std::int32_t id = 0;
  Provider provider = nullptr;
};

struct LunarRadiusRecord {
  std::int32_t id = 0;
  double radius_km = 0.0;
};

// Enlargement of the Earth's shadow in lunar eclipses: the factor on the Earth's radius (its atmosphere), then the
// factors on the umbral and on the penumbral radius.
struct ShadowEnlargementRecord {
  std::int32_t id = 0;
  double earth_radius_factor = 1.0;
  double umbra_factor = 1.0;
  double penumbra_factor = 1.0;
};

// A visibility model with the four integers of its configuration (unused by the library) and its time step in
// days, which must be positive.
struct VisibilityModelRecord {
  std::int32_t id = 0;
  VisibilityProvider provider = nullptr;
  std::int32_t settings[4] = {0, 0, 0, 0};
  double step = 0.0;
};

// Plain registrations: a null provider is ignored; otherwise the entry under id is replaced. They do not register
// the built-ins, so one made before the first lookup under a built-in id is overwritten then.
void register_delta_t_model(std::int32_t id, DeltaTProvider provider);
void register_delta_t_correction_model(std::int32_t id, DeltaTCorrectionProvider provider);
void register_precession_model(std::int32_t id, PrecessionProvider provider);
void register_nutation_model(std::int32_t id, NutationProvider provider);
void register_aberration_model(std::int32_t id, AberrationProvider provider);
void register_tt_to_tdb_model(std::int32_t id, TtToTdbProvider provider);
void register_tdb_to_tt_model(std::int32_t id, TdbToTtProvider provider);
void register_frame_matrix_model(std::int32_t id, FrameMatrixProvider provider);
void register_refraction_model(std::int32_t id, RefractionProvider provider);
// Ignored for a null provider or a step that is not above 0 (NaN included).
void register_visibility_model(const VisibilityModelRecord& record);
// Stored under the record's id; false when the entry cannot be stored (memory exhausted).
bool register_lunar_radius(const LunarRadiusRecord& record);
bool register_shadow_enlargement(const ShadowEnlargementRecord& record);
// Maps (delta-T model, ephemeris number) to a correction model; correction 0 means none and needs no model, any
// other id must be registered already. False, nothing changed, for an unknown correction model or when the entry
// cannot be stored.
bool register_delta_t_correction_pair(std::int32_t delta_t_model, std::int32_t ephemeris, std::int32_t correction);

// Preference orders, which give id -1 its meaning. The checked setters refuse (false, order unchanged) a null list
// with a non-zero count, an id not registered in the family and an id given twice; a count of 0 empties the order.
bool set_precession_model_order(const std::int32_t* ids, std::uint64_t count);
bool set_nutation_model_order(const std::int32_t* ids, std::uint64_t count);
bool set_aberration_model_order(const std::int32_t* ids, std::uint64_t count);
// Accepts any ids as given; false only for a null list. Does not register the built-ins.
bool set_shadow_enlargement_order(const std::int32_t* ids, std::uint64_t count);

// Copies the entry under id, or for id -1 the first entry of the preference order that is registered, into *out
// (zeroed first). False for a null out or when there is none.
bool find_precession_model(std::int32_t id, ModelEntry<PrecessionProvider>* out);
bool find_nutation_model(std::int32_t id, ModelEntry<NutationProvider>* out);
bool find_aberration_model(std::int32_t id, ModelEntry<AberrationProvider>* out);

// Resolve the id as the finds do and call the provider with the remaining arguments: false when the id does not
// resolve, else the provider's result.
bool call_precession_model(std::int32_t id, const SplitJulianDate& tt, const void* user, Matrix3* out,
                           double* obliquity);
bool call_nutation_model(std::int32_t id, const SplitJulianDate& tt, const void* user, NutationAngles* out);
bool call_aberration_model(std::int32_t id, const AberrationRequest* request, Vector3* direction, Vector3* rate,
                           Vector3* second_rate);

// Delta T in seconds at the UT date: the model under id (no -1 rule; 0 when none) plus its correction.
double registry_delta_t(std::int32_t delta_t_model, std::int32_t ephemeris, const SplitJulianDate& ut,
                        const void* user, const void* correction_user);
// Seconds of the correction model that the pair maps to; 0 for an unknown pair, correction 0 or an unregistered
// correction model.
double delta_t_correction(std::int32_t delta_t_model, std::int32_t ephemeris, const SplitJulianDate& date,
                          const void* user);
// TDB - TT in seconds at the TT date by the model under id (no -1 rule); 0 when none is registered.
double registry_tdb_minus_tt(std::int32_t id, const SplitJulianDate& tt, const void* user);
// The frame-matrix model under id (no -1 rule); false when none is registered, else its result.
bool registry_frame_matrix(std::int32_t id, const SplitJulianDate& first, const SplitJulianDate& second,
                           const FrameModelParams* params, Matrix3* out);

// Plain lookups; each copies the entry under id into *out and is
// false for a null out or when none is registered. find_shadow_enlargement takes -1 for the first registered id of
// the shadow order.
bool find_delta_t_model(std::int32_t id, DeltaTProvider* out);
bool find_tt_to_tdb_model(std::int32_t id, TtToTdbProvider* out);
bool find_frame_matrix_model(std::int32_t id, FrameMatrixProvider* out);
bool find_refraction_model(std::int32_t id, RefractionProvider* out);
bool find_tdb_to_tt_model(std::int32_t id, TdbToTtProvider* out);
bool find_lunar_radius(std::int32_t id, LunarRadiusRecord* out);
bool find_shadow_enlargement(std::int32_t id, ShadowEnlargementRecord* out);
bool find_visibility_model(std::int32_t id, VisibilityModelRecord* out);

// Registers the built-in models once per process; other threads wait until it has finished. A registration cut short
// (memory exhausted) is run again by the next call.
void ensure_builtin_models();

}  // namespace velmor
