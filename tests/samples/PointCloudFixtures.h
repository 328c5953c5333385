// SPDX-License-Identifier: Apache-2.0
#pragma once

// Point files whose every per-point field holds a known function of the point's number, and the
// LAS records (WKT, GeoTIFF keys, Extra Bytes) that the point data classes read.

#include "SampleFiles.h"

#include "formats/LocalFileIdentity.h"
#include "protocols/MemoryFileProtocol.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace LumerisTest {

/// UTM zone 33N, as a LAS WKT record states it.
inline const char* const kUtm33Wkt =
    "PROJCS[\"WGS 84 / UTM zone 33N\",GEOGCS[\"WGS 84\",DATUM[\"WGS_1984\",SPHEROID[\"WGS 84\","
    "6378137,298.257223563]],PRIMEM[\"Greenwich\",0],UNIT[\"degree\",0.0174532925199433]],"
    "PROJECTION[\"Transverse_Mercator\"],PARAMETER[\"latitude_of_origin\",0],PARAMETER["
    "\"central_meridian\",15],PARAMETER[\"scale_factor\",0.9996],PARAMETER[\"false_easting\","
    "500000],PARAMETER[\"false_northing\",0],UNIT[\"metre\",1],AUTHORITY[\"EPSG\",\"32633\"]]";

/// What lasCloud stores in record i.
inline unsigned expectedIntensity(std::size_t i) {
  return 1000 + static_cast<unsigned>(i);
}
inline unsigned expectedReturn(std::size_t i) {
  return 1 + static_cast<unsigned>(i % 3);
}
inline unsigned expectedClass(std::size_t i) {
  return 2 + static_cast<unsigned>(i % 3);
}
inline double expectedGpsTime(std::size_t i) {
  return 1000.5 + static_cast<double>(i);
}
inline unsigned expectedRed(std::size_t i) {
  return 256 * static_cast<unsigned>(i);
}

/// A LAS variable-length record: its header, then `payload`.
inline std::string lasVlr(const std::string& user, unsigned id, const std::string& payload) {
  std::vector<char> header(LasFixture::kVlrHeader, '\0');
  std::copy(user.begin(), user.end(), header.begin() + LasFixture::kVlrUserId);
  put<std::uint16_t>(header, LasFixture::kVlrRecordId, static_cast<std::uint16_t>(id));
  put<std::uint16_t>(header, LasFixture::kVlrLength, static_cast<std::uint16_t>(payload.size()));
  return std::string(header.begin(), header.end()) + payload;
}

/// One Extra Bytes descriptor.
inline std::string extraBytesDescriptor(const std::string& name, unsigned dataType,
                                        unsigned options, double scale = 1, double offset = 0) {
  std::vector<char> bytes(LasFixture::kExtraBytesDescriptor, '\0');
  bytes[LasFixture::kExtraBytesType] = static_cast<char>(dataType);
  bytes[LasFixture::kExtraBytesOptions] = static_cast<char>(options);
  std::copy(name.begin(), name.end(), bytes.begin() + LasFixture::kExtraBytesName);
  for (std::size_t c = 0; c < 3; ++c) {
    put<double>(bytes, LasFixture::kExtraBytesScale + 8 * c, scale);
    put<double>(bytes, LasFixture::kExtraBytesOffset + 8 * c, offset);
  }
  return std::string(bytes.begin(), bytes.end());
}

/// GeoTIFF key directory with the given (key, value) pairs, all stored in place.
inline std::string geoKeys(const std::vector<std::pair<unsigned, unsigned>>& keys) {
  std::vector<char> bytes(8 + 8 * keys.size(), '\0');
  put<std::uint16_t>(bytes, 0, 1);
  put<std::uint16_t>(bytes, 2, 1);
  put<std::uint16_t>(bytes, 6, static_cast<std::uint16_t>(keys.size()));
  for (std::size_t k = 0; k < keys.size(); ++k) {
    put<std::uint16_t>(bytes, 8 + 8 * k, static_cast<std::uint16_t>(keys[k].first));
    put<std::uint16_t>(bytes, 8 + 8 * k + 4, 1);
    put<std::uint16_t>(bytes, 8 + 8 * k + 6, static_cast<std::uint16_t>(keys[k].second));
  }
  return std::string(bytes.begin(), bytes.end());
}

