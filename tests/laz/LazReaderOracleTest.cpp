// SPDX-License-Identifier: Apache-2.0
// Our LAZ reader and writer against the oracle: the files our writer makes from LAS fixtures of
// point formats 0 to 3 and 6 to 8 (small and odd chunk sizes, one-point chunks, chunks of
// varying size, extreme values) decode, by the oracle and by our reader alike, to the fixture's
// records byte for byte; every real LAZ file, of either encoder, decodes with our reader to the
// oracle's records, and so does each viewer tile's one chunk laid out as point-wise compression
// stores it (which the oracle refuses: it reads no compressor but the chunked ones); the real LAS
// files our writer compresses decode by the oracle to their own records.

#include "LazFixtures.h"
#include "LazOracle.h"

#include "../TestSupport.h"

#include "formats/PointFile.h"
#include "formats/laz/LazContainer.h"
#include "protocols/MemoryFileProtocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace LumerisSample;
using namespace LumerisTest;

const LazFixture fixtures[] = {
    {"format 0, chunks of 50000", 2, 0, 3000, 0, {}},
    {"format 1, chunks of 1000", 2, 1, 3000, 0, {1000, {}}},
    {"format 2, one-point chunks", 2, 2, 40, 0, {1, {}}},
    {"format 3, chunks of 7, 3 extra bytes", 2, 3, 500, 3, {7, {}}},
    {"format 3, chunks of 100, 1 and 37 points in turn", 2, 3, 700, 0, {0, {100, 1, 37}}},
    {"format 1 in LAS 1.4", 4, 1, 300, 0, {64, {}}},
    {"format 0, one point", 2, 0, 1, 0, {}},
    {"format 6, chunks of 500", 4, 6, 2000, 0, {500, {}}},
    {"format 7, chunks of 333, 2 extra bytes", 4, 7, 2000, 2, {333, {}}},
    {"format 8, one-point chunks", 4, 8, 30, 0, {1, {}}},
    {"format 8, chunks of 100 and 7 in turn", 4, 8, 700, 1, {0, {100, 7}}},
};

/// Every record of the LAZ file at `path`, as our reader decodes them, read in pieces of
/// `piece` records from the last piece back to the first (each read begins a chunk again).
std::vector<char> ourRecords(const fs::path& path, unsigned piece, unsigned long long& chunks) {
  MemoryFileProtocol memory;
  memory.addFile(L"file.laz", readFileBytes(path));
  PointFile file(memory, L"file.laz", "file.laz");
  const PointLayout& layout = file.layout();
  chunks = layout.laz ? layout.laz->chunks.size() : 0;
  std::vector<char> all(layout.count * layout.recordLength);
  std::vector<char> records;
  for (unsigned long long end = layout.count; end > 0;) {
    const unsigned long long first = end > piece ? end - piece : 0;
    file.readRecords(first, static_cast<unsigned>(end - first), records);
    std::copy(records.begin(), records.end(), all.begin() + first * layout.recordLength);
    end = first;
  }
  return all;
}

TEST(LazReaderOracle, WrittenFixturesDecodeToTheirRecordsByBothDecoders) {
  ScratchDir scratch;
  unsigned long long records = 0;
  for (const LazFixture& f : fixtures) {
    SCOPED_TRACE(f.name);
    const std::vector<char> las = lazFixtureLas(f);
    const fs::path laz = scratch.path("fixture.laz");
    compressFixture(las, scratch.path("fixture.las"), laz, f.options);
    const std::vector<char> expected(las.begin() + lasFixtureDataOffset(las), las.end());
    const int length = static_cast<int>(lasRecordLength(f.pointFormat) + f.extraBytes);

    const OracleDecoding oracle = decodeWithOracle(laz, scratch.path("records"));
    ASSERT_TRUE(oracle.ok) << oracle.error;
    EXPECT_EQ(oracle.pointFormat, f.pointFormat);
    EXPECT_EQ(oracle.pointCount, f.points);
    EXPECT_EQ(firstDifferentRecord(oracle.records, expected, length), -1);

    unsigned long long chunks = 0;
    EXPECT_EQ(firstDifferentRecord(ourRecords(laz, 97, chunks), expected, length), -1);
    const unsigned long long fixed = f.options.chunkPoints;
    if (f.options.variableChunks.empty()) {
      EXPECT_EQ(chunks, (f.points + fixed - 1) / fixed);
    }
    records += f.points;
  }
  RecordProperty("records", std::to_string(records));
}

