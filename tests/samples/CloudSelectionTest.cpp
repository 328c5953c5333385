// SPDX-License-Identifier: Apache-2.0
// Selection through the point data interfaces: chunk culling gives exactly the points of a full
// pass, with and without an index, and whatever state the index is in; attribute filters and
// transformations select known counts, and the same points whatever the thread count; a short
// read is one InputError.

#include "CloudReading.h"
#include "PointCloudFixtures.h"
#include "SelectionCounts.h"

#include "common/io/ProtocolFile.h"
#include "filters/AttributeFilters.h"
#include "formats/PointCloudFile.h"
#include "regions/SampleRegions.h"
#include "selection/CloudSelection.h"
#include "transforms/AffineTransformation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>

namespace {

using namespace LumerisSample;
using namespace LumerisTest;
using Norvane::Lumeris::SDK::Interface::ALxAttributeFilter;
using Norvane::Lumeris::SDK::Interface::ALxSpatialFilter;

/// Readers for one worker: `cloud` itself.
CloudReaders onlyReader(const PointCloudFile& cloud) {
  // The worker number is ignored, so every reader wraps the same `cloud`. This suits runs on one
  // thread; `cloud` is held by reference and must outlive the returned function.
  return [&cloud](unsigned) { return std::make_unique<PointCloudFileReader>(cloud); };
}

/// What a selection handed to its sink.
struct Selected {
  // Numbers within the whole file, in the order the sink received them.
  std::vector<unsigned long long> numbers;
  // Three doubles per point, parallel to `numbers`; with a transformation these are the
  // transformed positions.
  std::vector<double> xyz;
  // Twenty bytes per point, parallel to `numbers`; stays empty when the blocks carry no records.
  std::vector<char> records;
};

/// Selects through `readers` on `threads` threads; what the sink received.
Selected select(const CloudReaders& readers, const SelectionStages& stages, unsigned threads,
                SelectionResult* result = nullptr) {
  // The sink appends here without a lock, so results are comparable between runs only if blocks
  // arrive one at a time and in file order, whatever `threads` is.
  Selected got;
  const SelectionResult found =
      selectPoints(readers, stages, threads, [&](const SelectedBlock& block) {
        for (unsigned k = 0; k < block.count; ++k) {
          // Offsets count from the block's first point: first 100000 with offset 7 is point
          // 100007.
          got.numbers.push_back(block.first + block.offsets[k]);
        }
        got.xyz.insert(got.xyz.end(), block.xyz, block.xyz + 3 * block.count);
        if (block.records != nullptr) {
          got.records.insert(got.records.end(), block.records, block.records + 20 * block.count);
        }
      });
  if (result != nullptr) {
    *result = found;
  }
  return got;
}

/// Numbers of the points `stages` selects from `cloud`, on one thread.
std::vector<unsigned long long> selected(const PointCloudFile& cloud, const SelectionStages& stages,
                                         SelectionResult* counts = nullptr) {
  return select(onlyReader(cloud), stages, 1, counts).numbers;
}

/// Makes an affine transformation of `matrix` per worker.
TransformationMaker affine(const double* matrix) {
  // Captures the pointer and not the 16 values, so the array must live as long as the maker is
  // used. Each call builds a new object, so workers share none.
  return [matrix] { return std::make_unique<AffineTransformation>(matrix); };
}

/// Numbers of the points whose position `region` accepts, one point at a time.
std::vector<unsigned long long> fullPass(const PointCloudFile& cloud,
                                         const ALxSpatialFilter& region) {
  // The reference for the culled selections: all positions come from one read and each goes
  // through checkPoint alone, with no chunk or box involved. Numbers come out ascending, so the
  // result can be compared element by element.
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

// Holds one file of three chunks whose x ranges do not overlap, so the chunks a region meets can
// be told from its x extent alone.
class ChunkCulling : public ::testing::Test {
protected:
  // 250001 points along x: chunks 0..99999, 100000..199999 and 200000..250000, each in a box
  // of its own.
  ChunkCulling()
      : mBytes(lasCloud(2, 0, line(250001))) {}

  // Builds the encoded index of `bytes` in a memory of its own. `changed` goes into the recorded
  // identity, so another value gives a stale index for the same bytes. The file is called "other"
  // here and "cloud" in the tests, yet the index is accepted: the path plays no part in the match.
  std::vector<char> indexOf(const std::vector<char>& bytes, long long changed = 1) {
    MemoryFileProtocol memory;
    memory.addFile(L"other", bytes);
    return PointCloudFile(memory, L"other", "other", localIdentityOf(bytes, changed), false)
        .buildIndex()
        .encode();
  }

  std::vector<char> mBytes;
};

// Runs seven index states against four regions. Whatever the index, the selected points and the
// chunk counts must be the same; only the reported state, the message and whether boxes are known
// at opening may differ.
TEST_F(ChunkCulling, GivesThePointsOfAFullPassWhateverTheIndex) {
  std::vector<char> truncated = indexOf(mBytes);
  truncated.resize(truncated.size() - 30);
  std::vector<char> flipped = indexOf(mBytes);
  // Flips a single bit and keeps the length, so the damage cannot be noticed from the size.
  flipped[100] ^= 0x40;
  std::vector<char> otherVersion = indexOf(mBytes);
  otherVersion[8] = 4;
  struct IndexCase {
    const char* name;
    std::vector<char> index; // empty: none
    PointCloudFile::IndexState state;
    // Expected right after opening, before any selection has read points. Only an index in state
    // Used provides the boxes.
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
    // Chunks ruled out as a whole, and below it chunks taken as a whole; the rest of the three
    // have their points tested one by one.
    unsigned long long skipped;
    unsigned long long accepted;
  };
  // Sizes are full extents. The first box spans x 40 to 60, inside chunk 0, so two chunks are
  // skipped. The second surrounds x = 100000, where chunks 0 and 1 meet, so only the last is
  // skipped. The third spans -25000 to 275000 and holds all three chunks. The sphere ends at x =
  // -990, before the first point.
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
        // The index is found by its name, the cloud's path with ".lxi" added, so it must be in
        // place before the cloud is opened.
        memory.addFile(L"cloud.lxi", index.index);
      }
      const PointCloudFile cloud(memory, L"cloud", "cloud", localIdentityOf(mBytes));
      EXPECT_EQ(cloud.indexState(), index.state) << cloud.indexMessage();
      EXPECT_EQ(cloud.chunkBoxesKnown(), index.boxesKnown);
      // A refused index (stale, foreign or damaged) must come with a message; a missing or used
      // one must not.
      EXPECT_EQ(cloud.indexMessage().empty(), index.state == PointCloudFile::IndexState::Absent ||
                                                  index.state == PointCloudFile::IndexState::Used);
      SelectionStages request;
      request.region = region.region.get();
      SelectionResult counts;
      const std::vector<unsigned long long> culled = selected(cloud, request, &counts);
      // Compares numbers and order, so a point lost, added or given twice by the culling shows
      // here.
      EXPECT_EQ(culled, fullPass(cloud, *region.region));
      EXPECT_EQ(counts.chunksSkipped, region.skipped);
      EXPECT_EQ(counts.chunksAccepted, region.accepted);
      // Each chunk falls under exactly one of the three counters.
      EXPECT_EQ(counts.chunksRead + counts.chunksSkipped + counts.chunksAccepted, 3u);
      EXPECT_EQ(counts.inside, culled.size());
    }
  }
}