/// Standard record length of each LAS point format.
inline unsigned lasRecordLength(int format) {
  return LasFixture::kRecordLengths[format];
}

/// A LAS file of `points` whose fields hold the expected* values of their record number, plus
/// `extraBytes` bytes per record that `fillExtra(record, i)` writes, after `vlrs`.
inline std::vector<char> lasCloud(int minor, int format, const std::vector<Point>& points,
                                  const std::string& vlrs = "", unsigned extraBytes = 0,
                                  const std::function<void(char*, std::size_t)>& fillExtra = {}) {
  LasRecipe recipe;
  recipe.minor = minor;
  recipe.pointFormat = format;
  recipe.recordLength = lasRecordLength(format) + extraBytes;
  recipe.vlrBytes = vlrs;
  std::vector<char> bytes = lasFile(recipe, points);
  const unsigned header = LasFixture::headerSize(minor);
  std::size_t vlrCount = 0;
  for (std::size_t at = 0; at + LasFixture::kVlrHeader <= vlrs.size(); ++vlrCount) {
    at += LasFixture::kVlrHeader + static_cast<unsigned char>(vlrs[at + LasFixture::kVlrLength]) +
          256u * static_cast<unsigned char>(vlrs[at + LasFixture::kVlrLength + 1]);
  }
  put<std::uint32_t>(bytes, LasFixture::kVlrCount, static_cast<std::uint32_t>(vlrCount));
  const bool legacy = format < LasFixture::kFirstExtendedFormat;
  const unsigned classAt = legacy ? LasFixture::kRecordClass : LasFixture::kRecordExtendedClass;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const std::size_t at = header + vlrs.size() + i * recipe.recordLength;
    put<std::uint16_t>(bytes, at + LasFixture::kRecordIntensity,
                       static_cast<std::uint16_t>(expectedIntensity(i)));
    bytes[at + LasFixture::kRecordReturn] =
        static_cast<char>(expectedReturn(i) | (3u << (legacy ? 3 : 4)));
    bytes[at + classAt] = static_cast<char>(expectedClass(i));
    bytes[at + classAt + 1] = 0; // user data
    put<std::uint16_t>(
        bytes, at + (legacy ? LasFixture::kRecordSourceId : LasFixture::kRecordExtendedSourceId),
        7);
    if (!legacy) {
      bytes[at + LasFixture::kRecordFlags] = 0;
      put<std::int16_t>(bytes, at + LasFixture::kRecordExtendedScanAngle, 500); // 3 degrees
    }
    if (LasFixture::hasGpsTime(format)) {
      put<double>(bytes,
                  at + (legacy ? LasFixture::kRecordGpsTime : LasFixture::kRecordExtendedGpsTime),
                  expectedGpsTime(i));
    }
    if (LasFixture::hasColour(format)) {
      const std::size_t colour = at + LasFixture::colourAt(format);
      put<std::uint16_t>(bytes, colour, static_cast<std::uint16_t>(expectedRed(i)));
      put<std::uint16_t>(bytes, colour + 2, 2);
      put<std::uint16_t>(bytes, colour + 4, 3);
    }
    if (fillExtra) {
      fillExtra(bytes.data() + at + lasRecordLength(format), i);
    }
  }
  return bytes;
}

