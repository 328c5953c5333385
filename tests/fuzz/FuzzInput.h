// SPDX-License-Identifier: Apache-2.0
#pragma once

// What the harnesses share: reading the input as a stream of small decisions (past the end
// every read gives 0), and the check that aborts on a difference from the model.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace LumerisFuzz {

/// Aborts, so that the fuzzer records the input, when the library and its model disagree.
inline void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "model mismatch: %s\n", what);
    std::abort();
  }
}

class Input {
public:
  Input(const std::uint8_t* data, std::size_t size)
      : mData(data)
      , mSize(size) {}

  bool done() const { return mAt >= mSize; }
  std::uint8_t byte() { return mAt < mSize ? mData[mAt++] : 0; }
  /// A value in [low, high] (inclusive), from one byte.
  long long between(long long low, long long high) {
    return low + static_cast<long long>(byte()) % (high - low + 1);
  }
  std::int32_t int32() {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      value = value << 8 | byte();
    }
    std::int32_t result;
    std::memcpy(&result, &value, sizeof result);
    return result;
  }

private:
  const std::uint8_t* mData;
  std::size_t mSize;
  std::size_t mAt = 0;
};

} // namespace LumerisFuzz
