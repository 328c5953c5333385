// SPDX-License-Identifier: Apache-2.0
#pragma once

// Unaligned little-endian values inside byte buffers, as LAS and binary PLY store them. The hosts
// these samples build for are little-endian, so a value is its bytes.

#include <cstring>

namespace LumerisSample {

/// The `T` stored at `at` (any alignment).
template <typename T> T getLittle(const char* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

/// Stores `value` at `at` (any alignment).
template <typename T> void putLittle(char* at, T value) {
  std::memcpy(at, &value, sizeof value);
}

} // namespace LumerisSample
