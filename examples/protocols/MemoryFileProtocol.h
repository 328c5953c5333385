// SPDX-License-Identifier: Apache-2.0
#pragma once

// A file protocol of the sample's own: files held in memory. Code written against
// ILxFileProtocol reads them exactly as it reads local files.

#include <SDK/Platform/ILxFileProtocol.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace LumerisSample {

/// Files held in memory, named by wide paths. Reads follow the local protocol's contract: each
/// ReadFile seeks to its own offset; a read that cannot deliver every byte stores what there is,
/// returns false and fails the handle until it is closed. Files must outlive their handles.
class MemoryFileProtocol : public Norvane::Lumeris::SDK::Interface::ILxFileProtocol {
public:
  using ALxFileHandle = Norvane::Lumeris::SDK::Interface::ALxFileHandle;

  /// Adds (or replaces) the file `path` with `bytes`.
  void addFile(const std::wstring& path, std::vector<char> bytes);

  bool FileExists(const wchar_t* path) override;
  /// Throws boost::filesystem::filesystem_error for a path it does not hold, as the local
  /// protocol does.
  long long GetFileSize(const wchar_t* path) override;
  ALxFileHandle* OpenFile(const wchar_t* path) override;
  void PrepareRead(ALxFileHandle* handle, long long offset, int size) override;
  bool ReadFile(ALxFileHandle* handle, long long offset, int size, char* buffer) override;
  bool CloseFile(ALxFileHandle* handle) override;

  /// Handles open now.
  std::size_t openHandles() const { return mOpen; }

private:
  std::map<std::wstring, std::shared_ptr<const std::vector<char>>> mFiles;
  std::size_t mOpen = 0;
};

} // namespace LumerisSample
