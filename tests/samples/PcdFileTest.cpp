// SPDX-License-Identifier: Apache-2.0
// PCD point files through PointFile and PointCloudFile: the header's fields as properties, the
// same cloud read alike from ascii, binary and binary_compressed data, packed colour, organised
// clouds with NaN points, the viewpoint, files found by their content, and damaged files each
// refused with the file and the line or byte where it breaks.

#include "CloudReading.h"
#include "PcdFixtures.h"
#include "PointCloudFixtures.h"

#include "formats/PointCloudFile.h"
#include "formats/PointFile.h"
#include "formats/pcd/PcdHeader.h"
#include "protocols/MemoryFileProtocol.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace LumerisSample;
using namespace LumerisTest;

// NaN compares unequal to itself, so the tests check for it with std::isnan rather than EXPECT_EQ.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

/// The encodings this build reads, each with the file of `cloud` it writes.
std::vector<std::pair<std::string, std::vector<char>>> everyEncoding(const PcdCloud& cloud) {
  // The ascii file comes first, and EveryEncodingReadsTheSameRecordsPositionsAndAttributes depends
  // on that only for which encoding becomes its baseline. Callers loop over the pairs and use the
  // name both as the trace and as the expected "data" metadata.
  std::vector<std::pair<std::string, std::vector<char>>> files = {{"ascii", pcdAscii(cloud)},
                                                                  {"binary", pcdBinary(cloud)}};
#ifdef LUMERIS_SAMPLE_HAVE_LZF
  // Only a build with LZF can write this file, so without it each test that loops over the
  // encodings runs on two files instead of three.
  files.emplace_back("binary_compressed", pcdCompressed(cloud));
#endif
  return files;
}

/// A cloud of every field type, a field of COUNT 3, padding and packed colour: point i holds
/// values derived from i, within each type's range.
PcdCloud everyTypeCloud(std::size_t n) {
  PcdCloud cloud;
  // The 15 fields give 19 values a point, since "_" and "normal" take three each. In a row of
  // points, x y z are at 0 to 2, i8 to f64 at 3 to 11, padding at 12 to 14, normal at 15 to 17 and
  // rgb at 18. Tests index rows by these positions, so a field added in the middle shifts them.
  cloud.fields = {{"x", 4, 'F', 1},   {"y", 4, 'F', 1},      {"z", 4, 'F', 1},
                  {"i8", 1, 'I', 1},  {"i16", 2, 'I', 1},    {"i32", 4, 'I', 1},
                  {"i64", 8, 'I', 1}, {"u8", 1, 'U', 1},     {"intensity", 2, 'U', 1},
                  {"u32", 4, 'U', 1}, {"u64", 8, 'U', 1},    {"f64", 8, 'F', 1},
                  {"_", 1, 'U', 3},   {"normal", 4, 'F', 3}, {"rgb", 4, 'F', 1}};
  for (std::size_t i = 0; i < n; ++i) {
    const double d = static_cast<double>(i);
    // The i16 value limits n: point 109 holds -32700, but point 110 would hold -33000, below the
    // int16 minimum of -32768. The modulo keeps i8 and u8 in range for any i. The last value is
    // the packed colour as an integer, not a float quantity: point 5 holds 0x00102035, and blue
    // carries into green only after point 207.
    cloud.points.push_back({d * 0.5, -d, 1000 + d * 0.25, -static_cast<double>(i % 128), -300 * d,
                            -70000 * d, -5e9 * d, static_cast<double>(i % 256), 7 * d, 3e9 + d,
                            1e12 + d, d / 3, 0, 0, 0, 0, 1, d / 7,
                            static_cast<double>(0x00102030u + i)});
  }
  return cloud;
}

