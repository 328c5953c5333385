// SPDX-License-Identifier: Apache-2.0
// PointCloudFile: what the point data interfaces return for LAS files of every version and point
// format and for PLY files, extra bytes, coordinate systems, metadata, and reads that fail.

#include "CloudReading.h"
#include "PlyFixtures.h"
#include "PointCloudFixtures.h"

#include "common/io/LittleEndian.h"
#include "formats/PointCloudFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>

namespace {

using namespace LumerisSample;
using namespace LumerisTest;

std::string attributeName(const PointCloudFile& cloud, unsigned long long a) {
  char name[64];
  cloud.getAttributeName(a, name, sizeof name);
  return name;
}

TEST(PointCloudFile, LasFormatsDeliverTheirFieldsAndAttributes) {
  const std::vector<Point> points = grid(2, {1000.5, 2000.25, -3});
  struct Case {
    int minor;
    int format;
    unsigned long long mask; // 1 positions, 2 colours, 4 intensities, 16 classes, 32 GPS
    const char* formatOnly;  // an attribute this format has and others lack; "" none
  };
  const Case cases[] = {
      {0, 0, 1 | 4 | 16, ""},
      {1, 1, 1 | 4 | 16 | 32, ""},
      {2, 2, 1 | 2 | 4 | 16, ""},
      {2, 3, 1 | 2 | 4 | 16 | 32, ""},
      {3, 4, 1 | 4 | 16 | 32, "wave_packet_size"},
      {3, 5, 1 | 2 | 4 | 16 | 32, "wave_x_t"},
      {4, 6, 1 | 4 | 16 | 32, "scanner_channel"},
      {4, 7, 1 | 2 | 4 | 16 | 32, "overlap"},
      {4, 8, 1 | 2 | 4 | 16 | 32, "nir"},
      {4, 9, 1 | 4 | 16 | 32, "wave_packet_descriptor_index"},
      {4, 10, 1 | 2 | 4 | 16 | 32, "nir"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("LAS 1." + std::to_string(c.minor) + " format " + std::to_string(c.format));
    MemoryFileProtocol memory;
    const auto cloud = openCloud(memory, lasCloud(c.minor, c.format, points));
    const std::size_t n = points.size();
    ASSERT_EQ(cloud->getPointCount(), n);
    EXPECT_EQ(cloud->getFieldMask(), c.mask);

    std::vector<double> xyz(3 * n);
    ASSERT_EQ(cloud->getPositions(0, n, xyz.data()), n);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t axis = 0; axis < 3; ++axis) {
        ASSERT_NEAR(xyz[3 * i + axis], points[i][axis], 0.005) << "point " << i;
      }
    }
    std::vector<unsigned short> intensities(n);
    ASSERT_EQ(cloud->getIntensities(0, n, intensities.data()), n);
    std::vector<unsigned char> classes(n);
    ASSERT_EQ(cloud->getClassifications(0, n, classes.data()), n);
    std::vector<double> seconds(n);
    std::vector<unsigned short> rgb(3 * n);
    EXPECT_EQ(cloud->getGpsTimes(0, n, seconds.data()), (c.mask & 32) ? n : 0u);
    EXPECT_EQ(cloud->getColors(0, n, rgb.data()), (c.mask & 2) ? n : 0u);
    std::vector<float> normals(3 * n);
    EXPECT_EQ(cloud->getNormals(0, n, normals.data()), 0u);
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ(intensities[i], expectedIntensity(i));
      EXPECT_EQ(classes[i], expectedClass(i));
      if (c.mask & 32) {
        EXPECT_EQ(seconds[i], expectedGpsTime(i));
      }
      if (c.mask & 2) {
        EXPECT_EQ(rgb[3 * i], expectedRed(i));
        EXPECT_EQ(rgb[3 * i + 2], 3);
      }
    }