/// A binary little-endian PLY file whose vertices have the properties `properties` (type, name)
/// with property p of vertex i holding `value(i, p)`; x, y, z must be among them.
inline std::vector<char>
plyCloud(const std::vector<std::pair<std::string, std::string>>& properties, std::size_t count,
         const std::function<double(std::size_t, std::size_t)>& value) {
  std::string text = "ply\nformat binary_little_endian 1.0\ncomment a test cloud\nelement vertex " +
                     std::to_string(count) + "\n";
  for (const auto& property : properties) {
    text += "property " + property.first + " " + property.second + "\n";
  }
  text += "end_header\n";
  std::vector<char> bytes(text.begin(), text.end());
  auto append = [&bytes](const auto v) {
    const char* raw = reinterpret_cast<const char*>(&v);
    bytes.insert(bytes.end(), raw, raw + sizeof v);
  };
  for (std::size_t i = 0; i < count; ++i) {
    for (std::size_t p = 0; p < properties.size(); ++p) {
      const std::string& type = properties[p].first;
      const double v = value(i, p);
      if (type == "float") {
        append(static_cast<float>(v));
      } else if (type == "double") {
        append(v);
      } else if (type == "uchar") {
        append(static_cast<std::uint8_t>(v));
      } else if (type == "ushort") {
        append(static_cast<std::uint16_t>(v));
      } else if (type == "int") {
        append(static_cast<std::int32_t>(v));
      } else {
        append(static_cast<std::int8_t>(v));
      }
    }
  }
  return bytes;
}

/// Ends the chunk index `index` (its last 8 bytes the digest) with the FNV-1a 64 digest of the
/// rest, computed here, as lx-index writes it: an index a test edited is taken as written.
inline void redigestIndex(std::vector<char>& index) {
  const std::size_t body = index.size() - 8;
  std::uint64_t digest = 0xcbf29ce484222325ull;
  for (std::size_t i = 0; i < body; ++i) {
    digest = (digest ^ static_cast<unsigned char>(index[i])) * 0x100000001b3ull;
  }
  put<std::uint64_t>(index, body, digest);
}

/// A local identity for `bytes` served from memory as if they were a local file: their size,
/// made-up times and file number; `changed` tells one edit of the file from another.
inline LumerisSample::LocalFileIdentity localIdentityOf(const std::vector<char>& bytes,
                                                        long long changed = 1) {
  LumerisSample::LocalFileIdentity identity;
  identity.size = bytes.size();
  identity.modified = 1;
  identity.changed = changed;
  identity.device = 1;
  identity.inode = 1;
  return identity;
}

/// Points along x, `count` of them, one unit apart from `start`, so that each run of
/// consecutive points fills a box of its own.
inline std::vector<Point> line(std::size_t count, const Point& start = {0, 0, 0}) {
  std::vector<Point> points(count);
  for (std::size_t i = 0; i < count; ++i) {
    points[i] = {start[0] + static_cast<double>(i), start[1] + static_cast<double>(i % 10),
                 start[2] + static_cast<double>(i % 7)};
  }
  return points;
}

/// A memory protocol whose reads fail once `successes` reads have succeeded, as when a device
/// goes away while a file is open.
class FailingProtocol : public LumerisSample::MemoryFileProtocol {
public:
  explicit FailingProtocol(int successes)
      : mSuccesses(successes) {}
  bool ReadFile(ALxFileHandle* handle, long long offset, int size, char* buffer) override {
    if (mSuccesses-- <= 0) {
      return false;
    }
    return MemoryFileProtocol::ReadFile(handle, offset, size, buffer);
  }
  /// Reads that succeed from now on.
  void allow(int successes) { mSuccesses = successes; }

private:
  int mSuccesses;
};

/// A memory protocol that counts the bytes read.
class CountingProtocol : public LumerisSample::MemoryFileProtocol {
public:
  bool ReadFile(ALxFileHandle* handle, long long offset, int size, char* buffer) override {
    bytesRead += size;
    return MemoryFileProtocol::ReadFile(handle, offset, size, buffer);
  }
  long long bytesRead = 0;
};

} // namespace LumerisTest
