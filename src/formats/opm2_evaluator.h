#pragma once
#include <cstdint>

#include "sources/ephemeris_evaluator.h"
#include "formats/opm2_product.h"
#include "sources/state_vector.h"
#include "time/physical_constants.h"
#include "time/split_date.h"
#include "time/vectors.h"

namespace velmor {

// Builds an evaluator of method kind 1 over an OPM2 image: the whole product, or the segments covering the
// options' window when it is set and non-empty. The product is the evaluator's one blob; the image is not kept.
// With image and out both set, out is first emptied, releasing the blobs it held.
// False (out left freshly constructed, without a blob) for a null argument, a non-OPM2 image or a failed decode.
bool build_opm2_evaluator(const std::uint8_t* image, std::uint64_t size, const Opm2LoadOptions* options,
                          EphemerisEvaluator* out);

// Makes `product` (from load_opm2_product or load_opm2_window, may be null) the one blob of a method-kind-1
// evaluator, which then owns it. False, the product freed and out freshly constructed, for a null product or out or
// on memory exhaustion.
bool install_opm2_product(Opm2Product* product, EphemerisEvaluator* out);

// Evaluations at TDB instant t in km, km/day and km/day^2. False outside the product's span (1e-9 day tolerance
// at both ends), for more than 128 coefficients per component, for unusable model terms, or for a result with a
// non-finite part (coefficients whose quantised values times their scales overflow).
bool opm2_position(const SplitJulianDate& t, const Opm2Product& p, Vector3* position);
bool opm2_position_velocity(const SplitJulianDate& t, const Opm2Product& p, Vector3* position, Vector3* velocity);
bool opm2_state(const SplitJulianDate& t, const Opm2Product& p, StateVector* state);

// Model kinds 2 to 4: the m rotation values of kept segment s from the linear series at the segment's middle,
// over the whole file's span; with m = 4 the first three form a unit pole.
bool opm2_rotation_values(const Opm2Product& p, std::uint64_t segment, double out[4]);
// Model kind 5: the three frame angles (p, q, a) of kept segment s, radians.
bool opm2_frame_angles(const Opm2Product& p, std::uint64_t segment, double out[3]);
// Rotation of v about z by a, then the tilt that carries z onto the pole (2p, -2q, 1 - p^2 - q^2) / (1 + p^2 + q^2).
Vector3 rotate_by_frame_angles(const Vector3& v, double p, double q, double a);
// Rotation of v about z by a, then carrying the z axis onto the unit pole.
Vector3 rotate_to_pole(const Vector3& v, const Vector3& pole, double a);

// Evaluator slots over an Opm2Product blob, in AU, AU/day and AU/day^2. False for a null blob or output.
bool opm2_position_cb(const SplitJulianDate& t, const void* blob, Vector3* position);
bool opm2_velocity_cb(const SplitJulianDate& t, const void* blob, Vector3* velocity);
bool opm2_position_velocity_cb(const SplitJulianDate& t, const void* blob, Vector3* position, Vector3* velocity);
bool opm2_acceleration_cb(const SplitJulianDate& t, const void* blob, Vector3* acceleration);
bool opm2_state_cb(const SplitJulianDate& t, const void* blob, StateVector* state);

}  // namespace velmor
