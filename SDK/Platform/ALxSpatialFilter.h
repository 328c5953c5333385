// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <SDK/Platform/LxInterfaceExport.h>

#include <cstdint>

namespace Norvane::Lumeris::SDK::Interface {

class ILxSpatialFilterProcessor;

/// Abstract base of every filter that tests points by their position. A point is three
/// consecutive `double` values (x, y, z) passed by the address of the first; arrays of points
/// are packed. A client derives a filter, implements `checkPoint` and the other pure operations,
/// and inherits the batch tests, the kind and the processor hand-over.
///
/// The base holds no state and takes no lock: batch tests on one filter may run on several
/// threads at once when the derived `checkPoint` allows it. Exceptions from a derived operation
/// pass through unchanged.
class LX_INTERFACE_API ALxSpatialFilter {
public:
  /// Outcome of a test, 32 bits wide; result arrays hold one per point, packed. Points on the
  /// boundary count as inside; only box tests answer `Partial`.
  enum FilterResult : std::int32_t {
    Outside = 0, ///< Rejected.
    Inside = 1,  ///< Accepted.
    Partial = 2  ///< A box test only: some of the box may be accepted.
  };

  /// Kind of a filter, as `getType` reports it; 32 bits wide. Values are fixed for good.
  enum FilterType : std::int32_t {
    GenericFilter = 0,          ///< What the base reports: no particular kind.
    AxisAlignedBoxFilter = 1,   ///< Inside an axis-aligned box.
    OrientedBoxFilter = 2,      ///< Inside a box with a pose of its own.
    SphereFilter = 3,           ///< Within a distance of a centre.
    CylinderFilter = 4,         ///< Within a distance of an axis, between two caps.
    HalfSpaceFilter = 5,        ///< On one side of a plane.
    PolygonPrismFilter = 6,     ///< Inside a polygon extruded along an axis.
    FrustumFilter = 7,          ///< Inside a view frustum.
    CompositeFilter = 8,        ///< A combination of other filters.
    FirstClientFilter = 0x10000 ///< Kinds defined by clients take this value and above.
  };

  /// Special members: the constructors install this class's operation table and read nothing
  /// from `other` (the base has no state); assignment copies nothing, keeps this object's class
  /// and returns this object; the destructor does no work of its own and is public, so an owner
  /// may delete a filter through this class.
  ///@{
  ALxSpatialFilter() noexcept;
  ALxSpatialFilter(const ALxSpatialFilter& other) noexcept;
  ALxSpatialFilter& operator=(const ALxSpatialFilter& other) noexcept;
  virtual ~ALxSpatialFilter();
  ///@}

  /// Verdict for the axis-aligned box [`minCorner`, `maxCorner`] (three values each) as a whole:
  /// `Inside` when every point in it is accepted, `Outside` when none is, else `Partial`.
  /// `Partial` is always a safe answer. Lets callers accept or reject whole octree nodes or
  /// tiles without a test per point.
  virtual FilterResult checkBox(const double* minCorner, const double* maxCorner) const = 0;

  /// Tests the one point at `point` (three values): `Inside` or `Outside`.
  virtual FilterResult checkPoint(const double* point) const = 0;

  /// Tests `count` packed points and stores result i in `results[i]`. The base does nothing when
  /// `points` or `results` is null or `count` is 0; otherwise it calls `checkPoint` once per
  /// point, in order, exactly as `checkPoints`. The base never reads `minCorner` and
  /// `maxCorner`; an override may take them as the bounds of the batch (null: unknown).
  virtual void checkPointList(const double* minCorner, const double* maxCorner,
                              const double* points, unsigned int count,
                              FilterResult* results) const;

  /// Writes the axis-aligned box that holds every point the filter can accept. Returns false,
  /// writing nothing, when that region is unbounded.
  virtual bool getBounds(double* minCorner, double* maxCorner) const = 0;

  /// A new filter of the same concrete kind and parameters, owned by the caller.
  virtual ALxSpatialFilter* clone() const = 0;

  /// The filter's parameters as UTF-8 text, for logs and saving. Returns the full length in
  /// bytes; writes at most `capacity` - 1 of them and a terminating zero. With `capacity` 0 it
  /// writes nothing and only returns the length.
  virtual unsigned int describe(char* buffer, unsigned int capacity) const = 0;

  /// Kind of the filter. The base reports `GenericFilter` (0).
  virtual FilterType getType() const;

  /// Tests `count` packed points: calls `checkPoint` once per point, in array order, and stores
  /// each result unchanged in `results[i]` before the next call. Count 0 does nothing, even with
  /// null arrays; otherwise both arrays must hold `count` entries. Allocates nothing. If
  /// `checkPoint` throws, earlier results stay stored and later entries are not written.
  void checkPoints(const double* points, FilterResult* const results, unsigned int count) const;

  /// Hands this filter to `processor` and returns what its `process` answers; true without any
  /// call when `processor` is null. Passes no ownership in either direction.
  bool ProcessFilter(ILxSpatialFilterProcessor* processor);
};

} // namespace Norvane::Lumeris::SDK::Interface
