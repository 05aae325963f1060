/*
 * Arithmetic on whole states, applying the Vector3 helpers to position, velocity and acceleration
 * alike; negate_state is scale_state with k = -1.
 */
#include "sources/state_vector.h"

namespace velmor {

StateVector add_states(const StateVector& a, const StateVector& b) {
  return {vector_add(a.position, b.position), vector_add(a.velocity, b.velocity),
          vector_add(a.acceleration, b.acceleration)};
}

// The result is a minus b in each part, so two states about one origin give the state of a
// relative to b.
StateVector subtract_states(const StateVector& a, const StateVector& b) {
  return {vector_sub(a.position, b.position), vector_sub(a.velocity, b.velocity),
          vector_sub(a.acceleration, b.acceleration)};
}

StateVector negate_state(const StateVector& s) { return scale_state(s, -1.0); }

StateVector scale_state(const StateVector& s, double k) {
  return {vector_scale(s.position, k), vector_scale(s.velocity, k), vector_scale(s.acceleration, k)};
}

}  // namespace velmor
