// SPDX-License-Identifier: Apache-2.0
#include "protocols/MemoryFileProtocol.h"

#include "common/text/WidePath.h"

#include <boost/filesystem/exception.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace LumerisSample {
namespace {

/// What a handle of this protocol designates.
struct Cursor {
  std::shared_ptr<const std::vector<char>> bytes;
  bool failed = false;
};

Cursor* cursorOf(MemoryFileProtocol::ALxFileHandle* handle) {
  return reinterpret_cast<Cursor*>(handle);
}

} // namespace

void MemoryFileProtocol::addFile(const std::wstring& path, std::vector<char> bytes) {
  mFiles[path] = std::make_shared<const std::vector<char>>(std::move(bytes));
}

bool MemoryFileProtocol::FileExists(const wchar_t* path) {
  return mFiles.count(path) != 0;
}

long long MemoryFileProtocol::GetFileSize(const wchar_t* path) {
  const auto found = mFiles.find(path);
  if (found == mFiles.end()) {
    throw boost::filesystem::filesystem_error(
        "boost::filesystem::file_size", utf8Path(path),
        boost::system::error_code(ENOENT, boost::system::system_category()));
  }
  return static_cast<long long>(found->second->size());
}

MemoryFileProtocol::ALxFileHandle* MemoryFileProtocol::OpenFile(const wchar_t* path) {
  const auto found = mFiles.find(path);
  if (found == mFiles.end()) {
    return nullptr;
  }
  ++mOpen;
  return reinterpret_cast<ALxFileHandle*>(new Cursor{found->second});
}

void MemoryFileProtocol::PrepareRead(ALxFileHandle*, long long, int) {}

bool MemoryFileProtocol::ReadFile(ALxFileHandle* handle, long long offset, int size, char* buffer) {
  if (handle == nullptr) {
    return false;
  }
  Cursor& cursor = *cursorOf(handle);
  const auto length = static_cast<long long>(cursor.bytes->size());
  if (cursor.failed || offset < 0 || size < 0) {
    cursor.failed = true;
    return false;
  }
  const long long available = std::max(0LL, std::min<long long>(size, length - offset));
  if (available > 0) {
    std::memcpy(buffer, cursor.bytes->data() + offset, static_cast<std::size_t>(available));
  }
  cursor.failed = available < size;
  return !cursor.failed;
}

bool MemoryFileProtocol::CloseFile(ALxFileHandle* handle) {
  if (handle == nullptr) {
    return false;
  }
  delete cursorOf(handle);
  --mOpen;
  return true;
}

} // namespace LumerisSample
