// SPDX-License-Identifier: Apache-2.0
#pragma once

// The tests' independent LAZ decoder (dump-records.js over laz-perf, run by Node.js; POSIX): a
// LAZ file's records as it decodes them, to compare byte for byte with ours. It checks only the
// chunked compressors: it refuses point-wise compression (compressor 1) whatever the points, and
// takes items of version 1 for version 2, so it says nothing about either.
//   LUMERIS_NODE                the node program
//   LUMERIS_LAZ_ORACLE          tests/laz/dump-records.js
//   LUMERIS_LAZ_ORACLE_MODULES  the node_modules folder install-oracle.sh filled
//   LUMERIS_LAZ_REAL_FILES      the real files fetch-real-files.sh fetched (forEachRealFile)

#include "../ProcessSupport.h"
#include "../TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace LumerisTest {

struct OracleDecoding {
  bool ok = false;
  std::string error; ///< What the decoder printed when it failed.
  int pointFormat = -1;
  int recordLength = 0;
  unsigned long long pointCount = 0;
  std::vector<char> records; ///< pointCount stored LAS records, recordLength bytes each.
};

/// Decodes every point of `laz` with the oracle; `scratch` is a file name it may write (removed
/// afterwards). Fails (ok false, error set) when the decoder refuses the file or prints a header
/// line that does not match the records it wrote.
inline OracleDecoding decodeWithOracle(const std::filesystem::path& laz,
                                       const std::filesystem::path& scratch) {
  const std::vector<std::string> environment = {std::string("NODE_PATH=") +
                                                LUMERIS_LAZ_ORACLE_MODULES};
  const ProgramResult run =
      runProgram({LUMERIS_NODE, LUMERIS_LAZ_ORACLE, laz.string(), scratch.string()}, &environment);
  OracleDecoding result;
  if (run.status != 0) {
    result.error = "status " + std::to_string(run.status) + ": " + run.err;
    return result;
  }
  if (std::sscanf(run.out.c_str(), "point_format=%d record_length=%d point_count=%llu",
                  &result.pointFormat, &result.recordLength, &result.pointCount) != 3) {
    result.error = "no header line: " + run.out;
    return result;
  }
  {
    std::ifstream in(scratch, std::ios::binary);
    result.records.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::filesystem::remove(scratch);
  if (result.records.size() != result.pointCount * static_cast<unsigned>(result.recordLength)) {
    result.error = "records of " + std::to_string(result.records.size()) + " bytes for " + run.out;
    return result;
  }
  result.ok = true;
  return result;
}

/// The index of the first record where `ours` and `oracle` (both `recordLength` bytes a record)
/// differ, or -1 when they hold the same bytes.
inline long long firstDifferentRecord(const std::vector<char>& ours,
                                      const std::vector<char>& oracle, int recordLength) {
  const std::size_t common = std::min(ours.size(), oracle.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (ours[i] != oracle[i]) {
      return static_cast<long long>(i / static_cast<std::size_t>(recordLength));
    }
  }
  return ours.size() == oracle.size()
             ? -1
             : static_cast<long long>(common / static_cast<std::size_t>(recordLength));
}

/// Calls `check(laz, oracle)` for every LAZ file in `folder` of the real files
/// fetch-real-files.sh fetched ("laz": the viewer's tiles, the LAS tile of each in "las"; "ept":
/// another encoder's tiles) with the oracle's decoding of it, under a trace naming the file.
/// Stops the test at a file the oracle cannot decode; fails unless `expected` files were
/// checked. Records the points decoded as the test's property "points".
template <typename Check>
void forEachRealFile(const char* folder, unsigned expected, Check&& check) {
  const std::filesystem::path real = LUMERIS_LAZ_REAL_FILES;
  ScratchDir scratch;
  unsigned files = 0;
  unsigned long long points = 0;
  for (const std::filesystem::directory_entry& entry :
       std::filesystem::directory_iterator(real / folder)) {
    const std::filesystem::path& laz = entry.path();
    SCOPED_TRACE(laz.filename().string());
    const OracleDecoding oracle = decodeWithOracle(laz, scratch.path("records"));
    ASSERT_TRUE(oracle.ok) << oracle.error;
    check(laz, oracle);
    ++files;
    points += oracle.pointCount;
  }
  EXPECT_EQ(files, expected);
  ::testing::Test::RecordProperty("points", std::to_string(points));
}

} // namespace LumerisTest
