#pragma once

#include <SDK/Platform/LxInterfaceExport.h>

namespace Norvane::Lumeris::SDK::Interface {

class ALxSpatialFilter;

/// Code that acts on a spatial filter as a whole (indexes, renderers, serialisers) receives the
/// filter through this interface from `ALxSpatialFilter::ProcessFilter`.
///
/// The constructors, assignment and destructor write nothing; once the deriving class's
/// constructor has run, a processor dispatches through that class's table. The destructor is
/// protected: the owner deletes a processor as its own class, never through this interface.
class LX_INTERFACE_NOVTABLE LX_INTERFACE_API ILxSpatialFilterProcessor {
public:
  /// Writes nothing.
  ILxSpatialFilterProcessor() noexcept;
  /// Writes nothing: there is no state to copy.
  ILxSpatialFilterProcessor(const ILxSpatialFilterProcessor& other) noexcept;
  /// Copies nothing; returns this object.
  ILxSpatialFilterProcessor& operator=(const ILxSpatialFilterProcessor& other) noexcept;

  /// Acts on `filter`, which stays owned by its caller and must not be kept past the call.
  /// Returns the processor's verdict, which `ProcessFilter` hands back unchanged.
  virtual bool process(ALxSpatialFilter* filter) = 0;

protected:
  /// No effect. Protected: a processor is never destroyed through this interface.
  virtual ~ILxSpatialFilterProcessor();
};

} // namespace Norvane::Lumeris::SDK::Interface
