// SPDX-License-Identifier: Apache-2.0
// Compressed LAS files as PointFile opens them: point-wise compression and extended records
// after the chunk table read; a chunk table that is missing or damaged leaves fixed point-wise
// chunks read in order and refuses chunks of varying size and layered ones; a chunk that cannot
// be decoded is named with its first point, the chunks before it still read; items that do not
// make the header's records, and point formats the writer cannot compress, are refused in one
// line; the chunk boxes read on several threads are those read on one, and so is the failure.

#include "Las14Fixtures.h"
#include "LazFixtures.h"

#include "../TestSupport.h"

#include "formats/PointCloudFile.h"
#include "formats/PointFile.h"
#include "formats/laz/LazContainer.h"
#include "protocols/MemoryFileProtocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace LumerisSample;
using namespace LumerisTest;

const LazFixture kFixed = {"format 1, chunks of 100", 2, 1, 1000, 0, {100, {}}};
const LazFixture kVarying = {"format 3, varying chunks", 2, 3, 1000, 0, {0, {64, 100}}};

/// The LAZ file the writer makes of `fixture`, and the fixture's records.
struct Compressed {
  std::vector<char> laz;
  std::vector<char> records;
};

Compressed compressed(const LazFixture& fixture) {
  ScratchDir scratch;
  const std::vector<char> las = lazFixtureLas(fixture);
  compressFixture(las, scratch.path("f.las"), scratch.path("f.laz"), fixture.options);
  return {readFileBytes(scratch.path("f.laz")),
          std::vector<char>(las.begin() + static_cast<std::ptrdiff_t>(lasFixtureDataOffset(las)),
                            las.end())};
}

/// Where the chunk table's offset lies in a LAZ file: at the start of the point data.
std::size_t tableOffsetAt(const std::vector<char>& laz) {
  return get<std::uint32_t>(laz, LasFixture::kPointDataOffset);
}

/// Runs `action`, which must throw InputError with `message` in its text.
void expectInputError(const std::function<void()>& action, const std::string& message) {
  try {
    action();
    ADD_FAILURE() << "no error";
  } catch (const InputError& error) {
    EXPECT_NE(std::string(error.what()).find(message), std::string::npos) << error.what();
  }
}

/// A change made to a copy of a good file.
using Damage = std::function<void(std::vector<char>&)>;

/// `laz` after `damage`, as the file f.laz of `memory`.
void addDamaged(MemoryFileProtocol& memory, std::vector<char> laz, const Damage& damage) {
  damage(laz);
  memory.addFile(L"f.laz", std::move(laz));
}

std::vector<char> allRecords(PointFile& file) {
  std::vector<char> records;
  file.readRecords(0, static_cast<unsigned>(file.layout().count), records);
  return records;
}

