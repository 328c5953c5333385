// SPDX-License-Identifier: Apache-2.0
// lx-select-memory: the same selection as lx-select, with the file first loaded into a protocol
// of this sample's own that serves files from memory. The selection code sees only
// ILxFileProtocol and cannot tell the difference.

#include "common/text/CommandLine.h"
#include "common/text/Console.h"
#include "common/text/WidePath.h"
#include "formats/PointFile.h"
#include "protocols/MemoryFileProtocol.h"
#include "tools/SelectCommand.h"

#include <SDK/Platform/LxTestFileProtocol.h>

#include <boost/filesystem/exception.hpp>

#include <algorithm>
#include <vector>

namespace {

using Norvane::Lumeris::SDK::Interface::ALxFileHandle;
using Norvane::Lumeris::SDK::Interface::ILxFileProtocol;
using Norvane::Lumeris::SDK::Interface::LxTestFileProtocol;

/// The whole file at `path`, read in blocks through `protocol`. Throws InputError naming the
/// file and the cause.
std::vector<char> load(ILxFileProtocol& protocol, const std::wstring& path) {
  const std::string name = LumerisSample::utf8Path(path);
  long long size = 0;
  try {
    size = protocol.GetFileSize(path.c_str());
  } catch (const boost::filesystem::filesystem_error& error) {
    throw LumerisSample::InputError(name + ": " + error.code().message());
  }
  std::vector<char> bytes(static_cast<std::size_t>(size));
  ALxFileHandle* handle = protocol.OpenFile(path.c_str());
  if (handle == nullptr) {
    throw LumerisSample::InputError(name + ": cannot be opened");
  }
  bool complete = true;
  for (long long offset = 0; complete && offset < size; offset += 1 << 24) {
    const int block = static_cast<int>(std::min<long long>(1 << 24, size - offset));
    complete = protocol.ReadFile(handle, offset, block, bytes.data() + offset);
  }
  protocol.CloseFile(handle);
  if (!complete) {
    throw LumerisSample::InputError(name + ": cannot be read whole: truncated while loading?");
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
                                           memory.addFile(path, load(local, path));
                                           LumerisSample::printLine("protocol: in memory");
                                           return memory;
                                         });
}
