// SPDX-License-Identifier: Apache-2.0
// The oracle itself against real files: every tile of the viewer's sample shipped both as LAS
// and as LAZ decodes to exactly the LAS file's records; a damaged file is refused.

#include "LazOracle.h"

#include "../TestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace LumerisTest;

std::vector<char> fileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

template <typename T> T little(const std::vector<char>& bytes, std::size_t at) {
  T value{};
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

// A LAS 1.0-1.3 file's point format, record length and records, read from its header's own
// offsets (point data offset at 96, format at 104, record length at 105, count at 107).
struct LasRecords {
  int pointFormat;
  int recordLength;
  std::vector<char> records;
};

LasRecords lasRecords(const fs::path& path) {
  const std::vector<char> bytes = fileBytes(path);
  if (bytes.size() < 111) {
    ADD_FAILURE() << path << ": no LAS header";
    return {};
  }
  const auto offset = little<std::uint32_t>(bytes, 96);
  const int length = little<std::uint16_t>(bytes, 105);
  const auto count = little<std::uint32_t>(bytes, 107);
  const std::size_t size = static_cast<std::size_t>(count) * static_cast<std::size_t>(length);
  if (offset > bytes.size() || bytes.size() - offset < size) {
    ADD_FAILURE() << path << ": records past the end";
    return {};
  }
  return {static_cast<unsigned char>(bytes[104]) & 0x3f, length,
          std::vector<char>(bytes.begin() + offset, bytes.begin() + offset + size)};
}

TEST(LazOracle, DecodesEveryTileOfTheRealPairToTheLasRecords) {
  forEachRealFile("laz", 200, [](const fs::path& laz, const OracleDecoding& oracle) {
    const fs::path real = LUMERIS_LAZ_REAL_FILES;
    const LasRecords las =
        lasRecords(real / "las" / fs::path(laz.filename()).replace_extension(".las"));
    EXPECT_EQ(oracle.pointFormat, las.pointFormat);
    EXPECT_EQ(oracle.recordLength, las.recordLength);
    EXPECT_EQ(firstDifferentRecord(oracle.records, las.records, las.recordLength), -1);
  });
}

TEST(LazOracle, RefusesADamagedFile) {
  const fs::path real = LUMERIS_LAZ_REAL_FILES;
  ScratchDir scratch;
  std::vector<char> bytes = fileBytes(real / "laz" / "r.laz");
  ASSERT_GT(bytes.size(), 2000u);
  struct Case {
    const char* name;
    std::size_t keep;
  };
  const Case cases[] = {{"header only", 227}, {"cut in the points", bytes.size() / 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path cut = scratch.path("cut.laz");
    {
      std::ofstream out(cut, std::ios::binary);
      out.write(bytes.data(), static_cast<std::streamsize>(c.keep));
    }
    const OracleDecoding oracle = decodeWithOracle(cut, scratch.path("records"));
    EXPECT_FALSE(oracle.ok);
    EXPECT_FALSE(fs::exists(scratch.path("records")));
  }
}

} // namespace
