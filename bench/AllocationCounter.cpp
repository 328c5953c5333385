// SPDX-License-Identifier: Apache-2.0
#include "AllocationCounter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Both totals only grow: allocate adds to them before malloc runs, so a request that then fails
// still counts, and the delete operators leave them alone. Relaxed order is enough for plain
// tallies, since no other data is published through them.
std::atomic<std::size_t> gAllocations{0};
std::atomic<std::size_t> gBytes{0};

void* allocate(std::size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  gBytes.fetch_add(size, std::memory_order_relaxed);
  // malloc(0) may return null, which would pass for exhaustion here, so a zero-byte request takes
  // one byte while gBytes grows by 0.
  if (void* memory = std::malloc(size == 0 ? 1 : size)) {
    return memory;
  }
  throw std::bad_alloc();
}

} // namespace

namespace LumerisBench {

HeapUse heapUse() {
  return {gAllocations.load(std::memory_order_relaxed), gBytes.load(std::memory_order_relaxed)};
}

} // namespace LumerisBench

void* operator new(std::size_t size) {
  return allocate(size);
}
void* operator new[](std::size_t size) {
  return allocate(size);
}
void operator delete(void* memory) noexcept {
  std::free(memory);
}
void operator delete[](void* memory) noexcept {
  std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
  std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
  std::free(memory);
}
