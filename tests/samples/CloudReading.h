// SPDX-License-Identifier: Apache-2.0
#pragma once

// A point file in memory opened as PointCloudFile, and what its interfaces return, whole.

#include "PointCloudFixtures.h"

#include "formats/PointCloudFile.h"
#include "protocols/MemoryFileProtocol.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace LumerisTest {

/// `bytes` as the file `path` of `memory`, opened with its index (if `memory` holds one).
inline std::unique_ptr<LumerisSample::PointCloudFile>
openCloud(LumerisSample::MemoryFileProtocol& memory, const std::vector<char>& bytes,
          const std::wstring& path = L"cloud") {
  memory.addFile(path, bytes);
  return std::make_unique<LumerisSample::PointCloudFile>(memory, path, "cloud",
                                                         localIdentityOf(bytes));
}

/// Values of the attribute called `name` for every point (one component); a failure when the
/// cloud has no such attribute or does not give every value.
inline std::vector<double> attributeValues(const LumerisSample::PointCloudFile& cloud,
                                           const std::string& name) {
  const long long a = cloud.findAttribute(name);
  EXPECT_GE(a, 0) << name;
  if (a < 0) {
    return {};
  }
  std::vector<double> v(static_cast<std::size_t>(cloud.getPointCount()));
  EXPECT_EQ(cloud.getAttributeValues(static_cast<unsigned long long>(a), 0, v.size(), v.data()),
            v.size());
  return v;
}

/// The metadata value of `key`, whole.
inline std::string metadataText(const LumerisSample::PointCloudFile& cloud, const char* key) {
  std::vector<char> buffer(static_cast<std::size_t>(cloud.getMetadata(key, nullptr, 0)) + 1);
  cloud.getMetadata(key, buffer.data(), buffer.size());
  return buffer.data();
}

} // namespace LumerisTest
