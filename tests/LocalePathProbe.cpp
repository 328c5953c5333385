// SPDX-License-Identifier: Apache-2.0
// Child process of the locale tests: works on a non-ASCII file name through the local protocol
// in whatever locale its environment names. Exit status 0 when everything came out right.
//
//   LocalePathProbe FOLDER                     FOLDER (ASCII) holds "données_点云.bin" =
//   "0123456789" LocalePathProbe --boost-conversion-throws  status 0 if Boost's own conversion of
//   that name
//                                              throws in this environment

#include <SDK/Platform/LxTestFileProtocol.h>

#include <boost/filesystem/path.hpp>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

namespace {

using Norvane::Lumeris::SDK::Interface::ALxFileHandle;
using Norvane::Lumeris::SDK::Interface::LxTestFileProtocol;

const wchar_t* const kName = L"données_点云.bin";

int fail(const char* what) {
  std::fprintf(stderr, "probe: %s\n", what);
  return 1;
}

int boostConversionThrows() {
  try {
    const boost::filesystem::path path(kName);
    return fail(("no exception; converted to " + path.string()).c_str());
  } catch (const std::exception&) {
    return 0;
  }
}

int useProtocol(const char* folder) {
  std::wstring path;
  for (const char* p = folder; *p != '\0'; ++p) {
    if (static_cast<unsigned char>(*p) >= 0x80) {
      return fail("folder must be ASCII");
    }
    path += static_cast<wchar_t>(*p);
  }
  path += L'/';
  const std::wstring missing = path + L"absent_点云.bin";
  path += kName;

  try {
    LxTestFileProtocol protocol;
    if (!protocol.FileExists(path.c_str())) {
      return fail("FileExists is false");
    }
    if (protocol.FileExists(missing.c_str())) {
      return fail("FileExists is true for a missing file");
    }
    if (protocol.GetFileSize(path.c_str()) != 10) {
      return fail("wrong size");
    }
    ALxFileHandle* handle = protocol.OpenFile(path.c_str());
    if (handle == nullptr) {
      return fail("OpenFile gave null");
    }
    char buffer[4];
    const bool read = protocol.ReadFile(handle, 3, 4, buffer);
    protocol.CloseFile(handle);
    if (!read || std::memcmp(buffer, "3456", 4) != 0) {
      return fail("wrong bytes");
    }
  } catch (const std::exception& error) {
    return fail(error.what());
  }
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    return fail("usage: LocalePathProbe FOLDER | --boost-conversion-throws");
  }
  if (std::strcmp(argv[1], "--boost-conversion-throws") == 0) {
    return boostConversionThrows();
  }
  return useProtocol(argv[1]);
}
