// SPDX-License-Identifier: Apache-2.0
// The selection loop behind lx-select: whatever the thread count and the way the points are
// stored, the accepted points reach the sink in input order and the summary matches a plain
// point-by-point test, on the region's bounds too; points that are not finite are never accepted
// by a whole-block verdict, wherever in the block they lie; regions and positions far from 1 are
// judged by block, by chunk and by point as they are one by one; a failed read or a failing sink
// stops the workers, is reported, and leaves no handle open. Run once as built and once with
// LUMERIS_SAMPLE_KERNELS=baseline, so that both builds of the loops that have two are tested.

#include "SampleFiles.h"
#include "SelectionCounts.h"

#include "common/CpuFeatures.h"
#include "formats/PointCloudFile.h"
#include "formats/PointFile.h"
#include "protocols/MemoryFileProtocol.h"
#include "regions/SampleRegions.h"
#include "selection/CloudSelection.h"
#include "selection/Selection.h"
#include "selection/SelectionEngine.h"
#include "transforms/AffineTransformation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>

namespace {

using namespace LumerisSample;
using namespace LumerisTest;

const double kCentre[3] = {0, 0, 0};
const double kSize[3] = {40, 20, 10};

/// The memory protocol, refusing to open files once `opens` have been opened.
class RefusingProtocol : public MemoryFileProtocol {
public:
  ALxFileHandle* OpenFile(const wchar_t* path) override {
    return opens-- > 0 ? MemoryFileProtocol::OpenFile(path) : nullptr;
  }
  int opens = 1 << 30;
};

/// The stages of a selection by `region` alone.
SelectionStages only(const ALxSpatialFilter& region) {
  SelectionStages stages;
  stages.region = &region;
  return stages;
}

/// What a sink received, block after block.
struct Received {
  std::vector<char> records;
  std::vector<double> xyz;
  std::vector<unsigned long long> numbers;
  unsigned calls = 0;
};

/// Blocks of every kind a selection meets: one wholly inside the box, one wholly outside it,
/// then points scattered over and around it, and a last block that is not full.
std::vector<Point> mixedPoints(const PointLayout& probe) {
  const unsigned block = selectionBlockPoints(probe);
  std::mt19937 random(7);
  std::uniform_real_distribution<double> near(-2, 2);
  std::uniform_real_distribution<double> wide(-40, 40);
  std::vector<Point> points;
  for (unsigned i = 0; i < block; ++i) {
    points.push_back({near(random), near(random), near(random)});
  }
  for (unsigned i = 0; i < block; ++i) {
    points.push_back({100 + near(random), near(random), near(random)});
  }
  for (unsigned i = 0; i < 3 * block + 5; ++i) {
    points.push_back({wide(random), wide(random), wide(random) / 4});
  }
  return points;
}

/// The positions `file` holds, as its reader decodes them.
std::vector<Point> positionsOf(PointFile& file) {
  std::vector<Point> positions(file.layout().count);
  std::vector<char> records;
  for (unsigned long long first = 0; first < positions.size(); first += 4096) {
    const auto n = static_cast<unsigned>(std::min<std::size_t>(4096, positions.size() - first));
    file.readBlock(first, n, records, positions[first].data());
  }
  return positions;
}

/// A way to store points: each takes its own path through the selection's decoding and tests.
struct Format {
  const char* name;
  std::vector<char> (*make)(const std::vector<Point>& points);
};

void PrintTo(const Format& format, std::ostream* out) {
  *out << format.name;
}

LasRecipe lasRecipe(double scale, int pointFormat = 0, unsigned recordLength = 20) {
  LasRecipe recipe;
  recipe.scale = scale;
  recipe.pointFormat = pointFormat;
  recipe.recordLength = recordLength;
  return recipe;
}

const Format kFormats[] = {
    {"PlyDoublesAmongOtherProperties", [](const auto& p) { return plyFile(true, p); }},
    {"PlyFloats", [](const auto& p) { return plyFile(false, p); }},
    {"PlyPackedDoubles", [](const auto& p) { return packedPlyFile(p); }},
    {"Las", [](const auto& p) { return lasFile(lasRecipe(0.001), p); }},
    {"LasNegativeScale", [](const auto& p) { return lasFile(lasRecipe(-0.001), p); }},
    {"LasLongerRecords", [](const auto& p) { return lasFile(lasRecipe(0.001, 1, 28), p); }},
};

class Selection : public ::testing::TestWithParam<Format> {
protected:
  void SetUp() override {
    memory.addFile(L"probe", GetParam().make({{0, 0, 0}})); // for the records' layout
    const std::vector<Point> stored = mixedPoints(PointFile(memory, L"probe", "probe").layout());
    cloudBytes = GetParam().make(stored);
    memory.addFile(L"cloud", cloudBytes);
    PointFile file(memory, L"cloud", "cloud");
    points = positionsOf(file);
  }

