// SPDX-License-Identifier: Apache-2.0
#pragma once

// Comparing what two selections report of their reading, for tests that run one selection in
// several ways (threads, a cloud or its records) and expect the same counts from each.

#include "selection/Selection.h"

#include <gtest/gtest.h>

namespace LumerisTest {

/// Expects `got` to have read the same points and chunks as `wanted`, and to bound its points
/// by the same corners.
inline void expectSameReading(const LumerisSample::SelectionResult& got,
                              const LumerisSample::SelectionResult& wanted) {
  EXPECT_EQ(got.read, wanted.read);
  EXPECT_EQ(got.chunksRead, wanted.chunksRead);
  EXPECT_EQ(got.chunksSkipped, wanted.chunksSkipped);
  EXPECT_EQ(got.chunksAccepted, wanted.chunksAccepted);
  for (int axis = 0; axis < 3; ++axis) {
    EXPECT_EQ(got.min[axis], wanted.min[axis]);
    EXPECT_EQ(got.max[axis], wanted.max[axis]);
  }
}

} // namespace LumerisTest
