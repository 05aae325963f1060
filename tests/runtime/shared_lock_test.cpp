#include "runtime/shared_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "runtime/spin_wait.h"

namespace velmor {
namespace {

std::uint64_t waiting_writers(SharedLock* lock) {
  std::lock_guard<std::mutex> hold(lock->mutex);
  return lock->waiting_writers;
}

// Event order across threads: each event takes the next number.
struct EventClock {
  std::atomic<int> next{1};
  int tick() { return next.fetch_add(1); }
};

TEST(SharedLock, ReadersShareAndWritersExcludeEveryone) {
  SharedLock lock;
  // A second reader gets in while the first is inside.
  shared_lock_lock_shared(&lock);
  std::thread second([&] {
    shared_lock_lock_shared(&lock);
    shared_lock_unlock_shared(&lock);
  });
  second.join();
  shared_lock_unlock_shared(&lock);

  // Mixed load: a writer never overlaps a reader or another writer. `value` is a plain int on purpose, so a
  // failure of exclusion is also a data race for ThreadSanitizer.
  std::atomic<int> readers_inside{0};
  std::atomic<int> writers_inside{0};
  std::atomic<int> overlaps{0};
  int value = 0;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        SharedWriteHold hold(&lock);
        if (writers_inside.fetch_add(1) != 0 || readers_inside.load() != 0) overlaps.fetch_add(1);
        ++value;
        ++value;
        writers_inside.fetch_sub(1);
      }
    });
  }
  for (int r = 0; r < 4; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        SharedReadHold hold(&lock);
        readers_inside.fetch_add(1);
        if (writers_inside.load() != 0 || value % 2 != 0) overlaps.fetch_add(1);
        readers_inside.fetch_sub(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(value, 2 * 2 * kRounds);
  EXPECT_EQ(lock.readers, 0u);
  EXPECT_EQ(lock.waiting_writers, 0u);
  EXPECT_FALSE(lock.writer_active);
}

TEST(SharedLock, WaitingWriterGoesBeforeLaterReaders) {
  SharedLock lock;
  EventClock clock;
  std::atomic<int> writer_in{0}, writer_out{0}, reader_in{0};
  std::atomic<bool> reader_trying{false};

  shared_lock_lock_shared(&lock);
  std::thread writer([&] {
    shared_lock_lock(&lock);
    writer_in = clock.tick();
    writer_out = clock.tick();
    shared_lock_unlock(&lock);
  });
  spin_until([&] { return waiting_writers(&lock) == 1; });
  std::thread reader([&] {
    reader_trying = true;
    shared_lock_lock_shared(&lock);
    reader_in = clock.tick();
    shared_lock_unlock_shared(&lock);
  });
  spin_until([&] { return reader_trying.load(); });
  let_others_run();
  // The first reader is still inside, so neither the writer nor the new reader may have entered.
  EXPECT_EQ(writer_in.load(), 0);
  EXPECT_EQ(reader_in.load(), 0);
  shared_lock_unlock_shared(&lock);
  writer.join();
  reader.join();
  EXPECT_LT(writer_in.load(), writer_out.load());
  EXPECT_LT(writer_out.load(), reader_in.load());
}

TEST(SharedLock, QueuedWritersEnterOneByOneBeforeQueuedReaders) {
  SharedLock lock;
  EventClock clock;
  struct Visit {
    std::atomic<int> in{0}, out{0};
  } writers[2];
  std::atomic<int> writers_inside{0};
  std::atomic<int> reader_in{0};
  std::atomic<bool> reader_trying{false};

  shared_lock_lock_shared(&lock);
  std::vector<std::thread> threads;
  for (auto& w : writers) {
    threads.emplace_back([&] {
      shared_lock_lock(&lock);
      w.in = clock.tick();
      EXPECT_EQ(writers_inside.fetch_add(1), 0);
      let_others_run();  // room for the other writer or the reader to barge in
      writers_inside.fetch_sub(1);
      w.out = clock.tick();
      shared_lock_unlock(&lock);
    });
  }
  spin_until([&] { return waiting_writers(&lock) == 2; });
  threads.emplace_back([&] {
    reader_trying = true;
    shared_lock_lock_shared(&lock);
    reader_in = clock.tick();
    shared_lock_unlock_shared(&lock);
  });
  spin_until([&] { return reader_trying.load(); });
  let_others_run();
  EXPECT_EQ(reader_in.load(), 0);
  shared_lock_unlock_shared(&lock);
  for (auto& t : threads) t.join();

  // The writers' stays do not overlap, and the reader came in after both.
  const bool first_then_second = writers[0].out < writers[1].in;
  const bool second_then_first = writers[1].out < writers[0].in;
  EXPECT_TRUE(first_then_second || second_then_first);
  EXPECT_GT(reader_in.load(), writers[0].out.load());
  EXPECT_GT(reader_in.load(), writers[1].out.load());
}

TEST(SharedLock, HoldersReleaseOnEveryExit) {
  SharedLock lock;
  // A reader leaving with no writer waiting signals nobody and leaves the lock free.
  { SharedReadHold hold(&lock); }
  try {
    SharedReadHold hold(&lock);
    throw std::runtime_error("leaves the scope");
  } catch (const std::runtime_error&) {
  }
  try {
    SharedWriteHold hold(&lock);
    throw std::runtime_error("leaves the scope");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(lock.readers, 0u);
  EXPECT_FALSE(lock.writer_active);
  // Both modes are free again: a writer on another thread gets in.
  std::thread writer([&] { SharedWriteHold hold(&lock); });
  writer.join();
  EXPECT_FALSE(lock.writer_active);
}

}  // namespace
}  // namespace velmor
