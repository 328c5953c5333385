// SPDX-License-Identifier: Apache-2.0
#pragma once

// The chunk index that lx-index writes beside a point file ("scan.las" -> "scan.las.lxi"): the
// chunks' point ranges and boxes, and enough of the file's identity to tell when the index no
// longer describes the file.
//
// Layout, version 1, every value little-endian:
//
//   offset  size  field
//        0     8  magic "LXCHUNKS"
//        8     4  version (uint32, 1)
//       12     4  points per chunk (uint32; every chunk but the last holds exactly this many)
//       16     8  size of the point file in bytes (uint64)
//       24     8  modification time of the point file (int64, nanoseconds since the epoch
//                 of the platform's file clock)
//       32     8  content digest: FNV-1a 64 of the file's bytes ahead of its point data (at
//                 most the first 1 MiB of them), continued over its last 64 KiB
//       40     8  point count (uint64)
//       48     8  chunk count N (uint64)
//       56  64*N  per chunk: first point (uint64), point count (uint64), minimum x, y, z and
//                 maximum x, y, z of its positions (6 float64); six NaNs when a position
//                 of the chunk is not finite (the chunk has no box)
//  56+64*N     8  FNV-1a 64 of every byte before it
//
// An index whose bytes break this layout is damaged; one whose identity differs from the file's
// is stale (same content digest, changed since) or foreign (another file's digest).

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace LumerisSample {

/// An index file that breaks the layout: one sentence saying how.
class IndexError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

/// What identifies the point file an index describes.
struct FileIdentity {
  unsigned long long size = 0;
  long long modified = 0;          ///< Nanoseconds of the file clock; 0 when unknown.
  std::uint64_t contentDigest = 0; ///< Of the head and the tail, as the layout says.
  unsigned long long pointCount = 0;
  unsigned int chunkPoints = 0;

  bool operator==(const FileIdentity& other) const;
  bool operator!=(const FileIdentity& other) const { return !(*this == other); }
};

/// The box of one chunk's positions; NaN coordinates when it has none.
struct ChunkBox {
  unsigned long long first = 0;
  unsigned long long count = 0;
  double min[3] = {0, 0, 0};
  double max[3] = {0, 0, 0};
};

struct ChunkIndex {
  static constexpr std::uint32_t kVersion = 1;

  FileIdentity identity;
  std::vector<ChunkBox> chunks;

  /// The index file's bytes.
  std::vector<char> encode() const;
  /// Reads index bytes; throws IndexError when they break the layout (wrong magic or version,
  /// truncated, digest mismatch, chunks that do not cover the points in order).
  static ChunkIndex decode(const std::vector<char>& bytes);
};

/// FNV-1a 64 of `size` bytes, continuing from `digest`.
std::uint64_t fnv1a64(const char* bytes, std::size_t size,
                      std::uint64_t digest = 0xcbf29ce484222325ull);

/// Where the index of the point file `path` lies: `path` + ".lxi".
std::wstring indexPathFor(const std::wstring& path);

/// Modification time of the local file `path` in nanoseconds since the epoch of the platform's
/// file clock; 0 when it cannot be read.
long long modificationTime(const std::wstring& path);

} // namespace LumerisSample