TEST(PcdHeader, FieldsBecomePropertiesInFieldOrder) {
  struct Case {
    const char* name;
    std::string fields; // FIELDS, SIZE, TYPE, COUNT lines
    // Each property is written name:type@offset, the offset being the byte within one record, with
    // a space between properties.
    std::string properties;
    // Padding counts towards the record size even though it yields no property.
    unsigned recordBytes;
    bool doubles;
  };
  // Offsets are running sums of SIZE times COUNT with no alignment. In the COUNT 3 case x y z fill
  // bytes 0 to 11 and two padding bytes 12 and 13, so h_0 starts at 14 and the record ends at 20.
  // In the last case b is a uint16 at the odd offset 13. Packed colour is a little-endian word,
  // which puts blue in its lowest byte and red two bytes after it.
  const Case cases[] = {
      {"float positions", "FIELDS x y z\nSIZE 4 4 4\nTYPE F F F\nCOUNT 1 1 1\n",
       "x:float32@0 y:float32@4 z:float32@8", 12, false},
      {"no COUNT line, double positions after an attribute",
       "FIELDS label x y z\nSIZE 2 8 8 8\nTYPE U F F F\n",
       "label:uint16@0 x:float64@2 y:float64@10 z:float64@18", 26, true},
      {"COUNT 3 as name_0.., padding as nothing",
       "FIELDS x y z _ h\nSIZE 4 4 4 1 2\nTYPE F F F U I\nCOUNT 1 1 1 2 3\n",
       "x:float32@0 y:float32@4 z:float32@8 h_0:int16@14 h_1:int16@16 h_2:int16@18", 20, false},
      {"rgb packed as a float: b, g, r bytes",
       "FIELDS x y z rgb\nSIZE 4 4 4 4\nTYPE F F F F\nCOUNT 1 1 1 1\n",
       "x:float32@0 y:float32@4 z:float32@8 red:uint8@14 green:uint8@13 blue:uint8@12", 16, false},
      {"rgba packed as an integer: alpha too",
       "FIELDS x y z rgba\nSIZE 4 4 4 4\nTYPE F F F U\nCOUNT 1 1 1 1\n",
       "x:float32@0 y:float32@4 z:float32@8 red:uint8@14 green:uint8@13 blue:uint8@12 "
       "alpha:uint8@15",
       16, false},
      {"every integer size", "FIELDS x y z a b c d\nSIZE 4 4 4 1 2 4 8\nTYPE F F F I U I U\n",
       "x:float32@0 y:float32@4 z:float32@8 a:int8@12 b:uint16@13 c:int32@15 d:uint64@19", 27,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The text stops right after the DATA line. The header has to parse without any point data,
    // although POINTS declares two.
    const std::string text =
        "VERSION .7\n" + c.fields + "WIDTH 2\nHEIGHT 1\nPOINTS 2\nDATA binary\n";
    const PcdHeader header(std::vector<char>(text.begin(), text.end()), "cloud.pcd");
    std::string found;
    for (const PlyProperty& p : header.properties()) {
      // The order of properties() matters here as well as their content, because the whole list is
      // compared as one string.
      found += (found.empty() ? "" : " ") + p.name + ":" + p.type + "@" + std::to_string(p.at);
    }
    EXPECT_EQ(found, c.properties);
    EXPECT_EQ(header.recordBytes(), c.recordBytes);
    EXPECT_EQ(header.doubleCoordinates(), c.doubles);
    // Data begins directly after the newline of the DATA line. In a binary file the next byte
    // already belongs to the first point, so nothing further may be skipped.
    EXPECT_EQ(header.dataStart(), text.size());
    EXPECT_EQ(header.encoding(), PcdEncoding::Binary);
  }
}

TEST(PcdFile, EveryEncodingReadsTheSameRecordsPositionsAndAttributes) {
  // 61 is no multiple of 7, so the last block below is a short one of 5 points. It also stays
  // under the 110 points that the i16 values of everyTypeCloud allow.
  const std::size_t n = 61;
  const PcdCloud source = everyTypeCloud(n);
  std::vector<char> firstRecords;
  for (const auto& [encoding, bytes] : everyEncoding(source)) {
    SCOPED_TRACE(encoding);
    MemoryFileProtocol memory;
    const auto cloud = openCloud(memory, bytes);
    ASSERT_EQ(cloud->getPointCount(), n);
    EXPECT_EQ(cloud->file().description(), "PCD " + encoding + ", float x y z");
    EXPECT_EQ(metadataText(*cloud, "format"), "PCD");
    EXPECT_EQ(metadataText(*cloud, "data"), encoding);
    // The normal bit, 8, is absent: a field "normal" of COUNT 3 becomes normal_0 to normal_2,
    // which are plain attributes and not the names taken as normals.
    EXPECT_EQ(cloud->getFieldMask(), 1u | 2u | 4u); // positions, colours, intensities
    // In blocks of 7, so that reads start elsewhere than at the first point.
    std::vector<char> records;
    std::vector<char> block;
    // Sized for the whole cloud, since each block writes its positions straight into its own
    // place, three doubles a point.
    std::vector<double> xyz(3 * n);
    for (std::size_t first = 0; first < n; first += 7) {
      const auto count = static_cast<unsigned>(std::min<std::size_t>(7, n - first));
      // One call delivers both the raw records and the decoded positions. Block 8 starts at point
      // 56, so its positions go to xyz[168] onwards.
      cloud->file().readBlock(first, count, block, xyz.data() + 3 * first);
      records.insert(records.end(), block.begin(), block.end());
    }
    // The first encoding sets the baseline and is compared with itself; the later ones are held
    // against it.
    if (firstRecords.empty()) {
      firstRecords = records;
    }
    EXPECT_EQ(records, firstRecords);
    // Equality between encodings alone would miss an error they share, so the records are also
    // compared with bytes built from the source. The argument false asks for them point by point;
    // true, used for the LZF cases further down, gives them field by field.
    EXPECT_EQ(records, pcdValues(source, false));
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t axis = 0; axis < 3; ++axis) {
        // x y z are stored as float32, so the expected value is the source rounded to float and
        // widened again.
        ASSERT_EQ(xyz[3 * i + axis],
                  static_cast<double>(static_cast<float>(source.points[i][axis])))
            << "point " << i;
      }
    }
    // Each attribute with its index into a row of source.points. The 0 beside "_" is never used,
    // because the loop turns to the next entry before reading a value.
    const std::vector<std::pair<std::string, std::size_t>> values = {
        {"i8", 3},        {"i16", 4},       {"i32", 5},       {"i64", 6},
        {"u8", 7},        {"intensity", 8}, {"u32", 9},       {"f64", 11},
        {"normal_0", 15}, {"normal_1", 16}, {"normal_2", 17}, {"_", 0}};
    for (const auto& [name, at] : values) {
      SCOPED_TRACE(name);
      if (name == "_") {
        EXPECT_LT(cloud->findAttribute(name), 0); // padding is no attribute
        continue;
      }
      const std::vector<double> read = attributeValues(*cloud, name);
      for (std::size_t i = 0; i < read.size(); ++i) {
        // The normal components are float32 in the file, and d / 7 is rarely exact in float, so
        // the source needs the same rounding. The other fields listed hold integers within their
        // type or a float64 and come back exactly.
        const double expected = name.rfind("normal", 0) == 0
                                    ? static_cast<double>(static_cast<float>(source.points[i][at]))
                                    : source.points[i][at];
        ASSERT_EQ(read[i], expected) << "point " << i;
      }
    }
    const std::vector<double> red = attributeValues(*cloud, "red");
    const std::vector<double> blue = attributeValues(*cloud, "blue");
    // Point 5 packs 0x00102035: red is 0x10 and blue 0x35. Only blue varies with the index, so
    // this also shows that the right point was read.
    EXPECT_EQ(red[5], 0x10);
    EXPECT_EQ(blue[5], 0x30 + 5);
  }
}