TEST(LazFile, MissingOrDamagedTableLeavesFixedChunksReadInOrder) {
  const Compressed good = compressed(kFixed);
  const std::size_t at = tableOffsetAt(good.laz);
  const auto table = get<std::int64_t>(good.laz, at);
  struct Case {
    const char* name;
    Damage damage;
    const char* note;
  };
  const Case cases[] = {
      {"offset -1, none at the end", [&](auto& b) { put<std::int64_t>(b, at, -1); },
       "lies outside the point data"},
      {"offset past the end", [&](auto& b) { put<std::int64_t>(b, at, 1 << 30); },
       "lies outside the point data"},
      {"table version 1", [&](auto& b) { put<std::uint32_t>(b, table, 1); }, "does not fit"},
      {"table of 3 chunks", [&](auto& b) { put<std::uint32_t>(b, table + 4, 3); }, "does not fit"},
      {"table cut off", [&](auto& b) { b.resize(static_cast<std::size_t>(table) + 9); },
       "cannot be decoded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryFileProtocol memory;
    addDamaged(memory, good.laz, c.damage);
    PointFile file(memory, L"f.laz", "f.laz");
    ASSERT_EQ(file.notes().size(), 1u);
    EXPECT_NE(file.notes()[0].find(c.note), std::string::npos) << file.notes()[0];
    EXPECT_NE(file.notes()[0].find("read in order"), std::string::npos);
    EXPECT_EQ(allRecords(file), good.records);
    std::vector<char> records; // one from the last chunk, then one from the first again
    file.readRecords(950, 1, records);
    EXPECT_TRUE(std::equal(records.begin(), records.end(), good.records.begin() + 950 * 28));
    file.readRecords(3, 1, records);
    EXPECT_TRUE(std::equal(records.begin(), records.end(), good.records.begin() + 3 * 28));
  }
}

TEST(LazFile, VaryingChunksWithoutTheirTableAreRefused) {
  Compressed c = compressed(kVarying);
  {
    MemoryFileProtocol memory;
    memory.addFile(L"f.laz", c.laz);
    PointFile file(memory, L"f.laz", "f.laz");
    EXPECT_EQ(file.layout().laz->chunks.size(), 13u); // 64 and 100 points in turn
    EXPECT_EQ(allRecords(file), c.records);
  }
  put<std::int64_t>(c.laz, tableOffsetAt(c.laz), -1);
  MemoryFileProtocol memory;
  memory.addFile(L"f.laz", c.laz);
  expectInputError([&] { PointFile(memory, L"f.laz", "f.laz"); },
                   "chunks of varying size cannot be found without it");
}

TEST(LazFile, LayeredChunksWithoutTheirTableAreRefused) {
  const Las14Fixture fixture = {"format 6", 6, 0, 300, 5, false, -1};
  const std::vector<unsigned char> records = las14Records(fixture);
  const std::vector<unsigned char> laz =
      las14LazFile(fixture, records, chunkCounts(fixture.points, 100), false);
  std::vector<char> bytes(laz.begin(), laz.end());
  {
    MemoryFileProtocol memory;
    memory.addFile(L"f.laz", bytes);
    PointFile file(memory, L"f.laz", "f.laz");
    EXPECT_EQ(allRecords(file), std::vector<char>(records.begin(), records.end()));
  }
  put<std::int64_t>(bytes, tableOffsetAt(bytes), -1);
  MemoryFileProtocol memory;
  memory.addFile(L"f.laz", bytes);
  expectInputError([&] { PointFile(memory, L"f.laz", "f.laz"); },
                   "layered chunks cannot be found without it");
}

TEST(LazFile, ChunkThatCannotBeDecodedIsNamedWithItsFirstPoint) {
  const Compressed good = compressed(kFixed);
  // Cut in the middle of chunk 3: the table goes with the end, so the chunks are read in order.
  MemoryFileProtocol probe;
  probe.addFile(L"f.laz", good.laz);
  const Laz::ChunkSpan chunk3 = PointFile(probe, L"f.laz", "f.laz").layout().laz->chunks[3];
  std::vector<char> cut(good.laz.begin(),
                        good.laz.begin() + static_cast<std::ptrdiff_t>(chunk3.offset + 40));
  MemoryFileProtocol memory;
  memory.addFile(L"f.laz", cut);
  PointFile file(memory, L"f.laz", "f.laz");
  std::vector<char> records;
  file.readRecords(0, 300, records);
  EXPECT_EQ(records, std::vector<char>(good.records.begin(), good.records.begin() + 300 * 28));
  expectInputError([&] { file.readRecords(250, 100, records); },
                   "f.laz: chunk 3 (from point 300) cannot be decoded: the compressed points "
                   "end early");
}

TEST(LazFile, ChunkBoxesReadOnSeveralThreadsAreThoseReadOnOne) {
  // Five chunks of 10000 points, the point cloud's chunks too.
  const Compressed good = compressed({"format 3, chunks of 10000", 2, 3, 50000, 0, {10000, {}}});
  MemoryFileProtocol probe;
  probe.addFile(L"f.laz", good.laz);
  const std::vector<Laz::ChunkSpan> spans =
      PointFile(probe, L"f.laz", "f.laz").layout().laz->chunks;
  ASSERT_EQ(spans.size(), 5u);
  // The table's sizes moved, their sum kept: chunk 1 loses its last 10 bytes (it fails late, at
  // its end), chunk 2 keeps 5 (it fails at once), chunk 3 takes the rest.
  std::vector<std::uint32_t> sizes;
  for (const Laz::ChunkSpan& span : spans) {
    sizes.push_back(static_cast<std::uint32_t>(span.size));
  }
  sizes[3] += sizes[2] + 10 - 5;
  sizes[1] -= 10;
  sizes[2] = 5;
  const std::size_t table =
      static_cast<std::size_t>(get<std::uint64_t>(good.laz, tableOffsetAt(good.laz)));
  std::vector<char> damaged(good.laz.begin(),
                            good.laz.begin() + static_cast<std::ptrdiff_t>(table));
  const std::vector<unsigned char> coded = Laz::encodeChunkTable({}, sizes, false);
  damaged.insert(damaged.end(), coded.begin(), coded.end());

  struct Case {
    const char* name;
    std::vector<char> bytes;
    const char* failure; // empty: the index is built
  };
  const Case cases[] = {
      {"intact", good.laz, ""},
      {"chunks 1 and 2 damaged", damaged, "f.laz: chunk 1 (from point 10000) cannot be decoded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryFileProtocol memory;
    memory.addFile(L"f.laz", c.bytes);
    const LocalFileIdentity identity = localIdentityOf(c.bytes);
    const auto open = [&] {
      return std::make_unique<const PointCloudFile>(memory, L"f.laz", "f.laz", identity, false);
    };
    const auto build = [&](unsigned threads) { return open()->buildIndex(threads, open).encode(); };
    if (*c.failure == '\0') {
      EXPECT_EQ(build(3), build(1));
      continue;
    }
    for (const unsigned threads : {1u, 3u}) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      expectInputError([&] { build(threads); }, c.failure);
    }
  }
}

TEST(LazFile, RecordsTheItemsDoNotMakeAreRefused) {
  const Compressed good = compressed(kFixed);
  // The compressor record is the only one ahead of the points: its items start 34 bytes in.
  const std::size_t items = LasFixture::headerSize(2) + LasFixture::kVlrHeader + 34;
  struct Case {
    const char* name;
    Damage damage;
    const char* message;
  };
  const Case cases[] = {
      {"waveform packet item", [&](auto& b) { put<std::uint16_t>(b, items + 6, 9); },
       "items do not make records of point format 1"},
      {"coder 1", [&](auto& b) { put<std::uint16_t>(b, items - 32, 1); },
       "coder 1 is not the arithmetic coder"},
      {"compressor 7", [&](auto& b) { put<std::uint16_t>(b, items - 34, 7); },
       "compressor 7 is not one this reader knows"},
      {"chunks of 0 points", [&](auto& b) { put<std::uint32_t>(b, items - 22, 0); },
       "compressor record gives chunks of 0 points"},
      {"item version 5", [&](auto& b) { put<std::uint16_t>(b, items + 4, 5); },
       "item type 6 of 20 bytes, version 5 is not one this reader decodes"},
      {"more points than the bytes hold",
       [&](auto& b) { put<std::uint32_t>(b, LasFixture::kLegacyCount, 0xFFFFFFFFu); },
       "header declares 4294967295 points, more than"},
      {"record not found", [&](auto& b) { b[LasFixture::headerSize(2) + 2] = 'X'; },
       "compressed point data without its compressor record is not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryFileProtocol memory;
    addDamaged(memory, good.laz, c.damage);
    expectInputError([&] { PointFile(memory, L"f.laz", "f.laz"); }, c.message);
  }
}

TEST(LazFile, PointWiseCompressionIsOneStreamWithoutTable) {
  // One chunk of every point, without the table and its offset: what point-wise compression
  // stores. The compressor record's chunk size means nothing there, whatever it says.
  const LazFixture oneChunk = {"format 1, one chunk", 2, 1, 1000, 0, {1000, {}}};
  const Compressed c = compressed(oneChunk);
  const std::size_t at = tableOffsetAt(c.laz);
  const auto table = static_cast<std::size_t>(get<std::int64_t>(c.laz, at));
  std::vector<char> pointWise(c.laz.begin(), c.laz.begin() + static_cast<std::ptrdiff_t>(at));
  pointWise.insert(pointWise.end(), c.laz.begin() + static_cast<std::ptrdiff_t>(at + 8),
                   c.laz.begin() + static_cast<std::ptrdiff_t>(table));
  const std::size_t compressor = LasFixture::headerSize(2) + LasFixture::kVlrHeader;
  put<std::uint16_t>(pointWise, compressor, 1);
  struct Case {
    const char* name;
    std::uint32_t chunkSize;
  };
  const Case cases[] = {{"the points' count", 1000},
                        {"fewer than the points", 7},
                        {"none", 0},
                        {"varying", 0xFFFFFFFFu}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<char> bytes = pointWise;
    put<std::uint32_t>(bytes, compressor + 12, k.chunkSize);
    MemoryFileProtocol memory;
    memory.addFile(L"f.laz", bytes);
    PointFile file(memory, L"f.laz", "f.laz");
    EXPECT_EQ(file.layout().laz->record.compressor, Laz::Compressor::PointWise);
    EXPECT_EQ(allRecords(file), c.records);
    std::vector<char> records; // back from the end: decoded from the start again
    file.readRecords(998, 2, records);
    file.readRecords(10, 1, records);
    EXPECT_TRUE(std::equal(records.begin(), records.end(), c.records.begin() + 10 * 28));
  }
}

TEST(LazFile, ExtendedRecordsFollowTheChunkTable) {
  ScratchDir scratch;
  LasRecipe recipe;
  recipe.minor = 4;
  recipe.pointFormat = 1;
  recipe.recordLength = 28;
  recipe.extendedRecords = {extendedRecord("kept", 7, std::string(70000, 'e')),
                            extendedRecord("also", 8, "x")};
  const std::vector<char> las = lasFile(recipe, line(300));
  compressFixture(las, scratch.path("e.las"), scratch.path("e.laz"), {128, {}});
  MemoryFileProtocol memory;
  memory.addFile(L"e.laz", readFileBytes(scratch.path("e.laz")));
  PointFile file(memory, L"e.laz", "e.laz");
  ASSERT_EQ(file.layout().evlrCount, 2u);
  EXPECT_EQ(file.layout().laz->chunks.size(), 3u);
  EXPECT_GT(file.layout().evlrStart, file.layout().laz->dataEnd);
  std::vector<std::string> users;
  file.forEachExtendedRecord(
      [&](const LasRecord& r) { users.push_back(r.userId() + " " + std::to_string(r.length)); });
  EXPECT_EQ(users, (std::vector<std::string>{"kept 70000", "also 1"}));
  const auto begin = las.begin() + static_cast<std::ptrdiff_t>(lasFixtureDataOffset(las));
  EXPECT_EQ(allRecords(file), std::vector<char>(begin, begin + 300 * 28));
}

TEST(LazFile, WhatTheCodecsDoNotWriteIsRefused) {
  struct Case {
    int minor;
    int format;
    const char* message;
  };
  const Case cases[] = {{3, 4, "point format 4 holds waveform packets"},
                        {3, 5, "point format 5 holds waveform packets"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    ScratchDir scratch;
    const std::vector<char> las = lasCloud(c.minor, c.format, line(10));
    writeFileBytes(scratch.path("w.las"), las);
    OutputFile out = OutputFile::replacing(scratch.path("w.laz").u8string());
    try {
      Laz::compressLas(scratch.path("w.las").u8string(), out, {});
      ADD_FAILURE() << "written";
    } catch (const OutputError& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
    }
  }
}

} // namespace
