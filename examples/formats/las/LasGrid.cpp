// SPDX-License-Identifier: Apache-2.0
#include "formats/las/LasGrid.h"

#include "common/io/LittleEndian.h"
#include "common/io/OutputFile.h"
#include "formats/las/LasLayout.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace LumerisSample {
namespace {

constexpr double kMostUnits = 2147483000.0; // 32-bit integers, with room for rounding
constexpr double kLoneScale = 0.001;        // for an axis on which every point has one position

const char* const kAxes[] = {"x", "y", "z"};

/// 10 to the power `exponent`, the double nearest to it: parsed from its decimal form, which is
/// correctly rounded, where products of inexact powers such as 1e-4 * 10 are not.
double exactPowerOfTen(int exponent) {
  return std::strtod(("1e" + std::to_string(exponent)).c_str(), nullptr);
}

/// The largest power of ten at most `most` and at least `least` (both positive); the smallest
/// one at least `least` when none lies between.
double powerOfTen(double least, double most) {
  most = std::min(most, DBL_MAX);
  int exponent = static_cast<int>(std::floor(std::log10(most)));
  while (exponent > -330 && exactPowerOfTen(exponent) > most) {
    --exponent;
  }
  while (exactPowerOfTen(exponent + 1) <= most) {
    ++exponent;
  }
  while (exactPowerOfTen(exponent) < least) {
    ++exponent;
  }
  return exactPowerOfTen(exponent);
}

/// The offset on a grid of `scale` nearest `centre`; `centre` itself when the steps to it are
/// too many for a double to count exactly.
double offsetNear(double centre, double scale) {
  const double steps = centre / scale;
  return std::abs(steps) < 0x1p52 ? std::round(steps) * scale : centre;
}

/// One axis's grid for positions from `low` to `high`: see LasGrid::choosePowersOfTen.
void powerOfTenGrid(double low, double high, double precision, double& scale, double& offset) {
  const double centre = low / 2 + high / 2; // halves first: no overflow
  const double half = high / 2 - low / 2;
  if (!(half > 0)) {
    // One position on the axis, or none: the offset holds it exactly, at any scale.
    scale = precision > 0 ? powerOfTen(precision, precision) : kLoneScale;
    offset = centre;
    return;
  }
  const double largest = std::max(std::abs(low), std::abs(high));
  const double least = std::max({half / kMostUnits, largest * 0x1p-52, DBL_MIN});
  const double most = precision > 0 ? precision : least;
  scale = powerOfTen(least, std::max(most, least));
  offset = offsetNear(centre, scale);
}

/// Whether none of the `count` values at `values` has an exponent with every bit set (infinite
/// or NaN). Integer operations only, which the compiler vectorises.
bool allFinite(const double* values, std::size_t count) {
  constexpr std::uint64_t kExponent = 0x7FF0000000000000u;
  constexpr std::uint64_t kExponentOne = 0x0010000000000000u;
  std::uint64_t found = 0; // bit 63 set by any all-ones exponent carried past the top
  for (std::size_t i = 0; i < count; ++i) {
    std::uint64_t bits;
    std::memcpy(&bits, values + i, sizeof bits);
    found |= (bits & kExponent) + kExponentOne;
  }
  return (found >> 63) == 0;
}

/// std::round(value), the same bits, without the library's call for values inside 32 bits (the
/// ones a grid stores) and without a branch (which way a coordinate rounds is as good as
/// random): the whole part as an integer's, plus the whole part of twice the exact remainder
/// (one away from zero when it reaches a half), with the sign of `value` (for -0).
double roundHalfAway(double value) {
  if (!(std::abs(value) < 0x1p31)) {
    return std::round(value); // beyond what is stored, or NaN
  }
  const auto whole = static_cast<long long>(value);
  const double rest = value - static_cast<double>(whole);
  const auto step = static_cast<long long>(rest + rest);
  return std::copysign(static_cast<double>(whole + step), value);
}

/// Puts bounds into a LAS public header block: max then min of each axis, 0 when `any` is false.
void putBounds(char* header, const double* low, const double* high, bool any) {
  for (unsigned axis = 0; axis < 3; ++axis) {
    const unsigned at = Las::kMaxX + Las::kBoundsStride * axis;
    putLittle<double>(header + at, any ? high[axis] : 0.0);
    putLittle<double>(header + at + Las::kMinOffsetFromMax, any ? low[axis] : 0.0);
  }
}

} // namespace

LasGrid::LasGrid(std::string fileName)
    : mFileName(std::move(fileName)) {}

