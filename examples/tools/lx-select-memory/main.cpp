// SPDX-License-Identifier: Apache-2.0
// lx-select-memory: the same selection as lx-select, with the file first loaded into a protocol
// of this sample's own that serves files from memory. The selection code sees only
// ILxFileProtocol and cannot tell the difference.

#include "common/io/ProtocolFile.h"
#include "common/text/CommandLine.h"
#include "common/text/Console.h"
#include "common/text/WidePath.h"
#include "protocols/MemoryFileProtocol.h"
#include "tools/SelectCommand.h"

#include <SDK/Platform/LxTestFileProtocol.h>

#include <vector>

namespace {

using Norvane::Lumeris::SDK::Interface::ILxFileProtocol;
using Norvane::Lumeris::SDK::Interface::LxTestFileProtocol;

/// The whole file at `path`, read through `protocol`. Throws InputError naming the file and the
/// cause.
std::vector<char> load(ILxFileProtocol& protocol, const std::wstring& path) {
  const std::string name = LumerisSample::utf8Path(path);
  const unsigned long long size = LumerisSample::ProtocolFile::sizeOf(protocol, path, name);
  return LumerisSample::ProtocolFile(protocol, path, name).readAll(size);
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