TEST(PcdFile, PackedColourIsRedGreenBlue) {
  struct Case {
    const char* name;
    PcdFieldSpec field;
    unsigned long long mask;
  };
  const Case cases[] = {
      {"rgb as float", {"rgb", 4, 'F', 1}, 1 | 2},
      {"rgb as uint32", {"rgb", 4, 'U', 1}, 1 | 2},
      {"rgba as uint32", {"rgba", 4, 'U', 1}, 1 | 2},
  };
  for (const Case& c : cases) {
    PcdCloud source;
    source.fields = {{"x", 4, 'F', 1}, {"y", 4, 'F', 1}, {"z", 4, 'F', 1}, c.field};
    // The words split as alpha, red, green, blue from the top byte down: 0x40FF8001 is alpha 0x40,
    // red 0xFF, green 0x80, blue 0x01. The four bytes of each word differ, so a swapped channel
    // cannot pass unseen.
    source.points = {{1, 2, 3, static_cast<double>(0x40FF8001u)},
                     {4, 5, 6, static_cast<double>(0x01020304u)}};
    for (const auto& [encoding, bytes] : everyEncoding(source)) {
      SCOPED_TRACE(std::string(c.name) + ", " + encoding);
      MemoryFileProtocol memory;
      const auto cloud = openCloud(memory, bytes);
      EXPECT_EQ(cloud->getFieldMask(), c.mask);
      unsigned short rgb[6] = {};
      ASSERT_EQ(cloud->getColors(0, 2, rgb), 2u);
      // Colours are returned as 16 bits a channel. Multiplying by 257 repeats the byte in both
      // halves, so 0xFF becomes 65535 and 0x80 becomes 0x8080, and the full 8-bit range maps onto
      // the full 16-bit one.
      const unsigned short expected[6] = {0xFF * 257, 0x80 * 257, 0x01 * 257,
                                          0x02 * 257, 0x03 * 257, 0x04 * 257};
      EXPECT_TRUE(std::equal(rgb, rgb + 6, expected));
      // The packed field is replaced by its channels and must not appear as an attribute under its
      // own name.
      EXPECT_LT(cloud->findAttribute(c.field.name), 0);
      // The field's name decides about alpha, not its content: "rgb" has the same 0x40 in its top
      // byte, yet gives no alpha.
      EXPECT_EQ(cloud->findAttribute("alpha") >= 0, c.field.name == "rgba");
      if (c.field.name == "rgba") {
        EXPECT_EQ(attributeValues(*cloud, "alpha"), (std::vector<double>{0x40, 0x01}));
      }
    }
  }
}

