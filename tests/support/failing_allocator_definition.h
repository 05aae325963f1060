#pragma once
// The global operator new and delete of a test program, honouring failing_allocator.h. Include in exactly one file
// of an executable.
#include <malloc.h>

#include <cstdlib>
#include <new>

#include "support/failing_allocator.h"

void* operator new(std::size_t size) {
  using namespace velmor::test_support;
  if (allocation_hook != nullptr) {
    void (*hook)() = allocation_hook;
    allocation_hook = nullptr;
    hook();
  }
  if (size > largest_allocation) largest_allocation = size;
  if (allocation_size_bound != 0 && size > allocation_size_bound) {
    ++refused_large_allocations;
    throw std::bad_alloc();
  }
  if (allocations_left == 0) throw std::bad_alloc();
  if (allocations_left > 0) --allocations_left;
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  const std::size_t held = held_bytes += malloc_usable_size(p);
  for (std::size_t peak = peak_held_bytes; held > peak && !peak_held_bytes.compare_exchange_weak(peak, held);) {
  }
  return p;
}
namespace {
void release(void* p) noexcept {
  if (p != nullptr) velmor::test_support::held_bytes -= malloc_usable_size(p);
  std::free(p);
}
}  // namespace
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
// The nothrow forms too: left to the runtime (or a sanitizer's allocator), their blocks would reach the free above.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return ::operator new(size, tag); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