// Measures bytes and not counters: a chunk counted as skipped may still have been read when there
// was no index to give its box beforehand.
TEST_F(ChunkCulling, WithAnIndexAnOutsideChunkIsNotRead) {
  const double centre[3] = {50, 4.5, 3};
  const double size[3] = {20, 20, 20};
  const OrientedBoxRegion box(centre, size, 0);
  SelectionStages request;
  request.region = &box;
  for (const bool indexed : {false, true}) {
    SCOPED_TRACE(indexed ? "indexed" : "not indexed");
    CountingProtocol counting;
    counting.addFile(L"cloud", mBytes);
    if (indexed) {
      counting.addFile(L"cloud.lxi", indexOf(mBytes));
    }
    const PointCloudFile cloud(counting, L"cloud", "cloud", localIdentityOf(mBytes));
    // Opening reads from the file too, so the count restarts here and covers the selection alone.
    counting.bytesRead = 0;
    const std::vector<unsigned long long> culled = selected(cloud, request);
    // Both faces of the box belong to it, hence 21 points and not 20.
    EXPECT_EQ(culled.size(), 21u); // x = 40 to 60
    const long long oneChunk = 100000LL * 20;
    if (indexed) {
      // Only chunk 0 meets the box: 100000 records of 20 bytes, 2000000 bytes.
      EXPECT_EQ(counting.bytesRead, oneChunk);
    } else {
      // With no boxes known, all three chunks have to be read although two of them lie outside.
      EXPECT_EQ(counting.bytesRead, static_cast<long long>(mBytes.size()) - 227);
    }
  }
}

