// The samples' point file reader and LAS writer: every LAS version and a spread of point
// formats and PLY layouts read back right, every malformed header gets its own clear error, and
// written selections read back as valid LAS.

#include "SampleFiles.h"

#include "../TestSupport.h"

#include "formats/LasWriter.h"
#include "formats/PointFile.h"
#include "protocols/MemoryFileProtocol.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace {

using namespace LumerisSample;
using namespace LumerisTest;

/// Reads every position of `bytes` through the memory protocol.
std::vector<Point> readAll(const std::vector<char>& bytes, PointLayout* layout = nullptr) {
  MemoryFileProtocol memory;
  memory.addFile(L"cloud", bytes);
  PointFile file(memory, L"cloud", "cloud");
  if (layout != nullptr) {
    *layout = file.layout();
  }
  std::vector<Point> points(file.layout().count);
  std::vector<char> records;
  // Small blocks, so that reads at offsets other than the first are exercised.
  for (unsigned long long first = 0; first < points.size(); first += 7) {
    const auto n = static_cast<unsigned>(std::min<unsigned long long>(7, points.size() - first));
    file.readBlock(first, n, records, points[first].data());
  }
  return points;
}

void expectNear(const std::vector<Point>& actual, const std::vector<Point>& expected,
                double tolerance) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    for (std::size_t axis = 0; axis < 3; ++axis) {
      ASSERT_NEAR(actual[i][axis], expected[i][axis], tolerance) << "point " << i;
    }
  }
}

