#include "formats/SpillFile.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <system_error>

#if defined(_WIN32)
#include <process.h>
#else
#include <unistd.h>
#endif

namespace LumerisSample {
namespace {

long processId() {
#if defined(_WIN32)
  return _getpid();
#else
  return static_cast<long>(::getpid());
#endif
}

/// A path in the temporary folder that no other SpillFile of this process uses.
std::filesystem::path spillPath() {
  static std::atomic<unsigned long> made{0};
  return std::filesystem::temp_directory_path() /
         ("lx-spill-" + std::to_string(processId()) + "-" + std::to_string(made++) + ".tmp");
}

} // namespace

SpillFile::SpillFile(std::size_t itemBytes, std::size_t blockItems, std::string purpose)
    : mItemBytes(itemBytes)
    , mBlockItems(blockItems)
    , mPurpose(std::move(purpose)) {
  mBlock.reserve(mItemBytes * mBlockItems);
}

SpillFile::~SpillFile() {
  if (mFile != nullptr) {
    std::fclose(mFile);
  }
  if (!mPath.empty()) {
    std::error_code ignored;
    std::filesystem::remove(mPath, ignored);
  }
}

void SpillFile::fail(const std::string& what) const {
  throw SpillError("the temporary file for " + mPurpose + " " + what);
}

void SpillFile::append(const void* item) {
  if (mBlock.size() == mItemBytes * mBlockItems) {
    flush();
  }
  const char* bytes = static_cast<const char*>(item);
  mBlock.insert(mBlock.end(), bytes, bytes + mItemBytes);
  ++mCount;
}

void SpillFile::flush() {
  if (mFile == nullptr) {
    std::filesystem::path path;
    try {
      path = spillPath();
    } catch (const std::filesystem::filesystem_error& error) {
      fail("has no folder: " + error.code().message());
    }
    mFile = std::fopen(path.string().c_str(), "w+b");
    if (mFile == nullptr) {
      fail("cannot be made in " + path.parent_path().string());
    }
    mPath = path.string();
#if !defined(_WIN32)
    // Gone from the folder at once: the open file stays readable, and nothing is left behind
    // however the process ends. Windows removes it in the destructor instead.
    if (std::remove(mPath.c_str()) == 0) {
      mPath.clear();
    }
#endif
  }
  if (std::fwrite(mBlock.data(), 1, mBlock.size(), mFile) != mBlock.size()) {
    fail("cannot be written (disk full?)");
  }
  mBlock.clear();
}

void SpillFile::replay(const std::function<void(const char* items, std::size_t count)>& visit) {
  const unsigned long long inFile = mCount - mBlock.size() / mItemBytes;
  if (inFile > 0) {
    if (std::fflush(mFile) != 0 || std::fseek(mFile, 0, SEEK_SET) != 0) {
      fail("cannot be read back");
    }
    std::vector<char> block(mItemBytes * mBlockItems);
    for (unsigned long long done = 0; done < inFile;) {
      const std::size_t n =
          static_cast<std::size_t>(std::min<unsigned long long>(mBlockItems, inFile - done));
      if (std::fread(block.data(), mItemBytes, n, mFile) != n) {
        fail("cannot be read back");
      }
      visit(block.data(), n);
      done += n;
    }
    if (std::fseek(mFile, 0, SEEK_END) != 0) { // appending may go on
      fail("cannot be read back");
    }
  }
  if (!mBlock.empty()) {
    visit(mBlock.data(), mBlock.size() / mItemBytes);
  }
}

} // namespace LumerisSample
