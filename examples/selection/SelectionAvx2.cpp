// SPDX-License-Identifier: Apache-2.0
// Built with -mavx2 and no contraction into fused multiply-adds; called only where the
// processor runs AVX2. Uses no inline function of another file: a copy built for AVX2 could be
// the one the linker keeps for every caller.
#include "selection/SelectionAvx2.h"

#include "formats/las/LasLayout.h"

#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>

namespace LumerisSample {

namespace {

__m128i loadRecord(const char* record) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(record));
}

/// X, Y and Z of eight LAS records of `length` bytes, four from `low` and four from `high`, one
/// register per axis, lane k holding record k: those from `low` in the low halves, the others in
/// the high, each loaded with a word of the next field, then transposed. Two pointers and offsets
/// of 0 to 3 records, which the processor's addressing and three registers reach, rather than
/// offsets of 0 to 7 records, which the compiler keeps in more registers than it has.
void loadAxes(const char* low, const char* high, std::size_t length, __m256i* axes) {
  const char* records = low;
  __m256i r[4];
  for (std::size_t k = 0; k < 4; ++k) {
    r[k] = _mm256_inserti128_si256(_mm256_castsi128_si256(loadRecord(records + k * length)),
                                   loadRecord(high + k * length), 1);
  }
  const __m256i xy01 = _mm256_unpacklo_epi32(r[0], r[1]); // X0 X1 Y0 Y1
  const __m256i xy23 = _mm256_unpacklo_epi32(r[2], r[3]);
  const __m256i zw01 = _mm256_unpackhi_epi32(r[0], r[1]); // Z0 Z1 W0 W1
  const __m256i zw23 = _mm256_unpackhi_epi32(r[2], r[3]);
  axes[0] = _mm256_unpacklo_epi64(xy01, xy23);
  axes[1] = _mm256_unpackhi_epi64(xy01, xy23);
  axes[2] = _mm256_unpacklo_epi64(zw01, zw23);
}

/// For each set of eight lanes (a mask), the lanes in it in order, a byte each, and their count.
struct LaneLists {
  std::uint64_t lanes[256];
  std::uint8_t count[256];
};

constexpr LaneLists laneLists() {
  LaneLists lists{};
  for (unsigned mask = 0; mask < 256; ++mask) {
    unsigned n = 0;
    for (unsigned lane = 0; lane < 8; ++lane) {
      if ((mask >> lane) & 1u) {
        lists.lanes[mask] |= static_cast<std::uint64_t>(lane) << (8 * n++);
      }
    }
    lists.count[mask] = static_cast<std::uint8_t>(n);
  }
  return lists;
}

constexpr LaneLists kLaneLists = laneLists();

/// For each 12-bit mask of four packed points' coordinates (bit 3k + axis for point k), the
/// points whose three coordinates are all set, a bit each.
struct WholePoints {
  std::uint8_t points[4096];
};

constexpr WholePoints wholePoints() {
  WholePoints whole{};
  for (unsigned mask = 0; mask < 4096; ++mask) {
    for (unsigned point = 0; point < 4; ++point) {
      if (((mask >> (3 * point)) & 7u) == 7u) {
        whole.points[mask] = static_cast<std::uint8_t>(whole.points[mask] | (1u << point));
      }
    }
  }
  return whole;
}

constexpr WholePoints kWholePoints = wholePoints();

/// Of the four packed points at `xyz`, those within `low` to `high` on every axis, a bit each:
/// their twelve coordinates compared where they lie, each register against the bounds in the
/// order of the axes it holds.
unsigned fourWithin(const double* xyz, const __m256d* low, const __m256d* high) {
  unsigned mask = 0;
  for (int k = 0; k < 3; ++k) {
    const __m256d v = _mm256_loadu_pd(xyz + 4 * k);
    const __m256d within =
        _mm256_and_pd(_mm256_cmp_pd(v, low[k], _CMP_GE_OQ), _mm256_cmp_pd(v, high[k], _CMP_LE_OQ));
    mask |= static_cast<unsigned>(_mm256_movemask_pd(within)) << (4 * k);
  }
  return kWholePoints.points[mask];
}

/// Appends to `chosen` at `found` the indices of the lanes set in the eight-bit `mask`, each
/// `first` (the index of lane 0, in every lane) plus its lane, and moves `first` on by eight;
/// returns the new count. Without a branch on the lanes, which few pass: the eight are stored
/// whole (found <= the first index, so they stay within `chosen`), then counted.
unsigned appendLanes(unsigned mask, __m256i& first, unsigned* chosen, unsigned found) {
  const __m256i lanes =
      _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(kLaneLists.lanes[mask])));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(chosen + found), _mm256_add_epi32(lanes, first));
  first = _mm256_add_epi32(first, _mm256_set1_epi32(8));
  return found + kLaneLists.count[mask];
}

std::int32_t integerAt(const char* records, std::size_t length, unsigned i, int axis) {
  std::int32_t value;
  std::memcpy(&value, records + i * length + Las::kRecordX + Las::kCoordinateSize * axis,
              sizeof value);
  return value;
}

} // namespace

