// SPDX-License-Identifier: Apache-2.0
#include "common/io/ProtocolFile.h"

#include "common/text/Plural.h"

#include <boost/filesystem/exception.hpp>

#include <algorithm>
#include <limits>

namespace LumerisSample {
using Norvane::Lumeris::SDK::Interface::ILxFileProtocol;

// Reads files through a protocol handle and turns the failures it detects into InputError messages
// that start with the given name. The constructor opens the handle, the destructor closes it, and
// a move passes that duty on. sizeOf needs no open file, so a caller can ask for the length first
// and pass it to readAll, which leaves the piecewise transfer to read.
unsigned long long ProtocolFile::sizeOf(ILxFileProtocol& protocol, const std::wstring& path,
                                        const std::string& name) {
  long long size = -1;
  try {
    size = protocol.GetFileSize(path.c_str());
  } catch (const boost::filesystem::filesystem_error& error) {
    // The local protocol's failures; a path that exists but has no size is not a regular file.
    throw InputError(
        name + ": " +
        (protocol.FileExists(path.c_str()) ? "is not a regular file" : error.code().message()));
  }
  if (size < 0) {
    throw InputError(name + ": has no size");
  }
  return static_cast<unsigned long long>(size);
}

ProtocolFile::ProtocolFile(ILxFileProtocol& protocol, const std::wstring& path, std::string name)
    : mProtocol(protocol)
    , mHandle(protocol.OpenFile(path.c_str()))
    , mName(std::move(name)) {
  // The message uses mName because `name` has been moved from. The destructor does not run after
  // this throw, and there is no handle to close.
  if (mHandle == nullptr) {
    throw InputError(mName + ": cannot be opened");
  }
}

ProtocolFile::ProtocolFile(ProtocolFile&& other) noexcept
    : mProtocol(other.mProtocol)
    , mHandle(other.mHandle)
    , mName(std::move(other.mName)) {
  // Only one object may close the handle: with null here, the moved-from one skips CloseFile.
  other.mHandle = nullptr;
}

ProtocolFile::~ProtocolFile() {
  if (mHandle != nullptr) {
    mProtocol.CloseFile(mHandle);
  }
}

void ProtocolFile::read(unsigned long long offset, unsigned long long size, char* buffer) const {
  constexpr auto kLastOffset =
      static_cast<unsigned long long>(std::numeric_limits<long long>::max());
  // Compared by subtraction because offset + size could wrap around; past this check the offsets
  // below fit in long long.
  if (offset > kLastOffset || size > kLastOffset - offset) {
    throw InputError(mName + ": cannot read " + plural(size, "byte") + " at offset " +
                     std::to_string(offset) + ": they lie past the end of any file");
  }
  while (size > 0) {
    // A range of 40,000,000 bytes goes as 16,777,216, 16,777,216 and 6,445,568; the cap also keeps
    // each piece within int.
    const int piece = static_cast<int>(std::min<unsigned long long>(size, kPieceBytes));
    const auto at = static_cast<long long>(offset);
    mProtocol.PrepareRead(mHandle, at, piece);
    if (!mProtocol.ReadFile(mHandle, at, piece, buffer)) {
      throw InputError(mName + ": cannot read " + plural(static_cast<unsigned>(piece), "byte") +
                       " at offset " + std::to_string(offset) +
                       ": truncated or changed while reading?");
    }
    offset += static_cast<unsigned>(piece);
    buffer += piece;
    size -= static_cast<unsigned>(piece);
  }
}

std::vector<char> ProtocolFile::readAll(unsigned long long size) const {
  std::vector<char> bytes(static_cast<std::size_t>(size));
  read(0, size, bytes.data());
  return bytes;
}

} // namespace LumerisSample
