// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <SDK/Platform/ALxSpatialFilter.h>

namespace Norvane::Lumeris::SDK::Interface {

/// Abstract base of spatial filters that carry a 4x4 transform: sixteen `double` values, the
/// identity at construction (1.0 at positions 0, 5, 10 and 15, 0.0 elsewhere).
///
/// The library only stores and copies the values, bit for bit; it never applies them to a point.
/// The convention of the kit's own sample filters, and the one to follow unless a filter
/// documents another: row-major, mapping the filter's local space to world space, so that world
/// = M * local with `mTransform[4 * row + column]`.
///
/// Threads: replacing a transform (assignment, `setTransform`) must not overlap with reading it;
/// reading one filter from several threads at once is safe.
class LX_INTERFACE_API ALxSelectionFilter : public ALxSpatialFilter {
public:
  /// Special members: the constructors install this class's operation table; the default one
  /// sets the identity transform, the copy takes `other`'s. Assignment copies `other`'s
  /// transform, keeps this object's class and returns this object. Copies are bit for bit and
  /// never call `setTransform`. The destructor does no work of its own.
  ///@{
  ALxSelectionFilter() noexcept;
  ALxSelectionFilter(const ALxSelectionFilter& other) noexcept;
  ALxSelectionFilter& operator=(const ALxSelectionFilter& other) noexcept;
  ~ALxSelectionFilter() override;
  ///@}

  /// A new filter, owned by the caller, made by `clone` and then given `transform` (sixteen
  /// values) through `setTransform`, both dispatched, so a derived `setTransform` sees the
  /// change. This filter is left unchanged. Returns null when `clone` yields none; with a null
  /// `transform` the new filter keeps the transform `clone` gave it. Exceptions from `clone` or
  /// `setTransform` pass through.
  virtual ALxSelectionFilter* cloneWithNewTransform(const double* transform) const;

protected:
  /// Copies the sixteen values at `transform` into `mTransform`, bit for bit, untested. A null
  /// `transform` leaves the transform as it is.
  virtual void setTransform(const double* transform);

  /// The transform; derived filters read it and decide what it means.
  double mTransform[16];
};

} // namespace Norvane::Lumeris::SDK::Interface
