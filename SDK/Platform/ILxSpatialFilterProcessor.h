// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <SDK/Platform/LxInterfaceExport.h>

namespace Norvane::Lumeris::SDK::Interface {

class ALxSpatialFilter;

/// Code that acts on a spatial filter as a whole (indexes, renderers, serialisers) receives the
/// filter through this interface from `ALxSpatialFilter::ProcessFilter`.
///
/// The destructor is protected: the owner deletes a processor as its own class, never through
/// this interface.
class LX_INTERFACE_NOVTABLE LX_INTERFACE_API ILxSpatialFilterProcessor {
public:
  /// Special members: there is no state, so nothing is read from `other`, and assignment copies
  /// nothing and returns this object. The constructors and the destructor write only the
  /// object's table pointer: with g++ and clang++ (Linux, MinGW-w64) they install this class's
  /// table there, which the deriving class's constructor then replaces; with MSVC
  /// (`LX_INTERFACE_NOVTABLE`) they write nothing. Once the deriving class's constructor has run,
  /// a processor dispatches through that class's table on every toolchain.
  ///@{
  ILxSpatialFilterProcessor() noexcept;
  ILxSpatialFilterProcessor(const ILxSpatialFilterProcessor& other) noexcept;
  ILxSpatialFilterProcessor& operator=(const ILxSpatialFilterProcessor& other) noexcept;
  ///@}

  /// Acts on `filter`, which stays owned by its caller and must not be kept past the call.
  /// Returns the processor's verdict, which `ProcessFilter` hands back unchanged.
  virtual bool process(ALxSpatialFilter* filter) = 0;

protected:
  /// No work of its own. Protected: a processor is never destroyed through this interface.
  virtual ~ILxSpatialFilterProcessor();
};

} // namespace Norvane::Lumeris::SDK::Interface
