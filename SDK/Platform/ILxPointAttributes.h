// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <SDK/Platform/LxInterfaceExport.h>

namespace Norvane::Lumeris::SDK::Interface {

/// Extra per-point attributes of a point cloud (beyond position), implemented by clients.
/// Attributes are numbered from 0 to `getAttributeCount()` - 1; each has a name, unique within
/// the cloud, a value type and a number of components per point. Points are numbered as in the
/// cloud's `LxIPointCloudData`. Operations are const; an implementation that reads through one
/// file handle needs its calls serialised unless it says otherwise. Whoever holds a pointer to
/// this interface may own the object and delete it through it.
class LX_INTERFACE_API ILxPointAttributes {
public:
  /// Special members: the constructors install this class's operation table and read nothing
  /// from `other`; assignment copies nothing and returns this object; the destructor does no
  /// work of its own, and deleting through this class destroys the whole object.
  ///@{
  ILxPointAttributes() noexcept;
  ILxPointAttributes(const ILxPointAttributes& other) noexcept;
  ILxPointAttributes& operator=(const ILxPointAttributes& other) noexcept;
  virtual ~ILxPointAttributes();
  ///@}

  /// Number of attributes.
  virtual unsigned long long getAttributeCount() const = 0;

  /// Name of attribute `attribute` as UTF-8. Returns the full length in bytes; writes at most
  /// `capacity` - 1 bytes and a terminating zero (`capacity` 0: only the length). Returns 0,
  /// writing nothing, when `attribute` is out of range.
  virtual unsigned long long getAttributeName(unsigned long long attribute, char* buffer,
                                              unsigned long long capacity) const = 0;

  /// Writes the stored value type of attribute `attribute` (1 int8, 2 uint8, 3 int16, 4 uint16,
  /// 5 int32, 6 uint32, 7 int64, 8 uint64, 9 float32, 10 float64) and its components per point.
  /// False, writing nothing, when `attribute` is out of range.
  virtual bool getAttributeLayout(unsigned long long attribute, unsigned int* valueType,
                                  unsigned long long* componentCount) const = 0;

  /// Values of attribute `attribute` for points `first`... converted to `double`, packed per
  /// point (count * componentCount values), with any scale and offset that the source defines
  /// for the attribute applied (64-bit integers beyond 2^53 lose precision). Returns the number
  /// of points written: fewer than `count` at the end of the cloud or when the source cannot be
  /// read, 0 when `attribute` or `first` is out of range.
  virtual unsigned long long getAttributeValues(unsigned long long attribute,
                                                unsigned long long first, unsigned long long count,
                                                double* values) const = 0;
};

} // namespace Norvane::Lumeris::SDK::Interface
