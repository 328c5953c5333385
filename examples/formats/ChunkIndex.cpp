// SPDX-License-Identifier: Apache-2.0
#include "formats/ChunkIndex.h"

#include <cmath>
#include <cstring>

namespace LumerisSample {
namespace {

constexpr char kMagic[8] = {'L', 'X', 'C', 'H', 'U', 'N', 'K', 'S'};
constexpr std::size_t kHeaderBytes = 80;
constexpr std::size_t kChunkCountAt = 72;
constexpr std::size_t kChunkBytes = 64;
constexpr std::size_t kTrailerBytes = 8;

template <typename T> void put(std::vector<char>& bytes, T value) {
  char raw[sizeof value];
  std::memcpy(raw, &value, sizeof value);
  bytes.insert(bytes.end(), raw, raw + sizeof value);
}

template <typename T> T get(const char* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

[[noreturn]] void damaged(const std::string& why) {
  throw IndexError("index is damaged: " + why);
}

} // namespace

bool FileIdentity::operator==(const FileIdentity& other) const {
  return size == other.size && modified == other.modified && changed == other.changed &&
         device == other.device && inode == other.inode && contentDigest == other.contentDigest &&
         pointCount == other.pointCount && chunkPoints == other.chunkPoints;
}

std::vector<char> ChunkIndex::encode() const {
  std::vector<char> bytes(kMagic, kMagic + sizeof kMagic);
  put<std::uint32_t>(bytes, kVersion);
  put<std::uint32_t>(bytes, identity.chunkPoints);
  put<std::uint64_t>(bytes, identity.size);
  put<std::int64_t>(bytes, identity.modified);
  put<std::int64_t>(bytes, identity.changed);
  put<std::uint64_t>(bytes, identity.device);
  put<std::uint64_t>(bytes, identity.inode);
  put<std::uint64_t>(bytes, identity.contentDigest);
  put<std::uint64_t>(bytes, identity.pointCount);
  put<std::uint64_t>(bytes, chunks.size());
  for (const ChunkBox& chunk : chunks) {
    put<std::uint64_t>(bytes, chunk.first);
    put<std::uint64_t>(bytes, chunk.count);
    for (double v : chunk.min) {
      put<double>(bytes, v);
    }
    for (double v : chunk.max) {
      put<double>(bytes, v);
    }
  }
  put<std::uint64_t>(bytes, fnv1a64(bytes.data(), bytes.size()));
  return bytes;
}

ChunkIndex ChunkIndex::decode(const std::vector<char>& bytes) {
  if (bytes.size() < kHeaderBytes + kTrailerBytes ||
      std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) {
    throw IndexError("is not a chunk index");
  }
  const char* b = bytes.data();
  const auto version = get<std::uint32_t>(b + 8);
  if (version < kVersion) {
    throw OutdatedIndexError("index is outdated (version " + std::to_string(version) +
                             ", which cannot tell every change of the file)");
  }
  if (version != kVersion) {
    throw IndexError("index version " + std::to_string(version) + " is not supported (" +
                     std::to_string(kVersion) + " is)");
  }
  const auto count = get<std::uint64_t>(b + kChunkCountAt);
  if (count > (bytes.size() - kHeaderBytes - kTrailerBytes) / kChunkBytes ||
      bytes.size() != kHeaderBytes + count * kChunkBytes + kTrailerBytes) {
    damaged("its size does not fit " + std::to_string(count) + " chunks (truncated?)");
  }
  const std::size_t body = bytes.size() - kTrailerBytes;
  if (fnv1a64(b, body) != get<std::uint64_t>(b + body)) {
    damaged("its digest does not match its contents");
  }
  ChunkIndex index;
  index.identity.chunkPoints = get<std::uint32_t>(b + 12);
  index.identity.size = get<std::uint64_t>(b + 16);
  index.identity.modified = get<std::int64_t>(b + 24);
  index.identity.changed = get<std::int64_t>(b + 32);
  index.identity.device = get<std::uint64_t>(b + 40);
  index.identity.inode = get<std::uint64_t>(b + 48);
  index.identity.contentDigest = get<std::uint64_t>(b + 56);
  index.identity.pointCount = get<std::uint64_t>(b + 64);
  unsigned long long next = 0;
  index.chunks.resize(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < index.chunks.size(); ++i) {
    const char* at = b + kHeaderBytes + i * kChunkBytes;
    ChunkBox& chunk = index.chunks[i];
    chunk.first = get<std::uint64_t>(at);
    chunk.count = get<std::uint64_t>(at + 8);
    bool boxed = true;
    bool unboxed = true; // six NaNs: no box
    for (int axis = 0; axis < 3; ++axis) {
      chunk.min[axis] = get<double>(at + 16 + 8 * axis);
      chunk.max[axis] = get<double>(at + 40 + 8 * axis);
      boxed = boxed && std::isfinite(chunk.min[axis]) && std::isfinite(chunk.max[axis]) &&
              chunk.min[axis] <= chunk.max[axis];
      unboxed = unboxed && std::isnan(chunk.min[axis]) && std::isnan(chunk.max[axis]);
    }
    if (!boxed && !unboxed) {
      damaged("chunk " + std::to_string(i) + " has no valid box");
    }
    if (chunk.first != next || chunk.count == 0 ||
        chunk.count > index.identity.pointCount - chunk.first) {
      damaged("chunk " + std::to_string(i) + " does not follow the one before it");
    }
    next = chunk.first + chunk.count;
  }
  if (next != index.identity.pointCount) {
    damaged("its chunks do not hold every point");
  }
  return index;
}

std::uint64_t fnv1a64(const char* bytes, std::size_t size, std::uint64_t digest) {
  for (std::size_t i = 0; i < size; ++i) {
    digest ^= static_cast<unsigned char>(bytes[i]);
    digest *= 0x100000001b3ull;
  }
  return digest;
}

std::wstring indexPathFor(const std::wstring& path) {
  return path + L".lxi";
}

} // namespace LumerisSample
