#pragma once
#include "time/vectors.h"

namespace velmor {

// Kinematic state of one body relative to another at one instant: AU, AU per day and AU per day squared.
struct StateVector {
  Vector3 position;
  Vector3 velocity;
  Vector3 acceleration;
};

// Component-wise state arithmetic over all three parts; never fails.
StateVector add_states(const StateVector& a, const StateVector& b);
StateVector subtract_states(const StateVector& a, const StateVector& b);
StateVector negate_state(const StateVector& s);
StateVector scale_state(const StateVector& s, double k);

}  // namespace velmor
