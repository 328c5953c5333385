// SPDX-License-Identifier: Apache-2.0
#pragma once

// Counts the heap allocations of the benchmark program (global operator new is replaced in
// AllocationCounter.cpp), so benchmarks can report bytes and calls per operation.

#include <cstddef>

namespace LumerisBench {

struct HeapUse {
  std::size_t allocations;
  std::size_t bytes;
};

/// Allocations and bytes requested since the program started (frees are not subtracted).
HeapUse heapUse();

} // namespace LumerisBench
