// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <SDK/Platform/LxInterfaceExport.h>

namespace Norvane::Lumeris::SDK::Interface {

/// A transformation of point positions of any kind (rigid, projective, a reprojection between
/// coordinate systems), implemented by clients. Whoever holds a pointer to this interface may
/// own the object and delete it through it.
class LX_INTERFACE_API LxGenericTransformation {
public:
  /// Special members: the constructors install this class's operation table and read nothing
  /// from `other`; assignment copies nothing and returns this object; the destructor does no
  /// work of its own, and deleting through this class destroys the whole object.
  ///@{
  LxGenericTransformation() noexcept;
  LxGenericTransformation(const LxGenericTransformation& other) noexcept;
  LxGenericTransformation& operator=(const LxGenericTransformation& other) noexcept;
  virtual ~LxGenericTransformation();
  ///@}

  /// Transforms `count` packed points (x, y, z each) from `src` into `dst` (caller-owned, 3 *
  /// count values each); `src == dst` transforms in place, other overlaps are not allowed. A
  /// point that cannot be transformed (a reprojection outside its domain) is written as three
  /// quiet NaNs, never as a guess. Returns the number of points transformed, so `count` when
  /// every point was. Calls on one object are serialised by the caller unless the implementer
  /// says otherwise.
  virtual unsigned long long transformPoints(const double* src, double* dst,
                                             unsigned long long count) const = 0;
};

} // namespace Norvane::Lumeris::SDK::Interface
