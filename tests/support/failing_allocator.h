#pragma once
// Test control over the global operator new of a test program. The replacement itself is in
// failing_allocator_definition.h, included by exactly one file of each executable.
#include <atomic>
#include <cstddef>

namespace velmor::test_support {

// Allocations this thread may still make before operator new throws std::bad_alloc; negative means no limit.
inline thread_local long allocations_left = -1;
// Called (once, then cleared) at this thread's next allocation; lets a test pause a thread inside library code.
inline thread_local void (*allocation_hook)() = nullptr;

// Requests above this many bytes fail with std::bad_alloc on this thread instead of being made (0: no bound), so
// that a test sees a reader ask for gigabytes (a count taken from a file) without the machine handing them out,
// even where the reader turns the failure into a plain false. The largest request this thread made or was refused,
// and the number refused, count from the moment the bound was last set.
inline thread_local std::size_t allocation_size_bound = 0;
inline thread_local std::size_t largest_allocation = 0;
inline thread_local std::size_t refused_large_allocations = 0;

// The bytes the blocks of operator new take now (malloc_usable_size of each, every thread's), and the most they took
// since HeldBytesPeak last started counting.
inline std::atomic<std::size_t> held_bytes{0};
inline std::atomic<std::size_t> peak_held_bytes{0};

// The most the blocks of operator new took during the guard's life beyond what they took when it began.
class HeldBytesPeak {
 public:
  HeldBytesPeak() : start_(held_bytes.load()) { peak_held_bytes = start_; }
  std::size_t growth() const { return peak_held_bytes.load() - start_; }

 private:
  std::size_t start_;
};

// Bounds this thread's requests to `bound` bytes for the life of the guard.
class BoundAllocationSize {
 public:
  explicit BoundAllocationSize(std::size_t bound) {
    allocation_size_bound = bound;
    largest_allocation = 0;
    refused_large_allocations = 0;
  }
  ~BoundAllocationSize() { allocation_size_bound = 0; }
  BoundAllocationSize(const BoundAllocationSize&) = delete;
  BoundAllocationSize& operator=(const BoundAllocationSize&) = delete;
  std::size_t largest() const { return largest_allocation; }
  std::size_t refused() const { return refused_large_allocations; }
};

// Makes this thread's allocations fail after `allowed` more, for the life of the guard.
class FailAllocationsAfter {
 public:
  explicit FailAllocationsAfter(long allowed) { allocations_left = allowed; }
  ~FailAllocationsAfter() { allocations_left = -1; }
  FailAllocationsAfter(const FailAllocationsAfter&) = delete;
  FailAllocationsAfter& operator=(const FailAllocationsAfter&) = delete;
};

}  // namespace velmor::test_support
