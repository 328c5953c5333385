// SPDX-License-Identifier: Apache-2.0
#pragma once

// Point files built byte by byte, so each test holds exactly the header that shows its case.

#include "common/io/LittleEndian.h"
#include "formats/las/LasLayout.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace LumerisTest {

namespace Las = LumerisSample::Las;

using Point = std::array<double, 3>;

template <typename T> void put(std::vector<char>& bytes, std::size_t at, T value) {
  LumerisSample::putLittle<T>(bytes.data() + at, value);
}
template <typename T> T get(const std::vector<char>& bytes, std::size_t at) {
  return LumerisSample::getLittle<T>(bytes.data() + at);
}

/// An extended variable-length record: its header (user, record id, length) and `payload`.
inline std::string extendedRecord(const std::string& user, std::uint16_t id,
                                  const std::string& payload) {
  std::vector<char> header(Las::kEvlrHeader, '\0');
  std::memcpy(header.data() + Las::kEvlrUserId, user.data(),
              std::min<std::size_t>(user.size(), 16));
  put<std::uint16_t>(header, Las::kEvlrRecordId, id);
  put<std::uint64_t>(header, Las::kEvlrLength, payload.size());
  return std::string(header.begin(), header.end()) + payload;
}

/// The parts of a LAS file a test varies.
struct LasRecipe {
  int minor = 2;
  int pointFormat = 0;
  unsigned recordLength = 20;
  double scale = 0.01;
  double offset[3] = {1000, 2000, 0};
  std::string vlrBytes; ///< Copied verbatim between the header and the points.
  /// Waveform formats: packets inside the file, 8 bytes for point i ('w', i, ...) at 60 + 8 i
  /// of the packet record that follows the points.
  bool waveforms = false;
  std::vector<std::string> extendedRecords; ///< LAS 1.4: after the points (and the packets).
};

/// A LAS file holding `points`; record i carries return number 1 + i % 3 and byte 19 = i.
inline std::vector<char> lasFile(const LasRecipe& recipe, const std::vector<Point>& points) {
  const unsigned header = Las::headerSize(recipe.minor);
  const std::size_t dataOffset = header + recipe.vlrBytes.size();
  std::vector<char> bytes(dataOffset + points.size() * recipe.recordLength, '\0');
  std::memcpy(bytes.data(), Las::kSignature, 4);
  bytes[Las::kVersionMajor] = 1;
  bytes[Las::kVersionMinor] = static_cast<char>(recipe.minor);
  put<std::uint16_t>(bytes, Las::kHeaderSize, static_cast<std::uint16_t>(header));
  put<std::uint32_t>(bytes, Las::kPointDataOffset, static_cast<std::uint32_t>(dataOffset));
  bytes[Las::kPointFormat] = static_cast<char>(recipe.pointFormat);
  put<std::uint16_t>(bytes, Las::kRecordLength, static_cast<std::uint16_t>(recipe.recordLength));
  const bool legacy = recipe.minor < 4 || recipe.pointFormat < Las::kFirstExtendedFormat;
  put<std::uint32_t>(bytes, Las::kLegacyCount,
                     legacy ? static_cast<std::uint32_t>(points.size()) : 0u);
  for (unsigned axis = 0; axis < 3; ++axis) {
    put<double>(bytes, Las::kScale + 8 * axis, recipe.scale);
    put<double>(bytes, Las::kOffset + 8 * axis, recipe.offset[axis]);
  }
  if (recipe.minor >= 4) {
    put<std::uint64_t>(bytes, Las::kCount, points.size());
  }
  std::memcpy(bytes.data() + header, recipe.vlrBytes.data(), recipe.vlrBytes.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    const std::size_t at = dataOffset + i * recipe.recordLength;
    for (unsigned axis = 0; axis < 3; ++axis) {
      const double units = (points[i][axis] - recipe.offset[axis]) / recipe.scale;
      put<std::int32_t>(bytes, at + 4 * axis,
                        static_cast<std::int32_t>(units < 0 ? units - 0.5 : units + 0.5));
    }
    bytes[at + Las::kRecordReturn] = static_cast<char>(1 + i % 3);
    bytes[at + 19] = static_cast<char>(i);
    if (recipe.waveforms) {
      const std::size_t fields = at + Las::waveformAt(recipe.pointFormat);
      bytes[fields] = 1;
      put<std::uint64_t>(bytes, fields + Las::kWaveformOffsetField, Las::kEvlrHeader + 8 * i);
      put<std::uint32_t>(bytes, fields + Las::kWaveformSizeField, 8);
    }
  }
  std::vector<std::string> trailing;
  if (recipe.waveforms) {
    std::string packets;
    for (std::size_t i = 0; i < points.size(); ++i) {
      packets += std::string{'w', static_cast<char>(i), 'a', 'v', 'e', 'f', 'r', 'm'};
    }
    put<std::uint16_t>(bytes, Las::kGlobalEncoding, Las::kInternalWaveforms);
    put<std::uint64_t>(bytes, Las::kWaveformStart, bytes.size());
    trailing.push_back(extendedRecord(Las::kSpecUser, Las::kWaveformRecordId, packets));
  }
  trailing.insert(trailing.end(), recipe.extendedRecords.begin(), recipe.extendedRecords.end());
  if (recipe.minor >= 4 && !trailing.empty()) {
    put<std::uint64_t>(bytes, Las::kEvlrStart, bytes.size());
    put<std::uint32_t>(bytes, Las::kEvlrCount, static_cast<std::uint32_t>(trailing.size()));
  }
  for (const std::string& record : trailing) {
    bytes.insert(bytes.end(), record.begin(), record.end());
  }
  return bytes;
}

