#pragma once
// Test control over the global operator new of a test program. The replacement itself is in
// failing_allocator_definition.h, included by exactly one file of each executable.
#include <cstddef>

namespace velmor::test_support {

// Allocations this thread may still make before operator new throws std::bad_alloc; negative means no limit.
inline thread_local long allocations_left = -1;
// Called (once, then cleared) at this thread's next allocation; lets a test pause a thread inside library code.
inline thread_local void (*allocation_hook)() = nullptr;

// Makes this thread's allocations fail after `allowed` more, for the life of the guard.
class FailAllocationsAfter {
 public:
  explicit FailAllocationsAfter(long allowed) { allocations_left = allowed; }
  ~FailAllocationsAfter() { allocations_left = -1; }
  FailAllocationsAfter(const FailAllocationsAfter&) = delete;
  FailAllocationsAfter& operator=(const FailAllocationsAfter&) = delete;
};

}  // namespace velmor::test_support
