// SPDX-License-Identifier: Apache-2.0
#pragma once

// The public header block of a LAS file, decoded once from the bytes read at open and kept with
// them.

#include <vector>

namespace LumerisSample {

/// The fields of a LAS public header block, as the file states them (PointFile checks them).
struct LasHeader {
  /// Decodes the block at the front of `head`, which holds at least Las::headerSize(0) bytes.
  /// The fields LAS 1.3 and 1.4 add are decoded only when the version has them and the stated
  /// header size lies within `head` (0 otherwise); `bytes` keeps the first `headerSize` bytes,
  /// or all of `head` when it is shorter. Never throws but std::bad_alloc.
  static LasHeader parse(const std::vector<char>& head);

  int versionMajor = 0;
  int versionMinor = 0;
  unsigned fileSourceId = 0;
  unsigned globalEncoding = 0;
  unsigned creationDay = 0; ///< Day of the year, 1 for 1 January.
  unsigned creationYear = 0;
  unsigned headerSize = 0;
  unsigned long long dataOffset = 0;
  unsigned long long vlrCount = 0;
  unsigned rawPointFormat = 0; ///< As stored: bits 6 and 7 mark compressed data.
  unsigned recordLength = 0;
  unsigned long long legacyCount = 0;
  unsigned long long count = 0; ///< LAS 1.4: the 64-bit count; else the legacy count.
  double scale[3] = {1, 1, 1};
  double offset[3] = {0, 0, 0};
  double min[3] = {0, 0, 0}; ///< The bounds the header states.
  double max[3] = {0, 0, 0};
  unsigned long long waveformStart = 0; ///< LAS 1.3 and 1.4.
  unsigned long long evlrStart = 0;     ///< LAS 1.4.
  unsigned long long evlrCount = 0;     ///< LAS 1.4.
  std::vector<char> bytes;              ///< The block as read.

  /// The system identifier, generating software (32 bytes each, zero-padded) and project GUID
  /// (16 bytes) inside `bytes`.
  const char* systemIdentifier() const;
  const char* generatingSoftware() const;
  const char* projectId() const;
};

} // namespace LumerisSample
