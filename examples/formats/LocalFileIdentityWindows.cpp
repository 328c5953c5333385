// SPDX-License-Identifier: Apache-2.0
// localFileIdentity on Windows: the file's handle opened for its attributes only, the volume
// serial number and file index from GetFileInformationByHandle, the times from FileBasicInfo.
#include "formats/LocalFileIdentity.h"

#include <windows.h>

namespace LumerisSample {
namespace {

/// 100-nanosecond intervals since 1601 as nanoseconds since 1970; 0 stays 0 (not kept).
long long nanoseconds(const LARGE_INTEGER& time) {
  constexpr long long kFrom1601To1970 = 116444736000000000LL;
  return time.QuadPart == 0 ? 0 : (time.QuadPart - kFrom1601To1970) * 100;
}

} // namespace

LocalFileIdentity localFileIdentity(const std::wstring& path) {
  // Sharing everything: the query must not stop another program from writing or renaming.
  const HANDLE handle = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return {};
  }
  BY_HANDLE_FILE_INFORMATION file{};
  FILE_BASIC_INFO times{};
  const bool known = GetFileInformationByHandle(handle, &file) != 0 &&
                     GetFileInformationByHandleEx(handle, FileBasicInfo, &times, sizeof times) != 0;
  CloseHandle(handle);
  if (!known) {
    return {};
  }
  LocalFileIdentity identity;
  identity.size = (static_cast<unsigned long long>(file.nFileSizeHigh) << 32) | file.nFileSizeLow;
  identity.modified = nanoseconds(times.LastWriteTime);
  identity.changed = nanoseconds(times.ChangeTime);
  identity.device = file.dwVolumeSerialNumber;
  identity.inode =
      (static_cast<unsigned long long>(file.nFileIndexHigh) << 32) | file.nFileIndexLow;
  return identity;
}

} // namespace LumerisSample
