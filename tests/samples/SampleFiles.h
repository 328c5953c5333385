#pragma once

// Point files built byte by byte, so each test holds exactly the header that shows its case.

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace LumerisTest {

using Point = std::array<double, 3>;

template <typename T> void put(std::vector<char>& bytes, std::size_t at, T value) {
  std::memcpy(bytes.data() + at, &value, sizeof value);
}

/// The parts of a LAS file a test varies.
struct LasRecipe {
  int minor = 2;
  int pointFormat = 0;
  unsigned recordLength = 20;
  double scale = 0.01;
  double offset[3] = {1000, 2000, 0};
  std::string vlrBytes;        ///< Copied verbatim between the header and the points.
  bool legacyCountOnly = true; ///< LAS 1.4: false puts the count in the 64-bit field only.
};

inline unsigned lasHeaderSize(int minor) {
  return minor < 3 ? 227 : minor == 3 ? 235 : 375;
}

/// A LAS file holding `points`; record i carries return number 1 + i % 3 and byte 19 = i.
inline std::vector<char> lasFile(const LasRecipe& recipe, const std::vector<Point>& points) {
  const unsigned header = lasHeaderSize(recipe.minor);
  const std::size_t dataOffset = header + recipe.vlrBytes.size();
  std::vector<char> bytes(dataOffset + points.size() * recipe.recordLength, '\0');
  std::memcpy(bytes.data(), "LASF", 4);
  bytes[24] = 1;
  bytes[25] = static_cast<char>(recipe.minor);
  put<std::uint16_t>(bytes, 94, static_cast<std::uint16_t>(header));
  put<std::uint32_t>(bytes, 96, static_cast<std::uint32_t>(dataOffset));
  bytes[104] = static_cast<char>(recipe.pointFormat);
  put<std::uint16_t>(bytes, 105, static_cast<std::uint16_t>(recipe.recordLength));
  const bool legacy = recipe.minor < 4 || recipe.legacyCountOnly;
  put<std::uint32_t>(bytes, 107, legacy ? static_cast<std::uint32_t>(points.size()) : 0u);
  for (int axis = 0; axis < 3; ++axis) {
    put<double>(bytes, 131 + 8 * static_cast<std::size_t>(axis), recipe.scale);
    put<double>(bytes, 155 + 8 * static_cast<std::size_t>(axis), recipe.offset[axis]);
  }
  if (recipe.minor >= 4 && !recipe.legacyCountOnly) {
    put<std::uint64_t>(bytes, 247, points.size());
  }
  std::memcpy(bytes.data() + header, recipe.vlrBytes.data(), recipe.vlrBytes.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    const std::size_t at = dataOffset + i * recipe.recordLength;
    for (int axis = 0; axis < 3; ++axis) {
      const double units =
          (points[i][static_cast<std::size_t>(axis)] - recipe.offset[axis]) / recipe.scale;
      put<std::int32_t>(bytes, at + 4 * static_cast<std::size_t>(axis),
                        static_cast<std::int32_t>(units < 0 ? units - 0.5 : units + 0.5));
    }
    bytes[at + 14] = static_cast<char>(1 + i % 3);
    bytes[at + 19] = static_cast<char>(i);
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
