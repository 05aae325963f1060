#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace velmor {

// Reader/writer lock of the ephemeris runtime. Readers share it, a writer holds it alone, and a writer that waits
// keeps new readers out, so a steady stream of readers cannot starve a writer; when a writer leaves and another
// waits, the lock goes to the writer first. Not re-entrant in either mode. `mutex` guards the three counters only
// and is never held while the protected data is used. Failures of the underlying mutex surface as
// std::system_error, as the standard primitives report them.
struct SharedLock {
  std::mutex mutex;
  std::condition_variable readers_cv;
  std::condition_variable writers_cv;
  std::uint64_t readers = 0;          // readers inside
  std::uint64_t waiting_writers = 0;  // writers waiting to enter
  bool writer_active = false;         // a writer is inside
};

// Enters as a reader; waits while a writer is inside or waiting.
void shared_lock_lock_shared(SharedLock* lock);
// Leaves as a reader; the last reader out signals one waiting writer.
void shared_lock_unlock_shared(SharedLock* lock);
// Enters as the writer; waits until no writer and no reader is inside.
void shared_lock_lock(SharedLock* lock);
// Leaves as the writer: hands the lock to one waiting writer, or else lets every waiting reader in.
void shared_lock_unlock(SharedLock* lock);

// Scoped holders: take the lock on construction, release it on every exit from the scope.
class SharedReadHold {
 public:
  explicit SharedReadHold(SharedLock* lock) : lock_(lock) { shared_lock_lock_shared(lock_); }
  ~SharedReadHold() { shared_lock_unlock_shared(lock_); }
  SharedReadHold(const SharedReadHold&) = delete;
  SharedReadHold& operator=(const SharedReadHold&) = delete;

 private:
  SharedLock* lock_;
};

class SharedWriteHold {
 public:
  explicit SharedWriteHold(SharedLock* lock) : lock_(lock) { shared_lock_lock(lock_); }
  ~SharedWriteHold() { shared_lock_unlock(lock_); }
  SharedWriteHold(const SharedWriteHold&) = delete;
  SharedWriteHold& operator=(const SharedWriteHold&) = delete;

 private:
  SharedLock* lock_;
};

}  // namespace velmor
