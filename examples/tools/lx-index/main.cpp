// lx-index FILE: writes the chunk index of a LAS or PLY file beside it (FILE.lxi), so that
// lx-select skips the chunks outside a region without reading them.

#include "common/WidePath.h"
#include "formats/ChunkIndex.h"
#include "formats/PointCloudFile.h"

#include <SDK/Platform/LxTestFileProtocol.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using namespace LumerisSample;

/// Writes `bytes` to `path` through a temporary file in the same folder, renamed into place
/// when complete.
bool writeWhole(const std::filesystem::path& path, const std::vector<char>& bytes) {
  std::filesystem::path temporary = path;
  temporary += ".partial";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
      std::error_code ignored;
      std::filesystem::remove(temporary, ignored);
      return false;
    }
  }
  std::error_code error;
  std::filesystem::rename(temporary, path, error);
  if (error) {
    std::filesystem::remove(temporary, error);
    return false;
  }
  return true;
}

} // namespace

int main(int argc, char** argv) {
  const char* program = "lx-index";
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::printf("usage: %s FILE\n\n"
                "Writes FILE.lxi, the chunk index of FILE (LAS 1.0-1.4 or binary little-endian\n"
                "PLY): the box of every run of %u points. lx-select and lx-info use it while it\n"
                "matches FILE and ignore it, with a warning, once FILE has changed.\n",
                program, PointCloudFile::kChunkPoints);
    return 0;
  }
  if (argc != 2 || argv[1][0] == '-') {
    std::fprintf(stderr, "%s: give one point file (see --help)\n", program);
    return 2;
  }
  const std::string name = argv[1];
  std::wstring path;
  if (!widePath(name.c_str(), path)) {
    std::fprintf(stderr, "%s: %s: the name is not UTF-8 text\n", program, name.c_str());
    return 1;
  }
  try {
    Norvane::Lumeris::SDK::Interface::LxTestFileProtocol local;
    const PointCloudFile cloud(local, path, name, modificationTime(path), false);
    const ChunkIndex index = cloud.buildIndex();
    const std::wstring indexPath = indexPathFor(path);
    if (!writeWhole(std::filesystem::path(indexPath), index.encode())) {
      std::fprintf(stderr, "%s: %s.lxi: cannot be written\n", program, name.c_str());
      return 1;
    }
    std::printf("index: %s.lxi (%zu chunks of up to %u points, %llu points)\n", name.c_str(),
                index.chunks.size(), PointCloudFile::kChunkPoints, index.identity.pointCount);
    return 0;
  } catch (const std::exception& error) { // InputError, or out of memory
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", program, error.what());
    return 1;
  }
}
