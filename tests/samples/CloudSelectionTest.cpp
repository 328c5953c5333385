// SPDX-License-Identifier: Apache-2.0
// Selection through the point data interfaces: chunk culling gives exactly the points of a full
// pass, with and without an index, and whatever state the index is in; attribute filters and
// transformations select known counts.

#include "PointCloudFixtures.h"

#include "filters/AttributeFilters.h"
#include "formats/PointCloudFile.h"
#include "regions/SampleRegions.h"
#include "selection/CloudSelection.h"
#include "transforms/AffineTransformation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace {

using namespace LumerisSample;
using namespace LumerisTest;
using Norvane::Lumeris::SDK::Interface::ALxAttributeFilter;
using Norvane::Lumeris::SDK::Interface::ALxSpatialFilter;

/// Numbers of the points `request` selects.
std::vector<unsigned long long> selected(const PointCloudFile& cloud,
                                         const SelectionRequest& request,
                                         SelectionCounts* counts = nullptr) {
  std::vector<unsigned long long> numbers;
  const SelectionCounts result = selectPoints(cloud, &cloud, request,
                                              [&](unsigned long long first, unsigned long long n,
                                                  const double*, const unsigned char* keep) {
                                                for (unsigned long long i = 0; i < n; ++i) {
                                                  if (keep[i] != 0) {
                                                    numbers.push_back(first + i);
                                                  }
                                                }
                                              });
  if (counts != nullptr) {
    *counts = result;
  }
  return numbers;
}

/// Numbers of the points whose position `region` accepts, one point at a time.
std::vector<unsigned long long> fullPass(const PointCloudFile& cloud,
                                         const ALxSpatialFilter& region) {
  std::vector<double> xyz(3 * static_cast<std::size_t>(cloud.getPointCount()));
  EXPECT_EQ(cloud.getPositions(0, cloud.getPointCount(), xyz.data()), cloud.getPointCount());
  std::vector<unsigned long long> numbers;
  for (unsigned long long i = 0; i < cloud.getPointCount(); ++i) {
    if (region.checkPoint(xyz.data() + 3 * i) == ALxSpatialFilter::Inside) {
      numbers.push_back(i);
    }
  }
  return numbers;
}

class ChunkCulling : public ::testing::Test {
protected:
  // 250001 points along x: chunks 0..99999, 100000..199999 and 200000..250000, each in a box
  // of its own.
  ChunkCulling()
      : mBytes(lasCloud(2, 0, line(250001))) {}

  std::vector<char> indexOf(const std::vector<char>& bytes, long long changed = 1) {
    MemoryFileProtocol memory;
    memory.addFile(L"other", bytes);
    return PointCloudFile(memory, L"other", "other", localIdentityOf(bytes, changed), false)
        .buildIndex()
        .encode();
  }

  std::vector<char> mBytes;
};

