// lx-dump: shows the size of a file and a hex dump of one byte range, read through the local
// file protocol.
//
//   lx-dump FILE [OFFSET [SIZE]]      SIZE defaults to 256 bytes, OFFSET to 0

#include "../common/WidePath.h"

#include <SDK/Platform/LxTestFileProtocol.h>

#include <boost/filesystem/exception.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Norvane::Lumeris::SDK::Interface::ALxFileHandle;
using Norvane::Lumeris::SDK::Interface::ILxFileProtocol;
using Norvane::Lumeris::SDK::Interface::LxTestFileProtocol;

bool parseNumber(const char* text, long long& value) {
  char* end = nullptr;
  value = std::strtoll(text, &end, 0);
  return end != text && *end == '\0' && value >= 0;
}

void dump(const std::vector<char>& bytes, long long offset) {
  for (std::size_t row = 0; row < bytes.size(); row += 16) {
    std::printf("%08llx ", static_cast<unsigned long long>(offset) + row);
    std::string text;
    for (std::size_t i = row; i < row + 16; ++i) {
      if (i < bytes.size()) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        std::printf(" %02x", byte);
        text += (byte >= 0x20 && byte < 0x7F) ? static_cast<char>(byte) : '.';
      } else {
        std::printf("   ");
      }
    }
    std::printf("  %s\n", text.c_str());
  }
}

/// Reads [offset, offset + size) of `path` through any protocol, clipped to the file's end.
int show(ILxFileProtocol& protocol, const std::wstring& path, const char* name, long long offset,
         long long size) {
  const long long fileSize = protocol.GetFileSize(path.c_str());
  std::printf("%s: %lld bytes\n", name, fileSize);
  if (offset > fileSize) {
    std::fprintf(stderr, "lx-dump: offset %lld is beyond the end of %s\n", offset, name);
    return 1;
  }
  const long long wanted = std::min(size, fileSize - offset);
  ALxFileHandle* handle = protocol.OpenFile(path.c_str());
  if (handle == nullptr) {
    std::fprintf(stderr, "lx-dump: cannot open %s\n", name);
    return 1;
  }
  std::vector<char> bytes(static_cast<std::size_t>(wanted));
  protocol.PrepareRead(handle, offset, static_cast<int>(wanted));
  const bool read = protocol.ReadFile(handle, offset, static_cast<int>(wanted), bytes.data());
  protocol.CloseFile(handle);
  if (!read) {
    std::fprintf(stderr, "lx-dump: cannot read %s\n", name);
    return 1;
  }
  dump(bytes, offset);
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  long long offset = 0;
  long long size = 256;
  if (argc < 2 || argc > 4 || (argc > 2 && !parseNumber(argv[2], offset)) ||
      (argc > 3 && (!parseNumber(argv[3], size) || size > (1 << 20)))) {
    std::fprintf(stderr, "usage: lx-dump FILE [OFFSET [SIZE <= 1048576]]\n");
    return 2;
  }
  std::wstring path;
  if (!LumerisSample::widePath(argv[1], path)) {
    std::fprintf(stderr, "lx-dump: %s is not UTF-8 text\n", argv[1]);
    return 1;
  }
  try {
    LxTestFileProtocol protocol;
    return show(protocol, path, argv[1], offset, size);
  } catch (const boost::filesystem::filesystem_error& error) {
    std::fprintf(stderr, "lx-dump: %s\n", error.what());
    return 1;
  }
}