void LasGrid::include(const double* xyz) {
  ++mCount;
  for (int axis = 0; axis < 3; ++axis) {
    const double v = xyz[axis];
    if (!std::isfinite(v)) {
      throw OutputError(mFileName + ": point " + std::to_string(mCount) + " of the selection has " +
                        kAxes[axis] + " = " + std::to_string(v) + ", which LAS cannot store");
    }
    mLow[axis] = mCount == 1 ? v : std::min(mLow[axis], v);
    mHigh[axis] = mCount == 1 ? v : std::max(mHigh[axis], v);
  }
}

void LasGrid::include(const double* xyz, std::size_t count) {
  if (count == 0) {
    return;
  }
  if (!allFinite(xyz, 3 * count)) {
    for (std::size_t i = 0; i < count; ++i) {
      include(xyz + 3 * i); // throws at the first not finite
    }
  }
  std::size_t i = 0;
  if (mCount == 0) {
    std::copy(xyz, xyz + 3, mLow);
    std::copy(xyz, xyz + 3, mHigh);
    i = 1;
  }
  // Six running values the compiler keeps in registers, each taken as the single include takes
  // it: of equal values (0 and -0) the one that came first.
  double lowX = mLow[0], lowY = mLow[1], lowZ = mLow[2];
  double highX = mHigh[0], highY = mHigh[1], highZ = mHigh[2];
  for (const double* p = xyz + 3 * i; p < xyz + 3 * count; p += 3) {
    lowX = std::min(lowX, p[0]);
    highX = std::max(highX, p[0]);
    lowY = std::min(lowY, p[1]);
    highY = std::max(highY, p[1]);
    lowZ = std::min(lowZ, p[2]);
    highZ = std::max(highZ, p[2]);
  }
  const double low[3] = {lowX, lowY, lowZ};
  const double high[3] = {highX, highY, highZ};
  std::copy(low, low + 3, mLow);
  std::copy(high, high + 3, mHigh);
  mCount += count;
}

void LasGrid::keep(const double* scale, const double* offset) {
  std::copy(scale, scale + 3, mScale);
  std::copy(offset, offset + 3, mOffset);
}

void LasGrid::choosePowersOfTen(const double* precision) {
  for (int axis = 0; axis < 3; ++axis) {
    powerOfTenGrid(low(axis), high(axis), precision[axis], mScale[axis], mOffset[axis]);
  }
}

void LasGrid::chooseForChange(const double* step) {
  for (int axis = 0; axis < 3 && mCount > 0; ++axis) {
    const double scale = mScale[axis];
    const auto holds = [&](double offset) {
      return std::abs((mLow[axis] - offset) / scale) <= kMostUnits &&
             std::abs((mHigh[axis] - offset) / scale) <= kMostUnits;
    };
    // Rounding may make a rotation's row a little shorter than 1.
    if (step[axis] >= std::abs(scale) * (1 - 1e-9)) {
      if (holds(mOffset[axis])) {
        continue;
      }
      const double centred = offsetNear(mLow[axis] / 2 + mHigh[axis] / 2, scale);
      if (holds(centred)) {
        mOffset[axis] = centred;
        continue;
      }
    }
    powerOfTenGrid(mLow[axis], mHigh[axis], step[axis], mScale[axis], mOffset[axis]);
  }
}

void LasGrid::store(const double* xyz, char* record) {
  ++mStored;
  for (int axis = 0; axis < 3; ++axis) {
    const double units = roundHalfAway((xyz[axis] - mOffset[axis]) / mScale[axis]);
    if (!(std::abs(units) <= INT32_MAX)) {
      throw OutputError(mFileName + ": point " + std::to_string(mStored) +
                        " of the selection lies beyond what a LAS scale of " +
                        std::to_string(mScale[axis]) + " holds on " + kAxes[axis]);
    }
    putLittle<std::int32_t>(record + Las::kRecordX + Las::kCoordinateSize * axis,
                            static_cast<std::int32_t>(units));
    const double stored = units * mScale[axis] + mOffset[axis];
    mStoredLow[axis] = mStored == 1 ? stored : std::min(mStoredLow[axis], stored);
    mStoredHigh[axis] = mStored == 1 ? stored : std::max(mStoredHigh[axis], stored);
  }
}

void LasGrid::putGrid(char* header) const {
  for (int axis = 0; axis < 3; ++axis) {
    putLittle<double>(header + Las::kScale + 8 * axis, mScale[axis]);
    putLittle<double>(header + Las::kOffset + 8 * axis, mOffset[axis]);
  }
}

void LasGrid::putExtent(char* header) const {
  putBounds(header, mLow, mHigh, mCount > 0);
}

void LasGrid::putStoredBounds(char* header) const {
  putBounds(header, mStoredLow, mStoredHigh, mStored > 0);
}

} // namespace LumerisSample
