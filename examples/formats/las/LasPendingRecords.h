// SPDX-License-Identifier: Apache-2.0
#pragma once

// Records that wait for the grid their positions go on, which depends on every point.

#include "formats/SpillFile.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace LumerisSample {

/// Records of one length, each with its position unless the record itself tells it, kept in
/// order until replayed: about 8 MiB of them in memory, the rest in a SpillFile (whose
/// SpillError `append` and `replay` throw).
class LasPendingRecords {
public:
  /// Records of `recordLength` bytes, with their positions when `withPositions` (positions
  /// changed from what the records hold); `purpose` names them in messages ("the points of
  /// out.las").
  LasPendingRecords(std::size_t recordLength, std::string purpose, bool withPositions = true)
      : mRecordLength(recordLength)
      , mWithPositions(withPositions)
      , mItem(recordLength + (withPositions ? sizeof(double[3]) : 0))
      , mSpill(mItem.size(), std::max<std::size_t>(1, kBlockBytes / mItem.size()),
               std::move(purpose)) {}

  /// Keeps `record` (recordLength bytes) and, when kept, its position `xyz`.
  void append(const char* record, const double* xyz) {
    std::memcpy(mItem.data(), record, mRecordLength);
    if (mWithPositions) {
      std::memcpy(mItem.data() + mRecordLength, xyz, sizeof(double[3]));
    }
    mSpill.append(mItem.data());
  }

  /// Calls `visit(char* record, const double* xyz)` for each record kept, in order, with a copy
  /// of the record that `visit` may change and its position (null when not kept), valid for the
  /// call only.
  template <typename Visit> void replay(Visit&& visit) {
    mSpill.replay([&](const char* items, std::size_t count) {
      for (const char* item = items; item < items + count * mItem.size(); item += mItem.size()) {
        double xyz[3];
        std::memcpy(mItem.data(), item, mRecordLength);
        if (mWithPositions) {
          std::memcpy(xyz, item + mRecordLength, sizeof xyz);
        }
        visit(mItem.data(), mWithPositions ? static_cast<const double*>(xyz) : nullptr);
      }
    });
  }

private:
  static constexpr std::size_t kBlockBytes = 1 << 23;
  std::size_t mRecordLength;
  bool mWithPositions;
  std::vector<char> mItem;
  SpillFile mSpill;
};

} // namespace LumerisSample
