// SPDX-License-Identifier: Apache-2.0
// Built with -mavx2 and no contraction into fused multiply-adds; called only where the
// processor runs AVX2. Uses no inline function of another file: a copy built for AVX2 could be
// the one the linker keeps for every caller.
#include "regions/OrientedBoxAvx2.h"

#include <immintrin.h>

namespace LumerisSample {
namespace {

using FilterResult = Norvane::Lumeris::SDK::Interface::ALxSpatialFilter::FilterResult;
using Norvane::Lumeris::SDK::Interface::ALxSpatialFilter;

/// The portable loop's test of one point.
template <bool kTurnedAboutZ>
FilterResult testOne(const double* m, const double* h, const double* p) {
  double u, v, w;
  if (kTurnedAboutZ) {
    u = m[0] * p[0] + m[1] * p[1] + m[3];
    v = m[4] * p[0] + m[5] * p[1] + m[7];
    w = p[2] + m[11];
  } else {
    u = m[0] * p[0] + m[1] * p[1] + m[2] * p[2] + m[3];
    v = m[4] * p[0] + m[5] * p[1] + m[6] * p[2] + m[7];
    w = m[8] * p[0] + m[9] * p[1] + m[10] * p[2] + m[11];
  }
  const bool inside =
      (u >= -h[0]) & (u <= h[0]) & (v >= -h[1]) & (v <= h[1]) & (w >= -h[2]) & (w <= h[2]);
  return inside ? ALxSpatialFilter::Inside : ALxSpatialFilter::Outside;
}

/// Whether `value` lies within [low, high]: all ones per lane when it does, zero otherwise (NaN
/// included).
__m256d within(__m256d value, __m256d low, __m256d high) {
  return _mm256_and_pd(_mm256_cmp_pd(value, low, _CMP_GE_OQ),
                       _mm256_cmp_pd(value, high, _CMP_LE_OQ));
}

template <bool kTurnedAboutZ>
void testAll(const double* m, const double* h, const double* points, std::size_t count,
             FilterResult* results) {
  __m256d row[12];
  for (int k = 0; k < 12; ++k) {
    row[k] = _mm256_set1_pd(m[k]);
  }
  __m256d low[3];
  __m256d high[3];
  for (int k = 0; k < 3; ++k) {
    low[k] = _mm256_set1_pd(-h[k]);
    high[k] = _mm256_set1_pd(h[k]);
  }
  const __m256i evenWords = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
  const __m128i one = _mm_set1_epi32(ALxSpatialFilter::Inside);
  std::size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    // Four points in three registers, a = x0 y0 z0 x1, b = y1 z1 x2 y2, c = z2 x3 y3 z3, then
    // one register per axis.
    const double* p = points + 3 * i;
    const __m256d a = _mm256_loadu_pd(p);
    const __m256d b = _mm256_loadu_pd(p + 4);
    const __m256d c = _mm256_loadu_pd(p + 8);
    const __m256d ab = _mm256_permute2f128_pd(a, b, 0x30); // x0 y0 x2 y2
    const __m256d ac = _mm256_permute2f128_pd(a, c, 0x21); // z0 x1 z2 x3
    const __m256d bc = _mm256_permute2f128_pd(b, c, 0x30); // y1 z1 y3 z3
    const __m256d x = _mm256_shuffle_pd(ab, ac, 0xA);
    const __m256d y = _mm256_shuffle_pd(ab, bc, 0x5);
    const __m256d z = _mm256_shuffle_pd(ac, bc, 0xA);
    __m256d u, v, w;
    if (kTurnedAboutZ) {
      u = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(row[0], x), _mm256_mul_pd(row[1], y)), row[3]);
      v = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(row[4], x), _mm256_mul_pd(row[5], y)), row[7]);
      w = _mm256_add_pd(z, row[11]);
    } else {
      u = _mm256_add_pd(
          _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(row[0], x), _mm256_mul_pd(row[1], y)),
                        _mm256_mul_pd(row[2], z)),
          row[3]);
      v = _mm256_add_pd(
          _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(row[4], x), _mm256_mul_pd(row[5], y)),
                        _mm256_mul_pd(row[6], z)),
          row[7]);
      w = _mm256_add_pd(
          _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(row[8], x), _mm256_mul_pd(row[9], y)),
                        _mm256_mul_pd(row[10], z)),
          row[11]);
    }
    const __m256d inside =
        _mm256_and_pd(_mm256_and_pd(within(u, low[0], high[0]), within(v, low[1], high[1])),
                      within(w, low[2], high[2]));
    // One 32-bit word of each 64-bit lane, masked down to Inside (1) or Outside (0).
    const __m256i words = _mm256_permutevar8x32_epi32(_mm256_castpd_si256(inside), evenWords);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(results + i),
                     _mm_and_si128(_mm256_castsi256_si128(words), one));
  }
  for (; i < count; ++i) {
    results[i] = testOne<kTurnedAboutZ>(m, h, points + 3 * i);
  }
}

} // namespace

void testOrientedBoxAvx2(const double* worldToLocal, const double* half, bool turnedAboutZ,
                         const double* points, std::size_t count, FilterResult* results) {
  if (turnedAboutZ) {
    testAll<true>(worldToLocal, half, points, count, results);
  } else {
    testAll<false>(worldToLocal, half, points, count, results);
  }
}

} // namespace LumerisSample