    const std::vector<double> returns = attributeValues(*cloud, "return_number");
    const std::vector<double> counts = attributeValues(*cloud, "number_of_returns");
    const std::vector<double> classAttribute = attributeValues(*cloud, "classification");
    const std::vector<double> source = attributeValues(*cloud, "point_source_id");
    const std::vector<double> angle = attributeValues(*cloud, "scan_angle");
    for (std::size_t i = 0; i < n && returns.size() == n; ++i) {
      EXPECT_EQ(returns[i], expectedReturn(i));
      EXPECT_EQ(counts[i], 3);
      EXPECT_EQ(classAttribute[i], expectedClass(i));
      EXPECT_EQ(source[i], 7);
      EXPECT_NEAR(angle[i], c.format >= 6 ? 3.0 : 0.0, 1e-9);
    }
    if (*c.formatOnly != '\0') {
      EXPECT_GE(cloud->findAttribute(c.formatOnly), 0);
    }
    EXPECT_EQ(cloud->findAttribute("x"), -1);
    EXPECT_EQ(cloud->findAttribute("extra_bytes"), -1);
    EXPECT_EQ(metadataText(*cloud, "format"), "LAS");
    EXPECT_EQ(metadataText(*cloud, "version"), "1." + std::to_string(c.minor));
    EXPECT_EQ(metadataText(*cloud, "point_format"), std::to_string(c.format));
  }
}

TEST(PointCloudFile, PlyPropertiesAreFieldsAndAttributes) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> properties;
    unsigned long long mask;
    unsigned short redOfVertex3; // red stored as 3 * 10 = 30
    unsigned short intensityOfVertex3;
  };
  const Case cases[] = {
      {"float, 8-bit colour, normals, ushort intensity",
       {{"float", "x"},
        {"float", "y"},
        {"float", "z"},
        {"float", "nx"},
        {"float", "ny"},
        {"float", "nz"},
        {"uchar", "red"},
        {"uchar", "green"},
        {"uchar", "blue"},
        {"ushort", "intensity"}},
       1 | 2 | 4 | 8,
       30 * 257,
       30},
      {"double, 16-bit colour, float scalar_intensity",
       {{"double", "x"},
        {"double", "y"},
        {"double", "z"},
        {"ushort", "red"},
        {"ushort", "green"},
        {"ushort", "blue"},
        {"float", "scalar_intensity"}},
       1 | 2 | 4,
       30,
       30},
      {"positions only, a property before x",
       {{"int", "label"}, {"float", "x"}, {"float", "y"}, {"float", "z"}},
       1,
       0,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryFileProtocol memory;
    const std::size_t n = 5;
    // Property p of vertex i: positions i, 2i, 3i; normals 0, 0, 1; others 10 * i.
    const auto cloud =
        openCloud(memory, plyCloud(c.properties, n, [&](std::size_t i, std::size_t p) {
                    const std::string& name = c.properties[p].second;
                    if (name.size() == 1) {
                      return static_cast<double>(i) * (1 + (name[0] - 'x'));
                    }
                    if (name == "nx" || name == "ny" || name == "nz") {
                      return name == "nz" ? 1.0 : 0.0;
                    }
                    return 10.0 * static_cast<double>(i);
                  }));
    ASSERT_EQ(cloud->getPointCount(), n);
    EXPECT_EQ(cloud->getFieldMask(), c.mask);
    double xyz[3];
    ASSERT_EQ(cloud->getPositions(3, 1, xyz), 1u);
    EXPECT_EQ(xyz[0], 3);
    EXPECT_EQ(xyz[1], 6);
    EXPECT_EQ(xyz[2], 9);
    // Every property but x, y, z is an attribute under its own name, in header order.
    ASSERT_EQ(cloud->getAttributeCount(), c.properties.size() - 3);
    std::size_t a = 0;
    for (const auto& property : c.properties) {
      if (property.second.size() != 1) {
        EXPECT_EQ(attributeName(*cloud, a++), property.second);
      }
    }
    unsigned short rgb[3] = {0, 0, 0};
    unsigned short intensity = 0;
    EXPECT_EQ(cloud->getColors(3, 1, rgb), (c.mask & 2) ? 1u : 0u);
    EXPECT_EQ(cloud->getIntensities(3, 1, &intensity), (c.mask & 4) ? 1u : 0u);
    EXPECT_EQ(rgb[0], c.redOfVertex3);
    EXPECT_EQ(intensity, c.intensityOfVertex3);
    float normal[3] = {0, 0, 0};
    if (c.mask & 8) {
      ASSERT_EQ(cloud->getNormals(3, 1, normal), 1u);
      EXPECT_EQ(normal[2], 1.0f);
    }
    EXPECT_EQ(metadataText(*cloud, "format"), "PLY");
    EXPECT_EQ(metadataText(*cloud, "comment"), "a test cloud");
    EXPECT_EQ(cloud->getCoordinateSystem(nullptr, 0), 0u);
  }
}

