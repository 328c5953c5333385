// SPDX-License-Identifier: Apache-2.0
#include "transforms/AffineTransformation.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace LumerisSample {

// Checks a row-major 4x4 matrix once, then applies it to runs of x, y, z triples. The constructor
// accepts only finite values and a last row of exactly 0,0,0,1, so transformPoints can leave that
// row out and needs no division.
AffineTransformation::AffineTransformation(const double* matrix) {
  for (int i = 0; i < 16; ++i) {
    if (!std::isfinite(matrix[i])) {
      throw std::invalid_argument("the matrix holds a value that is not finite");
    }
    mMatrix[i] = matrix[i];
  }
  if (mMatrix[12] != 0 || mMatrix[13] != 0 || mMatrix[14] != 0 || mMatrix[15] != 1) {
    throw std::invalid_argument("the last row must be 0,0,0,1 (an affine transform)");
  }
}

unsigned long long AffineTransformation::transformPoints(const double* src, double* dst,
                                                         unsigned long long count) const {
  const double* m = mMatrix;
  unsigned long long transformed = 0;
  for (unsigned long long i = 0; i < count; ++i, src += 3, dst += 3) {
    // The position is copied before dst is written, so src and dst may be the same array.
    const double x = src[0];
    const double y = src[1];
    const double z = src[2];
    double out[3];
    bool finite = true;
    for (int row = 0; row < 3; ++row) {
      out[row] = m[4 * row] * x + m[4 * row + 1] * y + m[4 * row + 2] * z + m[4 * row + 3];
      finite = finite && std::isfinite(out[row]);
    }
    // One overflowing coordinate turns all three into NaN, so no point keeps part of a position.
    for (int axis = 0; axis < 3; ++axis) {
      dst[axis] = finite ? out[axis] : std::numeric_limits<double>::quiet_NaN();
    }
    transformed += finite ? 1 : 0;
  }
  return transformed;
}

} // namespace LumerisSample
