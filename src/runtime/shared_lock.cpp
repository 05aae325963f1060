#include "runtime/shared_lock.h"

namespace velmor {

// Every signal is sent with `mutex` held: a thread woken by it may destroy the lock as soon as it leaves, so the
// signalling thread must be done with the condition variables by then.

void shared_lock_lock_shared(SharedLock* lock) {
  std::unique_lock<std::mutex> hold(lock->mutex);
  lock->readers_cv.wait(hold, [lock] { return !lock->writer_active && lock->waiting_writers == 0; });
  ++lock->readers;
}

void shared_lock_unlock_shared(SharedLock* lock) {
  std::lock_guard<std::mutex> hold(lock->mutex);
  if (lock->readers != 0) --lock->readers;
  if (lock->readers == 0) lock->writers_cv.notify_one();
}

void shared_lock_lock(SharedLock* lock) {
  std::unique_lock<std::mutex> hold(lock->mutex);
  ++lock->waiting_writers;
  lock->writers_cv.wait(hold, [lock] { return !lock->writer_active && lock->readers == 0; });
  --lock->waiting_writers;
  lock->writer_active = true;
}

void shared_lock_unlock(SharedLock* lock) {
  std::lock_guard<std::mutex> hold(lock->mutex);
  lock->writer_active = false;
  if (lock->waiting_writers != 0) {
    lock->writers_cv.notify_one();
  } else {
    lock->readers_cv.notify_all();
  }
}

}  // namespace velmor
