// SPDX-License-Identifier: Apache-2.0
#pragma once

// Counts in messages: "1 byte", "3 bytes", "2 variable-length records".

#include <string>

namespace LumerisSample {

/// `n` and `unit`, with "s" added (or `units` given) unless `n` is 1.
inline std::string plural(unsigned long long n, const std::string& unit,
                          const std::string& units = "") {
  return std::to_string(n) + " " + (n == 1 ? unit : units.empty() ? unit + "s" : units);
}

} // namespace LumerisSample