// One cloud stored big-endian behind faces and little-endian with nothing around it: the same
// fields, attributes and metadata, value for value.
TEST(PointCloudFile, BigEndianPlyDeliversWhatLittleEndianDelivers) {
  PlyRecipe recipe;
  recipe.properties = {{"float", "x"},          {"float", "y"},     {"float", "z"},
                       {"float", "nx"},         {"float", "ny"},    {"float", "nz"},
                       {"uchar", "red"},        {"uchar", "green"}, {"uchar", "blue"},
                       {"ushort", "intensity"}, {"int", "label"},   {"double", "time"}};
  recipe.count = 250;
  recipe.value = [](std::size_t i, std::size_t p) {
    const double n = static_cast<double>(i);
    const double values[] = {0.5 * n, -n,      1000 + n, 0,         0.6,        0.8,
                             n,       255 - n, 7,        40000 + n, -70000 + n, 1e9 + n / 3};
    return values[p];
  };
  MemoryFileProtocol littleMemory;
  MemoryFileProtocol bigMemory;
  const auto little = openCloud(littleMemory, plyRecipeFile(recipe));
  PlyRecipe big = flipped(recipe);
  big.ahead = {plyFaces(40)};
  big.after = {plyCameras(2)};
  const auto cloud = openCloud(bigMemory, plyRecipeFile(big));
  const std::size_t n = recipe.count;
  ASSERT_EQ(cloud->getPointCount(), n);
  EXPECT_EQ(cloud->getFieldMask(), little->getFieldMask());
  EXPECT_EQ(cloud->getFieldMask(), 1u | 2u | 4u | 8u);
  std::vector<double> xyz(3 * n);
  std::vector<double> expectedXyz(3 * n);
  ASSERT_EQ(cloud->getPositions(0, n, xyz.data()), n);
  ASSERT_EQ(little->getPositions(0, n, expectedXyz.data()), n);
  EXPECT_EQ(xyz, expectedXyz);
  EXPECT_EQ(xyz[3 * 9 + 2], 1009);
  std::vector<unsigned short> rgb(3 * n);
  std::vector<unsigned short> expectedRgb(3 * n);
  ASSERT_EQ(cloud->getColors(0, n, rgb.data()), n);
  ASSERT_EQ(little->getColors(0, n, expectedRgb.data()), n);
  EXPECT_EQ(rgb, expectedRgb);
  std::vector<unsigned short> intensity(n);
  std::vector<unsigned short> expectedIntensity(n);
  ASSERT_EQ(cloud->getIntensities(0, n, intensity.data()), n);
  ASSERT_EQ(little->getIntensities(0, n, expectedIntensity.data()), n);
  EXPECT_EQ(intensity, expectedIntensity);
  EXPECT_EQ(intensity[5], 40005);
  std::vector<float> normals(3 * n);
  std::vector<float> expectedNormals(3 * n);
  ASSERT_EQ(cloud->getNormals(0, n, normals.data()), n);
  ASSERT_EQ(little->getNormals(0, n, expectedNormals.data()), n);
  EXPECT_EQ(normals, expectedNormals);
  ASSERT_EQ(cloud->getAttributeCount(), recipe.properties.size() - 3);
  for (unsigned long long a = 0; a < cloud->getAttributeCount(); ++a) {
    const std::string name = attributeName(*cloud, a);
    SCOPED_TRACE(name);
    EXPECT_EQ(name, attributeName(*little, a));
    EXPECT_EQ(attributeValues(*cloud, name), attributeValues(*little, name));
  }
  EXPECT_EQ(attributeValues(*cloud, "label")[3], -69997);
  EXPECT_EQ(attributeValues(*cloud, "time")[3], 1e9 + 1);
  for (const char* key : {"format", "version", "comment", "obj_info", "record_length"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(metadataText(*cloud, key), metadataText(*little, key));
  }
}

TEST(PointCloudFile, ExtraBytesAreAttributesUnderTheirRecordedNames) {
  // height: int16, scale 0.01, offset 100; triple: 3 x uint8 (deprecated type 21); 1 byte left.
  const std::string descriptors =
      extraBytesDescriptor("height", 4, 0x18, 0.01, 100) + extraBytesDescriptor("triple", 21, 0);
  const std::vector<Point> points = line(4);
  MemoryFileProtocol memory;
  const auto cloud = openCloud(memory, lasCloud(4, 6, points, lasVlr("LASF_Spec", 4, descriptors),
                                                6, [](char* extra, std::size_t i) {
                                                  const auto height =
                                                      static_cast<std::int16_t>(-50 + i);
                                                  std::memcpy(extra, &height, 2);
                                                  extra[2] = static_cast<char>(i);
                                                  extra[3] = static_cast<char>(2 * i);
                                                  extra[4] = static_cast<char>(3 * i);
                                                  extra[5] = 'z';
                                                }));
  const long long height = cloud->findAttribute("height");
  const long long triple = cloud->findAttribute("triple");
  const long long rest = cloud->findAttribute("extra_bytes");
  ASSERT_GE(height, 0);
  ASSERT_GE(triple, 0);
  ASSERT_GE(rest, 0);
  unsigned type = 0;
  unsigned long long components = 0;
  ASSERT_TRUE(
      cloud->getAttributeLayout(static_cast<unsigned long long>(triple), &type, &components));
  EXPECT_EQ(type, 2u); // uint8
  EXPECT_EQ(components, 3u);
  std::vector<double> v(4);
  ASSERT_EQ(cloud->getAttributeValues(static_cast<unsigned long long>(height), 0, 4, v.data()), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_NEAR(v[i], (-50.0 + static_cast<double>(i)) * 0.01 + 100, 1e-9);
  }
  std::vector<double> t(3 * 2);
  ASSERT_EQ(cloud->getAttributeValues(static_cast<unsigned long long>(triple), 2, 2, t.data()), 2u);
  EXPECT_EQ(t, (std::vector<double>{2, 4, 6, 3, 6, 9}));
  double z = 0;
  ASSERT_EQ(cloud->getAttributeValues(static_cast<unsigned long long>(rest), 1, 1, &z), 1u);
  EXPECT_EQ(z, 'z');
}

TEST(PointCloudFile, HostileRecordsAreRefusedWithAReason) {
  const std::vector<Point> points = line(3);
  struct Case {
    const char* name;
    std::vector<char> bytes;
    const char* message;
  };
  std::vector<char> runsIntoPoints = lasCloud(2, 0, points, lasVlr("user", 1, "abcd"));
  put<std::uint16_t>(runsIntoPoints, LasFixture::headerSize(2) + LasFixture::kVlrLength, 60000);
  const Case cases[] = {
      {"extra bytes wider than the record",
       lasCloud(4, 6, points, lasVlr("LASF_Spec", 4, extraBytesDescriptor("wide", 10, 0)), 4),
       "do not fit records"},
      {"unknown extra bytes type",
       lasCloud(4, 6, points, lasVlr("LASF_Spec", 4, extraBytesDescriptor("odd", 31, 0)), 4),
       "unknown data type 31"},
      {"record into the point data", runsIntoPoints, "runs into the point data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryFileProtocol memory;
    try {
      openCloud(memory, c.bytes);
      ADD_FAILURE() << "accepted";
    } catch (const InputError& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
    }
    EXPECT_EQ(memory.openHandles(), 0u);
  }
}

TEST(PointCloudFile, CoordinateSystemAsTheFileStatesIt) {
  const std::string wkt = "GEOGCS[\"WGS 84\",DATUM[\"WGS_1984\"]]";
  auto keys = [](const std::vector<std::pair<unsigned, unsigned>>& pairs) {
    return lasVlr("LASF_Projection", 34735, geoKeys(pairs));
  };
  // The projected model type, its code held in the GeoDoubleParams record (34736) instead.
  std::string elsewhere = geoKeys({{1024, 1}, {3072, 32633}});
  elsewhere[8 + 8 + 2] = static_cast<char>(34736 & 0xff);
  elsewhere[8 + 8 + 3] = static_cast<char>(34736 >> 8);
  struct Case {
    const char* name;
    std::string vlrs;
    std::string expected;
    bool userDefined;
  };
  const Case cases[] = {
      {"none", "", "", false},
      {"WKT verbatim", lasVlr("LASF_Projection", 2112, wkt + std::string(3, '\0')), wkt, false},
      {"projected code", keys({{1024, 1}, {3072, 32631}}), "EPSG:32631", false},
      {"geographic code", keys({{1024, 2}, {2048, 4326}}), "EPSG:4326", false},
      {"projected wins over its base", keys({{1024, 1}, {2048, 4326}, {3072, 32633}}), "EPSG:32633",
       false},
      // A user-defined projection on a known base is not the base: its positions are metres.
      {"user-defined projection on a geographic base",
       keys({{1024, 1}, {3072, 32767}, {2048, 4326}}), "", true},
      {"projected model with a geographic code alone", keys({{1024, 1}, {2048, 4326}}), "", true},
      {"geographic model with a projected code alone", keys({{1024, 2}, {3072, 32631}}), "", true},
      {"projected code without a model type", keys({{3072, 32633}}), "", true},
      {"geographic code without a model type", keys({{2048, 4326}}), "", true},
      {"user-defined model type", keys({{1024, 32767}, {2048, 4326}}), "", true},
      {"geocentric model", keys({{1024, 3}, {2048, 4978}}), "", true},
      {"private code", keys({{1024, 1}, {3072, 40000}}), "", true},
      {"code stored elsewhere", lasVlr("LASF_Projection", 34735, elsewhere), "", true},
      {"keys of no system", keys({{4096, 5703}}), "", false},
      {"WKT wins over keys",
       keys({{1024, 1}, {3072, 32633}}) + lasVlr("LASF_Projection", 2112, wkt), wkt, false},
      {"WKT wins over user-defined keys",
       keys({{1024, 1}, {3072, 32767}}) + lasVlr("LASF_Projection", 2112, wkt), wkt, false},
      {"empty WKT leaves the keys",
       lasVlr("LASF_Projection", 2112, std::string(4, '\0')) + keys({{1024, 1}, {3072, 32633}}),
       "EPSG:32633", false},
      {"WKT record without a byte leaves the keys",
       lasVlr("LASF_Projection", 2112, "") + keys({{1024, 1}, {3072, 32633}}), "EPSG:32633", false},
      {"WKT record of text that is not WKT",
       keys({{1024, 1}, {3072, 32633}}) + lasVlr("LASF_Projection", 2112, "garbage"), "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryFileProtocol memory;
    const auto cloud = openCloud(memory, lasCloud(2, 0, line(2), c.vlrs));
    ASSERT_EQ(cloud->getCoordinateSystem(nullptr, 0), c.expected.size());
    std::vector<char> text(c.expected.size() + 1, 'x');
    cloud->getCoordinateSystem(text.data(), text.size());
    EXPECT_EQ(std::string(text.data()), c.expected);
    EXPECT_EQ(cloud->coordinateSystemUserDefined(), c.userDefined);
  }
}

TEST(PointCloudFile, WktInAnExtendedRecordIsTheCoordinateSystem) {
  const std::string wkt = "GEOGCS[\"WGS 84\"]";
  LasRecipe recipe;
  recipe.minor = 4;
  recipe.pointFormat = 6;
  recipe.recordLength = 30;
  recipe.extendedRecords = {extendedRecord("LASF_Projection", 2112, wkt + '\0')};
  MemoryFileProtocol memory;
  const auto cloud = openCloud(memory, lasFile(recipe, line(3)));
  std::vector<char> text(64);
  EXPECT_EQ(cloud->getCoordinateSystem(text.data(), text.size()), wkt.size());
  EXPECT_EQ(std::string(text.data()), wkt);
  EXPECT_EQ(metadataText(*cloud, "variable_length_records"), "1");
}

TEST(PointCloudFile, MetadataListsItsKeysAndTruncatesText) {
  std::vector<char> bytes = lasCloud(2, 1, line(2));
  std::memcpy(bytes.data() + 26, "scanner one", 11);
  put<std::uint16_t>(bytes, 90, 60); // day 60 of 2024: 29 February
  put<std::uint16_t>(bytes, 92, 2024);
  MemoryFileProtocol memory;
  const auto cloud = openCloud(memory, bytes);
  EXPECT_EQ(metadataText(*cloud, "system_identifier"), "scanner one");
  EXPECT_EQ(metadataText(*cloud, "creation_date"), "2024-02-29");
  EXPECT_EQ(metadataText(*cloud, "scale"), "0.01 0.01 0.01");
  EXPECT_EQ(metadataText(*cloud, "offset"), "1000 2000 0");
  EXPECT_EQ(metadataText(*cloud, "point_count"), "2");
  EXPECT_EQ(metadataText(*cloud, "no such key"), "");
  const std::string names = metadataText(*cloud, "");
  for (const char* key : {"format\n", "version\n", "point_format\n", "header_bounds\n"}) {
    EXPECT_NE(names.find(key), std::string::npos) << key;
  }
  // The fixture leaves the generating software blank: an empty entry is absent.
  EXPECT_EQ(names.find("generating_software"), std::string::npos);
  char small[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(cloud->getMetadata("format", small, 3), 3u); // "LAS": 2 bytes and a zero fit
  EXPECT_STREQ(small, "LA");
  EXPECT_EQ(cloud->getMetadata(nullptr, small, 4), 0u);
}

TEST(PointCloudFile, BoundsAreThoseOfThePositionsNotTheHeader) {
  // The fixture's header states an empty box at the origin; the positions lie elsewhere.
  MemoryFileProtocol memory;
  const auto cloud = openCloud(memory, lasCloud(2, 0, grid(1, {1000, 2000, 5})));
  double low[3];
  double high[3];
  ASSERT_TRUE(cloud->getBounds(low, high));
  EXPECT_NEAR(low[0], 999, 1e-9);
  EXPECT_NEAR(high[1], 2001, 1e-9);
  EXPECT_NEAR(high[2], 6, 1e-9);
  EXPECT_EQ(metadataText(*cloud, "header_bounds"), "0 0 0 0 0 0");

  const auto empty = openCloud(memory, lasCloud(2, 0, {}));
  EXPECT_FALSE(empty->getBounds(low, high));
  EXPECT_EQ(empty->getChunkCount(), 0u);
}

TEST(PointCloudFile, ReadsThatFailThrowWhyAndTheInterfacesReturnShort) {
  FailingProtocol failing(1000); // enough to open the file
  failing.addFile(L"cloud", lasCloud(2, 0, line(10000)));
  const PointCloudFile cloud(failing, L"cloud", "cloud", {});
  failing.allow(0);
  std::vector<double> xyz(3 * 10000);
  EXPECT_LT(cloud.getPositions(0, 10000, xyz.data()), 10000u);
  EXPECT_LT(cloud.getAttributeValues(0, 0, 10000, xyz.data()), 10000u);
  double low[3];
  double high[3];
  EXPECT_FALSE(cloud.getBounds(low, high));
  EXPECT_FALSE(cloud.getChunkBounds(0, low, high));

  struct Case {
    const char* name;
    std::function<void()> read;
  };
  const Case cases[] = {
      {"positions", [&] { cloud.readPositions(0, 10000, xyz.data()); }},
      {"attribute", [&] { cloud.readAttribute(0, 0, 10000, xyz.data()); }},
      {"chunk boxes", [&] { cloud.readChunkBoxes(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.read();
      ADD_FAILURE() << "no InputError";
    } catch (const InputError& error) {
      EXPECT_EQ(std::string(error.what()).rfind("cloud: cannot read ", 0), 0u) << error.what();
    }
  }
  EXPECT_THROW(cloud.readAttribute(cloud.getAttributeCount(), 0, 1, xyz.data()), InputError);
  failing.allow(1000);
  EXPECT_EQ(cloud.readPositions(9998, 5, xyz.data()), 2u);
  EXPECT_EQ(xyz[0], 9998);
}

/// A memory protocol that counts the reads starting at offset 0.
class HeadCountingProtocol : public MemoryFileProtocol {
  using ALxFileHandle = Norvane::Lumeris::SDK::Interface::ALxFileHandle;

public:
  bool ReadFile(ALxFileHandle* handle, long long offset, int size, char* buffer) override {
    headReads += offset == 0 ? 1 : 0;
    return MemoryFileProtocol::ReadFile(handle, offset, size, buffer);
  }
  int headReads = 0;
};

TEST(PointCloudFile, OpeningReadsTheHeaderOnceAndDigestsWhatLiesAheadOfThePoints) {
  const std::string big(40000, 'v'); // two of them put the points past the 64 KiB read at open
  struct Case {
    const char* name;
    std::vector<char> bytes;
  };
  const Case cases[] = {
      {"LAS 1.2", lasCloud(2, 3, line(20))},
      {"LAS 1.4 with records",
       lasCloud(4, 7, line(20), lasVlr("a", 1, "xyz") + lasVlr("b", 2, ""))},
      {"records past the first read",
       lasCloud(4, 6, line(20), lasVlr("a", 1, big) + lasVlr("b", 2, big))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeadCountingProtocol memory;
    memory.addFile(L"cloud", c.bytes);
    const PointCloudFile cloud(memory, L"cloud", "cloud", localIdentityOf(c.bytes));
    EXPECT_EQ(memory.headReads, 1);
    // The digest: FNV-1a 64 of the bytes ahead of the points, then of the last 64 KiB after them.
    const std::size_t dataOffset = getLittle<std::uint32_t>(c.bytes.data() + 96);
    const std::size_t tail = std::min<std::size_t>(c.bytes.size() - dataOffset, 1u << 16);
    const std::size_t tailAt = c.bytes.size() - tail;
    const std::uint64_t digest = fnv1a64(c.bytes.data() + tailAt, c.bytes.size() - tailAt,
                                         fnv1a64(c.bytes.data(), dataOffset));
    EXPECT_EQ(cloud.buildIndex().identity.contentDigest, digest);
  }
}

TEST(PointCloudFile, BlockReadsStopAtTheEndAndOutOfRange) {
  MemoryFileProtocol memory;
  const auto cloud = openCloud(memory, lasCloud(2, 0, line(10)));
  std::vector<double> xyz(3 * 10);
  EXPECT_EQ(cloud->getPositions(8, 5, xyz.data()), 2u);
  EXPECT_EQ(xyz[0], 8);
  EXPECT_EQ(cloud->getPositions(10, 1, xyz.data()), 0u);
  std::vector<double> v(10);
  EXPECT_EQ(cloud->getAttributeValues(cloud->getAttributeCount(), 0, 1, v.data()), 0u);
  unsigned type = 0;
  unsigned long long components = 0;
  EXPECT_FALSE(cloud->getAttributeLayout(cloud->getAttributeCount(), &type, &components));
  EXPECT_EQ(cloud->getAttributeName(cloud->getAttributeCount(), nullptr, 0), 0u);
  unsigned long long first = 0;
  unsigned long long count = 0;
  EXPECT_FALSE(cloud->getChunkRange(1, &first, &count));
  EXPECT_FALSE(cloud->getScanPose(v.data()));
}

} // namespace

namespace {

TEST(ChunkIndexFile, RoundTripsAndRefusesWhatBreaksItsLayout) {
  ChunkIndex index;
  index.identity = {2000, 123456789, 987654321, 64769, 1234567, 0xfeedULL, 150, 100};
  index.chunks = {{0, 100, {0, 1, 2}, {3, 4, 5}}, {100, 50, {-1, -2, -3}, {0, 0, 0}}};
  const ChunkIndex back = ChunkIndex::decode(index.encode());
  EXPECT_TRUE(back.identity == index.identity);
  ASSERT_EQ(back.chunks.size(), 2u);
  EXPECT_EQ(back.chunks[1].first, 100u);
  EXPECT_EQ(back.chunks[1].min[2], -3);

  auto variant = [&](const std::function<void(ChunkIndex&)>& change) {
    ChunkIndex changed = index;
    change(changed);
    return changed.encode();
  };
  std::vector<char> flipped = index.encode();
  flipped[60] ^= 1;
  std::vector<char> longer = index.encode();
  longer.push_back('x');
  struct Case {
    const char* name;
    std::vector<char> bytes;
    const char* message;
  };
  const Case cases[] = {
      {"empty", {}, "is not a chunk index"},
      {"another file's bytes", lasCloud(2, 0, line(3)), "is not a chunk index"},
      {"one byte more", longer, "does not fit 2 chunks"},
      {"a byte changed", flipped, "digest does not match"},
      {"a gap between chunks", variant([](ChunkIndex& i) { i.chunks[1].first = 101; }),
       "chunk 1 does not follow"},
      {"an empty chunk", variant([](ChunkIndex& i) { i.chunks[1].count = 0; }),
       "chunk 1 does not follow"},
      {"more points than the file", variant([](ChunkIndex& i) { i.chunks[1].count = 60; }),
       "chunk 1 does not follow"},
      {"points left out", variant([](ChunkIndex& i) { i.chunks[1].count = 40; }),
       "do not hold every point"},
      {"an inverted box", variant([](ChunkIndex& i) { i.chunks[0].min[1] = 10; }),
       "chunk 0 has no valid box"},
      {"an infinite box", variant([](ChunkIndex& i) { i.chunks[0].max[0] = HUGE_VAL; }),
       "chunk 0 has no valid box"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      ChunkIndex::decode(c.bytes);
      ADD_FAILURE() << "accepted";
    } catch (const IndexError& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
    }
  }
  std::vector<char> later = index.encode();
  later[8] = 4;
  EXPECT_THROW(ChunkIndex::decode(later), IndexError);
}

TEST(ChunkIndexFile, AChunkWithAPositionThatIsNotFiniteHasNoBox) {
  // PLY floats may hold NaN: that chunk's box is unknown, in the index too, and its points
  // are tested one by one.
  MemoryFileProtocol memory;
  const std::vector<char> bytes =
      plyCloud({{"float", "x"}, {"float", "y"}, {"float", "z"}}, 4, [](std::size_t i, std::size_t) {
        return i == 2 ? std::numeric_limits<double>::quiet_NaN() : static_cast<double>(i);
      });
  const auto cloud = openCloud(memory, bytes);
  double low[3];
  double high[3];
  EXPECT_FALSE(cloud->getChunkBounds(0, low, high));
  ASSERT_TRUE(cloud->getBounds(low, high)); // of the finite positions
  EXPECT_EQ(low[0], 0);
  EXPECT_EQ(high[0], 3);
  const ChunkIndex index = ChunkIndex::decode(cloud->buildIndex().encode());
  EXPECT_TRUE(std::isnan(index.chunks[0].min[0]));
  memory.addFile(L"cloud.lxi", cloud->buildIndex().encode());
  const PointCloudFile indexed(memory, L"cloud", "cloud", localIdentityOf(bytes));
  EXPECT_EQ(indexed.indexState(), PointCloudFile::IndexState::Used);
  EXPECT_FALSE(indexed.getChunkBounds(0, low, high));
}

} // namespace
