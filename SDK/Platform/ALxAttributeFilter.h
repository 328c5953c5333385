// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <SDK/Platform/LxInterfaceExport.h>

namespace Norvane::Lumeris::SDK::Interface {

/// A filter over the values of one point attribute (intensity, classification, a client's own),
/// implemented by clients. It stands apart from `ALxSpatialFilter`, which tests positions. Values
/// come as `double`, `componentCount` per point, as `ILxPointAttributes` delivers them. Whoever
/// holds a pointer to this interface may own the object and delete it through it.
class LX_INTERFACE_API ALxAttributeFilter {
public:
  /// Special members: the constructors install this class's operation table and read nothing
  /// from `other`; assignment copies nothing and returns this object; the destructor does no
  /// work of its own, and deleting through this class destroys the whole object.
  ///@{
  ALxAttributeFilter() noexcept;
  ALxAttributeFilter(const ALxAttributeFilter& other) noexcept;
  ALxAttributeFilter& operator=(const ALxAttributeFilter& other) noexcept;
  virtual ~ALxAttributeFilter();
  ///@}

  /// Name of the attribute tested, as UTF-8. Returns the full length in bytes; writes at most
  /// `capacity` - 1 bytes and a terminating zero (`capacity` 0: only the length).
  virtual unsigned long long getAttributeName(char* buffer, unsigned long long capacity) const = 0;

  /// Whether the one value at `value` (`componentCount` components) is accepted. A filter that
  /// cannot test values of `componentCount` components accepts none of them.
  virtual bool checkValue(const double* value, unsigned long long componentCount) const = 0;

  /// Tests `count` packed values of `componentCount` components; verdict i goes to `results[i]`,
  /// the same verdict that `checkValue` gives for value i.
  virtual void checkValues(const double* values, unsigned long long count,
                           unsigned long long componentCount, bool* results) const = 0;

  /// A new filter of the same concrete kind and parameters, owned by the caller.
  virtual ALxAttributeFilter* clone() const = 0;
};

} // namespace Norvane::Lumeris::SDK::Interface
