// SPDX-License-Identifier: Apache-2.0
#pragma once

// A 4x4 affine transform of positions, as an LxGenericTransformation.

#include <SDK/Platform/LxGenericTransformation.h>

namespace LumerisSample {

/// p' = M p for the row-major 4x4 matrix M, whose last row is 0 0 0 1. A point whose result is
/// not finite is written as NaNs and not counted. Safe for concurrent calls.
class AffineTransformation : public Norvane::Lumeris::SDK::Interface::LxGenericTransformation {
public:
  /// Takes 16 values, row-major. Throws std::invalid_argument when one is not finite or the last
  /// row is not 0 0 0 1.
  explicit AffineTransformation(const double* matrix);

  unsigned long long transformPoints(const double* src, double* dst,
                                     unsigned long long count) const override;
  const double* matrix() const { return mMatrix; }

private:
  double mMatrix[16];
};

} // namespace LumerisSample
