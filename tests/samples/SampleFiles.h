// SPDX-License-Identifier: Apache-2.0
#pragma once

// Point files built byte by byte, so each test holds exactly the header that shows its case; LAS
// by the tests' own layout table (LasFixtureLayout.h).

#include "LasFixtureLayout.h"

#include "common/io/LittleEndian.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace LumerisTest {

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
  std::vector<char> header(LasFixture::kEvlrHeader, '\0');
  std::memcpy(header.data() + LasFixture::kEvlrUserId, user.data(),
              std::min<std::size_t>(user.size(), 16));
  put<std::uint16_t>(header, LasFixture::kEvlrRecordId, id);
  put<std::uint64_t>(header, LasFixture::kEvlrLength, payload.size());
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
  const unsigned header = LasFixture::headerSize(recipe.minor);
  const std::size_t dataOffset = header + recipe.vlrBytes.size();
  std::vector<char> bytes(dataOffset + points.size() * recipe.recordLength, '\0');
  std::memcpy(bytes.data(), LasFixture::kSignature, 4);
  bytes[LasFixture::kVersionMajor] = 1;
  bytes[LasFixture::kVersionMinor] = static_cast<char>(recipe.minor);
  put<std::uint16_t>(bytes, LasFixture::kHeaderSize, static_cast<std::uint16_t>(header));
  put<std::uint32_t>(bytes, LasFixture::kPointDataOffset, static_cast<std::uint32_t>(dataOffset));
  bytes[LasFixture::kPointFormat] = static_cast<char>(recipe.pointFormat);
  put<std::uint16_t>(bytes, LasFixture::kRecordLength,
                     static_cast<std::uint16_t>(recipe.recordLength));
  const bool legacy = recipe.minor < 4 || recipe.pointFormat < LasFixture::kFirstExtendedFormat;
  put<std::uint32_t>(bytes, LasFixture::kLegacyCount,
                     legacy ? static_cast<std::uint32_t>(points.size()) : 0u);
  for (unsigned axis = 0; axis < 3; ++axis) {
    put<double>(bytes, LasFixture::kScale + 8 * axis, recipe.scale);
    put<double>(bytes, LasFixture::kOffset + 8 * axis, recipe.offset[axis]);
  }
  if (recipe.minor >= 4) {
    put<std::uint64_t>(bytes, LasFixture::kCount, points.size());
  }
  std::memcpy(bytes.data() + header, recipe.vlrBytes.data(), recipe.vlrBytes.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    const std::size_t at = dataOffset + i * recipe.recordLength;
    for (unsigned axis = 0; axis < 3; ++axis) {
      const double units = (points[i][axis] - recipe.offset[axis]) / recipe.scale;
      put<std::int32_t>(bytes, at + 4 * axis,
                        static_cast<std::int32_t>(units < 0 ? units - 0.5 : units + 0.5));
    }
    bytes[at + LasFixture::kRecordReturn] = static_cast<char>(1 + i % 3);
    bytes[at + 19] = static_cast<char>(i);
    if (recipe.waveforms) {
      const std::size_t fields = at + LasFixture::waveformAt(recipe.pointFormat);
      bytes[fields] = 1;
      put<std::uint64_t>(bytes, fields + LasFixture::kWaveformOffsetField,
                         LasFixture::kEvlrHeader + 8 * i);
      put<std::uint32_t>(bytes, fields + LasFixture::kWaveformSizeField, 8);
    }
  }
  std::vector<std::string> trailing;
  if (recipe.waveforms) {
    std::string packets;
    for (std::size_t i = 0; i < points.size(); ++i) {
      packets += std::string{'w', static_cast<char>(i), 'a', 'v', 'e', 'f', 'r', 'm'};
    }
    put<std::uint16_t>(bytes, LasFixture::kGlobalEncoding, LasFixture::kInternalWaveforms);
    put<std::uint64_t>(bytes, LasFixture::kWaveformStart, bytes.size());
    trailing.push_back(
        extendedRecord(LasFixture::kSpecUser, LasFixture::kWaveformRecordId, packets));
  }
  trailing.insert(trailing.end(), recipe.extendedRecords.begin(), recipe.extendedRecords.end());
  if (recipe.minor >= 4 && !trailing.empty()) {
    put<std::uint64_t>(bytes, LasFixture::kEvlrStart, bytes.size());
    put<std::uint32_t>(bytes, LasFixture::kEvlrCount, static_cast<std::uint32_t>(trailing.size()));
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
