// SPDX-License-Identifier: Apache-2.0
// lx-select: selects the points of a LAS or PLY file inside a region, reading the file through
// the library's local file protocol. Run with --help for the arguments.

#include "common/text/CommandLine.h"
#include "tools/SelectCommand.h"

#include <SDK/Platform/LxTestFileProtocol.h>

int main(int argc, char** argv) {
  LumerisSample::Utf8Arguments arguments(argc, argv);
  Norvane::Lumeris::SDK::Interface::LxTestFileProtocol local;
  return LumerisSample::runSelectCommand(
      arguments.count(), arguments.values(), "lx-select",
      [&](const std::wstring&) -> Norvane::Lumeris::SDK::Interface::ILxFileProtocol& {
        return local;
      });
}
