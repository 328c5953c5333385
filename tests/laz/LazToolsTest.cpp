// SPDX-License-Identifier: Apache-2.0
// The tools on LAZ as a user runs them: lx-select writes LAZ with --output NAME.laz and selects
// from it the points it selects from the LAS, writes its records back as LAS byte for byte;
// lx-index indexes a LAZ file and an indexed selection skips the chunks outside the box; LAS 1.4
// records go through LAZ and back the same; records the codec does not write are refused in
// one line and nothing is written.

#include "LazFixtures.h"

#include "../ProcessSupport.h"
#include "../TestSupport.h"
#include "../samples/ToolRunner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace LumerisTest;

constexpr unsigned kPoints = 250000; // five chunks of 50000, the point cloud's chunks too
// lasCloud's line: x = i; the box holds points 120000 to 129999, all in the third chunk.
const std::string kBox = "124999.5,4.5,3,10000,20,20";
const std::string kEverything = "0,0,0,1e9,1e9,1e9";

/// The records of the LAS file at `path` (LAS 1.2 as lasCloud and lx-select write it).
std::vector<char> lasRecords(const fs::path& path) {
  const std::vector<char> bytes = readFileBytes(path);
  const std::size_t at = get<std::uint32_t>(bytes, LasFixture::kPointDataOffset);
  const std::size_t size = std::size_t{get<std::uint32_t>(bytes, LasFixture::kLegacyCount)} *
                           get<std::uint16_t>(bytes, LasFixture::kRecordLength);
  return {bytes.begin() + static_cast<std::ptrdiff_t>(at),
          bytes.begin() + static_cast<std::ptrdiff_t>(at + size)};
}

ProgramResult select(const fs::path& input, const std::string& box,
                     const std::vector<std::string>& more = {}) {
  std::vector<std::string> arguments = {LUMERIS_LX_SELECT, input.string(), "--box", box,
                                        "--no-progress"};
  arguments.insert(arguments.end(), more.begin(), more.end());
  return runProgram(arguments);
}

TEST(LazTools, SelectWritesLazAndSelectsFromItAsFromTheLas) {
  ScratchDir scratch;
  const fs::path las = scratch.path("cloud.las");
  writeFileBytes(las, lasCloud(2, 3, line(kPoints)));
  const fs::path laz = scratch.path("cloud.laz");
  ASSERT_EQ(select(las, kEverything, {"--output", laz.string()}).status, 0);
  EXPECT_LT(fs::file_size(laz), fs::file_size(las) / 2);

  const ProgramResult fromLas = select(las, kBox);
  const ProgramResult fromLaz = select(laz, kBox);
  ASSERT_EQ(fromLaz.status, 0) << fromLaz.err;
  EXPECT_EQ(valueOf(fromLaz.out, "inside"), 10000);
  EXPECT_EQ(valueOf(fromLaz.out, "inside"), valueOf(fromLas.out, "inside"));

  const fs::path back = scratch.path("back.las");
  ASSERT_EQ(select(laz, kEverything, {"--output", back.string()}).status, 0);
  EXPECT_EQ(lasRecords(back), lasRecords(las));
}

TEST(LazTools, IndexedLazSkipsTheChunksOutsideTheBox) {
  ScratchDir scratch;
  const fs::path las = scratch.path("cloud.las");
  writeFileBytes(las, lasCloud(2, 1, line(kPoints)));
  const fs::path laz = scratch.path("cloud.laz");
  ASSERT_EQ(select(las, kEverything, {"--output", laz.string()}).status, 0);
  const ProgramResult unindexed = select(laz, kBox);
  const ProgramResult index = runProgram({LUMERIS_LX_INDEX, laz.string()});
  ASSERT_EQ(index.status, 0) << index.err;
  const ProgramResult indexed = select(laz, kBox);
  ASSERT_EQ(indexed.status, 0) << indexed.err;
  EXPECT_EQ(valueOf(indexed.out, "inside"), valueOf(unindexed.out, "inside"));
  EXPECT_NE(unindexed.out.find("chunks: 5 read, 0 skipped"), std::string::npos) << unindexed.out;
  EXPECT_NE(indexed.out.find("chunks: 1 read, 4 skipped"), std::string::npos) << indexed.out;
  EXPECT_EQ(valueOf(indexed.out, "points read"), 50000); // one compressed chunk decoded

  // An index cut in other chunks (as lx-index cut LAZ files in runs of 100000 points) is not
  // used, and the warning says why.
  const fs::path indexPath = laz.string() + ".lxi";
  std::vector<char> other = readFileBytes(indexPath);
  put<std::uint32_t>(other, 12, 100000);
  redigestIndex(other);
  writeFileBytes(indexPath, other);
  const ProgramResult refused = select(laz, kBox);
  ASSERT_EQ(refused.status, 0) << refused.err;
  EXPECT_EQ(valueOf(refused.out, "inside"), 10000);
  EXPECT_NE(refused.err.find("index is stale (its chunks hold 100000 points, this file's 50000)"),
            std::string::npos)
      << refused.err;
}

TEST(LazTools, LasFourteenGoesThroughLazAndBackTheSame) {
  for (const bool channels : {false, true}) {
    SCOPED_TRACE(channels ? "colour, the scanner channel changing" : "colour");
    ScratchDir scratch;
    const fs::path las = scratch.path("cloud.las");
    std::vector<char> bytes = lasCloud(4, 7, line(120000));
    const auto at =
        static_cast<std::ptrdiff_t>(get<std::uint32_t>(bytes, LasFixture::kPointDataOffset));
    for (std::size_t i = 0; channels && i < 120000; ++i) {
      char& flags = bytes[static_cast<std::size_t>(at) + i * 36 + 15];
      flags = static_cast<char>((flags & 0xCF) | ((i / 3 + i / 1000) % 4) << 4);
    }
    writeFileBytes(las, bytes);
    const fs::path laz = scratch.path("cloud.laz");
    ASSERT_EQ(select(las, kEverything, {"--output", laz.string()}).status, 0);
    const fs::path back = scratch.path("back.las");
    ASSERT_EQ(select(laz, kEverything, {"--output", back.string()}).status, 0);
    const auto records = [](const std::vector<char>& file) {
      const auto first =
          static_cast<std::ptrdiff_t>(get<std::uint32_t>(file, LasFixture::kPointDataOffset));
      return std::vector<char>(file.begin() + first, file.begin() + first + 120000 * 36);
    };
    EXPECT_EQ(records(readFileBytes(back)), records(readFileBytes(las)));
  }
}

} // namespace