TEST_F(ChunkCulling, GivesThePointsOfAFullPassWhateverTheIndex) {
  std::vector<char> truncated = indexOf(mBytes);
  truncated.resize(truncated.size() - 30);
  std::vector<char> flipped = indexOf(mBytes);
  flipped[100] ^= 0x40;
  std::vector<char> otherVersion = indexOf(mBytes);
  otherVersion[8] = 3;
  struct IndexCase {
    const char* name;
    std::vector<char> index; // empty: none
    PointCloudFile::IndexState state;
    bool boxesKnown;
  };
  const IndexCase indexes[] = {
      {"no index", {}, PointCloudFile::IndexState::Absent, false},
      {"current index", indexOf(mBytes), PointCloudFile::IndexState::Used, true},
      {"stale index", indexOf(mBytes, 12345), PointCloudFile::IndexState::Stale, false},
      {"index of another file", indexOf(lasCloud(2, 0, line(250001, {0.5, 0, 0}))),
       PointCloudFile::IndexState::Foreign, false},
      {"truncated index", truncated, PointCloudFile::IndexState::Damaged, false},
      {"damaged index", flipped, PointCloudFile::IndexState::Damaged, false},
      {"index of a later version", otherVersion, PointCloudFile::IndexState::Damaged, false},
  };
  const double nearStart[3] = {50, 4.5, 3};
  const double size[3] = {20, 20, 20};
  const double acrossChunks[3] = {100000, 5, 3};
  const double wide[3] = {300000, 20, 20};
  const double far[3] = {-1000, 0, 0};
  const double everything[3] = {125000, 5, 3};
  struct RegionCase {
    const char* name;
    std::unique_ptr<ALxSpatialFilter> region;
    unsigned long long skipped;
    unsigned long long accepted;
  };
  RegionCase regions[] = {
      {"small box in the first chunk", std::make_unique<OrientedBoxRegion>(nearStart, size, 0), 2,
       0},
      {"box across two chunks", std::make_unique<OrientedBoxRegion>(acrossChunks, size, 30), 1, 0},
      {"box around everything", std::make_unique<OrientedBoxRegion>(everything, wide, 0), 0, 3},
      {"sphere away from the points", std::make_unique<SphereRegion>(far, 10), 3, 0},
  };
  for (const IndexCase& index : indexes) {
    for (const RegionCase& region : regions) {
      SCOPED_TRACE(std::string(index.name) + ", " + region.name);
      MemoryFileProtocol memory;
      memory.addFile(L"cloud", mBytes);
      if (!index.index.empty()) {
        memory.addFile(L"cloud.lxi", index.index);
      }
      const PointCloudFile cloud(memory, L"cloud", "cloud", localIdentityOf(mBytes));
      EXPECT_EQ(cloud.indexState(), index.state) << cloud.indexMessage();
      EXPECT_EQ(cloud.chunkBoxesKnown(), index.boxesKnown);
      EXPECT_EQ(cloud.indexMessage().empty(), index.state == PointCloudFile::IndexState::Absent ||
                                                  index.state == PointCloudFile::IndexState::Used);
      SelectionRequest request;
      request.region = region.region.get();
      SelectionCounts counts;
      const std::vector<unsigned long long> culled = selected(cloud, request, &counts);
      EXPECT_EQ(culled, fullPass(cloud, *region.region));
      EXPECT_EQ(counts.chunksSkipped, region.skipped);
      EXPECT_EQ(counts.chunksAccepted, region.accepted);
      EXPECT_EQ(counts.chunksRead + counts.chunksSkipped + counts.chunksAccepted, 3u);
      EXPECT_EQ(counts.inside, culled.size());
    }
  }
}

TEST_F(ChunkCulling, WithAnIndexAnOutsideChunkIsNotRead) {
  const double centre[3] = {50, 4.5, 3};
  const double size[3] = {20, 20, 20};
  const OrientedBoxRegion box(centre, size, 0);
  SelectionRequest request;
  request.region = &box;
  for (const bool indexed : {false, true}) {
    SCOPED_TRACE(indexed ? "indexed" : "not indexed");
    CountingProtocol counting;
    counting.addFile(L"cloud", mBytes);
    if (indexed) {
      counting.addFile(L"cloud.lxi", indexOf(mBytes));
    }
    const PointCloudFile cloud(counting, L"cloud", "cloud", localIdentityOf(mBytes));
    counting.bytesRead = 0;
    const std::vector<unsigned long long> culled = selected(cloud, request);
    EXPECT_EQ(culled.size(), 21u); // x = 40 to 60
    const long long oneChunk = 100000LL * 20;
    if (indexed) {
      EXPECT_EQ(counting.bytesRead, oneChunk);
    } else {
      EXPECT_EQ(counting.bytesRead, static_cast<long long>(mBytes.size()) - 227);
    }
  }
}

