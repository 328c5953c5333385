#pragma once

#include <SDK/Platform/LxInterfaceExport.h>

namespace Norvane::Lumeris::SDK::Interface {

/// A transformation of point positions of any kind (rigid, projective, a reprojection between
/// coordinate systems), implemented by clients. Whoever holds a pointer to this interface may
/// own the object and delete it through it.
class LX_INTERFACE_API LxGenericTransformation {
public:
  /// Installs this class's operation table; nothing else.
  LxGenericTransformation() noexcept;
  /// The same as the default constructor: nothing is read from `other`.
  LxGenericTransformation(const LxGenericTransformation& other) noexcept;
  /// Copies nothing; returns this object.
  LxGenericTransformation& operator=(const LxGenericTransformation& other) noexcept;
  /// No work of its own; deleting through this class destroys the whole object.
  virtual ~LxGenericTransformation();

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
