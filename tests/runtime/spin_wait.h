#pragma once
#include <thread>

namespace velmor {

// Yields until pred() holds. Tests use it to reach a state another thread announces (through an atomic or a
// field read under its mutex); a hang shows up as the test's timeout, never as a timed assertion.
template <typename Pred>
void spin_until(Pred pred) {
  while (!pred()) std::this_thread::yield();
}

// Gives other threads a chance to run without waiting for anything: used before checking that a blocked thread
// has not moved. A correct lock passes however long this lasts.
inline void let_others_run() {
  for (int i = 0; i < 2000; ++i) std::this_thread::yield();
}

}  // namespace velmor
