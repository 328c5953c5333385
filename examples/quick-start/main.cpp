// SPDX-License-Identifier: Apache-2.0
// Reads the first bytes of a file through the local file protocol.
#include <SDK/Platform/LxTestFileProtocol.h>

#include <boost/filesystem/exception.hpp>

#include <cstdio>

using namespace Norvane::Lumeris::SDK::Interface;

int main() {
  LxTestFileProtocol local;
  ILxFileProtocol& files = local; // code that reads files needs only the interface
#if defined(_WIN32)
  const wchar_t* path = L"C:\\Windows\\win.ini";
#else
  const wchar_t* path = L"/etc/os-release";
#endif
  try {
    std::printf("%lld bytes\n", files.GetFileSize(path)); // throws if it cannot be sized
  } catch (const boost::filesystem::filesystem_error& error) {
    std::printf("%s\n", error.what());
    return 1;
  }
  ALxFileHandle* file = files.OpenFile(path); // null when it cannot be opened
  if (file == nullptr) {
    return 1;
  }
  char head[16];
  const bool complete = files.ReadFile(file, 0, sizeof head, head); // absolute offset 0

  files.CloseFile(file); // exactly once per handle
  std::printf("%s: %.16s\n", complete ? "read" : "short", head);
  return complete ? 0 : 1;
}