  /// The accepted indices, by testing one point at a time.
  std::vector<std::size_t> expected() const {
    std::vector<std::size_t> accepted;
    for (std::size_t i = 0; i < points.size(); ++i) {
      if (region.checkPoint(points[i].data()) == ALxSpatialFilter::Inside) {
        accepted.push_back(i);
      }
    }
    return accepted;
  }

  std::vector<Point> points; // as the file holds them
  std::vector<char> cloudBytes;
  RefusingProtocol memory;
  OrientedBoxRegion region{kCentre, kSize, 30};
};

TEST_P(Selection, AcceptedPointsArriveInInputOrderWhateverTheThreadCount) {
  PointFile file(memory, L"cloud", "cloud");
  const std::vector<std::size_t> accepted = expected();
  ASSERT_GT(accepted.size(), selectionBlockPoints(file.layout())); // the whole inside block
  const std::size_t length = file.layout().recordLength;
  std::vector<char> all(points.size() * length);
  for (unsigned long long first = 0; first < points.size(); first += 4096) {
    const auto n = static_cast<unsigned>(std::min<std::size_t>(4096, points.size() - first));
    std::vector<char> records;
    std::vector<double> xyz(3 * n);
    file.readBlock(first, n, records, xyz.data());
    std::copy(records.begin(), records.end(), all.begin() + static_cast<long>(first * length));
  }

  for (unsigned threads : {1u, 2u, 3u, 8u}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    Received received;
    std::vector<unsigned long long> reported;
    const SelectionResult summary = selectPoints(
        file, only(region), {}, threads,
        [&](const SelectedBlock& block) {
          ++received.calls;
          received.records.insert(received.records.end(), block.records,
                                  block.records + block.count * length);
          received.xyz.insert(received.xyz.end(), block.xyz, block.xyz + 3 * block.count);
          for (unsigned k = 0; k < block.count; ++k) {
            received.numbers.push_back(block.first + block.offsets[k]);
          }
        },
        [&](unsigned long long tested) { reported.push_back(tested); });

    EXPECT_EQ(summary.read, points.size());
    ASSERT_EQ(summary.inside, accepted.size());
    ASSERT_EQ(received.xyz.size(), 3 * accepted.size());
    ASSERT_EQ(received.records.size(), accepted.size() * length);
    EXPECT_EQ(received.numbers, std::vector<unsigned long long>(accepted.begin(), accepted.end()));
    double low[3] = {HUGE_VAL, HUGE_VAL, HUGE_VAL};
    double high[3] = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
    for (std::size_t k = 0; k < accepted.size(); ++k) {
      const Point& p = points[accepted[k]];
      for (std::size_t axis = 0; axis < 3; ++axis) {
        ASSERT_EQ(received.xyz[3 * k + axis], p[axis]) << "accepted point " << k;
        low[axis] = std::min(low[axis], p[axis]);
        high[axis] = std::max(high[axis], p[axis]);
      }
      ASSERT_TRUE(std::equal(all.begin() + static_cast<long>(accepted[k] * length),
                             all.begin() + static_cast<long>((accepted[k] + 1) * length),
                             received.records.begin() + static_cast<long>(k * length)))
          << "record of accepted point " << k;
    }
    for (int axis = 0; axis < 3; ++axis) {
      EXPECT_EQ(summary.min[axis], low[axis]);
      EXPECT_EQ(summary.max[axis], high[axis]);
    }
    ASSERT_FALSE(reported.empty());
    EXPECT_TRUE(std::is_sorted(reported.begin(), reported.end()));
    EXPECT_EQ(reported.back(), points.size());
    EXPECT_EQ(memory.openHandles(), 1u); // the PointFile's own
  }
}

TEST_P(Selection, SummaryWithoutASinkMatchesThePointTest) {
  PointFile file(memory, L"cloud", "cloud");
  for (unsigned threads : {1u, 5u}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    const SelectionResult summary = selectPoints(file, only(region), {}, threads);
    EXPECT_EQ(summary.read, points.size());
    EXPECT_EQ(summary.inside, expected().size());
  }
}

TEST_P(Selection, ChunksAreJudgedByTheirBoxesOrByTheIndex) {
  PointFile file(memory, L"cloud", "cloud");
  const unsigned block = selectionBlockPoints(file.layout());
  using R = ALxSpatialFilter::FilterResult;
  const R in = ALxSpatialFilter::Inside, out = ALxSpatialFilter::Outside,
          partial = ALxSpatialFilter::Partial;
  // One chunk per block of the fixture: inside, outside, then four of scattered points.
  // Only what an index calls outside goes unread: a chunk that its read blocks' bounds put
  // outside was read all the same.
  struct Case {
    const char* name;
    std::vector<R> known;
    bool firstChunkRead; // an index that calls it outside keeps it unread
    unsigned unread;     // chunks skipped without a read
  };
  const Case cases[] = {
      {"boxes from the blocks", {}, true, 0},
      {"an index", {in, out, partial, partial, partial, partial}, true, 1},
      {"an index that is wrong", {out, out, partial, partial, partial, partial}, false, 2},
  };
  for (const Case& c : cases) {
    for (unsigned threads : {1u, 3u}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " threads");
      SelectionChunks chunks;
      chunks.points = block;
      chunks.known = c.known;
      std::vector<double> received;
      const SelectionResult summary =
          selectPoints(file, only(region), chunks, threads, [&](const SelectedBlock& selected) {
            received.insert(received.end(), selected.xyz, selected.xyz + 3 * selected.count);
          });
      std::vector<double> wanted;
      for (std::size_t i : expected()) {
        if (c.firstChunkRead || i >= block) {
          wanted.insert(wanted.end(), points[i].begin(), points[i].end());
        }
      }
      EXPECT_EQ(received, wanted);
      EXPECT_EQ(summary.inside, wanted.size() / 3);
      EXPECT_EQ(summary.chunksAccepted, c.firstChunkRead ? 1u : 0u);
      EXPECT_EQ(summary.chunksSkipped, c.unread);
      EXPECT_EQ(summary.chunksRead, 6u - c.unread - summary.chunksAccepted);
      EXPECT_EQ(summary.read, points.size() - c.unread * block);
    }
  }
  SelectionChunks wrong;
  wrong.points = block;
  wrong.known = {in, out};
  EXPECT_THROW(selectPoints(file, only(region), wrong, 2), std::invalid_argument);
}

