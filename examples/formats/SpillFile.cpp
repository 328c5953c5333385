// SPDX-License-Identifier: Apache-2.0
#include "formats/SpillFile.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <random>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace LumerisSample {
namespace {

/// Creates a new file at `path` for reading and writing, exclusively: never through a name or
/// link that already exists. Null, with errno set, when it cannot.
std::FILE* createExclusive(const std::filesystem::path& path) {
#if defined(_WIN32)
  const int fd =
      ::_wopen(path.c_str(), _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
  std::FILE* file = fd < 0 ? nullptr : ::_fdopen(fd, "w+b");
  if (fd >= 0 && file == nullptr) {
    ::_close(fd);
  }
#else
  const int fd =
      ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
  std::FILE* file = fd < 0 ? nullptr : ::fdopen(fd, "w+b");
  if (fd >= 0 && file == nullptr) {
    ::close(fd);
  }
#endif
  return file;
}

/// A new private file of a random name in the temporary folder, and its path. Null when none
/// can be made.
std::FILE* createSpill(const std::filesystem::path& folder, std::filesystem::path& path) {
  std::random_device entropy;
  for (int attempt = 0; attempt < 64; ++attempt) {
    const unsigned long long name = (static_cast<unsigned long long>(entropy()) << 32) ^
                                    static_cast<unsigned long long>(entropy());
    path = folder / ("lx-spill-" + std::to_string(name) + ".tmp");
    if (std::FILE* file = createExclusive(path)) {
      return file;
    }
    if (errno != EEXIST) {
      return nullptr;
    }
  }
  return nullptr;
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
    std::filesystem::path folder;
    try {
      folder = std::filesystem::temp_directory_path();
    } catch (const std::filesystem::filesystem_error& error) {
      fail("has no folder: " + error.code().message());
    }
    std::filesystem::path path;
    mFile = createSpill(folder, path);
    if (mFile == nullptr) {
      fail("cannot be made in " + folder.string() + ": " + std::generic_category().message(errno));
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
