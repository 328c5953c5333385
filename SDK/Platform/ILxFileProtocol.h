// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <SDK/Platform/LxInterfaceExport.h>

namespace Norvane::Lumeris::SDK::Interface {

/// Opaque handle to one file opened by a protocol. Declared only and never defined: callers
/// hold and pass `ALxFileHandle*` values and never dereference them. Null stands for no file.
class ALxFileHandle;

/// The contract through which the kit reads files: existence and size of a path, and byte
/// ranges at absolute offsets through a handle. The protocol decides where the bytes come from.
///
/// Ownership: whoever created the concrete protocol destroys it through the concrete type; the
/// destructor here is protected, so code holding only `ILxFileProtocol*` cannot delete it. Every
/// non-null handle is passed to `CloseFile` of the protocol that made it exactly once, before
/// that protocol is destroyed, and is not used afterwards.
///
/// Paths are null-terminated wide strings and never null. Operations may let exceptions through
/// (the local protocol does for `FileExists` and `GetFileSize`).
class LX_INTERFACE_API ILxFileProtocol {
public:
  /// Special members: the constructors install this class's operation table and read nothing
  /// from `other` (there is no state); assignment copies nothing and returns this object. The
  /// destructor is protected (below).
  ///@{
  ILxFileProtocol() noexcept;
  ILxFileProtocol(const ILxFileProtocol& other) noexcept;
  ILxFileProtocol& operator=(const ILxFileProtocol& other) noexcept;
  ///@}

  /// Whether `path` names something that exists (a file, a directory, ...). False means only
  /// that the path does not exist.
  virtual bool FileExists(const wchar_t* path) = 0;

  /// Size in bytes of the file at `path`. No value is reserved for failure: a protocol reports
  /// failure by an exception.
  virtual long long GetFileSize(const wchar_t* path) = 0;

  /// Opens `path` for reading. Returns a new handle, or null when the file cannot be opened.
  virtual ALxFileHandle* OpenFile(const wchar_t* path) = 0;

  /// Announces that the next `ReadFile` on `handle` asks for `size` bytes at `offset`. A protocol
  /// may use it to fetch ahead, or ignore it.
  virtual void PrepareRead(ALxFileHandle* handle, long long offset, int size) = 0;

  /// Copies `size` bytes starting at absolute byte `offset` to the front of `buffer`
  /// (caller-owned, at least `size` bytes). Returns true when all of them came; false otherwise,
  /// including for a null handle. Does not report how many bytes were stored.
  virtual bool ReadFile(ALxFileHandle* handle, long long offset, int size, char* buffer) = 0;

  /// Closes the file and releases `handle`, which is dead afterwards. False for a null handle.
  virtual bool CloseFile(ALxFileHandle* handle) = 0;

protected:
  /// No work of its own. Protected: a protocol is never destroyed through this interface.
  virtual ~ILxFileProtocol();
};

} // namespace Norvane::Lumeris::SDK::Interface
