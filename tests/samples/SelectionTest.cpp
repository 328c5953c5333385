// SPDX-License-Identifier: Apache-2.0
// The selection loop behind lx-select: whatever the thread count, the accepted points reach the
// sink in input order and the summary matches a plain point-by-point test; points that are not
// finite are never accepted by a whole-block verdict; a failed read or a failing sink stops the
// workers, is reported, and leaves no handle open.

#include "SampleFiles.h"

#include "formats/PointFile.h"
#include "protocols/MemoryFileProtocol.h"
#include "regions/SampleRegions.h"
#include "tools/Selection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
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

/// What a sink received, block after block.
struct Received {
  std::vector<char> records;
  std::vector<double> xyz;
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

class Selection : public ::testing::Test {
protected:
  void SetUp() override {
    memory.addFile(L"probe.ply", plyFile(true, {{0, 0, 0}})); // for the records' layout
    points = mixedPoints(PointFile(memory, L"probe.ply", "probe.ply").layout());
    memory.addFile(L"cloud.ply", plyFile(true, points));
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

  std::vector<Point> points;
  RefusingProtocol memory;
  OrientedBoxRegion region{kCentre, kSize, 30};
};

TEST_F(Selection, AcceptedPointsArriveInInputOrderWhateverTheThreadCount) {
  PointFile file(memory, L"cloud.ply", "cloud.ply");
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
    const SelectionSummary summary = selectPoints(
        memory, L"cloud.ply", file, region, {}, threads,
        [&](const char* records, const double* xyz, unsigned count) {
          ++received.calls;
          received.records.insert(received.records.end(), records, records + count * length);
          received.xyz.insert(received.xyz.end(), xyz, xyz + 3 * count);
        },
        [&](unsigned long long tested) { reported.push_back(tested); });

    EXPECT_EQ(summary.read, points.size());
    ASSERT_EQ(summary.inside, accepted.size());
    ASSERT_EQ(received.xyz.size(), 3 * accepted.size());
    ASSERT_EQ(received.records.size(), accepted.size() * length);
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

TEST_F(Selection, SummaryWithoutASinkMatchesThePointTest) {
  PointFile file(memory, L"cloud.ply", "cloud.ply");
  for (unsigned threads : {1u, 5u}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    const SelectionSummary summary = selectPoints(memory, L"cloud.ply", file, region, {}, threads);
    EXPECT_EQ(summary.read, points.size());
    EXPECT_EQ(summary.inside, expected().size());
  }
}

TEST_F(Selection, ChunksAreJudgedByTheirBoxesOrByTheIndex) {
  PointFile file(memory, L"cloud.ply", "cloud.ply");
  const unsigned block = selectionBlockPoints(file.layout());
  using R = ALxSpatialFilter::FilterResult;
  const R in = ALxSpatialFilter::Inside, out = ALxSpatialFilter::Outside,
          partial = ALxSpatialFilter::Partial;
  // One chunk per block of the fixture: inside, outside, then four of scattered points.
  struct Case {
    const char* name;
    std::vector<R> known;
    bool firstChunkRead; // an index that calls it outside keeps it unread
  };
  const Case cases[] = {
      {"boxes from the blocks", {}, true},
      {"an index", {in, out, partial, partial, partial, partial}, true},
      {"an index that is wrong", {out, out, partial, partial, partial, partial}, false},
  };
  for (const Case& c : cases) {
    for (unsigned threads : {1u, 3u}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " threads");
      SelectionChunks chunks;
      chunks.points = block;
      chunks.known = c.known;
      std::vector<double> received;
      const SelectionSummary summary =
          selectPoints(memory, L"cloud.ply", file, region, chunks, threads,
                       [&](const char*, const double* xyz, unsigned count) {
                         received.insert(received.end(), xyz, xyz + 3 * count);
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
      EXPECT_EQ(summary.chunksSkipped, c.firstChunkRead ? 1u : 2u);
      EXPECT_EQ(summary.chunksRead, 4u);
      EXPECT_EQ(summary.read, points.size() - (c.firstChunkRead ? 1 : 2) * block);
    }
  }
  SelectionChunks wrong;
  wrong.points = block;
  wrong.known = {in, out};
  EXPECT_THROW(selectPoints(memory, L"cloud.ply", file, region, wrong, 2), std::invalid_argument);
}

TEST_F(Selection, PointsThatAreNotFiniteAreNeverAccepted) {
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
    const SelectionSummary summary = selectPoints(memory, L"odd.ply", file, region, {}, 2);
    EXPECT_EQ(summary.inside, 3u);
    EXPECT_EQ(summary.max[0], 1);
  }
}

TEST_F(Selection, FailuresStopTheWorkersAndCloseEveryHandle) {
  struct Case {
    const char* name;
    bool truncate;    // the file shrinks after it was opened
    bool sinkThrows;  // the sink fails on its second block
    int opens;        // handles the protocol opens for the workers
    const char* what; // start of the message that comes out
  };
  const Case cases[] = {
      {"read past the end", true, false, 4, "cloud.ply: cannot read "},
      {"sink", false, true, 4, "sink failed"},
      {"third handle refused", false, false, 2, "cloud.ply: cannot be opened"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    memory.addFile(L"cloud.ply", plyFile(true, points));
    PointFile file(memory, L"cloud.ply", "cloud.ply");
    if (c.truncate) {
      std::vector<char> bytes = plyFile(true, points);
      bytes.resize(bytes.size() / 2);
      memory.addFile(L"cloud.ply", bytes);
    }
    memory.opens = c.opens;
    unsigned calls = 0;
    const SelectedPoints sink = [&](const char*, const double*, unsigned) {
      if (c.sinkThrows && ++calls == 2) {
        throw std::runtime_error("sink failed");
      }
    };
    try {
      selectPoints(memory, L"cloud.ply", file, region, {}, 4, sink);
      ADD_FAILURE() << "no exception";
    } catch (const std::exception& error) {
      EXPECT_EQ(std::string(error.what()).rfind(c.what, 0), 0u) << error.what();
    }
    EXPECT_EQ(memory.openHandles(), 1u);
    memory.opens = 1 << 30;
  }
}

TEST(SelectionThreads, CountIsBoundedByTheWorkAndTheMemory) {
  const unsigned long long many = 1000 * kSelectionBlocksPerThread;
  struct Case {
    const char* name;
    unsigned requested;
    unsigned long long blocks;
    unsigned threads; // 0: one per core
  };
  const Case cases[] = {
      {"asked", 3, many, 3},
      {"more than the blocks", 8, 5, 5},
      {"more than memory allows", 1000, many, kMaxSelectionThreads},
      {"an empty file", 4, 0, 1},
      {"default, a small file", 0, kSelectionBlocksPerThread - 1, 1},
      {"default, two threads' work", 0, 2 * kSelectionBlocksPerThread, 2},
      {"default, a large file", 0, many, 0},
  };
  const unsigned cores =
      std::min(std::max(1u, std::thread::hardware_concurrency()), kMaxSelectionThreads);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // By default no more than the cores, however much work there is.
    const unsigned expected =
        c.requested != 0 ? c.threads : std::min(c.threads == 0 ? cores : c.threads, cores);
    EXPECT_EQ(selectionThreads(c.requested, c.blocks), expected);
  }
}

} // namespace
