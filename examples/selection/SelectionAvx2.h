// SPDX-License-Identifier: Apache-2.0
#pragma once

// Loops of the selection built for AVX2, chosen at run time where cpuRunsAvx2() allows. Their
// results are exactly those of the portable loops in Selection.cpp: the same operations in the
// same order, with no fused multiply-add. Those that take eight at a time leave the rest of a
// count to the portable loop.

#include <cstddef>
#include <cstdint>

namespace LumerisSample {

/// Writes the index of each of `count` (a multiple of 8) LAS records of `length` bytes (at least
/// 16) whose X, Y and Z each lie within [low, high] of their axis to `chosen` (room for `count`;
/// what lies past those written may change), in order; returns how many.
unsigned lasCandidatesAvx2(const char* records, unsigned count, std::size_t length,
                           const std::int32_t* low, const std::int32_t* high, unsigned* chosen);

/// Writes the index of each of `count` (a multiple of 8) packed points whose x, y and z each lie
/// within [low, high] of their axis (NaN never does) to `chosen` (room for `count`; what lies
/// past those written may change), in order; returns how many.
unsigned positionCandidatesAvx2(const double* xyz, unsigned count, const double* low,
                                const double* high, unsigned* chosen);

/// Writes the index of each of the `count` (a multiple of 8) 32-bit results at `results` that
/// equals `wanted` to `chosen` (room for `count`; what lies past those written may change), in
/// order; returns how many.
unsigned matchingResultsAvx2(const void* results, unsigned count, std::int32_t wanted,
                             unsigned* chosen);

/// The smallest and largest X, Y and Z of `count` (at least 1) LAS records of `length` bytes (at
/// least 16).
void lasIntegerBoundsAvx2(const char* records, unsigned count, std::size_t length,
                          std::int32_t* low, std::int32_t* high);

/// The bounds of `count` packed points, NaN coordinates left out (+inf to -inf when none);
/// returns whether a coordinate was NaN.
bool boundsAvx2(const double* xyz, std::size_t count, double* low, double* high);

} // namespace LumerisSample