TEST(AttributeSelection, FiltersAndTheirCombinationSelectKnownCounts) {
  // 300 points; classification 2 + i % 3, intensity 1000 + i, return 1 + i % 3.
  MemoryFileProtocol memory;
  const std::unique_ptr<PointCloudFile> cloud = openCloud(memory, lasCloud(4, 6, line(300)));
  const double centre[3] = {0, 0, 0};
  const double size[3] = {1e6, 1e6, 1e6};
  // Reaches 500000 each way from the origin and so holds all 300 points, which leaves the counts
  // to the attribute filters alone.
  const OrientedBoxRegion everything(centre, size, 0);
  struct Case {
    // Values separated by commas in one text are alternatives; separate texts must all hold.
    std::vector<std::string> where;
    std::size_t count;
  };
  // Ranges include both ends, and an open end has no limit: "intensity=1250.." keeps i = 250 to
  // 299, 50 points. Return number and classification both follow i % 3, so return 1 goes with
  // class 2 in 100 points and with class 3 in none.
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
    // Owns the filters while `request.tests` keeps bare pointers to them. Growing the vector moves
    // the owners and not the filters, so those pointers stay valid.
    std::vector<std::unique_ptr<ALxAttributeFilter>> filters;
    SelectionStages request;
    request.region = &everything;
    for (const std::string& text : c.where) {
      name += text + " ";
      filters.push_back(parseAttributeFilter(text));
      const long long attribute = cloud->findAttribute(attributeName(*filters.back()));
      // Stops the test here, since a negative result cast to unsigned would become a huge
      // attribute number.
      ASSERT_GE(attribute, 0) << text;
      request.tests.push_back(
          {filters.back().get(), static_cast<unsigned long long>(attribute), 1});
    }
    SCOPED_TRACE(name);
    EXPECT_EQ(selected(*cloud, request).size(), c.count);
  }
}

