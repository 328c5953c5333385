// lx-select-memory: the same selection as lx-select, with the file first loaded into a protocol
// of this sample's own that serves files from memory. The selection code sees only
// ILxFileProtocol and cannot tell the difference.

#include "common/CommandLine.h"
#include "formats/PointFile.h"
#include "protocols/MemoryFileProtocol.h"
#include "tools/SelectCommand.h"

#include <SDK/Platform/LxTestFileProtocol.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <vector>

namespace {

using Norvane::Lumeris::SDK::Interface::ALxFileHandle;
using Norvane::Lumeris::SDK::Interface::ILxFileProtocol;
using Norvane::Lumeris::SDK::Interface::LxTestFileProtocol;

/// The whole file at `path`, read in blocks through `protocol`.
std::vector<char> load(ILxFileProtocol& protocol, const std::wstring& path) {
  const long long size = protocol.GetFileSize(path.c_str());
  std::vector<char> bytes(static_cast<std::size_t>(size));
  ALxFileHandle* handle = protocol.OpenFile(path.c_str());
  if (handle == nullptr) {
    throw LumerisSample::InputError("the file cannot be opened");
  }
  bool complete = true;
  for (long long offset = 0; complete && offset < size; offset += 1 << 24) {
    const int block = static_cast<int>(std::min<long long>(1 << 24, size - offset));
    complete = protocol.ReadFile(handle, offset, block, bytes.data() + offset);
  }
  protocol.CloseFile(handle);
  if (!complete) {
    throw LumerisSample::InputError("the file changed while it was loaded");
  }
  return bytes;
}

} // namespace

int main(int argc, char** argv) {
  LumerisSample::Utf8Arguments arguments(argc, argv);
  LxTestFileProtocol local;
  LumerisSample::MemoryFileProtocol memory;
  return LumerisSample::runSelectCommand(arguments.count(), arguments.values(), "lx-select-memory",
                                         [&](const std::wstring& path) -> ILxFileProtocol& {
                                           try {
                                             memory.addFile(path, load(local, path));
                                             std::printf("protocol: in memory\n");
                                           } catch (const std::exception&) {
                                             // Left to the memory protocol, which then reports the
                                             // file as missing.
                                           }
                                           return memory;
                                         });
}
