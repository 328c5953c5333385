// SPDX-License-Identifier: Apache-2.0
// settledFileIdentity: the same on every platform, on top of localFileIdentity.
#include "formats/LocalFileIdentity.h"

#include "common/io/OutputFile.h"
#include "common/text/WidePath.h"
#include "formats/PointFile.h"

#include <chrono>
#include <filesystem>
#include <thread>

namespace LumerisSample {
namespace {

/// Longer than the coarsest timestamps of any file system (2 s on FAT).
constexpr std::chrono::seconds kLongestTick{5};

/// The change time a file created now in `folder` gets: the file system's clock there.
long long clockIn(const std::string& folder) {
  const OutputFile probe = OutputFile::scratch(folder, ".lx-clock-", ""); // removed on return
  std::wstring path;
  return widePath(probe.path().c_str(), path) ? localFileIdentity(path).changed : 0;
}

} // namespace

LocalFileIdentity settledFileIdentity(const std::wstring& path, const std::string& name) {
  LocalFileIdentity identity = localFileIdentity(path);
  if (!identity.complete()) {
    return identity;
  }
  std::string folder = std::filesystem::u8path(utf8Path(path)).parent_path().u8string();
  if (folder.empty()) {
    folder = ".";
  }
  const auto giveUp = std::chrono::steady_clock::now() + kLongestTick;
  for (;;) {
    const long long now = clockIn(folder);
    identity = localFileIdentity(path); // taken after the clock was read
    if (!identity.complete() || now > identity.changed) {
      return identity;
    }
    if (std::chrono::steady_clock::now() > giveUp) {
      throw InputError(name + ": its change time does not fall behind its file system's clock "
                              "(the file keeps changing, or the clock was set back)");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

} // namespace LumerisSample
