// SPDX-License-Identifier: Apache-2.0
// The samples' point file reader and LAS writer: every LAS version and a spread of point
// formats and PLY layouts read back right, every malformed header gets its own clear error, and
// written selections read back as valid LAS.

#include "PointCloudFixtures.h"

#include "../TestSupport.h"

#include "common/io/MemorySink.h"
#include "formats/PointFile.h"
#include "formats/las/LasCopyingWriter.h"
#include "formats/las/LasGeneratingWriter.h"
#include "protocols/MemoryFileProtocol.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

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
  };
  const Case cases[] = {{0, 0, 20}, {1, 1, 28}, {2, 2, 26}, {2, 3, 40}, {3, 4, 57}, {3, 5, 63},
                        {4, 1, 28}, {4, 6, 30}, {4, 7, 36}, {4, 8, 38}, {4, 9, 59}, {4, 10, 80}};
  for (const Case& c : cases) {
    SCOPED_TRACE("LAS 1." + std::to_string(c.minor) + " format " + std::to_string(c.format));
    LasRecipe recipe;
    recipe.minor = c.minor;
    recipe.pointFormat = c.format;
    recipe.recordLength = c.recordLength;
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
      {"end_header inside a comment", false, "comment end_header is the last line\n", "", true},
      {"CR LF lines", false, "comment written on Windows\r\n", "", true},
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
  // The bytes of `recipe`'s file, then `change`d.
  auto changed = [&](const LasRecipe& recipe, auto change) {
    std::vector<char> bytes = lasFile(recipe, points);
    change(bytes);
    return bytes;
  };
  auto las = [&](auto change) { return changed(LasRecipe{}, change); };
  LasRecipe waveformRecipe;
  waveformRecipe.minor = 3;
  waveformRecipe.pointFormat = 4;
  waveformRecipe.recordLength = 57;
  waveformRecipe.waveforms = true;
  auto waveformLas = [&](auto change) { return changed(waveformRecipe, change); };
  LasRecipe extendedRecipe;
  extendedRecipe.minor = 4;
  extendedRecipe.extendedRecords = {extendedRecord("maker", 7, "payload")};
  auto extendedLas = [&](auto change) { return changed(extendedRecipe, change); };
  LasRecipe vlrRecipe;
  vlrRecipe.vlrBytes = std::string(Las::kVlrHeader + 53, '\0'); // one empty record, then bytes
  auto plyCount = [](const std::string& count) {
    return "ply\nformat binary_little_endian 1.0\nelement vertex " + count +
           "\nproperty float x\nproperty float y\nproperty float z\nend_header\n";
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
      {"area of records of 4 GB claimed",
       las([](auto& b) { put<std::uint32_t>(b, 96, UINT32_MAX); }),
       "point data offset 4294967295 lies beyond the end of the file"},
      {"record counted without room",
       las([](auto& b) { put<std::uint32_t>(b, Las::kVlrCount, 1); }),
       "header counts 1 variable-length record of 54 bytes at least, more than the 0 bytes between "
       "the header and the points hold"},
      {"records counted past the room there is",
       changed(vlrRecipe, [](auto& b) { put<std::uint32_t>(b, Las::kVlrCount, UINT32_MAX); }),
       "header counts 4294967295 variable-length records of 54 bytes at least, more than the 107 "
       "bytes between the header and the points hold"},
      {"count beyond size", las([](auto& b) { put<std::uint32_t>(b, 107, 28); }),
       "header declares 28 points of 20 bytes but only 540 bytes of point data follow"},
      {"truncated records", las([](auto& b) { b.resize(b.size() - 1); }),
       "header declares 27 points of 20 bytes but only 539 bytes"},
      {"zero scale", las([](auto& b) { put<double>(b, Las::kScale + 8, 0.0); }),
       "scale factor of y is not usable (0)"},
      {"infinite scale", las([](auto& b) { put<double>(b, Las::kScale + 16, HUGE_VAL); }),
       "scale factor of z is not usable (inf)"},
      {"NaN scale", las([](auto& b) { put<double>(b, Las::kScale, std::nan("")); }),
       "scale factor of x is not usable (nan)"},
      {"NaN offset", las([](auto& b) { put<double>(b, Las::kOffset + 8, std::nan("")); }),
       "offset of y is not finite"},
      {"infinite offset", las([](auto& b) { put<double>(b, Las::kOffset + 16, -HUGE_VAL); }),
       "offset of z is not finite"},
      {"waveforms inside and beside", waveformLas([](auto& b) {
         put<std::uint16_t>(b, Las::kGlobalEncoding,
                            Las::kInternalWaveforms | Las::kExternalWaveforms);
       }),
       "waveform packets are both in the file and beside it"},
      {"waveform record past the end",
       waveformLas([](auto& b) { put<std::uint64_t>(b, Las::kWaveformStart, b.size() - 10); }),
       "does not lie between the points and the end of the file"},
      {"waveform record too long", waveformLas([](auto& b) {
         put<std::uint64_t>(b, get<std::uint64_t>(b, Las::kWaveformStart) + Las::kEvlrLength, 1000);
       }),
       "waveform packet record of 1000 bytes runs past the end of the file"},
      {"extended record too long", extendedLas([](auto& b) {
         put<std::uint64_t>(b, get<std::uint64_t>(b, Las::kEvlrStart) + Las::kEvlrLength, 1u << 20);
       }),
       "extended variable-length record 1 of 1048576 bytes runs past the end"},
      {"extended records past the end",
       extendedLas([](auto& b) { put<std::uint32_t>(b, Las::kEvlrCount, 5); }),
       "the 5 extended variable-length records at offset"},
      {"extended records counted past any file",
       extendedLas([](auto& b) { put<std::uint32_t>(b, Las::kEvlrCount, UINT32_MAX); }),
       "the 4294967295 extended variable-length records at offset 915 do not fit between the "
       "points and the end of the file (60 bytes each at least)"},
      {"ASCII PLY", ply("ply\nformat ascii 1.0\nelement vertex 1\nend_header\n"),
       "PLY format 'ascii' is not supported"},
      {"big-endian PLY", ply("ply\nformat binary_big_endian 1.0\nend_header\n"),
       "PLY format 'binary_big_endian' is not supported"},
      {"PLY without end", ply("ply\nformat binary_little_endian 1.0\n"), "has no end_header"},
      {"PLY end only in a comment",
       ply("ply\nformat binary_little_endian 1.0\ncomment end_header\nelement vertex 1\n"),
       "has no end_header line"},
      {"PLY end_header with more on its line",
       ply("ply\nformat binary_little_endian 1.0\nend_header now\n"),
       "PLY header line is not understood: 'end_header now'"},
      {"PLY count in exponent form", ply(plyCount("1e3")), "count '1e3' is not a whole number"},
      {"PLY negative count", ply(plyCount("-1")), "count '-1' is not a whole number"},
      {"PLY count past 64 bits", ply(plyCount("18446744073709551616")),
       "count '18446744073709551616' is not a whole number in range"},
      {"PLY count with a sign", ply(plyCount("+5")), "count '+5' is not a whole number"},
      {"PLY elements ahead past 64 bits",
       ply("ply\nformat binary_little_endian 1.0\nelement camera 4611686018427387904\n"
           "property double focal\nelement vertex 1\nproperty float x\nproperty float y\n"
           "property float z\nend_header\n"),
       "PLY element 'camera' of 4611686018427387904 records is larger than any file"},
      {"PLY vertices past 64 bits", ply(plyCount("4611686018427387904")),
       "header declares 4611686018427387904 vertices of 12 bytes"},
      {"PLY control characters",
       ply("ply\nformat binary_little_endian 1.0\nbad\x1b[2J\nend_header\n"),
       "PLY header line is not understood: 'bad\\x1b[2J'"},
      {"PLY integer coordinates",
       ply("ply\nformat binary_little_endian 1.0\nelement vertex 1\nproperty int x\n"
           "property int y\nproperty int z\nend_header\n"),
       "PLY coordinates must be float or double, not 'int'"},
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

TEST(PointFileRead, LasCountsThatDisagreeAreNotedAndTheLas14OneUsed) {
  const std::vector<Point> points = grid(1);
  struct Case {
    const char* name;
    std::uint32_t legacy;
    std::uint64_t count;
    bool noted;
  };
  const Case cases[] = {{"agree", 27, 27, false},
                        {"legacy unused", 0, 27, false},
                        {"legacy larger", 40, 27, true},
                        {"legacy only", 27, 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LasRecipe recipe;
    recipe.minor = 4;
    std::vector<char> bytes = lasFile(recipe, points);
    put<std::uint32_t>(bytes, Las::kLegacyCount, c.legacy);
    put<std::uint64_t>(bytes, Las::kCount, c.count);
    MemoryFileProtocol memory;
    memory.addFile(L"cloud", bytes);
    PointFile file(memory, L"cloud", "cloud");
    EXPECT_EQ(file.layout().count, c.count);
    ASSERT_EQ(file.notes().size(), c.noted ? 1u : 0u);
    if (c.noted) {
      EXPECT_NE(file.notes()[0].find("disagree"), std::string::npos) << file.notes()[0];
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

/// What `write` puts into a sink, as bytes.
template <typename Write> std::vector<char> written(Write write) {
  MemorySink sink("out.las");
  write(sink);
  return sink.bytes();
}

TEST(LasWriterOutput, CopiesRecordsAndCompletesTheHeader) {
  LasRecipe recipe;
  recipe.minor = 4;
  recipe.pointFormat = 6;
  recipe.recordLength = 30;
  recipe.vlrBytes = std::string(60, 'v');
  const std::vector<Point> points = grid(2, {1005, 2003, 7});
  const std::vector<char> input = lasFile(recipe, points);
  MemoryFileProtocol memory;
  memory.addFile(L"in", input);
  PointFile file(memory, L"in", "in");

  std::vector<Point> kept;
  const std::vector<char> output = written([&](ByteSink& sink) {
    LasCopyingWriter writer(sink, file, "lx-select 1.0.0");
    std::vector<char> records;
    std::vector<Point> all(points.size());
    file.readBlock(0, static_cast<unsigned>(points.size()), records, all[0].data());
    for (std::size_t i = 0; i < points.size(); i += 4) { // returns 1, 2, 3, 1, 2, ...
      writer.add(records.data() + i * recipe.recordLength, all[i].data());
      kept.push_back(points[i]);
    }
    writer.finish();
  });

  // Offsets from the LAS 1.4 layout itself, not from LasLayout.h, so that a wrong constant
  // there shows here.
  constexpr std::size_t kHeader14 = 375;
  constexpr std::size_t kLegacyCount = 107;
  constexpr std::size_t kCount = 247;
  constexpr std::size_t kReturns[] = {255, 263, 271};
  constexpr std::size_t kMaxX = 179;
  constexpr std::size_t kMinX = 187;
  constexpr std::size_t kMinZ = 219;
  EXPECT_EQ(std::string(output.data() + kHeader14, 60), recipe.vlrBytes);
  EXPECT_EQ(get<std::uint32_t>(output, kLegacyCount), 0u); // unused for format 6
  EXPECT_EQ(get<std::uint64_t>(output, kCount), kept.size());
  EXPECT_EQ(get<std::uint64_t>(output, kReturns[0]) + get<std::uint64_t>(output, kReturns[1]) +
                get<std::uint64_t>(output, kReturns[2]),
            kept.size());
  EXPECT_DOUBLE_EQ(get<double>(output, kMinX), 1003);
  EXPECT_DOUBLE_EQ(get<double>(output, kMaxX), 1007);
  EXPECT_DOUBLE_EQ(get<double>(output, kMinZ), 5);
  EXPECT_EQ(std::string(output.data() + Las::kGeneratingSoftware), "lx-select 1.0.0");
  PointLayout layout;
  expectNear(readAll(output, &layout), kept, 0.005);
  EXPECT_EQ(layout.pointFormat, 6);
  EXPECT_EQ(layout.versionMinor, 4);
  EXPECT_DOUBLE_EQ(layout.scale[0], recipe.scale);
}

TEST(LasWriterOutput, PositionsOnlyForOtherInput) {
  const std::vector<Point> points = grid(2, {512000.123, 4120000.456, 40.789});
  GeneratedPoints generated;
  for (const Point& p : points) {
    generated.xyz.insert(generated.xyz.end(), p.begin(), p.end());
  }
  std::fill(generated.precision, generated.precision + 3, 0.001);
  const std::vector<char> output =
      written([&](ByteSink& sink) { writeLas(sink, generated, "lx-select 1.0.0"); });
  PointLayout layout;
  expectNear(readAll(output, &layout), points, 0.0005);
  EXPECT_EQ(layout.versionMinor, 2);
  EXPECT_EQ(layout.pointFormat, 0);
  EXPECT_DOUBLE_EQ(layout.scale[0], 0.001);
}

/// Writes every `step`-th point of `input` through the writer `makeLasWriter` picks; the output's
/// bytes, and the indexes kept.
std::vector<char> selectEvery(const std::vector<char>& input, std::size_t step,
                              std::vector<std::size_t>& kept,
                              const ChangedPositions* changed = nullptr) {
  MemoryFileProtocol memory;
  memory.addFile(L"in", input);
  PointFile file(memory, L"in", "in");
  std::vector<char> records;
  std::vector<double> xyz(3 * file.layout().count);
  file.readBlock(0, static_cast<unsigned>(file.layout().count), records, xyz.data());
  MemorySink sink("out.las");
  const std::unique_ptr<LasWriter> writer = makeLasWriter(sink, file, "lx-select 1.0.0", changed);
  kept.clear();
  for (std::size_t i = 0; i < file.layout().count; i += step) {
    writer->add(records.data() + i * file.layout().recordLength, xyz.data() + 3 * i);
    kept.push_back(i);
  }
  writer->finish();
  return sink.bytes();
}

/// Header bounds of a LAS file: min x y z, then max x y z.
std::array<double, 6> headerBounds(const std::vector<char>& las) {
  std::array<double, 6> bounds{};
  for (unsigned axis = 0; axis < 3; ++axis) {
    bounds[3 + axis] = get<double>(las, Las::kMaxX + Las::kBoundsStride * axis);
    bounds[axis] = get<double>(las, Las::kMaxX + Las::kBoundsStride * axis + 8);
  }
  return bounds;
}

std::array<double, 6> boundsOf(const std::vector<Point>& points) {
  std::array<double, 6> bounds = {HUGE_VAL, HUGE_VAL, HUGE_VAL, -HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
  for (const Point& p : points) {
    for (std::size_t axis = 0; axis < 3; ++axis) {
      bounds[axis] = std::min(bounds[axis], p[axis]);
      bounds[3 + axis] = std::max(bounds[3 + axis], p[axis]);
    }
  }
  return bounds;
}

TEST(LasWriterOutput, LasInputReadsBackAsSelected) {
  const std::vector<Point> points = grid(2, {1000.5, 2000.25, -3});
  struct Case {
    const char* name;
    int minor;
    int format;
    unsigned recordLength;
    bool waveforms;
    int writtenMinor;
  };
  const Case cases[] = {
      {"1.2 format 0", 2, 0, 20, false, 2},
      {"1.2 format 3 with extra bytes", 2, 3, 40, false, 2},
      {"1.3 format 4, packets inside", 3, 4, 57, true, 3},
      {"1.4 format 1", 4, 1, 28, false, 4},
      {"1.4 format 9, packets inside", 4, 9, 59, true, 4},
      {"1.4 format 10, packets beside", 4, 10, 67, false, 4},
      {"1.2 format 6 becomes 1.4", 2, 6, 30, false, 4},
      {"1.0 format 7 becomes 1.4", 0, 7, 36, false, 4},
      {"1.3 format 10, packets inside, becomes 1.4", 3, 10, 67, true, 4},
  };
  std::uint16_t today = 0;
  std::uint16_t year = 0;
  lasCreationDate(today, year);
  const std::string wkt = extendedRecord("LASF_Projection", 2112, "PROJCS[\"a grid\"]");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LasRecipe recipe;
    recipe.minor = c.minor;
    recipe.pointFormat = c.format;
    recipe.recordLength = c.recordLength;
    recipe.waveforms = c.waveforms;
    recipe.vlrBytes = std::string(54 + 10, 'v');
    if (c.minor == 4) {
      recipe.extendedRecords = {wkt};
    }
    const std::vector<char> input = lasFile(recipe, points);
    std::vector<std::size_t> kept;
    const std::vector<char> output = selectEvery(input, 3, kept);
    std::vector<Point> expected;
    unsigned long long byReturn[3] = {};
    for (std::size_t i : kept) {
      expected.push_back(points[i]);
      ++byReturn[i % 3];
    }

    PointLayout layout;
    const std::vector<Point> reread = readAll(output, &layout);
    expectNear(reread, expected, 0.005);
    EXPECT_EQ(layout.count, kept.size());
    EXPECT_EQ(layout.versionMinor, c.writtenMinor);
    EXPECT_EQ(layout.pointFormat, c.format);
    EXPECT_EQ(layout.headerSize, Las::headerSize(c.writtenMinor));
    for (int axis = 0; axis < 3; ++axis) {
      EXPECT_EQ(layout.scale[axis], recipe.scale);
      EXPECT_EQ(layout.offset[axis], recipe.offset[axis]);
    }
    EXPECT_EQ(headerBounds(output), boundsOf(reread));
    const bool legacy = c.format < Las::kFirstExtendedFormat;
    EXPECT_EQ(get<std::uint32_t>(output, Las::kLegacyCount), legacy ? kept.size() : 0u);
    for (unsigned r = 0; r < 3; ++r) {
      EXPECT_EQ(get<std::uint32_t>(output, Las::kLegacyByReturn + 4 * r),
                legacy ? byReturn[r] : 0u);
      if (c.writtenMinor == 4) {
        EXPECT_EQ(get<std::uint64_t>(output, Las::kByReturn + 8 * r), byReturn[r]);
      }
    }
    EXPECT_EQ(std::string(output.data() + Las::kGeneratingSoftware), "lx-select 1.0.0");
    EXPECT_EQ(get<std::uint16_t>(output, Las::kCreationDay), today);
    EXPECT_EQ(get<std::uint16_t>(output, Las::kCreationYear), year);
    EXPECT_EQ(std::string(output.data() + layout.headerSize, recipe.vlrBytes.size()),
              recipe.vlrBytes);
    EXPECT_EQ(get<std::uint16_t>(output, Las::kGlobalEncoding),
              get<std::uint16_t>(input, Las::kGlobalEncoding));

    // Extended records: the coordinate system copied whole; the packets of the kept points only.
    const std::size_t pointsEnd =
        static_cast<std::size_t>(layout.dataOffset) + kept.size() * c.recordLength;
    std::size_t at = pointsEnd;
    if (c.waveforms) {
      EXPECT_EQ(layout.waveformStart, pointsEnd);
      EXPECT_EQ(layout.waveformLength, 8 * kept.size());
      for (std::size_t k = 0; k < kept.size(); ++k) {
        const std::size_t record = static_cast<std::size_t>(layout.dataOffset) + k * c.recordLength;
        const std::size_t fields = record + Las::waveformAt(c.format);
        const auto offset = get<std::uint64_t>(output, fields + Las::kWaveformOffsetField);
        ASSERT_EQ(get<std::uint32_t>(output, fields + Las::kWaveformSizeField), 8u);
        EXPECT_EQ(output[pointsEnd + offset], 'w');
        EXPECT_EQ(static_cast<unsigned char>(output[pointsEnd + offset + 1]), kept[k]) << k;
      }
      at += Las::kEvlrHeader + 8 * kept.size();
    }
    if (c.minor == 4) {
      EXPECT_EQ(std::string(output.data() + at, wkt.size()), wkt);
      at += wkt.size();
    }
    if (c.writtenMinor == 4) {
      EXPECT_EQ(get<std::uint32_t>(output, Las::kEvlrCount),
                (c.waveforms ? 1u : 0u) + (c.minor == 4 ? 1u : 0u));
    }
    EXPECT_EQ(output.size(), at);

    // Through the path for changed positions, an identity writes the same file.
    const double identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    ChangedPositions unchanged;
    unchanged.matrix = identity;
    EXPECT_EQ(selectEvery(input, 3, kept, &unchanged), output);
  }
}

TEST(LasWriterOutput, NewWktReplacesTheCoordinateSystemRecords) {
  const std::string other = lasVlr("other", 1, "ten bytes!");
  const std::string geoKeys = lasVlr("LASF_Projection", Las::kGeoKeysRecordId, "keys");
  const std::string oldWkt = lasVlr("LASF_Projection", Las::kWktRecordId, "PROJCS[]");
  const std::string extendedWkt = extendedRecord("LASF_Projection", 2112, "PROJCS[\"a grid\"]");
  const std::string extendedOther = extendedRecord("other", 7, "kept");
  struct Case {
    const char* name;
    int minor;
    int format;
    unsigned recordLength;
    std::string vlrs;
    std::uint32_t vlrCount;
    std::vector<std::string> extended;
    std::size_t wktSize;
  };
  const Case cases[] = {
      {"1.2 format 1 with GeoTIFF keys", 2, 1, 28, geoKeys + other + oldWkt, 3, {}, 40},
      {"1.4 format 6 with a WKT extended record",
       4,
       6,
       30,
       other,
       1,
       {extendedWkt, extendedOther},
       40},
      {"1.3 format 0, WKT too long for a plain record", 3, 0, 20, oldWkt + other, 2, {}, 70000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LasRecipe recipe;
    recipe.minor = c.minor;
    recipe.pointFormat = c.format;
    recipe.recordLength = c.recordLength;
    recipe.vlrBytes = c.vlrs;
    recipe.extendedRecords = c.extended;
    std::vector<char> input = lasFile(recipe, grid(1, {1000, 2000, 0}));
    put<std::uint32_t>(input, Las::kVlrCount, c.vlrCount);
    ChangedPositions changed;
    changed.wkt = "GEOGCS[\"" + std::string(c.wktSize - 10, 'g') + "\"]";
    std::vector<std::size_t> kept;
    const std::vector<char> output = selectEvery(input, 2, kept, &changed);
    PointLayout layout;
    const std::vector<Point> reread = readAll(output, &layout);
    EXPECT_EQ(reread.size(), kept.size());
    EXPECT_EQ(layout.versionMinor, 4);
    EXPECT_EQ(layout.pointFormat, c.format);
    EXPECT_NE(layout.globalEncoding & Las::kWktEncoding, 0u);
    const bool plain = c.wktSize < 65535;
    // Variable-length records: the other one kept, then the WKT when it fits.
    const std::string expectedWkt = changed.wkt + '\0';
    std::string vlrs(output.data() + layout.headerSize,
                     static_cast<std::size_t>(layout.dataOffset) - layout.headerSize);
    EXPECT_EQ(get<std::uint32_t>(output, Las::kVlrCount), plain ? 2u : 1u);
    EXPECT_EQ(vlrs.substr(0, other.size()), other);
    if (plain) {
      EXPECT_EQ(vlrs.substr(other.size()),
                lasVlr("LASF_Projection", Las::kWktRecordId, expectedWkt));
    } else {
      EXPECT_EQ(vlrs.size(), other.size());
    }
    // Extended records: the other one kept, then the WKT when too long for a plain record.
    std::string extended(output.data() + layout.dataOffset + kept.size() * c.recordLength,
                         output.data() + output.size());
    std::string expected = c.extended.empty() ? "" : extendedOther;
    if (!plain) {
      expected += extendedRecord("LASF_Projection", 2112, expectedWkt);
    }
    EXPECT_EQ(extended, expected);
    EXPECT_EQ(get<std::uint32_t>(output, Las::kEvlrCount),
              (c.extended.empty() ? 0u : 1u) + (plain ? 0u : 1u));
  }

  // The second record counted runs past the bytes ahead of the points (its header fits, its
  // length does not): which to drop is unknown, and the input's walk over its records says so.
  // (Fewer bytes than two headers are refused when the input is opened.)
  LasRecipe recipe;
  recipe.vlrBytes = other + lasVlr("cut short", 1, "ten bytes!").substr(0, Las::kVlrHeader);
  std::vector<char> input = lasFile(recipe, grid(1, {1000, 2000, 0}));
  put<std::uint32_t>(input, Las::kVlrCount, 2);
  ChangedPositions changed;
  changed.wkt = "GEOGCS[]";
  std::vector<std::size_t> kept;
  EXPECT_THROW(selectEvery(input, 2, kept, &changed), InputError);
}

TEST(LasWriterOutput, WaveformPacketsOfTheSelectionInTheOrderTheyAreNamed) {
  // More packets than one block of the writer's spill and than its table of recent packets.
  constexpr std::size_t kPoints = 70001;
  constexpr std::size_t kPacket = 8;
  struct Case {
    const char* name;
    std::size_t step;      ///< every step-th point selected
    std::size_t perPacket; ///< consecutive points naming one packet
  };
  const Case cases[] = {
      {"every point, a packet each", 1, 1},
      {"every third point, a packet each", 3, 1},
      {"every point, two naming each packet", 1, 2},
  };
  std::vector<Point> points;
  for (std::size_t i = 0; i < kPoints; ++i) {
    points.push_back({1000 + 0.01 * static_cast<double>(i % 1000), 2000, 0});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LasRecipe recipe;
    recipe.minor = 3;
    recipe.pointFormat = 4;
    recipe.recordLength = 57;
    recipe.waveforms = true;
    std::vector<char> input = lasFile(recipe, points);
    const std::size_t inputData = Las::headerSize(3);
    const std::size_t inputPackets = get<std::uint64_t>(input, Las::kWaveformStart);
    // Packet j holds j in its bytes 1 to 4; point i names packet i / perPacket.
    for (std::size_t i = 0; i < kPoints; ++i) {
      put<std::uint32_t>(input, inputPackets + Las::kEvlrHeader + kPacket * i + 1,
                         static_cast<std::uint32_t>(i));
      const std::size_t fields = inputData + i * recipe.recordLength + Las::waveformAt(4);
      put<std::uint64_t>(input, fields + Las::kWaveformOffsetField,
                         Las::kEvlrHeader + kPacket * (i / c.perPacket));
    }
    std::vector<std::size_t> kept;
    const std::vector<char> output = selectEvery(input, c.step, kept);

    // Expected: each record as it came but for its packet offset, which counts the distinct
    // packets named before it; the packets named, once each, in that order.
    const std::size_t outputData = Las::headerSize(3);
    const std::size_t outputPackets = outputData + kept.size() * recipe.recordLength;
    ASSERT_EQ(get<std::uint64_t>(output, Las::kWaveformStart), outputPackets);
    std::string expectedPackets;
    std::size_t lastPacket = SIZE_MAX;
    for (std::size_t k = 0; k < kept.size(); ++k) {
      const std::size_t packet = kept[k] / c.perPacket;
      if (packet != lastPacket) {
        expectedPackets.append(input.data() + inputPackets + Las::kEvlrHeader + kPacket * packet,
                               kPacket);
        lastPacket = packet;
      }
      const char* in = input.data() + inputData + kept[k] * recipe.recordLength;
      const char* out = output.data() + outputData + k * recipe.recordLength;
      const std::size_t offsetAt = Las::waveformAt(4) + Las::kWaveformOffsetField;
      ASSERT_EQ(std::string(in, offsetAt), std::string(out, offsetAt)) << k;
      ASSERT_EQ(getLittle<std::uint64_t>(out + offsetAt),
                Las::kEvlrHeader + expectedPackets.size() - kPacket)
          << k;
      ASSERT_EQ(std::string(in + offsetAt + 8, recipe.recordLength - offsetAt - 8),
                std::string(out + offsetAt + 8, recipe.recordLength - offsetAt - 8))
          << k;
    }
    ASSERT_EQ(output.size(), outputPackets + Las::kEvlrHeader + expectedPackets.size());
    EXPECT_EQ(get<std::uint64_t>(output, outputPackets + Las::kEvlrLength), expectedPackets.size());
    EXPECT_TRUE(
        std::equal(expectedPackets.begin(), expectedPackets.end(),
                   output.begin() + static_cast<std::ptrdiff_t>(outputPackets + Las::kEvlrHeader)));
  }
}

TEST(LasWriterOutput, RecordsAheadOfThePointsCopiedWhateverTheirSize) {
  // Larger than one read takes, so the copy goes in pieces.
  LasRecipe recipe;
  recipe.vlrBytes.resize((40u << 20) + 3);
  for (std::size_t i = 0; i < recipe.vlrBytes.size(); ++i) {
    recipe.vlrBytes[i] = static_cast<char>(i * 7 / 5);
  }
  const std::vector<Point> points = grid(1, {1000, 2000, 0});
  std::vector<std::size_t> kept;
  const std::vector<char> output = selectEvery(lasFile(recipe, points), 2, kept);
  const std::size_t header = Las::headerSize(recipe.minor);
  ASSERT_EQ(output.size(), header + recipe.vlrBytes.size() + kept.size() * recipe.recordLength);
  EXPECT_TRUE(std::equal(recipe.vlrBytes.begin(), recipe.vlrBytes.end(),
                         output.begin() + static_cast<std::ptrdiff_t>(header)));
  EXPECT_EQ(readAll(output).size(), kept.size());
}

TEST(LasWriterOutput, PlyInputKeepsItsPrecisionAndAttributes) {
  struct Case {
    const char* name;
    std::string properties; ///< header lines after x y z
    std::string values;     ///< their bytes, the same for every vertex
    int format;
    int minor;
  };
  const std::string rgb8 = "property uchar red\nproperty uchar green\nproperty uchar blue\n";
  const std::string rgb16 = "property ushort red\nproperty ushort green\nproperty ushort blue\n";
  const Case cases[] = {
      {"positions only", "property float nx\n", std::string(4, '\0'), 0, 2},
      {"intensity and class", "property ushort intensity\nproperty uchar classification\n",
       std::string("\x34\x12\x06", 3), 0, 2},
      {"8-bit colour", rgb8, std::string("\xff\x80\x00", 3), 2, 2},
      {"16-bit colour", rgb16, std::string("\x01\x02\x03\x04\x05\x06", 6), 2, 2},
      {"class past 31", "property uchar classification\n", std::string("\x40", 1), 6, 4},
      {"class past 31 with colour", rgb8 + "property uchar classification\n",
       std::string("\xff\x80\x00\x40", 4), 7, 4},
  };
  // A 15 cm object far from the origin, as floats.
  std::vector<Point> points;
  for (int i = 0; i < 50; ++i) {
    points.push_back({512000.0 + 0.003 * i, 4120000.0 - 0.0021 * i, 40.0 + 0.0017 * i});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text =
        "ply\nformat binary_little_endian 1.0\nelement vertex " + std::to_string(points.size()) +
        "\nproperty float x\nproperty float y\nproperty float z\n" + c.properties + "end_header\n";
    std::vector<Point> floats;
    for (const Point& p : points) {
      Point stored{};
      for (std::size_t axis = 0; axis < 3; ++axis) {
        const auto f = static_cast<float>(p[axis]);
        text.append(reinterpret_cast<const char*>(&f), sizeof f);
        stored[axis] = static_cast<double>(f);
      }
      text += c.values;
      floats.push_back(stored);
    }
    std::vector<std::size_t> kept;
    const std::vector<char> output = selectEvery({text.begin(), text.end()}, 1, kept);
    PointLayout layout;
    const std::vector<Point> reread = readAll(output, &layout);
    EXPECT_EQ(layout.pointFormat, c.format);
    EXPECT_EQ(layout.versionMinor, c.minor);
    ASSERT_EQ(reread.size(), floats.size());
    for (std::size_t i = 0; i < reread.size(); ++i) {
      for (std::size_t axis = 0; axis < 3; ++axis) {
        const auto f = static_cast<float>(floats[i][axis]);
        const double halfStep = static_cast<double>(std::nextafter(f, HUGE_VALF) - f) / 2;
        ASSERT_LE(std::abs(reread[i][axis] - floats[i][axis]), halfStep) << i << " " << axis;
      }
    }
    EXPECT_EQ(headerBounds(output), boundsOf(reread));
    for (int axis = 0; axis < 3; ++axis) {
      const std::array<double, 6> bounds = boundsOf(reread);
      EXPECT_NEAR(layout.offset[axis], (bounds[axis] + bounds[3 + axis]) / 2, layout.scale[axis]);
    }
    EXPECT_EQ(std::string(output.data() + Las::kGeneratingSoftware), "lx-select 1.0.0");
    EXPECT_NE(get<std::uint16_t>(output, Las::kCreationYear), 0u);

    const char* record = output.data() + layout.dataOffset;
    if (c.properties.find("intensity") != std::string::npos) {
      EXPECT_EQ(getLittle<std::uint16_t>(record + Las::kRecordIntensity), 0x1234);
      EXPECT_EQ(record[Las::kRecordClass], 6);
    }
    if (c.properties.find("uchar red") != std::string::npos) {
      const unsigned at = Las::colourAt(c.format);
      EXPECT_EQ(getLittle<std::uint16_t>(record + at), 65535);
      EXPECT_EQ(getLittle<std::uint16_t>(record + at + 2), 0x80 * 257);
      EXPECT_EQ(getLittle<std::uint16_t>(record + at + 4), 0);
    }
    if (c.properties.find("ushort red") != std::string::npos) {
      EXPECT_EQ(getLittle<std::uint16_t>(record + Las::colourAt(c.format) + 4), 0x0605);
    }
    if (c.format >= Las::kFirstExtendedFormat) {
      EXPECT_EQ(record[Las::kRecordExtendedClass], 0x40);
      EXPECT_EQ(get<std::uint64_t>(output, Las::kCount), points.size());
    }
  }
}

TEST(LasWriterOutput, PlyFloatsAtTheEdgesOfTheirRange) {
  const float largest = std::numeric_limits<float>::max();
  const std::vector<Point> points = {{static_cast<double>(largest), 0, 1},
                                     {static_cast<double>(-largest), 0, 2}};
  std::vector<std::size_t> kept;
  const std::vector<char> output = selectEvery(plyFile(false, points), 1, kept);
  PointLayout layout;
  const std::vector<Point> reread = readAll(output, &layout);
  ASSERT_EQ(reread.size(), 2u);
  EXPECT_TRUE(std::isfinite(layout.scale[0]));
  EXPECT_LE(std::abs(reread[0][0] - points[0][0]), layout.scale[0]);
  EXPECT_EQ(reread[1][2], 2.0);
}

TEST(LasWriterOutput, GeneratedPositionsAtTheEdgesOfTheDoubleRange) {
  struct Case {
    const char* name;
    std::vector<double> xyz;
    bool storable;
  };
  const double big = 1.7e308;
  const Case cases[] = {
      {"NaN", {0, 0, 0, std::nan(""), 1, 1}, false},
      {"infinity", {0, 0, 0, 1, -HUGE_VAL, 1}, false},
      {"extent near the double range", {-big, -big, 0, big, big, 1}, true},
      {"one point", {3.25, -7.5, 1e-9}, true},
      {"one position per axis", {0.1, 512000.3, 0, 0.1, 512000.3, 0}, true},
      {"no points", {}, true},
      {"tiny values", {1e-300, 2e-300, 0, 3e-300, 1e-300, 0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GeneratedPoints generated;
    generated.xyz = c.xyz;
    MemorySink sink;
    if (!c.storable) {
      EXPECT_THROW(writeLas(sink, generated, "lx-select 1.0.0"), OutputError);
      EXPECT_EQ(sink.size(), 0u); // refused before anything is written
      continue;
    }
    writeLas(sink, generated, "lx-select 1.0.0");
    PointLayout layout;
    const std::vector<Point> reread = readAll(sink.bytes(), &layout);
    ASSERT_EQ(reread.size(), c.xyz.size() / 3);
    for (std::size_t i = 0; i < reread.size(); ++i) {
      for (std::size_t axis = 0; axis < 3; ++axis) {
        EXPECT_TRUE(std::isfinite(layout.scale[axis]));
        EXPECT_LE(std::abs(reread[i][axis] - c.xyz[3 * i + axis]), layout.scale[axis])
            << i << " " << axis;
      }
    }
    if (!reread.empty()) {
      EXPECT_EQ(headerBounds(sink.bytes()), boundsOf(reread));
    }
    for (int axis = 0; axis < 3; ++axis) {
      EXPECT_TRUE(std::isnormal(layout.scale[axis])) << layout.scale[axis];
    }
    if (c.xyz.size() == 6 && c.xyz[0] == c.xyz[3]) {
      EXPECT_EQ(reread[0], (Point{c.xyz[0], c.xyz[1], c.xyz[2]})); // held exactly
    }
  }
}

} // namespace