TEST_P(Selection, ProgressRisesToEveryPointOnTheCallingThread) {
  PointFile file(memory, L"cloud", "cloud");
  for (const bool withSink : {false, true}) {
    SCOPED_TRACE(withSink ? "with a sink" : "without a sink");
    std::vector<unsigned long long> reports;
    bool elsewhere = false;
    const std::thread::id caller = std::this_thread::get_id();
    const SelectedPoints sink = [](const SelectedBlock&) {};
    SelectionChunks blocks;
    blocks.points = 1; // a chunk per block: every worker has some
    selectPoints(file, only(region), blocks, 3, withSink ? sink : SelectedPoints(),
                 [&](unsigned long long done) {
                   elsewhere = elsewhere || std::this_thread::get_id() != caller;
                   reports.push_back(done);
                 });
    ASSERT_FALSE(reports.empty());
    EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
    EXPECT_EQ(reports.back(), points.size());
    EXPECT_FALSE(elsewhere);
  }
}

TEST_P(Selection, NoMoreWorkersStartThanChunksTheIndexLeavesToRead) {
  PointFile file(memory, L"cloud", "cloud");
  using R = ALxSpatialFilter::FilterResult;
  const R out = ALxSpatialFilter::Outside, partial = ALxSpatialFilter::Partial;
  struct Case {
    const char* name;
    std::vector<R> known;
    int handles; // the workers' handles the protocol gives; a worker more fails the selection
    unsigned skipped;
  };
  const Case cases[] = {
      {"one chunk to read", {out, partial, out, out, out, out}, 1, 5},
      {"two", {out, partial, out, out, partial, out}, 2, 4},
      {"none", {out, out, out, out, out, out}, 1, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SelectionChunks chunks;
    chunks.points = selectionBlockPoints(file.layout());
    chunks.known = c.known;
    memory.opens = c.handles;
    const SelectionResult summary = selectPoints(file, only(region), chunks, 4);
    EXPECT_EQ(summary.chunksSkipped, c.skipped);
    memory.opens = 1 << 30;
  }
}

TEST_P(Selection, TransformedRecordsSelectAsTheCloudDoesWhateverTheThreadCount) {
  // Records and the point cloud over the same file, through the same transformation: the same
  // points, positions, bounds and chunk counts, whatever the thread count.
  PointFile file(memory, L"cloud", "cloud");
  const PointCloudFile cloud(memory, L"cloud", "cloud", {}, false);
  const unsigned long long chunk = PointCloudFile::kChunkPoints; // the cloud's, and the tool's
  const double shift[16] = {1, 0, 0, 3, 0, 1, 0, -2, 0, 0, 1, 1, 0, 0, 0, 1};
  const double turn[16] = {0.8, -0.6, 0, 1, 0.6, 0.8, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  const double squash[16] = {1e-300, 0, 0, 0, 0, 1e300, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  struct Case {
    const char* name;
    const double* matrix;
    bool keepsBoxes;
    unsigned long long chunkPoints;
  };
  const Case cases[] = {
      {"shift", shift, true, chunk},
      {"turn", turn, true, chunk},
      {"turn, boxes not kept", turn, false, chunk},
      {"turn, a chunk per block", turn, true, 0},
      {"overflowing", squash, true, chunk},
  };
  for (const Case& c : cases) {
    SelectionStages stages = only(region);
    stages.transform = [&c] { return std::make_unique<AffineTransformation>(c.matrix); };
    stages.transformKeepsBoxes = c.keepsBoxes;
    SelectionChunks chunks;
    chunks.points = c.chunkPoints;
    std::vector<double> fromCloud;
    const SelectionResult wanted = selectPoints(
        [&](unsigned) { return std::make_unique<PointCloudFileReader>(cloud); }, stages, 1,
        [&](const SelectedBlock& b) {
          fromCloud.insert(fromCloud.end(), b.xyz, b.xyz + 3 * b.count);
        });
    for (unsigned threads : {1u, 2u, 3u, 8u}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " threads");
      std::vector<double> received;
      const SelectionResult got =
          selectPoints(file, stages, chunks, threads, [&](const SelectedBlock& b) {
            received.insert(received.end(), b.xyz, b.xyz + 3 * b.count);
          });
      EXPECT_EQ(received, fromCloud);
      EXPECT_EQ(got.inside, wanted.inside);
      EXPECT_EQ(got.untransformable, wanted.untransformable);
      if (c.chunkPoints == 0) {
        continue; // the cloud's chunks are not the records' blocks
      }
      expectSameReading(got, wanted);
    }
  }
  SelectionStages filtered = only(region);
  filtered.tests.push_back({});
  EXPECT_THROW(selectPoints(file, filtered, {}, 2), std::invalid_argument);
}

std::string formatName(const ::testing::TestParamInfo<Format>& format) {
  return format.param.name;
}

INSTANTIATE_TEST_SUITE_P(Formats, Selection, ::testing::ValuesIn(kFormats), formatName);

TEST(SelectionOfPoints, ThoseThatAreNotFiniteAreNeverAccepted) {
  MemoryFileProtocol memory;
  const OrientedBoxRegion region{kCentre, kSize, 30};
  // One block whose finite points all lie inside the box: its bounds alone would accept it.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    Point odd;
  };
  const Case cases[] = {{"NaN x", {nan, 0, 0}},
                        {"NaN z", {0, 0, nan}},
                        {"+inf y", {0, inf, 0}},
                        {"-inf z", {0, 0, -inf}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Point> cloud = {{1, 1, 1}, {-1, 2, 0}, c.odd, {0.5, -3, 2}};
    memory.addFile(L"odd.ply", plyFile(true, cloud));
    PointFile file(memory, L"odd.ply", "odd.ply");
    const SelectionResult summary = selectPoints(file, only(region), {}, 2);
    EXPECT_EQ(summary.inside, 3u);
    EXPECT_EQ(summary.max[0], 1);
  }
}

TEST(SelectionOfPoints, ABlockIsTestedPointByPointWhereverItsPointThatIsNotFiniteLies) {
  // Nine points inside the box, one block: its bounds alone would accept it. The odd coordinate
  // moves through the points the bounds take four at a time and those left after them.
  MemoryFileProtocol memory;
  const OrientedBoxRegion region{kCentre, kSize, 30};
  const double odds[] = {std::numeric_limits<double>::quiet_NaN(),
                         std::numeric_limits<double>::infinity(),
                         -std::numeric_limits<double>::infinity()};
  std::vector<Point> inside;
  for (int i = 0; i < 9; ++i) {
    inside.push_back({0.5 * i - 2, 0.25 * i - 1, 0.1 * i});
  }
  for (bool packed : {false, true}) {
    for (std::size_t at = 0; at < 3 * inside.size(); ++at) {
      for (double odd : odds) {
        SCOPED_TRACE(std::string(packed ? "packed" : "among other properties") + ", " +
                     std::to_string(odd) + " at coordinate " + std::to_string(at));
        std::vector<Point> cloud = inside;
        cloud[at / 3][at % 3] = odd;
        memory.addFile(L"odd.ply", packed ? packedPlyFile(cloud) : plyFile(true, cloud));
        PointFile file(memory, L"odd.ply", "odd.ply");
        EXPECT_EQ(selectPoints(file, only(region), {}, 1).inside, inside.size() - 1);
      }
    }
  }
}

TEST(SelectionBounds, FindEveryCoordinateThatIsNotFiniteAndLeaveNaNOut) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const double odds[] = {nan, inf, -inf};
  for (std::size_t count : {0, 1, 3, 4, 5, 8, 11}) {
    std::vector<double> xyz(3 * count);
    for (std::size_t i = 0; i < xyz.size(); ++i) {
      xyz[i] = (i % 2 == 0 ? 1.0 : -1.0) * static_cast<double>(i) + 0.5;
    }
    for (std::size_t at = 0; at <= xyz.size(); ++at) {
      const bool changed = at < xyz.size(); // else every value is finite, and tested once
      for (std::size_t o = 0; o < (changed ? std::size(odds) : 1); ++o) {
        const double odd = odds[o];
        SCOPED_TRACE(std::to_string(count) + " points, " +
                     (changed ? std::to_string(odd) + " at " + std::to_string(at) : "all finite"));
        std::vector<double> values = xyz;
        if (changed) {
          values[at] = odd;
        }
        double wantLow[3] = {inf, inf, inf};
        double wantHigh[3] = {-inf, -inf, -inf};
        for (std::size_t i = 0; i < values.size(); ++i) {
          if (!std::isnan(values[i])) {
            wantLow[i % 3] = std::min(wantLow[i % 3], values[i]);
            wantHigh[i % 3] = std::max(wantHigh[i % 3], values[i]);
          }
        }
        double low[3];
        double high[3];
        EXPECT_EQ(selectionBounds(values.data(), count, low, high), !changed);
        EXPECT_EQ(anyNotFinite(values.data(), count), changed);
        for (int axis = 0; axis < 3; ++axis) {
          EXPECT_EQ(low[axis], wantLow[axis]) << "axis " << axis;
          EXPECT_EQ(high[axis], wantHigh[axis]) << "axis " << axis;
        }
      }
    }
  }
}

TEST(SelectionOfPoints, RegionsAndPositionsOverTheWholeFiniteRangeAreJudgedAsOneByOne) {
  // Radii and sizes far from 1, positions near the largest double: what the bounds of a block or
  // of a chunk decide, and what is tested point by point, is what is inside.
  constexpr double kMax = std::numeric_limits<double>::max();
  const double origin[3] = {0, 0, 0};
  const double far[3] = {1.5e308, 1.5e308, 0};
  const double atLargest[3] = {1e308, 0, 0};
  const double largest[3] = {kMax, kMax, kMax};
  const double tall[3] = {1e308, 1e308, 2};
  const double huge[3] = {2e200, 2e200, 2e200};
  struct Case {
    const char* name;
    std::unique_ptr<ALxSpatialFilter> region;
    std::vector<Point> points;
    unsigned long long inside;
  };
  const Case cases[] = {
      {"radius 1e200",
       std::make_unique<SphereRegion>(origin, 1e200),
       {{1e199, 0, 0}, {-1e199, 5e199, 0}, {1e300, 0, 0}, {6e199, 6e199, 6e199}},
       2},
      {"radius 1e-300",
       std::make_unique<SphereRegion>(origin, 1e-300),
       {{1e-301, 0, 0}, {0, 0, 0}, {1e-299, 0, 0}, {6e-301, 6e-301, 6e-301}},
       2},
      {"largest radius",
       std::make_unique<SphereRegion>(origin, kMax),
       {{kMax, 0, 0}, {-1e308, -1e308, -1e308}, {kMax, kMax, 0}, {0, 0, 0}},
       3},
      {"half size 1e200 turned",
       std::make_unique<OrientedBoxRegion>(origin, huge, 30),
       {{0, 0, 0}, {1e199, -1e199, 0}, {1e300, 0, 0}},
       2},
      {"turned about z near the largest double",
       std::make_unique<OrientedBoxRegion>(far, tall, 45),
       {{1.5e308, 1.5e308, 0}, {1.2e308, 1.6e308, 0}, {1.5e308, 0.7e308, 0}},
       2},
      {"centre at 1e308 turned",
       std::make_unique<OrientedBoxRegion>(atLargest, largest, 30),
       {{1e308, 0, 0}, {0.6e308, 0.2e308, 0}, {-1e308, 0, 0}},
       2},
  };
  MemoryFileProtocol memory;
  for (const Case& c : cases) {
    for (bool packed : {false, true}) {
      for (unsigned long long chunkPoints : {0ull, 2ull}) {
        SCOPED_TRACE(std::string(c.name) + (packed ? ", packed" : ", among other properties") +
                     ", chunks of " + std::to_string(chunkPoints));
        memory.addFile(L"far.ply", packed ? packedPlyFile(c.points) : plyFile(true, c.points));
        PointFile file(memory, L"far.ply", "far.ply");
        SelectionChunks chunks;
        chunks.points = chunkPoints;
        const SelectionResult summary = selectPoints(file, only(*c.region), chunks, 1);
        EXPECT_EQ(summary.inside, c.inside);
      }
    }
  }
}

TEST_P(Selection, FailuresStopTheWorkersAndCloseEveryHandle) {
  struct Case {
    const char* name;
    bool truncate;    // the file shrinks after it was opened
    bool sinkThrows;  // the sink fails on its second block
    int opens;        // handles the protocol opens for the workers
    const char* what; // start of the message that comes out
  };
  const Case cases[] = {
      {"read past the end", true, false, 4, "cloud: cannot read "},
      {"sink", false, true, 4, "sink failed"},
      {"third handle refused", false, false, 2, "cloud: cannot be opened"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<char>& bytes = cloudBytes;
    PointFile file(memory, L"cloud", "cloud");
    if (c.truncate) {
      memory.addFile(L"cloud", std::vector<char>(bytes.begin(), bytes.begin() + bytes.size() / 2));
    }
    memory.opens = c.opens;
    unsigned calls = 0;
    const SelectedPoints sink = [&](const SelectedBlock&) {
      if (c.sinkThrows && ++calls == 2) {
        throw std::runtime_error("sink failed");
      }
    };
    try {
      selectPoints(file, only(region), {}, 4, sink);
      ADD_FAILURE() << "no exception";
    } catch (const std::exception& error) {
      EXPECT_EQ(std::string(error.what()).rfind(c.what, 0), 0u) << error.what();
    }
    EXPECT_EQ(memory.openHandles(), 1u);
    memory.opens = 1 << 30;
    memory.addFile(L"cloud", bytes);
  }
}

TEST(SelectionOfPoints, PointsOnAndAroundTheRegionsBoundsAreJudgedAsOneByOne) {
  // LAS records are rejected on their integers when they lie outside those that decode into the
  // region's bounds, packed double positions on the positions themselves: every grid point in
  // and around the box, on its faces, edges and corners too, is judged as the region judges it
  // alone.
  struct Case {
    const char* name;
    double scale;
    Point offset; // and the box's centre
    double yaw;
    double steps; // the box's size in steps of the grid, on each axis
  };
  const Case cases[] = {
      {"faces on the grid", 0.01, {0, 0, 0}, 0, 20},
      {"a negative scale", -0.01, {0, 0, 0}, 0, 20},
      {"a turned box", 0.01, {3, -2, 1}, 30, 20},
      // Next to 1e13 a double's step is 0.002: neighbouring integers decode to the same value.
      {"an offset that swallows steps", 0.001, {1e13, -5e12, 0}, 0, 20},
      {"a box holding most of the grid", 0.01, {0, 0, 0}, 0, 26},
  };
  for (const Case& c : cases) {
    for (bool las : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (las ? ", LAS" : ", packed PLY"));
      LasRecipe recipe = lasRecipe(c.scale);
      std::copy(c.offset.begin(), c.offset.end(), recipe.offset);
      // A box of `steps` by 3/4 of them by `steps`, and every step of the grid from 14 steps out.
      const double step = std::abs(c.scale);
      const double size[3] = {c.steps * step, 0.75 * c.steps * step, c.steps * step};
      std::vector<Point> stored;
      for (int i = -14; i <= 14; ++i) {
        for (int j = -14; j <= 14; ++j) {
          for (int k = -14; k <= 14; ++k) {
            stored.push_back(
                {c.offset[0] + i * step, c.offset[1] + j * step, c.offset[2] + k * step});
          }
        }
      }
      MemoryFileProtocol memory;
      memory.addFile(L"grid", las ? lasFile(recipe, stored) : packedPlyFile(stored));
      PointFile file(memory, L"grid", "grid");
      const std::vector<Point> points = positionsOf(file);
      const OrientedBoxRegion region{c.offset.data(), size, c.yaw};
      std::vector<double> wanted;
      for (const Point& p : points) {
        if (region.checkPoint(p.data()) == ALxSpatialFilter::Inside) {
          wanted.insert(wanted.end(), p.begin(), p.end());
        }
      }
      ASSERT_GT(wanted.size(), 0u);
      std::vector<double> received;
      const SelectionResult summary =
          selectPoints(file, only(region), {}, 2, [&](const SelectedBlock& block) {
            received.insert(received.end(), block.xyz, block.xyz + 3 * block.count);
          });
      EXPECT_EQ(summary.inside, wanted.size() / 3);
      EXPECT_EQ(received, wanted);
    }
  }
}

#if defined(LUMERIS_SAMPLE_AVX2)
TEST(SelectionKernels, TheAvx2LoopsRunUnlessThePortableOnesAreAsked) {
  // Otherwise the runs of these tests would test the portable loops twice.
  const char* choice = std::getenv("LUMERIS_SAMPLE_KERNELS");
  const bool portable = choice != nullptr && std::strcmp(choice, "baseline") == 0;
  EXPECT_EQ(cpuRunsAvx2(), !portable)
      << "this processor does not run AVX2: the loops built for it go untested here";
}
#endif

TEST(SelectionThreads, CountIsBoundedByTheWorkAndTheMemory) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const unsigned long long perThread = kSelectionBlocksPerThread;
  const unsigned requests[] = {0, 1, 3, 8, kMaxSelectionThreads, kMaxSelectionThreads + 1, 1000};
  const unsigned long long works[] = {
      0, 1, 5, perThread - 1, perThread, 2 * perThread, 1000, 1000 * perThread, 1ull << 40};
  for (unsigned requested : requests) {
    for (unsigned long long blocks : works) {
      SCOPED_TRACE(std::to_string(requested) + " asked, " + std::to_string(blocks) + " blocks");
      const unsigned threads = selectionThreads(requested, blocks);
      EXPECT_GE(threads, 1u);
      EXPECT_LE(threads, kMaxSelectionThreads);
      EXPECT_LE(threads, std::max(1ull, blocks));
      if (requested != 0 && requested <= kMaxSelectionThreads && requested <= blocks) {
        EXPECT_EQ(threads, requested); // honoured when the work and the memory allow
      }
      if (requested == 0) {
        EXPECT_LE(threads, cores);
        EXPECT_LE(threads, std::max(1ull, blocks / perThread)); // each has enough work
        if (blocks >= perThread * std::min(cores, kMaxSelectionThreads)) {
          EXPECT_EQ(threads, std::min(cores, kMaxSelectionThreads)); // every core when it pays
        }
      }
    }
  }
}

} // namespace