TEST(PcdFile, NormalsUnderEitherName) {
  // The prefix yields nx ny nz in the first round and normal_x normal_y normal_z in the second.
  for (const char* axis : {"n", "normal_"}) {
    SCOPED_TRACE(axis);
    PcdCloud source;
    const std::string prefix = axis;
    source.fields = {{"x", 4, 'F', 1},          {"y", 4, 'F', 1},
                     {"z", 4, 'F', 1},          {prefix + "x", 4, 'F', 1},
                     {prefix + "y", 4, 'F', 1}, {prefix + "z", 4, 'F', 1},
                     {"curvature", 4, 'F', 1}};
    // The normal (0, 0.5, -1) is exact in float but not of unit length, so the comparison below
    // also shows that it is returned as stored, without being normalised.
    source.points = {{1, 2, 3, 0, 0.5, -1, 0.25}};
    MemoryFileProtocol memory;
    const auto cloud = openCloud(memory, pcdBinary(source));
    // Curvature adds no bit to the mask: it is neither colour nor intensity nor normal.
    EXPECT_EQ(cloud->getFieldMask(), 1u | 8u);
    float normal[3] = {};
    ASSERT_EQ(cloud->getNormals(0, 1, normal), 1u);
    EXPECT_EQ(std::vector<float>(normal, normal + 3), (std::vector<float>{0, 0.5f, -1}));
  }
}

