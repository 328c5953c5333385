// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <SDK/Platform/ILxFileProtocol.h>

namespace Norvane::Lumeris::SDK::Interface {

/// The file protocol of the local file system. Create it directly, by value or on the heap, and
/// pass it wherever an `ILxFileProtocol` is expected.
///
/// The protocol holds no state: all state of an open file lives in its handle, so a handle may be
/// read and closed through any `LxTestFileProtocol`, also after the one that opened it is gone.
/// Destroying a protocol does not close its handles.
///
/// Paths: on Windows a wide path is the native form and is passed on unconverted. Elsewhere the
/// platform convention is that a wide path is Unicode text (UTF-32), handed to the file system
/// as UTF-8 whatever the process locale; a wide string that is not valid Unicode names no file.
///
/// Threads: operations may run on several threads at once for different paths and handles. Calls
/// on one handle must not overlap; the caller serialises them.
class LX_INTERFACE_API LxTestFileProtocol : public ILxFileProtocol {
public:
  /// Special members: the constructors install this class's operation table and read nothing
  /// from `other` (the protocol has no state to copy or move); assignments copy and move nothing
  /// and return this object. The destructor (below) leaves open handles open.
  ///@{
  LxTestFileProtocol() noexcept;
  LxTestFileProtocol(const LxTestFileProtocol& other) noexcept;
  LxTestFileProtocol(LxTestFileProtocol&& other) noexcept;
  LxTestFileProtocol& operator=(const LxTestFileProtocol& other) noexcept;
  LxTestFileProtocol& operator=(LxTestFileProtocol&& other) noexcept;
  ///@}

  /// True when the status of `path` (following links) shows an existing entry of any kind,
  /// directories included; false when the path, a directory on the way to it or a link's target
  /// is not found. Any other failure of the status query (a loop of links, access denied) throws
  /// `boost::filesystem::filesystem_error`, whose what-message begins
  /// "boost::filesystem::status".
  bool FileExists(const wchar_t* path) override;

  /// Size in bytes of the regular file at `path`, never negative. Throws
  /// `boost::filesystem::filesystem_error`, what-message beginning
  /// "boost::filesystem::file_size", when the size cannot be read: the file is missing or
  /// refused, or `path` names a directory or does not name a file at all.
  long long GetFileSize(const wchar_t* path) override;

  /// Opens the regular file at `path` for binary reading, sharing it with other readers and
  /// writers. Returns a new handle positioned at the first byte, or null when the file cannot be
  /// opened (missing, refused) or is not a regular file: a directory, and anything whose reads
  /// could block or never end (a FIFO, a socket, a device, a console), links followed.
  ///
  /// Does not wait: the file is opened without blocking, its kind is checked on the open file and
  /// the handle reads that very file, so the path cannot be replaced in between. Where the C++
  /// runtime cannot be handed an open file (other than libstdc++), the stream opens it again
  /// through /proc/self/fd or /dev/fd, which still names that file; only where neither exists is
  /// the path opened again, and a FIFO put there in that moment blocks. On Windows with such a
  /// runtime the stream opens the path and its kind is asked of the path afterwards: a path
  /// replaced in that moment is judged by its new entry.
  ///
  /// Each call opens the file anew: handles are independent. Throws only `std::bad_alloc`,
  /// leaving nothing allocated or open.
  ALxFileHandle* OpenFile(const wchar_t* path) override;

  /// Does nothing and reads none of its arguments: any handle, even null or closed, is harmless.
  void PrepareRead(ALxFileHandle* handle, long long offset, int size) override;

  /// Reads `size` bytes at absolute `offset` into `buffer` (caller-owned, at least `size` bytes).
  /// Returns true when all of them came; a read ending exactly at the last byte succeeds, and a
  /// read of 0 bytes at any offset of 0 or more succeeds and stores nothing. A read that runs
  /// past the end stores the bytes the file holds from `offset` to its end (none when it starts
  /// at the end or beyond); one whose offset or size is negative, or whose end lies beyond the
  /// largest `long long`, stores nothing. Either returns false and fails the handle for good:
  /// every later `ReadFile` on it returns false and stores nothing; only `CloseFile` remains.
  /// Null handle: false, buffer untouched. Never throws.
  bool ReadFile(ALxFileHandle* handle, long long offset, int size, char* buffer) override;

  /// Closes the file and frees the handle, failed or not, and returns true; false for a null
  /// handle. A handle that is closed or was not made by this protocol class must not be passed.
  /// Never throws.
  bool CloseFile(ALxFileHandle* handle) override;

  /// No work of its own; open handles stay open.
  ~LxTestFileProtocol() override;
};

} // namespace Norvane::Lumeris::SDK::Interface