TEST(PointFileRead, LasVersionsAndPointFormats) {
  const std::vector<Point> points = grid(2, {1000.5, 2000.25, -3});
  struct Case {
    int minor;
    int format;
    unsigned recordLength;
    bool legacyCountOnly;
  };
  const Case cases[] = {{0, 0, 20, true}, {1, 1, 28, true},  {2, 2, 26, true},  {2, 3, 40, true},
                        {3, 4, 57, true}, {3, 5, 63, true},  {4, 6, 30, false}, {4, 7, 36, false},
                        {4, 8, 38, true}, {4, 9, 59, false}, {4, 10, 80, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("LAS 1." + std::to_string(c.minor) + " format " + std::to_string(c.format));
    LasRecipe recipe;
    recipe.minor = c.minor;
    recipe.pointFormat = c.format;
    recipe.recordLength = c.recordLength;
    recipe.legacyCountOnly = c.legacyCountOnly;
    recipe.vlrBytes = std::string(54 + 10, 'v');
    PointLayout layout;
    expectNear(readAll(lasFile(recipe, points), &layout), points, 0.005);
    EXPECT_EQ(layout.count, points.size());
    EXPECT_EQ(layout.recordLength, c.recordLength);
  }
}

TEST(PointFileRead, PlyLayouts) {
  const std::vector<Point> points = grid(1, {0.5, -0.25, 8});
  struct Case {
    const char* name;
    bool doubles;
    std::string beforeHeader;
    std::string beforeData;
    bool readable; // false: refused with InputError
  };
  const Case cases[] = {
      {"float", false, "", "", true},
      {"double", true, "", "", true},
      {"fixed-size element ahead of the vertices", true,
       "element camera 2\nproperty float focal\nproperty short id\n", std::string(12, 'c'), true},
      // Lists ahead of the vertices have no fixed size, even in an empty element.
      {"empty element with a list ahead", false, "element face 0\nproperty list uchar int v\n", "",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<char> bytes = plyFile(c.doubles, points, c.beforeHeader, c.beforeData);
    if (c.readable) {
      expectNear(readAll(bytes), points, 1e-6);
    } else {
      EXPECT_THROW(readAll(bytes), InputError);
    }
  }
}

TEST(PointFileRead, MalformedFilesGetTheirOwnMessage) {
  const std::vector<Point> points = grid(1);
  auto las = [&](auto change) {
    LasRecipe recipe;
    std::vector<char> bytes = lasFile(recipe, points);
    change(bytes);
    return bytes;
  };
  auto ply = [&](const std::string& header) {
    std::vector<char> bytes(header.begin(), header.end());
    bytes.resize(bytes.size() + 4, '\0');
    return bytes;
  };
  struct Case {
    const char* name;
    std::vector<char> bytes;
    const char* message;
  };
  const Case cases[] = {
      {"empty", {}, "is neither a LAS nor a PLY file"},
      {"text", ply("hello world\n"), "is neither a LAS nor a PLY file"},
      {"short LAS header", std::vector<char>{'L', 'A', 'S', 'F', 1, 2}, "LAS header is truncated"},
      {"LAS 2.0", las([](auto& b) {
         b[24] = 2;
         b[25] = 0;
       }),
       "LAS version 2.0 is not supported"},
      {"header size too small", las([](auto& b) { put<std::uint16_t>(b, 94, 100); }),
       "LAS header size 100 does not fit"},
      {"compressed", las([](auto& b) { b[104] = static_cast<char>(0x80 | 3); }),
       "compressed point data is not supported"},
      {"format 11", las([](auto& b) { b[104] = 11; }), "point data format 11 is not a LAS format"},
      {"record too short", las([](auto& b) { put<std::uint16_t>(b, 105, 19); }),
       "record length 19 is too short for point format 0"},
      {"offset inside header", las([](auto& b) { put<std::uint32_t>(b, 96, 100); }),
       "point data offset 100 lies inside the header"},
      {"offset beyond end", las([](auto& b) { put<std::uint32_t>(b, 96, 100000); }),
       "point data offset 100000 lies beyond the end of the file"},
      {"count beyond size", las([](auto& b) { put<std::uint32_t>(b, 107, 28); }),
       "header declares 28 points of 20 bytes but only 540 bytes of point data follow"},
      {"truncated records", las([](auto& b) { b.resize(b.size() - 1); }),
       "header declares 27 points of 20 bytes but only 539 bytes"},
      {"zero scale", las([](auto& b) { put<double>(b, 139, 0.0); }),
       "scale factor of axis 1 is not usable"},
      {"ASCII PLY", ply("ply\nformat ascii 1.0\nelement vertex 1\nend_header\n"),
       "PLY format ascii is not supported"},
      {"big-endian PLY", ply("ply\nformat binary_big_endian 1.0\nend_header\n"),
       "PLY format binary_big_endian is not supported"},
      {"PLY without end", ply("ply\nformat binary_little_endian 1.0\n"), "has no end_header"},
      {"PLY integer coordinates",
       ply("ply\nformat binary_little_endian 1.0\nelement vertex 1\nproperty int x\n"
           "property int y\nproperty int z\nend_header\n"),
       "PLY coordinates must be float or double, not int"},
      {"PLY without z",
       ply("ply\nformat binary_little_endian 1.0\nelement vertex 1\nproperty float x\n"
           "property float y\nend_header\n"),
       "PLY vertices have no z property"},
      {"PLY list in vertices",
       ply("ply\nformat binary_little_endian 1.0\nelement vertex 1\nproperty float x\n"
           "property float y\nproperty float z\nproperty list uchar int n\nend_header\n"),
       "PLY vertices with list properties are not supported"},
      {"PLY truncated",
       ply("ply\nformat binary_little_endian 1.0\nelement vertex 2\nproperty float x\n"
           "property float y\nproperty float z\nend_header\n"),
       "header declares 2 vertices of 12 bytes but only 4 bytes of vertex data follow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      readAll(c.bytes);
      ADD_FAILURE() << "accepted";
    } catch (const InputError& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
      EXPECT_EQ(std::string(error.what()).rfind("cloud: ", 0), 0u) << error.what();
    }
  }
}

TEST(PointFileRead, HandleIsClosedWhateverHappens) {
  MemoryFileProtocol memory;
  memory.addFile(L"good", lasFile({}, grid(1)));
  memory.addFile(L"bad", {'n', 'o', 'p', 'e'});
  { PointFile file(memory, L"good", "good"); }
  EXPECT_THROW(PointFile(memory, L"bad", "bad"), InputError);
  EXPECT_THROW(PointFile(memory, L"missing", "missing"), InputError);
  EXPECT_EQ(memory.openHandles(), 0u);
}

std::vector<char> readFileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

template <typename T> T get(const std::vector<char>& bytes, std::size_t at) {
  T value;
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

TEST(LasWriterOutput, CopiesRecordsAndCompletesTheHeader) {
  ScratchDir dir;
  LasRecipe recipe;
  recipe.minor = 4;
  recipe.pointFormat = 6;
  recipe.recordLength = 30;
  recipe.legacyCountOnly = false;
  recipe.vlrBytes = std::string(60, 'v');
  const std::vector<Point> points = grid(2, {1005, 2003, 7});
  const std::vector<char> input = lasFile(recipe, points);
  MemoryFileProtocol memory;
  memory.addFile(L"in", input);
  PointFile file(memory, L"in", "in");
  std::vector<char> prefix(static_cast<std::size_t>(file.layout().dataOffset));
  file.readBytes(0, static_cast<int>(prefix.size()), prefix.data());

  const std::string out = dir.path("out.las").string();
  LasWriter writer(out, prefix, file.layout());
  std::vector<char> records;
  std::vector<Point> all(points.size());
  file.readBlock(0, static_cast<unsigned>(points.size()), records, all[0].data());
  std::vector<Point> kept;
  for (std::size_t i = 0; i < points.size(); i += 4) { // returns 1, 2, 3, 1, 2, ...: keeps 1 2 3
    writer.add(records.data() + i * recipe.recordLength, all[i].data());
    kept.push_back(points[i]);
  }
  writer.finish();

  const std::vector<char> written = readFileBytes(out);
  EXPECT_EQ(std::string(written.data() + 375, 60), recipe.vlrBytes);
  EXPECT_EQ(get<std::uint32_t>(written, 107), 0u); // legacy fields unused for format 6
  EXPECT_EQ(get<std::uint64_t>(written, 247), kept.size());
  EXPECT_EQ(get<std::uint64_t>(written, 255) + get<std::uint64_t>(written, 263) +
                get<std::uint64_t>(written, 271),
            kept.size());
  EXPECT_DOUBLE_EQ(get<double>(written, 187), 1003); // min x
  EXPECT_DOUBLE_EQ(get<double>(written, 179), 1007); // max x
  EXPECT_DOUBLE_EQ(get<double>(written, 219), 5);    // min z
  PointLayout layout;
  expectNear(readAll(written, &layout), kept, 0.005);
  EXPECT_EQ(layout.pointFormat, 6);
  EXPECT_EQ(layout.versionMinor, 4);
  EXPECT_DOUBLE_EQ(layout.scale[0], recipe.scale);
}

TEST(LasWriterOutput, PositionsOnlyForOtherInput) {
  ScratchDir dir;
  const std::vector<Point> points = grid(2, {512000.123, 4120000.456, 40.789});
  const std::string out = dir.path("out.las").string();
  LasWriter writer(out);
  for (const Point& p : points) {
    writer.add(nullptr, p.data());
  }
  writer.finish();
  PointLayout layout;
  expectNear(readAll(readFileBytes(out), &layout), points, 0.0005);
  EXPECT_EQ(layout.versionMinor, 2);
  EXPECT_EQ(layout.pointFormat, 0);
}

TEST(LasWriterOutput, UnwritablePathIsReported) {
  EXPECT_THROW(LasWriter("/nonexistent-folder/out.las"), OutputError);
}

} // namespace