TEST(PcdFile, OrganisedCloudKeepsNaNPointsOutOfTheBounds) {
  PcdCloud source;
  source.fields = {{"x", 4, 'F', 1}, {"y", 4, 'F', 1}, {"z", 4, 'F', 1}, {"intensity", 4, 'F', 1}};
  source.width = 3;
  source.height = 2;
  // Six points, row by row, for width 3 and height 2. Point 1 has no valid coordinate, while point
  // 4 lacks only x; both stay in the cloud and keep their index.
  source.points = {{1, 2, 3, 10},  {kNaN, kNaN, kNaN, 11}, {-1, 5, 0, 12},
                   {4, -2, 8, 13}, {kNaN, 0, 0, 14},       {2, 2, 2, 15}};
  for (const auto& [encoding, bytes] : everyEncoding(source)) {
    SCOPED_TRACE(encoding);
    MemoryFileProtocol memory;
    const auto cloud = openCloud(memory, bytes);
    ASSERT_EQ(cloud->getPointCount(), 6u);
    EXPECT_EQ(metadataText(*cloud, "width"), "3");
    EXPECT_EQ(metadataText(*cloud, "height"), "2");
    double xyz[18];
    ASSERT_EQ(cloud->getPositions(0, 6, xyz), 6u);
    EXPECT_TRUE(std::isnan(xyz[3]) && std::isnan(xyz[4]) && std::isnan(xyz[5]));
    EXPECT_TRUE(std::isnan(xyz[12]));
    // The x of point 5, the first value after the last NaN point: the points behind a NaN are not
    // shifted.
    EXPECT_EQ(xyz[15], 2);
    double low[3];
    double high[3];
    ASSERT_TRUE(cloud->getBounds(low, high));
    // The bounds come from points 0, 2, 3 and 5: x from -1 to 4, y from -2 to 5, z from 0 to 8.
    EXPECT_EQ(std::vector<double>(low, low + 3), (std::vector<double>{-1, -2, 0}));
    EXPECT_EQ(std::vector<double>(high, high + 3), (std::vector<double>{4, 5, 8}));
    EXPECT_FALSE(cloud->getChunkBounds(0, low, high)); // a chunk with NaN has no box
    // Attributes of NaN points are still delivered, 11 and 14 here, so attribute values and
    // positions remain aligned by index.
    EXPECT_EQ(attributeValues(*cloud, "intensity"), (std::vector<double>{10, 11, 12, 13, 14, 15}));
  }
}

TEST(PcdFile, ViewpointIsReportedAndPositionsStayAsStored) {
  PcdCloud source;
  source.fields = {{"x", 8, 'F', 1}, {"y", 8, 'F', 1}, {"z", 8, 'F', 1}};
  // A translation followed by a quaternion, w first: a quarter turn about z. Applied to the point
  // below it would give about (7.5, -18.75, 4.25), far from the stored values, so an accidental
  // transform would show at once.
  source.viewpoint = "10 -20 0.5 0.70710678 0 0 0.70710678";
  source.points = {{1.25, 2.5, 3.75}};
  for (const auto& [encoding, bytes] : everyEncoding(source)) {
    SCOPED_TRACE(encoding);
    MemoryFileProtocol memory;
    const auto cloud = openCloud(memory, bytes);
    EXPECT_EQ(metadataText(*cloud, "viewpoint"), "10 -20 0.5 0.70710678 0 0 0.70710678");
    double xyz[3];
    ASSERT_EQ(cloud->getPositions(0, 1, xyz), 1u);
    EXPECT_EQ(std::vector<double>(xyz, xyz + 3), (std::vector<double>{1.25, 2.5, 3.75}));
    double pose[16];
    // The viewpoint is offered as metadata only. Reporting it as a scan pose as well would invite
    // callers to move positions that are meant to stay as stored.
    EXPECT_FALSE(cloud->getScanPose(pose));
  }
  PcdCloud plain = source;
  // The identity viewpoint is reported too, rather than being dropped as meaningless.
  plain.viewpoint = "0 0 0 1 0 0 0";
  MemoryFileProtocol memory;
  EXPECT_EQ(metadataText(*openCloud(memory, pcdBinary(plain)), "viewpoint"), "0 0 0 1 0 0 0");
}

