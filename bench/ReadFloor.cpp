// SPDX-License-Identifier: Apache-2.0
// lumeris-read-floor FILE: the least time any reader of FILE through the library can take. Reads
// the whole file with ReadFile through one LxTestFileProtocol handle, front to back, in the block
// size lx-select reads the file's records in, and does nothing else with the bytes. Prints
// "read: BYTES bytes" and "time: SECONDS s", as lx-select prints its time.

#include "formats/PointFile.h"
#include "selection/Selection.h"

#include "common/text/WidePath.h"

#include <SDK/Platform/LxTestFileProtocol.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

using Norvane::Lumeris::SDK::Interface::ALxFileHandle;
using Norvane::Lumeris::SDK::Interface::LxTestFileProtocol;

int main(int argc, char** argv) {
  std::wstring path;
  if (argc != 2 || !LumerisSample::widePath(argv[1], path)) {
    std::fprintf(stderr, "usage: lumeris-read-floor FILE\n");
    return 2;
  }
  LxTestFileProtocol local;
  long long size = 0;
  long long block = 0;
  try {
    const LumerisSample::PointFile file(local, path, argv[1]);
    size = file.size();
    block = static_cast<long long>(LumerisSample::selectionBlockPoints(file.layout())) *
            file.layout().recordLength;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "lumeris-read-floor: %s\n", error.what());
    return 1;
  }
  std::vector<char> buffer(static_cast<std::size_t>(block));
  const auto start = std::chrono::steady_clock::now();
  ALxFileHandle* handle = local.OpenFile(path.c_str());
  bool complete = handle != nullptr;
  for (long long offset = 0; complete && offset < size; offset += block) {
    complete = local.ReadFile(handle, offset, static_cast<int>(std::min(block, size - offset)),
                              buffer.data());
  }
  if (handle != nullptr) {
    local.CloseFile(handle);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!complete) {
    std::fprintf(stderr, "lumeris-read-floor: %s: cannot be read\n", argv[1]);
    return 1;
  }
  std::printf("read: %lld bytes\ntime: %.4f s\n", size, seconds);
  return 0;
}
