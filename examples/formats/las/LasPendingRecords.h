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
/// order until replayed: up to two blocks of 4 MiB of them in memory, the rest in a SpillFile
/// (whose SpillError `append` and `replay` throw).
///
/// They are kept in runs of kRunItems: the run's records packed, then their positions packed,
/// so that a block of points goes in with two copies rather than two per point. The run being
/// filled stays here; each full one is an item of the SpillFile.
class LasPendingRecords {
public:
  /// Records of `recordLength` bytes (0: none kept, positions only), with their positions when
  /// `withPositions` (positions changed from what the records hold); `purpose` names them in
  /// messages ("the points of out.las").
  LasPendingRecords(std::size_t recordLength, std::string purpose, bool withPositions = true)
      : mRecordLength(recordLength)
      , mPositionBytes(withPositions ? sizeof(double[3]) : 0)
      , mRun(kRunItems * (mRecordLength + mPositionBytes))
      , mRecord(recordLength)
      , mSpill(mRun.size(), std::max<std::size_t>(1, kBlockBytes / mRun.size()),
               std::move(purpose)) {}

  /// Keeps `record` (recordLength bytes) and, when kept, its position `xyz`.
  void append(const char* record, const double* xyz) { append(record, xyz, 1); }

  /// Keeps the `count` records packed at `records` and, when kept, their positions packed at
  /// `xyz` (3 * count values), as as many single appends would.
  void append(const char* records, const double* xyz, std::size_t count) {
    while (count > 0) {
      const std::size_t n = std::min(count, kRunItems - mFilled);
      std::memcpy(mRun.data() + mFilled * mRecordLength, records, n * mRecordLength);
      if (mPositionBytes > 0) {
        std::memcpy(positionsOf(mRun.data()) + mFilled * mPositionBytes, xyz, n * mPositionBytes);
        xyz += 3 * n;
      }
      records += n * mRecordLength;
      count -= n;
      mFilled += n;
      if (mFilled == kRunItems) {
        mSpill.append(mRun.data());
        mFilled = 0;
      }
    }
  }

  /// Calls `visit(const char* records, const double* xyz, std::size_t count)` for each run of
  /// records kept, in order: `count` records packed at `records` and, when kept, their
  /// positions packed at `xyz` (else null), valid for the call only.
  template <typename Visit> void replayRuns(Visit&& visit) {
    mSpill.replay([&](const char* runs, std::size_t count) {
      for (std::size_t k = 0; k < count; ++k) {
        replayRun(runs + k * mRun.size(), kRunItems, visit);
      }
    });
    replayRun(mRun.data(), mFilled, visit);
  }

  /// Calls `visit(char* record, const double* xyz)` for each record kept, in order, with a copy
  /// of the record that `visit` may change and its position (null when not kept), valid for the
  /// call only.
  template <typename Visit> void replay(Visit&& visit) {
    replayRuns([&](const char* records, const double* xyz, std::size_t count) {
      for (std::size_t i = 0; i < count; ++i) {
        if (mRecordLength > 0) { // positions only: no record is kept
          std::memcpy(mRecord.data(), records + i * mRecordLength, mRecordLength);
        }
        visit(mRecord.data(), xyz != nullptr ? xyz + 3 * i : nullptr);
      }
    });
  }

private:
  static constexpr std::size_t kBlockBytes = 1 << 22;
  static constexpr std::size_t kRunItems = 256;

  /// Where the positions of the run at `run` begin.
  char* positionsOf(char* run) const { return run + kRunItems * mRecordLength; }
  const char* positionsOf(const char* run) const { return run + kRunItems * mRecordLength; }

  /// Visits the first `count` records of the run at `run`, as `replayRuns` does.
  template <typename Visit> void replayRun(const char* run, std::size_t count, Visit& visit) {
    if (mPositionBytes > 0) { // copied out: packed after records of any length, not aligned
      std::memcpy(mXyz.data(), positionsOf(run), count * mPositionBytes);
    }
    visit(run, mPositionBytes > 0 ? static_cast<const double*>(mXyz.data()) : nullptr, count);
  }

  std::size_t mRecordLength;
  std::size_t mPositionBytes;                                    // per record: 0 without positions
  std::vector<char> mRun;                                        // the run being filled
  std::size_t mFilled = 0;                                       // records in it
  std::vector<char> mRecord;                                     // the copy handed to a visit
  std::vector<double> mXyz = std::vector<double>(3 * kRunItems); // a run's positions, aligned
  SpillFile mSpill;                                              // full runs, one an item
};

} // namespace LumerisSample