TEST(AttributeSelection, FiltersAndTheirCombinationSelectKnownCounts) {
  // 300 points; classification 2 + i % 3, intensity 1000 + i, return 1 + i % 3.
  MemoryFileProtocol memory;
  memory.addFile(L"cloud", lasCloud(4, 6, line(300)));
  const PointCloudFile cloud(memory, L"cloud", "cloud", {});
  const double centre[3] = {0, 0, 0};
  const double size[3] = {1e6, 1e6, 1e6};
  const OrientedBoxRegion everything(centre, size, 0);
  struct Case {
    std::vector<std::string> where;
    std::size_t count;
  };
  const Case cases[] = {
      {{"classification=2"}, 100},
      {{"classification=2,4"}, 200},
      {{"classification=5"}, 0},
      {{"intensity=1100..1199"}, 100},
      {{"intensity=1250.."}, 50},
      {{"intensity=..1009"}, 10},
      {{"classification=3", "intensity=..1009"}, 3}, // i = 1, 4, 7
      {{"return_number=1", "classification=2"}, 100},
      {{"return_number=1", "classification=3"}, 0},
      {{"scan_angle=2.9..3.1"}, 300}, // the scaled value, in degrees
  };
  for (const Case& c : cases) {
    std::string name;
    std::vector<std::unique_ptr<ALxAttributeFilter>> filters;
    SelectionRequest request;
    request.region = &everything;
    for (const std::string& text : c.where) {
      name += text + " ";
      filters.push_back(parseAttributeFilter(text));
      const long long attribute = cloud.findAttribute(attributeName(*filters.back()));
      ASSERT_GE(attribute, 0) << text;
      request.tests.push_back(
          {filters.back().get(), static_cast<unsigned long long>(attribute), 1});
    }
    SCOPED_TRACE(name);
    EXPECT_EQ(selected(cloud, request).size(), c.count);
  }
}

TEST(TransformedSelection, RegionTestsTheTransformedPositions) {
  // Points x = 0..299; shifted by +1000 in x they meet a box around x = 1050.
  MemoryFileProtocol memory;
  memory.addFile(L"cloud", lasCloud(2, 0, line(300)));
  const PointCloudFile cloud(memory, L"cloud", "cloud", {});
  const double shift[16] = {1, 0, 0, 1000, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  const AffineTransformation transform(shift);
  const double centre[3] = {1050, 4.5, 3};
  const double size[3] = {20, 20, 20};
  const OrientedBoxRegion box(centre, size, 0);
  for (const bool keepsBoxes : {false, true}) {
    SCOPED_TRACE(keepsBoxes ? "boxes transformed" : "boxes not used");
    SelectionRequest request;
    request.region = &box;
    request.transform = &transform;
    request.transformKeepsBoxes = keepsBoxes;
    std::vector<double> firstSelected;
    const SelectionCounts counts =
        selectPoints(cloud, &cloud, request,
                     [&](unsigned long long, unsigned long long n, const double* xyz,
                         const unsigned char* keep) {
                       for (unsigned long long i = 0; i < n && firstSelected.empty(); ++i) {
                         if (keep[i] != 0) {
                           firstSelected.assign(xyz + 3 * i, xyz + 3 * i + 3);
                         }
                       }
                     });
    EXPECT_EQ(counts.inside, 21u); // x = 40 to 60, moved to 1040 to 1060
    ASSERT_EQ(firstSelected.size(), 3u);
    EXPECT_NEAR(firstSelected[0], 1040, 1e-9);
    EXPECT_EQ(counts.untransformable, 0u);
  }
}

TEST(TransformedSelection, PointsTheTransformCannotMapAreCountedNeverSelected) {
  MemoryFileProtocol memory;
  memory.addFile(L"cloud", lasCloud(2, 0, line(300)));
  const PointCloudFile cloud(memory, L"cloud", "cloud", {});
  // x * 1e306 overflows to infinity from x = 180 on.
  const double huge[16] = {1e306, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  const AffineTransformation transform(huge);
  const double centre[3] = {0, 0, 0};
  const double size[3] = {HUGE_VAL, 1e6, 1e6};
  const OrientedBoxRegion everything(centre, size, 0);
  SelectionRequest request;
  request.region = &everything;
  request.transform = &transform;
  SelectionCounts counts;
  const std::vector<unsigned long long> numbers = selected(cloud, request, &counts);
  EXPECT_EQ(counts.untransformable, 300u - 180u);
  EXPECT_EQ(numbers.size(), 180u);
  EXPECT_EQ(numbers.back(), 179u);
}

} // namespace
