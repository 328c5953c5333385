// SPDX-License-Identifier: Apache-2.0
// The sample regions: answers known in advance, box verdicts that never contradict the points,
// block acceptance that agrees with the point test, and the describe() buffer rules.

#include "SampleFiles.h"

#include "regions/SampleRegions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>

namespace {

using namespace LumerisSample;
using namespace LumerisTest;
using FilterResult = ALxSpatialFilter::FilterResult;

constexpr double kPi = 3.14159265358979323846;

unsigned countInside(const ALxSpatialFilter& filter, const std::vector<Point>& points) {
  std::vector<FilterResult> results(points.size());
  filter.checkPoints(points[0].data(), results.data(), static_cast<unsigned>(points.size()));
  unsigned inside = 0;
  for (FilterResult r : results) {
    inside += r == ALxSpatialFilter::Inside;
  }
  return inside;
}

TEST(SampleRegions, KnownAnswersOnAGrid) {
  const std::vector<Point> points = grid(6); // 13^3 points, one unit apart
  auto insideRotatedBox = [&](double half, double yaw) {
    unsigned n = 0; // the same box, tested directly in its own frame
    for (const Point& p : points) {
      const double u = std::cos(yaw) * p[0] + std::sin(yaw) * p[1];
      const double v = -std::sin(yaw) * p[0] + std::cos(yaw) * p[1];
      n += std::abs(u) <= half && std::abs(v) <= half && std::abs(p[2]) <= half;
    }
    return n;
  };
  const double origin[3] = {0, 0, 0};
  const double five[3] = {5, 5, 5};
  const double between[3] = {5.5, 5.5, 5.5}; // 0.87 from the nearest grid point
  const double shifted[3] = {2, 0, 0};
  struct Case {
    const char* name;
    std::unique_ptr<ALxSpatialFilter> filter;
    unsigned inside;
  };
  Case cases[] = {
      {"axis-aligned box 5x5x5: -2..2 on each axis",
       std::make_unique<OrientedBoxRegion>(origin, five, 0.0), 125},
      {"box shifted by 2 in x", std::make_unique<OrientedBoxRegion>(shifted, five, 0.0), 125},
      {"box turned 45 degrees", std::make_unique<OrientedBoxRegion>(origin, five, 45.0),
       insideRotatedBox(2.5, kPi / 4)},
      {"sphere of radius 3, boundary included", std::make_unique<SphereRegion>(origin, 3.0), 123},
      {"sphere between grid points", std::make_unique<SphereRegion>(between, 0.5), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(countInside(*c.filter, points), c.inside);
  }
}

/// Random boxes and points for the soundness checks.
class RandomRegions : public ::testing::Test {
protected:
  std::vector<std::unique_ptr<ALxSpatialFilter>> regions() {
    std::vector<std::unique_ptr<ALxSpatialFilter>> all;
    const double centre[3] = {1, -2, 0.5};
    const double size[3] = {6, 3, 4};
    all.push_back(std::make_unique<OrientedBoxRegion>(centre, size, 0.0));
    all.push_back(std::make_unique<OrientedBoxRegion>(centre, size, 33.0));
    // Tilted: turned 25 degrees about x as well, so that no row of the pose has zeros.
    const double c = std::cos(25 * kPi / 180), s = std::sin(25 * kPi / 180);
    const double yawed[3][3] = {{0.8, -0.6, 0}, {0.6, 0.8, 0}, {0, 0, 1}};
    const double tilt[3][3] = {{1, 0, 0}, {0, c, -s}, {0, s, c}};
    double pose[16] = {0, 0, 0, centre[0], 0, 0, 0, centre[1], 0, 0, 0, centre[2], 0, 0, 0, 1};
    for (int row = 0; row < 3; ++row) {
      for (int column = 0; column < 3; ++column) {
        for (int k = 0; k < 3; ++k) {
          pose[4 * row + column] += yawed[row][k] * tilt[k][column];
        }
      }
    }
    const OrientedBoxRegion upright(centre, size, 0.0);
    all.emplace_back(upright.cloneWithNewTransform(pose));
    all.push_back(std::make_unique<SphereRegion>(centre, 2.5));
    return all;
  }
  void randomBox(double* low, double* high) {
    for (int axis = 0; axis < 3; ++axis) {
      const double a = coordinate(random);
      const double b = a + extent(random);
      low[axis] = a;
      high[axis] = b;
    }
  }
  std::vector<Point> pointsIn(const double* low, const double* high, int n) {
    std::vector<Point> points;
    for (int i = 0; i < n; ++i) {
      Point p;
      for (std::size_t axis = 0; axis < 3; ++axis) {
        p[axis] = std::uniform_real_distribution<double>(low[axis], high[axis])(random);
      }
      points.push_back(p);
    }
    // And the box's corners, where a wrong verdict shows first.
    for (int corner = 0; corner < 8; ++corner) {
      points.push_back({corner & 1 ? high[0] : low[0], corner & 2 ? high[1] : low[1],
                        corner & 4 ? high[2] : low[2]});
    }
    return points;
  }

  std::mt19937 random{42};
  std::uniform_real_distribution<double> coordinate{-8, 8};
  std::uniform_real_distribution<double> extent{0.1, 6};
};

TEST_F(RandomRegions, BoxVerdictNeverContradictsThePoints) {
  for (const auto& region : regions()) {
    int decided = 0;
    for (int trial = 0; trial < 2000; ++trial) {
      double low[3];
      double high[3];
      randomBox(low, high);
      const FilterResult verdict = region->checkBox(low, high);
      if (verdict == ALxSpatialFilter::Partial) {
        continue;
      }
      ++decided;
      const std::vector<Point> points = pointsIn(low, high, 64);
      for (const Point& p : points) {
        ASSERT_EQ(region->checkPoint(p.data()), verdict) << "trial " << trial;
      }
    }
    EXPECT_GT(decided, 200); // the verdict is useful, not always "partial"
  }
}

TEST_F(RandomRegions, BlockAcceptanceAgreesWithThePointTest) {
  for (const auto& region : regions()) {
    for (int trial = 0; trial < 300; ++trial) {
      double low[3];
      double high[3];
      randomBox(low, high);
      const std::vector<Point> points = pointsIn(low, high, 100);
      const auto n = static_cast<unsigned>(points.size());
      std::vector<FilterResult> blockResults(n);
      std::vector<FilterResult> pointResults(n);
      region->checkPointList(low, high, points[0].data(), n, blockResults.data());
      region->checkPoints(points[0].data(), pointResults.data(), n);
      ASSERT_EQ(blockResults, pointResults) << "trial " << trial;
    }
  }
}

TEST(SampleRegions, BoxPointListAgreesOnFacesAndWithValuesThatAreNotFinite) {
  // An unturned box with faces at exactly representable places: the point list's branch-free
  // test must keep the faces inside and NaN and infinities outside, as checkPoint does.
  const double centre[3] = {1, 2, 3};
  const double size[3] = {4, 2, 8};
  const OrientedBoxRegion box(centre, size, 0);
  const double nan = std::nan("");
  const double inf = HUGE_VAL;
  const std::vector<Point> points = {{-1, 2, 3},        {3, 2, 3},     {1, 1, 3},    {1, 3, 3},
                                     {1, 2, -1},        {1, 2, 7},     {3, 3, 7},    {-1, 1, -1},
                                     {3.0000001, 2, 3}, {1, 0.999, 3}, {nan, 2, 3},  {1, nan, 3},
                                     {1, 2, nan},       {inf, 2, 3},   {1, -inf, 3}, {1, 2, inf}};
  const auto n = static_cast<unsigned>(points.size());
  std::vector<FilterResult> listed(n);
  box.checkPointList(nullptr, nullptr, points[0].data(), n, listed.data());
  for (unsigned i = 0; i < n; ++i) {
    SCOPED_TRACE("point " + std::to_string(i));
    EXPECT_EQ(listed[i], box.checkPoint(points[i].data()));
    EXPECT_EQ(listed[i], i < 8 ? ALxSpatialFilter::Inside : ALxSpatialFilter::Outside);
  }
}

TEST_F(RandomRegions, NonFiniteBlocksAreTestedPointByPoint) {
  const double nan = std::nan("");
  const double inf = HUGE_VAL;
  struct Case {
    const char* name;
    std::vector<Point> extra; ///< beside points well inside every region
    Point low;
    Point high;
  };
  const Case cases[] = {
      {"NaN point, NaN bounds", {{nan, 0, 0}}, {nan, -0.1, -0.1}, {nan, 0.1, 0.1}},
      {"both infinities on one axis",
       {{-inf, 0, 0}, {inf, 0, 0}},
       {-inf, -0.1, -0.1},
       {inf, 0.1, 0.1}},
      {"one infinity", {{0, 0, inf}}, {-0.1, -0.1, -0.1}, {0.1, 0.1, inf}},
      {"infinite bounds all round", {}, {-inf, -inf, -inf}, {inf, inf, inf}},
  };
  for (const auto& region : regions()) {
    double centre[3];
    double ignored[3];
    region->getBounds(centre, ignored);
    for (int axis = 0; axis < 3; ++axis) {
      centre[axis] = (centre[axis] + ignored[axis]) / 2;
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::vector<Point> points = {{0, 0, 0}, {0.05, -0.05, 0.02}, {-0.1, 0.1, 0.1}};
      points.insert(points.end(), c.extra.begin(), c.extra.end());
      double low[3];
      double high[3];
      for (std::size_t axis = 0; axis < 3; ++axis) {
        for (Point& p : points) {
          p[axis] += centre[axis];
        }
        low[axis] = c.low[axis] + centre[axis];
        high[axis] = c.high[axis] + centre[axis];
      }
      EXPECT_EQ(region->checkBox(low, high), ALxSpatialFilter::Partial);
      const auto n = static_cast<unsigned>(points.size());
      std::vector<FilterResult> blockResults(n);
      std::vector<FilterResult> pointResults(n);
      region->checkPointList(low, high, points[0].data(), n, blockResults.data());
      region->checkPoints(points[0].data(), pointResults.data(), n);
      EXPECT_EQ(blockResults, pointResults);
      EXPECT_EQ(std::count(pointResults.begin(), pointResults.end(), ALxSpatialFilter::Inside), 3);
    }
  }
}

TEST_F(RandomRegions, BoundsHoldEveryAcceptedPoint) {
  for (const auto& region : regions()) {
    double low[3];
    double high[3];
    ASSERT_TRUE(region->getBounds(low, high));
    const double wide[3] = {-10, -10, -10};
    const double far[3] = {10, 10, 10};
    for (const Point& p : pointsIn(wide, far, 5000)) {
      if (region->checkPoint(p.data()) == ALxSpatialFilter::Inside) {
        for (std::size_t axis = 0; axis < 3; ++axis) {
          ASSERT_GE(p[axis], low[axis]);
          ASSERT_LE(p[axis], high[axis]);
        }
      }
    }
  }
}

TEST(SampleRegions, CloneWithNewTransformMovesTheBox) {
  const double origin[3] = {0, 0, 0};
  const double size[3] = {2, 2, 2};
  const OrientedBoxRegion box(origin, size, 0.0);
  const double moved[16] = {1, 0, 0, 10, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  std::unique_ptr<ALxSelectionFilter> clone(box.cloneWithNewTransform(moved));
  const double atOrigin[3] = {0, 0, 0};
  const double atTen[3] = {10, 0.5, -0.5};
  EXPECT_EQ(clone->checkPoint(atTen), ALxSpatialFilter::Inside);
  EXPECT_EQ(clone->checkPoint(atOrigin), ALxSpatialFilter::Outside);
  EXPECT_EQ(box.checkPoint(atOrigin), ALxSpatialFilter::Inside);
  EXPECT_EQ(clone->getType(), ALxSpatialFilter::OrientedBoxFilter);
}

TEST(SampleRegions, DescribeFollowsTheBufferRules) {
  const double centre[3] = {1, 2, 3};
  const SphereRegion sphere(centre, 4);
  const std::string full = "sphere centre=(1, 2, 3) radius=4";
  EXPECT_EQ(sphere.describe(nullptr, 0), full.size());
  for (unsigned capacity :
       {1u, 7u, static_cast<unsigned>(full.size()), static_cast<unsigned>(full.size()) + 1, 200u}) {
    SCOPED_TRACE(capacity);
    std::string buffer(capacity + 4, '#');
    EXPECT_EQ(sphere.describe(buffer.data(), capacity), full.size());
    const std::size_t kept = std::min<std::size_t>(capacity - 1, full.size());
    EXPECT_EQ(buffer.substr(0, kept), full.substr(0, kept));
    EXPECT_EQ(buffer[kept], '\0');
    EXPECT_EQ(buffer.substr(capacity), "####"); // nothing written past the capacity
  }
}

} // namespace
