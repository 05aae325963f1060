#pragma once
// Test control over the global operator new of a test program. The replacement itself is in
// failing_allocator_definition.h, included by exactly one file of each executable.
#include <cstddef>

namespace velmor::test_support {

// Allocations this thread may still make before operator new throws std::bad_alloc; negative means no limit.
inline thread_local long allocations_left = -1;
// Called (once, then cleared) at this thread's next allocation; lets a test pause a thread inside library code.
inline thread_local void (*allocation_hook)() = nullptr;

// Requests above this many bytes fail with std::bad_alloc on this thread instead of being made (0: no bound), and
// the largest request this thread made or was refused since the bound was last set: a test sees a reader ask for
// gigabytes without the machine handing them out.
inline thread_local std::size_t allocation_size_bound = 0;
inline thread_local std::size_t largest_allocation = 0;

// Bounds this thread's requests to `bound` bytes for the life of the guard; largest() is the largest request since
// the guard began.
class BoundAllocationSize {
 public:
  explicit BoundAllocationSize(std::size_t bound) {
    allocation_size_bound = bound;
    largest_allocation = 0;
  }
  ~BoundAllocationSize() { allocation_size_bound = 0; }
  BoundAllocationSize(const BoundAllocationSize&) = delete;
  BoundAllocationSize& operator=(const BoundAllocationSize&) = delete;
  std::size_t largest() const { return largest_allocation; }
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
