// SPDX-License-Identifier: Apache-2.0
#pragma once

// One way to read a file through any `ILxFileProtocol`: opened once, closed once, read in
// ranges of any length. Every failure is an InputError naming the file.

#include <SDK/Platform/ILxFileProtocol.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace LumerisSample {

/// A file that cannot be used: one clear sentence, naming the file.
class InputError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

/// One open file of a protocol, closed through that protocol when the object goes. The protocol
/// outlives the object. Calls on one object are serialised by the caller (one handle is one
/// stream); several objects may read the same file on several threads.
class ProtocolFile {
public:
  /// Bytes one ReadFile call asks for at most; longer ranges are read in pieces of this size.
  static constexpr int kPieceBytes = 1 << 24;

  /// The size of `path` as `protocol` gives it. Throws InputError "NAME: cause" when the
  /// protocol cannot tell (a missing file, a folder, an error of the file system).
  static unsigned long long sizeOf(Norvane::Lumeris::SDK::Interface::ILxFileProtocol& protocol,
                                   const std::wstring& path, const std::string& name);

  /// Opens `path`; `name` is how messages name it (UTF-8, as the user gave it: the console
  /// escapes it). Throws InputError "NAME: cannot be opened".
  ProtocolFile(Norvane::Lumeris::SDK::Interface::ILxFileProtocol& protocol,
               const std::wstring& path, std::string name);
  ProtocolFile(ProtocolFile&& other) noexcept;
  ProtocolFile(const ProtocolFile&) = delete;
  ProtocolFile& operator=(const ProtocolFile&) = delete;
  ProtocolFile& operator=(ProtocolFile&&) = delete;
  ~ProtocolFile();

  /// Reads `size` bytes at absolute `offset` into `buffer` (caller-owned, at least `size`
  /// bytes), announcing each piece with PrepareRead. Throws InputError when fewer bytes came.
  void read(unsigned long long offset, unsigned long long size, char* buffer) const;
  /// The first `size` bytes of the file. Throws InputError, or std::bad_alloc when they cannot
  /// be held.
  std::vector<char> readAll(unsigned long long size) const;

  const std::string& name() const { return mName; }

private:
  Norvane::Lumeris::SDK::Interface::ILxFileProtocol& mProtocol;
  Norvane::Lumeris::SDK::Interface::ALxFileHandle* mHandle = nullptr;
  std::string mName;
};

} // namespace LumerisSample
