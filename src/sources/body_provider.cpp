/*
 * Turns an evaluator into one body's provider and answers position, velocity, acceleration and
 * combined state queries through the provider's function pointers. select_body_provider copies the
 * evaluator's functions and picks the body's blob. The queries call those functions and fall back
 * on central differences of position when a velocity or acceleration function is missing. A
 * provider borrows the evaluator's blob and functions, so the evaluator must outlive it.
 */
#include "sources/body_provider.h"

namespace velmor {
namespace {

// Only data and position are required, since every other part can be derived from position by
// differences.
bool usable(const BodyProvider* p, const void* out) {
  return p != nullptr && out != nullptr && p->data != nullptr && p->position != nullptr;
}

void fill_from(const EphemerisEvaluator& e, const void* blob, std::uint64_t size, BodyProvider* out) {
  out->data = blob;
  out->data_size = size;
  out->position = e.position;
  out->velocity = e.velocity;
  out->position_velocity = e.position_velocity;
  out->acceleration = e.acceleration;
  out->state = e.state;
  out->kind = e.method_kind;
}

// Both shifts must succeed; a failed addition of ±kDifferenceStepDays makes every difference
// estimate false.
bool shifted_instants(const SplitJulianDate& t, SplitJulianDate* before, SplitJulianDate* after) {
  return sjd_try_add_days(t, before, -kDifferenceStepDays) && sjd_try_add_days(t, after, kDifferenceStepDays);
}

// A native velocity function wins; otherwise the central difference re-checks the provider and
// evaluates position twice.
bool velocity_of(const SplitJulianDate& t, const BodyProvider* p, Vector3* out) {
  if (p->velocity != nullptr) return p->velocity(t, p->data, out);
  return estimate_velocity_by_difference(t, p, out);
}

bool acceleration_of(const SplitJulianDate& t, const BodyProvider* p, Vector3* out) {
  if (p->acceleration != nullptr) return p->acceleration(t, p->data, out);
  return estimate_acceleration_by_difference(t, p, out);
}

}  // namespace

bool select_body_provider(const EphemerisEvaluator* e, std::int32_t body, BodyProvider* out) {
  if (e == nullptr || out == nullptr) return false;
  *out = BodyProvider{};
  const std::uint64_t count = e->blobs.size();
  // A single blob serves any body and keeps the whole data_size.
  if (count == 1) {
    fill_from(*e, e->blobs[0], e->data_size, out);
    return true;
  }
  const auto it = e->body_blob_index.find(body);
  // With no blobs (count 0) every index is out of range, so this returns false before the division
  // below can see zero.
  if (it == e->body_blob_index.end() || it->second >= count) return false;
  // Each blob is given an equal share, for example data_size 300 over 3 blobs gives 100.
  fill_from(*e, e->blobs[it->second], e->data_size / count, out);
  return true;
}

bool query_body_position(const SplitJulianDate& tdb, const BodyProvider* p, Vector3* out) {
  if (!usable(p, out)) return false;
  return p->position(tdb, p->data, out);
}

bool query_body_velocity(const SplitJulianDate& tdb, const BodyProvider* p, Vector3* out) {
  if (!usable(p, out)) return false;
  return velocity_of(tdb, p, out);
}

bool query_body_acceleration(const SplitJulianDate& tdb, const BodyProvider* p, Vector3* out) {
  if (!usable(p, out)) return false;
  return acceleration_of(tdb, p, out);
}

bool query_body_state(const SplitJulianDate& tdb, const BodyProvider* p, std::uint64_t parts, StateVector* out) {
  if (!usable(p, out)) return false;
  *out = StateVector{};
  // Bits above the low three are dropped, so parts 8 masks to 0 and falls back to position only.
  std::uint64_t wanted = parts & 7u;
  if (wanted == 0) wanted = kStatePosition;
  const bool want_position = (wanted & kStatePosition) != 0;
  const bool want_velocity = (wanted & kStateVelocity) != 0;
  const bool want_acceleration = (wanted & kStateAcceleration) != 0;

  // One combined call covers position and velocity, but only when no acceleration is wanted,
  // because this function gives none.
  if (p->position_velocity != nullptr && want_velocity && !want_acceleration) {
    Vector3 position;
    Vector3 velocity;
    if (!p->position_velocity(tdb, p->data, &position, &velocity)) return false;
    if (want_position) out->position = position;
    out->velocity = velocity;
    return true;
  }
  // The state function is used whenever velocity or acceleration is wanted and no cheaper route
  // applied above.
  if (p->state != nullptr && (want_velocity || want_acceleration)) {
    StateVector s;
    if (!p->state(tdb, p->data, &s)) return false;
    if (want_position) out->position = s.position;
    if (want_velocity) out->velocity = s.velocity;
    if (want_acceleration) out->acceleration = s.acceleration;
    return true;
  }
  // Separate calls run in order, so a later failure leaves the parts already written in out.
  if (want_position && !p->position(tdb, p->data, &out->position)) return false;
  if (want_velocity && !velocity_of(tdb, p, &out->velocity)) return false;
  if (want_acceleration && !acceleration_of(tdb, p, &out->acceleration)) return false;
  return true;
}

bool estimate_velocity_by_difference(const SplitJulianDate& tdb, const BodyProvider* p, Vector3* out) {
  if (!usable(p, out)) return false;
  SplitJulianDate before;
  SplitJulianDate after;
  if (!shifted_instants(tdb, &before, &after)) return false;
  Vector3 p_minus;
  Vector3 p_plus;
  if (!p->position(before, p->data, &p_minus) || !p->position(after, p->data, &p_plus)) return false;
  // (p(t+h) − p(t−h)) / (2h), with h = 0.001 days, so the factor is 500.
  out->x = (p_plus.x - p_minus.x) * kCentralDifferenceFactor;
  out->y = (p_plus.y - p_minus.y) * kCentralDifferenceFactor;
  out->z = (p_plus.z - p_minus.z) * kCentralDifferenceFactor;
  return true;
}

bool estimate_acceleration_by_difference(const SplitJulianDate& tdb, const BodyProvider* p, Vector3* out) {
  if (!usable(p, out)) return false;
  SplitJulianDate before;
  SplitJulianDate after;
  if (!shifted_instants(tdb, &before, &after)) return false;
  Vector3 p0;
  Vector3 p_minus;
  Vector3 p_plus;
  if (!p->position(tdb, p->data, &p0) || !p->position(before, p->data, &p_minus) ||
      !p->position(after, p->data, &p_plus)) {
    return false;
  }
  // (p(t+h) − 2p(t) + p(t−h)) / h², giving the factor 1e6. This needs a third position evaluation
  // at t itself.
  out->x = ((p_plus.x - 2.0 * p0.x) + p_minus.x) * kSecondDifferenceFactor;
  out->y = ((p_plus.y - 2.0 * p0.y) + p_minus.y) * kSecondDifferenceFactor;
  out->z = ((p_plus.z - 2.0 * p0.z) + p_minus.z) * kSecondDifferenceFactor;
  return true;
}

}  // namespace velmor
