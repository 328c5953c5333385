// SPDX-License-Identifier: Apache-2.0
#pragma once

// A stream of fixed-size items too long to hold in memory, kept in a temporary file.

#include <cstddef>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace LumerisSample {

/// The temporary file of a SpillFile cannot be made, written or read back.
class SpillError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

/// Items of one size, appended in order and read back in order, any number of times. Holds at
/// most one block of items in memory: the first block never leaves it, and only when it fills is
/// a temporary file made (in the system's temporary folder), which goes with the object.
///
/// The file is made by `createUniqueFile` (common/io/OutputFile.h), exclusively, private and
/// open for reading and writing through one stream: an OutputFile would not do, being
/// write-only and kept in the folder until it goes. On POSIX the file is unlinked as soon as it
/// is made, so that nothing is left behind however the process ends (it needs none of
/// OutputFile's removal on signals); on Windows it is removed when the object goes.
class SpillFile {
public:
  /// Items of `itemBytes` bytes, `blockItems` of them held in memory at once. `purpose` names
  /// the data in error messages ("the points of out.las").
  SpillFile(std::size_t itemBytes, std::size_t blockItems, std::string purpose);
  SpillFile(const SpillFile&) = delete;
  SpillFile& operator=(const SpillFile&) = delete;
  ~SpillFile();

  /// Appends the `itemBytes` bytes at `item`. Throws SpillError when the file cannot be written.
  void append(const void* item);
  /// Items appended.
  unsigned long long size() const { return mCount; }
  /// Hands every item, in order, to `visit`, a block of at most `blockItems` at a time; the
  /// memory is valid for the call only. Throws SpillError when the file cannot be read back,
  /// and passes on what `visit` throws.
  void replay(const std::function<void(const char* items, std::size_t count)>& visit);

private:
  /// Makes the temporary file. Throws SpillError.
  void create();
  void flush();
  [[noreturn]] void fail(const std::string& what) const;

  std::size_t mItemBytes;
  std::size_t mBlockItems;
  std::string mPurpose;
  std::vector<char> mBlock; // items not yet in the file
  std::FILE* mFile = nullptr;
  std::string mPath; // of mFile (UTF-8), while it is still to be removed
  unsigned long long mCount = 0;
};

} // namespace LumerisSample