unsigned lasCandidatesAvx2(const char* records, unsigned count, std::size_t length,
                           const std::int32_t* low, const std::int32_t* high, unsigned* chosen) {
  __m256i lo[3];
  __m256i hi[3];
  for (int axis = 0; axis < 3; ++axis) {
    lo[axis] = _mm256_set1_epi32(low[axis]);
    hi[axis] = _mm256_set1_epi32(high[axis]);
  }
  unsigned found = 0;
  __m256i first = _mm256_setzero_si256(); // i in every lane
  const char* at = records;
  const char* atHigh = records + 4 * length;
  for (unsigned i = 0; i + 8 <= count; i += 8, at += 8 * length, atHigh += 8 * length) {
    __m256i axis[3];
    loadAxes(at, atHigh, length, axis);
    __m256i outside = _mm256_setzero_si256();
    for (int a = 0; a < 3; ++a) {
      outside = _mm256_or_si256(outside, _mm256_cmpgt_epi32(lo[a], axis[a]));
      outside = _mm256_or_si256(outside, _mm256_cmpgt_epi32(axis[a], hi[a]));
    }
    const auto inside =
        static_cast<unsigned>(~_mm256_movemask_ps(_mm256_castsi256_ps(outside)) & 0xFF);
    found = appendLanes(inside, first, chosen, found);
  }
  return found;
}

unsigned positionCandidatesAvx2(const double* xyz, unsigned count, const double* low,
                                const double* high, unsigned* chosen) {
  // Register k of four points holds axes (4k + lane) % 3.
  __m256d lo[3];
  __m256d hi[3];
  for (int k = 0; k < 3; ++k) {
    lo[k] = _mm256_setr_pd(low[(4 * k) % 3], low[(4 * k + 1) % 3], low[(4 * k + 2) % 3],
                           low[(4 * k + 3) % 3]);
    hi[k] = _mm256_setr_pd(high[(4 * k) % 3], high[(4 * k + 1) % 3], high[(4 * k + 2) % 3],
                           high[(4 * k + 3) % 3]);
  }
  unsigned found = 0;
  __m256i first = _mm256_setzero_si256(); // i in every lane
  for (unsigned i = 0; i + 8 <= count; i += 8) {
    const double* p = xyz + 3 * std::size_t{i};
    const unsigned inside = fourWithin(p, lo, hi) | fourWithin(p + 12, lo, hi) << 4;
    found = appendLanes(inside, first, chosen, found);
  }
  return found;
}

unsigned matchingResultsAvx2(const void* results, unsigned count, std::int32_t wanted,
                             unsigned* chosen) {
  const char* bytes = static_cast<const char*>(results);
  const __m256i match = _mm256_set1_epi32(wanted);
  unsigned found = 0;
  __m256i first = _mm256_setzero_si256(); // i in every lane
  for (unsigned i = 0; i + 8 <= count; i += 8) {
    const __m256i eight = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + 4 * i));
    const auto lanes = static_cast<unsigned>(
        _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(eight, match))));
    found = appendLanes(lanes, first, chosen, found);
  }
  return found;
}

void lasIntegerBoundsAvx2(const char* records, unsigned count, std::size_t length,
                          std::int32_t* low, std::int32_t* high) {
  // Each record's X, Y, Z and the next field's word as they lie, two records a register, four a
  // turn: lanes 0 to 2 and 4 to 6 hold the axes, untransposed (lanes 3 and 7 are never read).
  __m256i lo = _mm256_set1_epi32(INT32_MAX);
  __m256i hi = _mm256_set1_epi32(INT32_MIN);
  unsigned i = 0;
  for (const char* at = records; i + 4 <= count; i += 4, at += 4 * length) {
    const __m256i r01 =
        _mm256_inserti128_si256(_mm256_castsi128_si256(loadRecord(at)), loadRecord(at + length), 1);
    const __m256i r23 = _mm256_inserti128_si256(_mm256_castsi128_si256(loadRecord(at + 2 * length)),
                                                loadRecord(at + 3 * length), 1);
    lo = _mm256_min_epi32(lo, _mm256_min_epi32(r01, r23));
    hi = _mm256_max_epi32(hi, _mm256_max_epi32(r01, r23));
  }
  std::int32_t lanesLow[8];
  std::int32_t lanesHigh[8];
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanesLow), lo);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanesHigh), hi);
  for (int a = 0; a < 3; ++a) {
    std::int32_t l = lanesLow[a] < lanesLow[a + 4] ? lanesLow[a] : lanesLow[a + 4];
    std::int32_t h = lanesHigh[a] > lanesHigh[a + 4] ? lanesHigh[a] : lanesHigh[a + 4];
    for (unsigned j = i; j < count; ++j) {
      const std::int32_t value = integerAt(records, length, j, a);
      l = value < l ? value : l;
      h = value > h ? value : h;
    }
    low[a] = l;
    high[a] = h;
  }
}

bool boundsAvx2(const double* xyz, std::size_t count, double* low, double* high) {
  // Twelve lanes, as the portable loop keeps them: four points in three registers, lane k
  // holding axis k % 3. min(v, l) is v < l ? v : l, which keeps l when v is NaN; NaN is
  // found by comparing the registers unordered, two at once.
  __m256d l[3];
  __m256d h[3];
  for (int k = 0; k < 3; ++k) {
    l[k] = _mm256_set1_pd(HUGE_VAL);
    h[k] = _mm256_set1_pd(-HUGE_VAL);
  }
  __m256d unordered = _mm256_setzero_pd();
  std::size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    __m256d v[3];
    for (int k = 0; k < 3; ++k) {
      v[k] = _mm256_loadu_pd(xyz + 3 * i + 4 * k);
      l[k] = _mm256_min_pd(v[k], l[k]);
      h[k] = _mm256_max_pd(v[k], h[k]);
    }
    unordered = _mm256_or_pd(unordered, _mm256_or_pd(_mm256_cmp_pd(v[0], v[1], _CMP_UNORD_Q),
                                                     _mm256_cmp_pd(v[2], v[2], _CMP_UNORD_Q)));
  }
  bool nan = _mm256_movemask_pd(unordered) != 0;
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
      nan = nan || v != v;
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
  return nan;
}

} // namespace LumerisSample
