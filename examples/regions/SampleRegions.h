// SPDX-License-Identifier: Apache-2.0
#pragma once

// Sample regions derived from the library's filter bases, and a processor that prints a
// filter's description.

#include <SDK/Platform/ALxSelectionFilter.h>
#include <SDK/Platform/ALxSpatialFilter.h>
#include <SDK/Platform/ILxSpatialFilterProcessor.h>

#include <cstdio>
#include <string>

namespace LumerisSample {

using Norvane::Lumeris::SDK::Interface::ALxSelectionFilter;
using Norvane::Lumeris::SDK::Interface::ALxSpatialFilter;
using Norvane::Lumeris::SDK::Interface::ILxSpatialFilterProcessor;

/// A box of a given size whose pose is the selection transform: row-major, mapping the box's
/// local space (centred on the origin, axis-aligned) to world space. The pose is rigid: a
/// rotation and a translation.
///
/// A point is inside when its local coordinates, as double arithmetic computes them from the
/// inverse pose, lie within the half sizes, the faces included. For a rigid pose this holds over
/// the whole finite range: no sum overflows but for a point far outside, so a point is judged on
/// its true local coordinates but for rounding (for an unturned box, that of point minus centre
/// alone). A point with a NaN or infinite coordinate is never inside.
class OrientedBoxRegion : public ALxSelectionFilter {
public:
  /// A box of `size` (three values) centred at `centre`, turned by `yawDegrees` about z.
  OrientedBoxRegion(const double* centre, const double* size, double yawDegrees);

  /// Inside or Outside only when proved for every point of the box; Partial otherwise, and
  /// always for a box with a NaN or infinite bound.
  FilterResult checkBox(const double* minCorner, const double* maxCorner) const override;
  FilterResult checkPoint(const double* point) const override { return test(point); }
  /// Accepts or rejects a whole block when its bounds (`minCorner`, `maxCorner`) allow it, and
  /// otherwise tests each point without a dispatched call.
  void checkPointList(const double* minCorner, const double* maxCorner, const double* points,
                      unsigned int count, FilterResult* results) const override;
  bool getBounds(double* minCorner, double* maxCorner) const override;
  ALxSpatialFilter* clone() const override { return new OrientedBoxRegion(*this); }
  unsigned int describe(char* buffer, unsigned int capacity) const override;
  FilterType getType() const override { return OrientedBoxFilter; }

  /// The box test itself, inlined into the batch loop.
  FilterResult test(const double* point) const {
    for (int row = 0; row < 3; ++row) {
      const double* m = mWorldToLocal + 4 * row;
      const double local = m[0] * point[0] + m[1] * point[1] + m[2] * point[2] + m[3];
      if (!(local >= -mLimit[row] && local <= mLimit[row])) {
        return Outside;
      }
    }
    return Inside;
  }

protected:
  void setTransform(const double* transform) override;

private:
  void updateInverse();

  double mHalfSize[3];      ///< Half the size, rounded down: the same doubles lie within.
  double mWorldToLocal[12]; ///< Rows 0 to 2 of the inverse pose, each times its row's scale.
  double mLimit[3];         ///< The half sizes times their row's scale, rounded down.
};

/// Points within `radius` of `centre`, the boundary included: the sum of the squared offsets
/// from the centre, in double arithmetic, at most the squared radius. Over the whole finite
/// range no square overflows and none that matters underflows: radii far from 1 compare offsets
/// scaled by a power of two, after each offset alone is found no longer than the radius. A point
/// with a NaN coordinate, and any point for a NaN or negative radius, is never inside.
class SphereRegion : public ALxSpatialFilter {
public:
  SphereRegion(const double* centre, double radius);

  FilterResult checkBox(const double* minCorner, const double* maxCorner) const override;
  FilterResult checkPoint(const double* point) const override;
  /// Tests each point as `checkPoint` does, without a dispatched call and with the kind of
  /// radius decided once; the bounds are not read.
  void checkPointList(const double* minCorner, const double* maxCorner, const double* points,
                      unsigned int count, FilterResult* results) const override;
  bool getBounds(double* minCorner, double* maxCorner) const override;
  ALxSpatialFilter* clone() const override { return new SphereRegion(*this); }
  unsigned int describe(char* buffer, unsigned int capacity) const override;
  FilterType getType() const override { return SphereFilter; }

private:
  /// Whether the offset (`dx`, `dy`, `dz`) from the centre is no longer than the radius.
  bool reaches(double dx, double dy, double dz) const {
    return mDirect ? dx * dx + dy * dy + dz * dz <= mRadius * mRadius : reachesFar(dx, dy, dz);
  }
  /// The same for a radius that is not `mDirect`.
  bool reachesFar(double dx, double dy, double dz) const;

  double mCentre[3];
  double mRadius;
  bool mDirect;  ///< The radius squares without overflow or underflow: no scaling needed.
  double mScale; ///< Otherwise a power of two taking the radius near 1.
};

/// Prints "region: <description>" for each filter it is handed, to `out`.
class DescribingProcessor : public ILxSpatialFilterProcessor {
public:
  explicit DescribingProcessor(std::FILE* out)
      : mOut(out) {}
  bool process(ALxSpatialFilter* filter) override;

private:
  std::FILE* mOut;
};

/// Copies `text` into a describe() buffer by its rules; returns the full length.
unsigned int describeInto(const std::string& text, char* buffer, unsigned int capacity);

} // namespace LumerisSample
