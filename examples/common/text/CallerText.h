// SPDX-License-Identifier: Apache-2.0
#pragma once

// Text from the kit's operations that write into a caller's buffer: `read(buffer, capacity)`
// returns the full length without the terminating zero, and with capacity 0 writes nothing.

#include <cstddef>
#include <string>
#include <vector>

namespace LumerisSample {

/// The whole text `read` gives: its length first, then the text into a buffer that holds it.
template <typename Read> std::string callerText(const Read& read) {
  const auto length = static_cast<std::size_t>(read(nullptr, 0));
  std::vector<char> buffer(length + 1);
  read(buffer.data(), static_cast<unsigned long long>(buffer.size()));
  return std::string(buffer.data(), length);
}

} // namespace LumerisSample
