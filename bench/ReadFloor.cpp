// SPDX-License-Identifier: Apache-2.0
// lumeris-read-floor [--threads N] FILE: the least time any reader of FILE through the library
// can take. Reads the whole file with ReadFile through LxTestFileProtocol, in the block size
// lx-select reads the file's records in, and does nothing else with the bytes. By default one
// thread reads front to back through one handle; with --threads N, N threads each open a handle of
// their own and take the blocks in turn, as lx-select's workers do (0: as many threads as lx-select
// runs by default). Prints "read: BYTES bytes" and "time: SECONDS s", as lx-select prints its time
// (opening the handles and starting the threads included).

#include "formats/PointFile.h"
#include "selection/Selection.h"

#include "common/text/WidePath.h"

#include <SDK/Platform/LxTestFileProtocol.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <thread>
#include <vector>

namespace {

using Norvane::Lumeris::SDK::Interface::ALxFileHandle;
using Norvane::Lumeris::SDK::Interface::LxTestFileProtocol;

/// Reads the blocks of `block` bytes of a `size`-byte file that `next` hands out, through a
/// handle of its own on `path`; false when one cannot be read.
bool readBlocks(LxTestFileProtocol& local, const std::wstring& path, long long size,
                long long block, std::atomic<long long>& next) {
  ALxFileHandle* handle = local.OpenFile(path.c_str());
  if (handle == nullptr) {
    return false;
  }
  std::vector<char> buffer(static_cast<std::size_t>(block));
  bool complete = true;
  for (long long offset = next.fetch_add(block); complete && offset < size;
       offset = next.fetch_add(block)) {
    complete = local.ReadFile(handle, offset, static_cast<int>(std::min(block, size - offset)),
                              buffer.data());
  }
  local.CloseFile(handle);
  return complete;
}

/// Reads the file on `threads` threads; false when a block cannot be read.
bool readFile(LxTestFileProtocol& local, const std::wstring& path, long long size, long long block,
              unsigned threads) {
  std::atomic<long long> next{0};
  if (threads == 1) {
    return readBlocks(local, path, size, block, next);
  }
  std::vector<char> complete(threads, 0);
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < threads; ++i) {
    pool.emplace_back([&, i] { complete[i] = readBlocks(local, path, size, block, next); });
  }
  for (std::thread& thread : pool) {
    thread.join();
  }
  return std::all_of(complete.begin(), complete.end(), [](char c) { return c != 0; });
}

} // namespace

int main(int argc, char** argv) {
  unsigned threads = 1;
  if (argc == 4 && std::strcmp(argv[1], "--threads") == 0) {
    threads = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
    argv += 2;
    argc -= 2;
  }
  std::wstring path;
  if (argc != 2 || std::strcmp(argv[1], "--help") == 0 || !LumerisSample::widePath(argv[1], path)) {
    std::fprintf(stderr, "usage: lumeris-read-floor [--threads N] FILE\n");
    return 2;
  }
  LxTestFileProtocol local;
  long long size = 0;
  long long block = 0;
  try {
    const LumerisSample::PointFile file(local, path, argv[1]);
    size = file.size();
    const unsigned points = LumerisSample::selectionBlockPoints(file.layout());
    block = static_cast<long long>(points) * file.layout().recordLength;
    // 0: as many as lx-select runs by default, one per core for a large file.
    threads = threads > 0
                  ? threads
                  : LumerisSample::selectionThreads(0, (file.layout().count + points - 1) / points);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "lumeris-read-floor: %s\n", error.what());
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  const bool complete = readFile(local, path, size, block, threads);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!complete) {
    std::fprintf(stderr, "lumeris-read-floor: %s: cannot be read\n", argv[1]);
    return 1;
  }
  std::printf("read: %lld bytes\ntime: %.4f s\n", size, seconds);
  return 0;
}