TEST(TransformedSelection, RegionTestsTheTransformedPositions) {
  // Points x = 0..299; shifted by +1000 in x they meet a box around x = 1050.
  MemoryFileProtocol memory;
  const std::unique_ptr<PointCloudFile> cloud = openCloud(memory, lasCloud(2, 0, line(300)));
  // Row by row, with the translation in the fourth column: x' = x + 1000.
  const double shift[16] = {1, 0, 0, 1000, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  const double centre[3] = {1050, 4.5, 3};
  const double size[3] = {20, 20, 20};
  const OrientedBoxRegion box(centre, size, 0);
  // The flag may change how chunks are culled but not what is selected, so both runs expect the
  // same values.
  for (const bool keepsBoxes : {false, true}) {
    SCOPED_TRACE(keepsBoxes ? "boxes transformed" : "boxes not used");
    SelectionStages request;
    request.region = &box;
    request.transform = affine(shift);
    request.transformKeepsBoxes = keepsBoxes;
    SelectionResult counts;
    const Selected got = select(onlyReader(*cloud), request, 1, &counts);
    EXPECT_EQ(counts.inside, 21u); // x = 40 to 60, moved to 1040 to 1060
    ASSERT_GE(got.xyz.size(), 3u);
    // The sink gets the moved position: the first hit is x = 40 in the file and 1040 here.
    EXPECT_NEAR(got.xyz[0], 1040, 1e-9);
    EXPECT_NEAR(counts.min[0], 1040, 1e-9);
    EXPECT_NEAR(counts.max[0], 1060, 1e-9);
    EXPECT_EQ(counts.untransformable, 0u);
  }
}

TEST(TransformedSelection, PointsTheTransformCannotMapAreCountedNeverSelected) {
  MemoryFileProtocol memory;
  const std::unique_ptr<PointCloudFile> cloud = openCloud(memory, lasCloud(2, 0, line(300)));
  // x * 1e306 overflows to infinity from x = 180 on.
  const double huge[16] = {1e306, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  const double centre[3] = {0, 0, 0};
  // The infinite x extent accepts any finite x, so a point can only drop out because its
  // transformation failed.
  const double size[3] = {HUGE_VAL, 1e6, 1e6};
  const OrientedBoxRegion everything(centre, size, 0);
  SelectionStages request;
  request.region = &everything;
  request.transform = affine(huge);
  SelectionResult counts;
  const std::vector<unsigned long long> numbers = selected(*cloud, request, &counts);
  // 179 * 1e306 is still finite and 180 * 1e306 is not, so points 0 to 179 are selected and 180 to
  // 299, 120 points, are counted here.
  EXPECT_EQ(counts.untransformable, 300u - 180u);
  EXPECT_EQ(numbers.size(), 180u);
  EXPECT_EQ(numbers.back(), 179u);
  EXPECT_TRUE(std::isfinite(counts.max[0])); // the unmapped points are not in the bounds
}

// The run on one thread is the reference; runs on 2, 3 and 8 threads must hand over the same
// points, positions and records in the same order.
TEST(ThreadedCloudSelection, FiltersAndTransformsSelectTheSameWhateverTheThreadCount) {
  // 800001 points: nine chunks of the file, many blocks each, so that up to 8 workers share them.
  const std::vector<char> bytes = lasCloud(2, 0, line(800001));
  MemoryFileProtocol memory;
  memory.addFile(L"cloud", bytes);
  const PointCloudFile cloud(memory, L"cloud", "cloud", {});
  // Worker 0 reads through the shared `cloud`; any other worker opens a file of its own, owned by
  // its reader and closed with it.
  const CloudReaders readers = [&](unsigned worker) {
    return worker == 0
               ? std::make_unique<PointCloudFileReader>(cloud)
               : std::make_unique<PointCloudFileReader>(std::make_unique<const PointCloudFile>(
                     memory, L"cloud", "cloud", LocalFileIdentity{}));
  };
  const double centre[3] = {400000, 0, 0};
  // Spans x 150000 to 650000, so the selection begins and ends in the middle of a chunk and leaves
  // whole chunks outside at both ends of the file.
  const double size[3] = {500000, 10, 10};
  const OrientedBoxRegion box(centre, size, 0);
  const double shift[16] = {1, 0, 0, 1000, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  // x * 1e303 overflows from x = 179770 on: unmapped points in the middle of the file.
  const double overflowing[16] = {1e303, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  const double wide[3] = {HUGE_VAL, 10, 10};
  const OrientedBoxRegion everything(centre, wide, 0);
  struct Case {
    const char* name;
    const ALxSpatialFilter* region;
    std::vector<std::string> where;
    const double* matrix; // null: no transformation
    bool keepsBoxes;
  };
  const Case cases[] = {
      {"where", &box, {"classification=2"}, nullptr, false},
      {"two wheres", &box, {"classification=3,4", "intensity=..1100"}, nullptr, false},
      {"transform", &box, {}, shift, true},
      {"transform without boxes", &box, {}, shift, false},
      {"where and transform", &box, {"classification=4"}, shift, true},
      {"transform that overflows", &everything, {"classification=2"}, overflowing, true},
  };
  for (const Case& c : cases) {
    std::vector<std::unique_ptr<ALxAttributeFilter>> filters;
    SelectionStages stages;
    stages.region = c.region;
    for (const std::string& text : c.where) {
      filters.push_back(parseAttributeFilter(text));
      const long long attribute = cloud.findAttribute(attributeName(*filters.back()));
      ASSERT_GE(attribute, 0) << text;
      stages.tests.push_back({filters.back().get(), static_cast<unsigned long long>(attribute), 1});
    }
    if (c.matrix != nullptr) {
      stages.transform = affine(c.matrix);
    }
    stages.transformKeepsBoxes = c.keepsBoxes;
    SelectionResult one;
    const Selected wanted = select(readers, stages, 1, &one);
    // An empty selection would make the comparisons below pass without proving anything.
    ASSERT_GT(wanted.numbers.size(), 0u) << c.name;
    // Makes sure records came with every selected point, so that the record comparison is not
    // between two empty vectors.
    ASSERT_EQ(wanted.records.size(), 20 * wanted.numbers.size()) << c.name;
    for (unsigned threads : {2u, 3u, 8u}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " threads");
      SelectionResult many;
      const Selected got = select(readers, stages, threads, &many);
      EXPECT_EQ(got.numbers, wanted.numbers);
      // Exact comparison of doubles: the thread count may not change even the last bit.
      EXPECT_EQ(got.xyz, wanted.xyz);
      EXPECT_EQ(got.records, wanted.records);
      EXPECT_EQ(many.inside, one.inside);
      EXPECT_EQ(many.untransformable, one.untransformable);
      expectSameReading(many, one);
    }
  }
  EXPECT_EQ(memory.openHandles(), 1u); // the cloud's own: every worker's file closed
}

/// A cloud that forwards to a PointCloudFile and throws for one read of positions.
class ThrowingReader : public CloudReader {
public:
  explicit ThrowingReader(const PointCloudFile& file)
      : CloudReader(file, &file, "throwing") {}
  // Throws whichever points are asked for, so the first request for records ends the selection.
  const char* records(unsigned long long, unsigned) const override {
    throw InputError("throwing: the device went away");
  }
  std::size_t recordLength() const override { return 20; }
};

TEST(ThreadedCloudSelection, AFailedReadIsOneInputError) {
  const std::vector<char> bytes = lasCloud(2, 0, line(300000));
  const double centre[3] = {0, 0, 0};
  const double size[3] = {1e7, 1e7, 1e7};
  // Holds all 300000 points, so the selection cannot finish without reading records.
  const OrientedBoxRegion everything(centre, size, 0);
  SelectionStages stages;
  stages.region = &everything;
  struct Case {
    const char* name;
    bool plainReader; // the interfaces alone: no reason beside a short read
    bool throwing;    // the reader throws an InputError of its own
    // Start of the expected message; what follows it is not compared.
    const char* what;
  };
  const Case cases[] = {
      {"short read, interfaces alone", true, false, "cloud: points 0 to 16383 cannot be read"},
      {"short read of a point cloud file", false, false, "cloud: cannot read "},
      {"the reader's own error", false, true, "throwing: the device went away"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FailingProtocol failing(1 << 30);
    failing.addFile(L"cloud", bytes);
    const PointCloudFile cloud(failing, L"cloud", "cloud", {}, false);
    // Set only after the cloud has been opened, which needs reads to succeed. Zero makes the
    // selection's reads fail; the throwing case keeps the large allowance so that the reader's own
    // error is the only one.
    failing.allow(c.throwing ? 1 << 30 : 0);
    // The return type is spelled out because the branches build different classes.
    const CloudReaders readers = [&](unsigned) -> std::unique_ptr<CloudReader> {
      if (c.throwing) {
        return std::make_unique<ThrowingReader>(cloud);
      }
      if (c.plainReader) {
        return std::make_unique<CloudReader>(cloud, &cloud, "cloud");
      }
      return std::make_unique<PointCloudFileReader>(cloud);
    };
    try {
      select(readers, stages, 1);
      // Without this a selection that ends normally would pass the test.
      ADD_FAILURE() << "no exception";
    } catch (const InputError& error) {
      // Searching backwards from position 0 can only match at the very start, so this tests for a
      // prefix.
      EXPECT_EQ(std::string(error.what()).rfind(c.what, 0), 0u) << error.what();
    }
  }
}

} // namespace
