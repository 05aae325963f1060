#include "sources/state_vector.h"

namespace velmor {
namespace {

Vector3 add(const Vector3& a, const Vector3& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Vector3 sub(const Vector3& a, const Vector3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vector3 scale(const Vector3& a, double k) { return {a.x * k, a.y * k, a.z * k}; }

}  // namespace

StateVector add_states(const StateVector& a, const StateVector& b) {
  return {add(a.position, b.position), add(a.velocity, b.velocity), add(a.acceleration, b.acceleration)};
}

StateVector subtract_states(const StateVector& a, const StateVector& b) {
  return {sub(a.position, b.position), sub(a.velocity, b.velocity), sub(a.acceleration, b.acceleration)};
}

StateVector negate_state(const StateVector& s) { return scale_state(s, -1.0); }

StateVector scale_state(const StateVector& s, double k) {
  return {scale(s.position, k), scale(s.velocity, k), scale(s.acceleration, k)};
}

}  // namespace velmor
