// SPDX-License-Identifier: Apache-2.0
// lx-select-memory: the same selection as lx-select, with the file and its chunk index (when
// there is one beside it) first loaded into a protocol of this sample's own that serves files
// from memory. The selection code sees only ILxFileProtocol and cannot tell the difference.

#include "common/io/ProtocolFile.h"
#include "common/text/CommandLine.h"
#include "common/text/Console.h"
#include "common/text/WidePath.h"
#include "formats/ChunkIndex.h"
#include "protocols/MemoryFileProtocol.h"
#include "tools/SelectCommand.h"

#include <SDK/Platform/LxTestFileProtocol.h>

#include <new>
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

/// Loads `path` into `memory`, and its index too when `local` has one: the point file then finds
/// and checks the index in memory as lx-select does beside the file. The file's local identity
/// was read before (runSelectCommand), so an index is trusted only for the file loaded. Throws
/// InputError when the file cannot be loaded; an index that cannot be is left out, and the
/// selection goes on without it, as lx-select does with an index it cannot read.
void loadWithIndex(ILxFileProtocol& local, LumerisSample::MemoryFileProtocol& memory,
                   const std::wstring& path) {
  memory.addFile(path, load(local, path));
  const std::wstring index = LumerisSample::indexPathFor(path);
  if (!local.FileExists(index.c_str())) {
    return;
  }
  try {
    memory.addFile(index, load(local, index));
  } catch (const LumerisSample::InputError& error) {
    LumerisSample::errorLine("lx-select-memory: warning: %s: ignored", error.what());
  } catch (const std::bad_alloc&) {
    LumerisSample::errorLine("lx-select-memory: warning: %s: not enough memory: ignored",
                             LumerisSample::utf8Path(index).c_str());
  }
}

} // namespace

int main(int argc, char** argv) {
  LumerisSample::Utf8Arguments arguments(argc, argv);
  LxTestFileProtocol local;
  LumerisSample::MemoryFileProtocol memory;
  return LumerisSample::runSelectCommand(arguments.count(), arguments.values(), "lx-select-memory",
                                         [&](const std::wstring& path) -> ILxFileProtocol& {
                                           loadWithIndex(local, memory, path);
                                           LumerisSample::printLine("protocol: in memory");
                                           return memory;
                                         });
}
