// SPDX-License-Identifier: Apache-2.0
#pragma once

// What the local file system says about one file, read without opening it for reading: enough to
// tell the file from another one and from itself before a write.

#include <string>

namespace LumerisSample {

/// Size, times and file number of a local file. A field the file system does not give is 0.
struct LocalFileIdentity {
  unsigned long long size = 0;
  long long modified = 0; ///< Modification time, nanoseconds since 1970 (UTC).
  /// Change time, nanoseconds since 1970: set by the system on every write and on every change
  /// of the file's times or attributes (POSIX st_ctim, Windows ChangeTime).
  long long changed = 0;
  unsigned long long device = 0; ///< The file system holding the file (st_dev, volume serial).
  unsigned long long inode = 0;  ///< The file's number there (st_ino, file index).

  /// Whether the change time and the file number are known: without them a write that keeps the
  /// size and the modification time, or a copy over the file, cannot be told.
  bool complete() const { return changed != 0 && inode != 0; }
};

/// The identity of the local file `path` (followed through symbolic links); every field 0 when
/// the file cannot be queried. Never throws. Each platform implements it in its own file
/// (LocalFileIdentityPosix.cpp, LocalFileIdentityWindows.cpp). One call costs one stat().
LocalFileIdentity localFileIdentity(const std::wstring& path);

/// The identity of the local file `path` taken once the clock of its file system has moved past
/// the file's change time, so that any later write gives the file another one: the clock is read
/// from a scratch file created (and removed) beside the file, and when the file was changed
/// within the clock's current tick, again after a wait of that tick (milliseconds on Linux; the
/// timestamp granularity on coarser file systems). For writers of an index, whose reader trusts
/// an unchanged change time. An incomplete identity is returned at once. Throws OutputError when
/// no scratch file can be made in the file's folder, InputError naming `name` when its change
/// time stays ahead of the clock for 5 s (the file keeps changing, or the clock was set back).
LocalFileIdentity settledFileIdentity(const std::wstring& path, const std::string& name);

} // namespace LumerisSample
