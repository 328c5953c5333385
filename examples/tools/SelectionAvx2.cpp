// SPDX-License-Identifier: Apache-2.0
// Built with -mavx2 and no contraction into fused multiply-adds; called only where the
// processor runs AVX2. Uses no inline function of another file: a copy built for AVX2 could be
// the one the linker keeps for every caller.
#include "tools/SelectionAvx2.h"

#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>

namespace LumerisSample {

void decodeLasAvx2(const char* records, std::size_t count, std::size_t length, const double* scale,
                   const double* offset, double* xyz) {
  if (count == 0) {
    return;
  }
  // Four integers at once (X, Y, Z and the next field's bytes, scaled by zero), stored as four
  // values of which the next point overwrites the last: every point but the last.
  const __m256d s = _mm256_setr_pd(scale[0], scale[1], scale[2], 0.0);
  const __m256d o = _mm256_setr_pd(offset[0], offset[1], offset[2], 0.0);
  for (std::size_t i = 0; i + 1 < count; ++i) {
    const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(records + i * length));
    _mm256_storeu_pd(xyz + 3 * i, _mm256_add_pd(_mm256_mul_pd(_mm256_cvtepi32_pd(q), s), o));
  }
  const char* last = records + (count - 1) * length;
  for (int axis = 0; axis < 3; ++axis) {
    std::int32_t value;
    std::memcpy(&value, last + 4 * axis, sizeof value);
    xyz[3 * (count - 1) + axis] = value * scale[axis] + offset[axis];
  }
}

void boundsAvx2(const double* xyz, std::size_t count, double* low, double* high) {
  // Twelve lanes, as the portable loop keeps them: four points in three registers, lane k
  // holding axis k % 3. min(v, l) is v < l ? v : l, which keeps l when v is NaN.
  __m256d l[3];
  __m256d h[3];
  for (int k = 0; k < 3; ++k) {
    l[k] = _mm256_set1_pd(HUGE_VAL);
    h[k] = _mm256_set1_pd(-HUGE_VAL);
  }
  std::size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    for (int k = 0; k < 3; ++k) {
      const __m256d v = _mm256_loadu_pd(xyz + 3 * i + 4 * k);
      l[k] = _mm256_min_pd(v, l[k]);
      h[k] = _mm256_max_pd(v, h[k]);
    }
  }
  double lanesLow[12];
  double lanesHigh[12];
  for (int k = 0; k < 3; ++k) {
    _mm256_storeu_pd(lanesLow + 4 * k, l[k]);
    _mm256_storeu_pd(lanesHigh + 4 * k, h[k]);
  }
  for (; i < count; ++i) {
    for (int axis = 0; axis < 3; ++axis) {
      const double v = xyz[3 * i + axis];
      lanesLow[axis] = v < lanesLow[axis] ? v : lanesLow[axis];
      lanesHigh[axis] = v > lanesHigh[axis] ? v : lanesHigh[axis];
    }
  }
  for (int axis = 0; axis < 3; ++axis) {
    double lo = lanesLow[axis];
    double hi = lanesHigh[axis];
    for (int k = axis + 3; k < 12; k += 3) {
      lo = lanesLow[k] < lo ? lanesLow[k] : lo;
      hi = lanesHigh[k] > hi ? lanesHigh[k] : hi;
    }
    low[axis] = lo;
    high[axis] = hi;
  }
}

} // namespace LumerisSample