TEST(LazReaderOracle, RealFilesDecodeToTheOraclesRecords) {
  struct Case {
    const char* folder;
    unsigned files;
  };
  // The viewer's tiles (POINT10 and RGB12), and another encoder's (and BYTE, 4 extra bytes).
  const Case cases[] = {{"laz", 200}, {"ept", 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    forEachRealFile(c.folder, c.files, [](const fs::path& laz, const OracleDecoding& oracle) {
      unsigned long long chunks = 0;
      const std::vector<char> ours = ourRecords(laz, 65536, chunks);
      EXPECT_EQ(firstDifferentRecord(ours, oracle.records, oracle.recordLength), -1);
    });
  }
}

/// `laz`, a file of one point-wise chunk, laid out as point-wise compression stores it: the
/// compressor record saying compressor 1, the chunk's stream right at the point data offset,
/// without the chunk table and the table's offset ahead of the stream.
std::vector<char> asPointWise(std::vector<char> laz) {
  std::size_t at = get<std::uint16_t>(laz, LasFixture::kHeaderSize);
  bool found = false;
  for (std::uint32_t i = get<std::uint32_t>(laz, LasFixture::kVlrCount); i > 0; --i) {
    const std::string user(laz.data() + at + LasFixture::kVlrUserId, 16);
    if (std::string(user.c_str()) == "laszip encoded" &&
        get<std::uint16_t>(laz, at + LasFixture::kVlrRecordId) == 22204) {
      EXPECT_EQ(get<std::uint16_t>(laz, at + LasFixture::kVlrHeader), 2)
          << "not point-wise chunked";
      put<std::uint16_t>(laz, at + LasFixture::kVlrHeader, 1);
      found = true;
    }
    at += LasFixture::kVlrHeader + get<std::uint16_t>(laz, at + LasFixture::kVlrLength);
  }
  EXPECT_TRUE(found) << "no compressor record";
  const std::size_t data = get<std::uint32_t>(laz, LasFixture::kPointDataOffset);
  const auto table = static_cast<std::size_t>(get<std::int64_t>(laz, data));
  EXPECT_EQ(get<std::uint32_t>(laz, table + 4), 1u) << "not one chunk";
  std::vector<char> pointWise(laz.begin(), laz.begin() + static_cast<std::ptrdiff_t>(data));
  pointWise.insert(pointWise.end(), laz.begin() + static_cast<std::ptrdiff_t>(data + 8),
                   laz.begin() + static_cast<std::ptrdiff_t>(table));
  return pointWise;
}

TEST(LazReaderOracle, RealFilesLaidOutPointWiseDecodeToTheOraclesRecords) {
  ScratchDir scratch;
  forEachRealFile("laz", 200, [&](const fs::path& laz, const OracleDecoding& oracle) {
    const fs::path pointWise = scratch.path("point-wise.laz");
    writeFileBytes(pointWise, asPointWise(readFileBytes(laz)));
    unsigned long long chunks = 0;
    const std::vector<char> ours = ourRecords(pointWise, 4096, chunks);
    EXPECT_EQ(chunks, 1u);
    EXPECT_EQ(firstDifferentRecord(ours, oracle.records, oracle.recordLength), -1);
  });
}

TEST(LazReaderOracle, RealLasFilesOurWriterCompressesDecodeToTheirRecords) {
  const fs::path real = LUMERIS_LAZ_REAL_FILES;
  ScratchDir scratch;
  std::vector<fs::path> files;
  for (const fs::directory_entry& entry : fs::directory_iterator(real / "las")) {
    files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  ASSERT_EQ(files.size(), 200u);
  for (std::size_t i = 0; i < files.size(); i += 10) {
    SCOPED_TRACE(files[i].filename().string());
    const std::vector<char> las = readFileBytes(files[i]);
    const fs::path laz = scratch.path("tile.laz");
    compressFixture(las, scratch.path("tile.las"), laz, {});
    const OracleDecoding oracle = decodeWithOracle(laz, scratch.path("records"));
    ASSERT_TRUE(oracle.ok) << oracle.error;
    const std::size_t size = std::size_t{get<std::uint32_t>(las, LasFixture::kLegacyCount)} *
                             get<std::uint16_t>(las, LasFixture::kRecordLength);
    const auto begin = las.begin() + static_cast<std::ptrdiff_t>(lasFixtureDataOffset(las));
    const std::vector<char> expected(begin, begin + static_cast<std::ptrdiff_t>(size));
    EXPECT_EQ(firstDifferentRecord(oracle.records, expected, oracle.recordLength), -1);
  }
}

} // namespace
