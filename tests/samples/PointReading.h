// SPDX-License-Identifier: Apache-2.0
#pragma once

// Positions read back from point file bytes, and compared within a tolerance.

#include "SampleFiles.h"

#include "formats/PointFile.h"
#include "protocols/MemoryFileProtocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace LumerisTest {

/// Reads every position of `bytes` through the memory protocol, in blocks of 7 points so that
/// reads at offsets other than the first are exercised; `layout`, when given, receives the
/// file's layout.
inline std::vector<Point> readAll(const std::vector<char>& bytes,
                                  LumerisSample::PointLayout* layout = nullptr) {
  LumerisSample::MemoryFileProtocol memory;
  memory.addFile(L"cloud", bytes);
  LumerisSample::PointFile file(memory, L"cloud", "cloud");
  if (layout != nullptr) {
    *layout = file.layout();
  }
  std::vector<Point> points(file.layout().count);
  std::vector<char> records;
  for (unsigned long long first = 0; first < points.size(); first += 7) {
    const auto n = static_cast<unsigned>(std::min<unsigned long long>(7, points.size() - first));
    file.readBlock(first, n, records, points[first].data());
  }
  return points;
}

/// Every position of `actual` within `tolerance` of the same point of `expected`.
inline void expectNear(const std::vector<Point>& actual, const std::vector<Point>& expected,
                       double tolerance) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    for (std::size_t axis = 0; axis < 3; ++axis) {
      ASSERT_NEAR(actual[i][axis], expected[i][axis], tolerance) << "point " << i;
    }
  }
}

} // namespace LumerisTest