/// A binary little-endian PLY file: `before` is inserted ahead of the vertex element (its header
/// lines and its data), then vertices "float|double x y z" with a uchar before and after them.
inline std::vector<char> plyFile(bool doubles, const std::vector<Point>& points,
                                 const std::string& beforeHeader = "",
                                 const std::string& beforeData = "") {
  const char* type = doubles ? "double" : "float";
  std::string text = "ply\nformat binary_little_endian 1.0\ncomment made by a test\n" +
                     beforeHeader + "element vertex " + std::to_string(points.size()) +
                     "\nproperty uchar flag\nproperty " + type + " x\nproperty " + type +
                     " y\nproperty " + type + " z\nproperty uchar red\nend_header\n" + beforeData;
  std::vector<char> bytes(text.begin(), text.end());
  for (const Point& p : points) {
    bytes.push_back('\x7f');
    for (double v : p) {
      if (doubles) {
        bytes.insert(bytes.end(), reinterpret_cast<const char*>(&v),
                     reinterpret_cast<const char*>(&v) + sizeof v);
      } else {
        const auto f = static_cast<float>(v);
        bytes.insert(bytes.end(), reinterpret_cast<const char*>(&f),
                     reinterpret_cast<const char*>(&f) + sizeof f);
      }
    }
    bytes.push_back('\x01');
  }
  return bytes;
}

/// A binary little-endian PLY file whose vertices are nothing but double x, y, z.
inline std::vector<char> packedPlyFile(const std::vector<Point>& points) {
  const std::string text =
      "ply\nformat binary_little_endian 1.0\nelement vertex " + std::to_string(points.size()) +
      "\nproperty double x\nproperty double y\nproperty double z\nend_header\n";
  std::vector<char> bytes(text.begin(), text.end());
  for (const Point& p : points) {
    bytes.insert(bytes.end(), reinterpret_cast<const char*>(p.data()),
                 reinterpret_cast<const char*>(p.data() + 3));
  }
  return bytes;
}

/// The points of a cube grid, -n..n on each axis, one unit apart, around `centre`.
inline std::vector<Point> grid(int n, const Point& centre = {0, 0, 0}) {
  std::vector<Point> points;
  for (int x = -n; x <= n; ++x) {
    for (int y = -n; y <= n; ++y) {
      for (int z = -n; z <= n; ++z) {
        points.push_back({centre[0] + x, centre[1] + y, centre[2] + z});
      }
    }
  }
  return points;
}

} // namespace LumerisTest
