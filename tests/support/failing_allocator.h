#pragma once
// Test control over the global operator new of a test program. The replacement itself is in
// failing_allocator_definition.h, included by exactly one file of each executable.
#include <cstddef>

namespace velmor::test_support {

// Allocations this thread may still make before operator new throws std::bad_alloc; negative means no limit.
inline thread_local long allocations_left = -1;
// Called (once, then cleared) at this thread's next allocation; lets a test pause a thread inside library code.
inline thread_local void (*allocation_hook)() = nullptr;

// Largest allocation this thread may make, in bytes; 0 means no limit. A larger one throws std::bad_alloc and is
// counted, so that a test sees a reader that asked for a huge block (a count taken from a file) even where the
// reader turns the failure into a plain false.
inline thread_local std::size_t allocation_size_limit = 0;
inline thread_local std::size_t refused_large_allocations = 0;

// Refuses this thread's allocations above `bytes` for the life of the guard, counting them from zero.
class RefuseAllocationsAbove {
 public:
  explicit RefuseAllocationsAbove(std::size_t bytes) {
    allocation_size_limit = bytes;
    refused_large_allocations = 0;
  }
  ~RefuseAllocationsAbove() { allocation_size_limit = 0; }
  RefuseAllocationsAbove(const RefuseAllocationsAbove&) = delete;
  RefuseAllocationsAbove& operator=(const RefuseAllocationsAbove&) = delete;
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
