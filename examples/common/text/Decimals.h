// SPDX-License-Identifier: Apache-2.0
#pragma once

// Decimal forms of coordinates stored on a grid (a LAS scale and offset): as many decimals as
// the grid holds, and no digits of binary noise beyond them.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace LumerisSample {

/// Decimals that show every multiple of `step` exactly: 2 for 0.01 or 0.25, 7 for 1e-7, 0 for
/// whole numbers; 17 at most for steps no short decimal holds.
inline int decimalsFor(double step) {
  step = std::abs(step);
  double power = 1; // 10^decimals, exact
  for (int decimals = 0; decimals <= 15; ++decimals, power *= 10) {
    const double units = step * power;
    if (std::abs(units - std::round(units)) <= 1e-9 * units) {
      return decimals;
    }
  }
  return std::max(0, std::min(17, static_cast<int>(std::ceil(-std::log10(step))) + 1));
}

/// The double nearest to `value` written with `decimals` decimals (0 to 17): what a value of a
/// decimal grid means, without the noise its computation left. Non-finite values unchanged.
inline double roundedTo(double value, int decimals) {
  if (!std::isfinite(value)) {
    return value;
  }
  char text[512];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return std::strtod(text, nullptr); // both in the same locale: the round trip holds in any
}

} // namespace LumerisSample