TEST(PcdFile, FoundByItsContentWhateverItsName) {
  struct Case {
    const char* name;
    std::string lead; // lines ahead of FIELDS
    bool pcd;
  };
  const Case cases[] = {
      {"the usual first comment", "# .PCD v0.7 - Point Cloud Data file format\nVERSION 0.7\n",
       true},
      {"VERSION first", "VERSION 0.7\n", true},
      {"FIELDS first", "", true},
      {"other comments first", "# made by hand\n#\nVERSION .7\n", true},
      {"another first line", "HELLO\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = c.lead + "FIELDS x y z\nSIZE 4 4 4\nTYPE F F F\nWIDTH 1\nHEIGHT 1\n"
                                      "POINTS 1\nDATA ascii\n1 2 3\n";
    const std::vector<char> bytes(text.begin(), text.end());
    // The check on the content alone must agree with what PointFile does with the same bytes
    // below.
    EXPECT_EQ(PcdHeader::matches(bytes), c.pcd);
    MemoryFileProtocol memory;
    // The .txt name gives no hint of PCD, so only the content can lead to the right reader.
    memory.addFile(L"points.txt", bytes);
    if (!c.pcd) {
      EXPECT_THROW(PointFile(memory, L"points.txt", "points.txt"), InputError);
      continue;
    }
    PointFile file(memory, L"points.txt", "points.txt");
    EXPECT_EQ(file.layout().format, PointFormat::Pcd);
    EXPECT_EQ(file.layout().count, 1u);
  }
}

TEST(PcdFile, AsciiTakesWindowsLineEndsBlankLinesAndSigns) {
  // Tabs and repeated spaces separate numbers, blank lines before and between points do not count
  // towards POINTS, and the last line has no line end. The labels -128 and +127 are the two limits
  // of a one-byte signed integer.
  const std::string text = "VERSION 0.7\r\nFIELDS x y z label\r\nSIZE 4 4 4 1\r\nTYPE F F F I\r\n"
                           "WIDTH 2\r\nHEIGHT 1\r\nPOINTS 2\r\nDATA ascii\r\n"
                           "\r\n+1.5\t-2e1  3 -128\r\n   \r\n4 5 6 +127";
  MemoryFileProtocol memory;
  const auto cloud = openCloud(memory, std::vector<char>(text.begin(), text.end()));
  double xyz[6];
  ASSERT_EQ(cloud->getPositions(0, 2, xyz), 2u);
  EXPECT_EQ(std::vector<double>(xyz, xyz + 6), (std::vector<double>{1.5, -20, 3, 4, 5, 6}));
  EXPECT_EQ(attributeValues(*cloud, "label"), (std::vector<double>{-128, 127}));
}

TEST(PcdFile, DamagedFilesAreRefusedNamingTheFileAndWhere) {
  const std::string xyz = "FIELDS x y z\nSIZE 4 4 4\nTYPE F F F\n";
  const auto raw = [](const std::string& text) {
    return std::vector<char>(text.begin(), text.end());
  };
  // The field lines given, then one point: eight lines of header, the data from line 9.
  const auto fields = [&](const std::string& lines) {
    return raw("VERSION 0.7\n" + lines + "WIDTH 1\nHEIGHT 1\nPOINTS 1\nDATA ascii\n1 2 3\n");
  };
  const auto points = [&](const std::string& count, const std::string& data) {
    return raw("VERSION 0.7\n" + xyz + "WIDTH " + count + "\nHEIGHT 1\nPOINTS " + count +
               "\nDATA " + data);
  };
  PcdCloud two;
  two.fields = {{"x", 4, 'F', 1}, {"y", 4, 'F', 1}, {"z", 4, 'F', 1}};
  two.points = {{1, 2, 3}, {4, 5, 6}};
  std::vector<char> shortBinary = pcdBinary(two);
  // The header still declares 2 points of 12 bytes, but only 23 of the 24 bytes remain.
  shortBinary.resize(shortBinary.size() - 1);
  // The header's length is also the offset of the first data byte, which the messages quote.
  const std::size_t binaryAt = pcdHeader(two, "binary").size();
  // Here the compressed size starts, with the uncompressed size 4 bytes on and the LZF data 8
  // bytes on.
  const std::size_t sizesAt = pcdHeader(two, "binary_compressed").size();
  struct Case {
    const char* name;
    std::vector<char> bytes;
    std::string message;
  };
  // Each message is a part of the expected text. The large WIDTH and HEIGHT are 2^32 each, so a
  // 64-bit product would wrap to 0 and seem to match POINTS 0. The ascii file short of points ends
  // at byte 120: 84 bytes of header and three lines of 12. In the bomb, 134217728 points of 12
  // bytes make 1610612736, or 0x60000000, stored low byte first. Strings with zero bytes are built
  // with an explicit length, as they would otherwise end at the first zero.
  std::vector<Case> cases = {
      {"bad SIZE and TYPE pair", fields("FIELDS x y z\nSIZE 4 4 2\nTYPE F F F\n"),
       "field 'z' has SIZE '2' and TYPE 'F', which is no type"},
      {"unknown TYPE", fields("FIELDS x y z\nSIZE 4 4 4\nTYPE F F D\n"), "TYPE 'D'"},
      {"SIZE for fewer fields", fields("FIELDS x y z\nSIZE 4 4\nTYPE F F F\n"),
       "PCD SIZE gives 2 values for 3 fields"},
      {"COUNT 0", fields(xyz + "COUNT 1 1 0\n"), "has COUNT '0'"},
      {"counts past the most", fields(xyz + "COUNT 1 1 4097\n"), "has COUNT '4097'"},
      {"POINTS that lie", raw(xyz + "WIDTH 4\nHEIGHT 3\nPOINTS 10\nDATA ascii\n"),
       "PCD POINTS 10 is not WIDTH 4 times HEIGHT 3"},
      {"WIDTH times HEIGHT past 64 bits",
       raw(xyz + "WIDTH 4294967296\nHEIGHT 4294967296\nPOINTS 0\nDATA ascii\n"), "passes 64 bits"},
      {"no DATA line", raw(xyz + "WIDTH 1\nHEIGHT 1\nPOINTS 1\n"), "has no DATA line"},
      {"no HEIGHT", raw(xyz + "WIDTH 1\nPOINTS 1\nDATA ascii\n"), "has no HEIGHT line"},
      {"unknown DATA", points("1", "binary_scrambled\n"), "DATA 'binary_scrambled'"},
      {"a second WIDTH", raw(xyz + "WIDTH 1\nWIDTH 1\n"), "a second 'WIDTH' line"},
      {"another version", raw("VERSION 0.6\n" + xyz), "version '0.6' is not supported"},
      {"bad VIEWPOINT", raw(xyz + "VIEWPOINT 0 0 0 1 0 nan\n"), "VIEWPOINT is not seven"},
      {"no z", fields("FIELDS x y\nSIZE 4 4\nTYPE F F\n"), "FIELDS name z not at all"},
      {"two x", fields("FIELDS x y z x\nSIZE 4 4 4 4\nTYPE F F F F\n"),
       "FIELDS name x more than once"},
      {"integer x", fields("FIELDS x y z\nSIZE 4 4 4\nTYPE I F F\n"),
       "field x must be one float or double"},
      {"mixed float and double", fields("FIELDS x y z\nSIZE 4 8 4\nTYPE F F F\n"),
       "mix float and double"},
      {"unknown line", raw("VERSION 0.7\nCOLOUR red\n"), "line is not understood: 'COLOUR red'"},
      {"short binary data", shortBinary,
       "DATA binary declares 2 points of 12 bytes from byte " + std::to_string(binaryAt) +
           ", but the file ends at byte " + std::to_string(shortBinary.size())},
      {"ascii line of too few numbers", points("2", "ascii\n1.0 2.0 3.0\n4.0 5.0\n"),
       "line 10: 2 numbers, not the 3 of x y z"},
      {"ascii line of too many numbers", points("2", "ascii\n1 2 3 4\n4 5 6\n"),
       "line 9: more numbers than the 3 of x y z"},
      {"ascii word that is no number", points("1", "ascii\n1 2x5 3\n"),
       "line 9: y '2x5' is not a float32 number"},
      {"ascii integer out of range",
       raw("VERSION 0.7\nFIELDS x y z c\nSIZE 4 4 4 1\nTYPE F F F U\nWIDTH 1\nHEIGHT 1\n"
           "POINTS 1\nDATA ascii\n1 2 3 256\n"),
       "line 9: c 256 does not fit uint8"},
      {"ascii fewer points than POINTS",
       points("4", "ascii\n1.0 2.0 3.0\n4.0 5.0 6.0\n7.0 8.0 9.0\n"),
       "POINTS declares 4 points, but the file ends at byte 120 after 3 point lines"},
      {"ascii more points than POINTS", points("1", "ascii\n1 2 3\n4 5 6\n"),
       "line 10 holds a point past the 1 POINTS declares"},
      {"ascii more points than POINTS, after blank lines",
       points("2", "ascii\n1 2 3\n\n   \n4 5 6\n\n7 8 9\n"),
       "line 14 holds a point past the 2 POINTS declares"},
      {"compressed sizes cut", points("2", "binary_compressed\n\x05"), "their two sizes at byte"},
      {"compressed size not POINTS times the record",
       pcdCompressedFile(two, 4, 23, {'\x03', 'a', 'b', 'c', 'd'}),
       "declare 23 bytes uncompressed at byte " + std::to_string(sizesAt + 4) +
           ", but POINTS 2 of 12 bytes take 24"},
      {"compressed data past the end", pcdCompressedFile(two, 100, 24, {'\x01', 'a', 'b'}),
       "binary_compressed data of 100 bytes at byte " + std::to_string(sizesAt + 8)},
      // 2^64 bytes uncompressed, which 32 bits of size read as 0.
      {"compressed POINTS past 32 bits",
       points("4611686018427387904", "binary_compressed\n" + std::string(8, '\0')),
       "but POINTS 4611686018427387904 of 12 bytes take more than 4294967295"},
      // 1.5 GiB declared from 3 bytes: refused before anything is held.
      {"LZF bomb",
       points("134217728", "binary_compressed\n" + std::string("\x03\0\0\0", 4) +
                               std::string("\0\0\0\x60", 4) + "abc"),
       "declare 1610612736 bytes from 3, more than LZF can produce"},
  };
#ifdef LUMERIS_SAMPLE_HAVE_LZF
  // Compressed data hold all x, then all y, then all z, 24 bytes in total for the two points.
  const std::vector<char> columns = pcdValues(two, true);
  // Leaves out the last z, so this is a valid stream that yields 20 bytes. Its compressed size is
  // declared correctly, and only the 24 bytes promised uncompressed are wrong.
  const std::vector<char> shorter = lzf(std::vector<char>(columns.begin(), columns.end() - 4));
  cases.push_back({"LZF data short of the declared size",
                   pcdCompressedFile(two, static_cast<std::uint32_t>(shorter.size()), 24, shorter),
                   "LZF data at byte " + std::to_string(sizesAt + 8) +
                       " do not decompress to the 24 bytes declared"});
  std::vector<char> broken = lzf(columns);
  // LZF reads a first byte below 0x20 as a run of literals and anything from 0x20 up as a copy of
  // earlier output, of which there is none yet.
  broken[0] = '\x20'; // a back reference before any byte
  cases.push_back({"LZF data that do not decompress",
                   pcdCompressedFile(two, static_cast<std::uint32_t>(broken.size()), 24, broken),
                   "do not decompress to the 24 bytes declared"});
#else
  // The sizes are consistent, 3 bytes present and 24 expected, so only the absence of LZF is left
  // to refuse the file. The compressed cases above run in this build too and expect their own
  // messages, so the size checks have to come before this refusal.
  cases.push_back({"compressed data in a build without LZF",
                   pcdCompressedFile(two, 3, 24, {'a', 'b', 'c'}), "this build was made without"});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryFileProtocol memory;
    memory.addFile(L"cloud.pcd", c.bytes);
    try {
      // Damage in the header is expected to surface here, but a bad ascii line may be noticed only
      // by the read below, so both calls belong in the same try block.
      PointFile file(memory, L"cloud.pcd", "cloud.pcd");
      std::vector<char> records; // ascii lines are decoded as they are read
      file.readRecords(0, static_cast<unsigned>(file.layout().count), records);
      // Reached only when neither call threw. An exception of a type other than InputError is not
      // caught here and ends the whole test as a failure.
      ADD_FAILURE() << "accepted";
    } catch (const InputError& error) {
      const std::string message = error.what();
      // rfind from position 0 can match only at the very start, so the message has to begin with
      // the file's name.
      EXPECT_EQ(message.rfind("cloud.pcd: ", 0), 0u) << message;
      EXPECT_NE(message.find(c.message), std::string::npos) << message;
      // The message must stay on one line, even where it quotes a damaged line of the file.
      EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    }
  }
}

} // namespace
