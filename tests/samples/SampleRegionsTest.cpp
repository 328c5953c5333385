// SPDX-License-Identifier: Apache-2.0
// The sample regions: answers known in advance, over the whole finite range too, box verdicts
// that never contradict the points, block acceptance that agrees with the point test, and the
// describe() buffer rules. Run once as built and once with LUMERIS_SAMPLE_KERNELS=baseline, so
// that both builds of the box's point list are tested.

#include "SampleFiles.h"

#include "regions/SampleRegions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <memory>
#include <random>

namespace {

using namespace LumerisSample;
using namespace LumerisTest;
using FilterResult = ALxSpatialFilter::FilterResult;

// Checks the sphere and oriented box regions through the ALxSpatialFilter interface, comparing
// single-point, list and box verdicts with expected answers and with each other. Small builders
// make regions at a given centre, and the table-driven tests walk cases of region, input and
// expected verdict. The RandomRegions fixture supplies four regions round one centre plus seeded
// random boxes and points, so its tests check agreement between methods instead of fixed answers.
// Points travel as packed x, y, z doubles, which is why the address of the first Point in a vector
// stands for the whole list.
constexpr double kPi = 3.14159265358979323846;

/// The box of `size` at `centre`, turned about z and then tilted 25 degrees about x, so that no
/// row of its pose has zeros.
std::unique_ptr<ALxSpatialFilter> tiltedBox(const double* centre, const double* size) {
  // The pose is row-major with the centre in elements 3, 7 and 11. Its rotation is yawed * tilt,
  // so a vector in the box's frame is tilted first and yawed second. The yaw uses the 3-4-5
  // triangle: 0.8² + 0.6² = 1, hence no scaling.
  const double c = std::cos(25 * kPi / 180), s = std::sin(25 * kPi / 180);
  const double yawed[3][3] = {{0.8, -0.6, 0}, {0.6, 0.8, 0}, {0, 0, 1}};
  const double tilt[3][3] = {{1, 0, 0}, {0, c, -s}, {0, s, c}};
  // The nine rotation entries must start at zero because the loops below accumulate into them with
  // +=.
  double pose[16] = {0, 0, 0, centre[0], 0, 0, 0, centre[1], 0, 0, 0, centre[2], 0, 0, 0, 1};
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 3; ++column) {
      for (int k = 0; k < 3; ++k) {
        pose[4 * row + column] += yawed[row][k] * tilt[k][column];
      }
    }
  }
  // The pose replaces the centre given here instead of adding to it: the tests with a centre at
  // 1.5e308 on each axis expect that centre inside, and adding it twice would overflow. The size
  // does carry over to the clone.
  const OrientedBoxRegion upright(centre, size, 0.0);
  // The clone comes back as a raw pointer that the caller owns, so it goes straight into a
  // unique_ptr; `upright` dies at the end of this function.
  return std::unique_ptr<ALxSpatialFilter>(upright.cloneWithNewTransform(pose));
}

// Counts the points that checkPoints marks Inside. `points` must not be empty, since points[0] is
// read to get the start of the packed coordinates.
unsigned countInside(const ALxSpatialFilter& filter, const std::vector<Point>& points) {
  std::vector<FilterResult> results(points.size());
  filter.checkPoints(points[0].data(), results.data(), static_cast<unsigned>(points.size()));
  unsigned inside = 0;
  for (FilterResult r : results) {
    // The comparison yields 0 or 1, so Outside adds nothing.
    inside += r == ALxSpatialFilter::Inside;
  }
  return inside;
}

// Counts grid points per region. The grid reaches from -6 to 6, so each box and the radius 3
// sphere fit inside it and no expected count is cut off at the grid's edge.
TEST(SampleRegions, KnownAnswersOnAGrid) {
  const std::vector<Point> points = grid(6); // 13^3 points, one unit apart
  // Computes the expected count independently of the region code, by turning each point by -yaw
  // into the box's frame. No centre is subtracted, so it holds for a box at the origin alone. For
  // half 2.5 and 45 degrees the x, y condition becomes |x| + |y| <= 3.54, well away from an
  // integer, so rounding cannot flip a point: 25 columns times 5 layers give 125.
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
  // The nearest grid points differ by 0.5 on each axis, a distance of sqrt(0.75) = 0.87, so a
  // sphere of radius 0.5 must hold none.
  const double between[3] = {5.5, 5.5, 5.5}; // 0.87 from the nearest grid point
  const double shifted[3] = {2, 0, 0};
  struct Case {
    const char* name;
    std::unique_ptr<ALxSpatialFilter> filter;
    unsigned inside;
  };
  // The shifted box spans -0.5 to 4.5 in x, which holds 0 to 4, again five values. Of the 123
  // points in the sphere, 30 lie exactly at distance 3, such as (3, 0, 0) and (2, 2, 1); a strict
  // comparison would give 93.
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

// Shorthand for the case tables: returns the region through the base pointer so spheres and boxes
// can share one column.
std::unique_ptr<ALxSpatialFilter> sphere(const Point& centre, double radius) {
  return std::make_unique<SphereRegion>(centre.data(), radius);
}

// `size` holds full edge lengths, not half sizes, and `yaw` is in degrees, unlike the radians used
// by the count in the grid test.
std::unique_ptr<ALxSpatialFilter> box(const Point& centre, const Point& size, double yaw) {
  return std::make_unique<OrientedBoxRegion>(centre.data(), size.data(), yaw);
}

// Takes Points so that a tilted box can be written inline in a case table; the pose is built by
// tiltedBox.
std::unique_ptr<ALxSpatialFilter> tilted(const Point& centre, const Point& size) {
  return tiltedBox(centre.data(), size.data());
}

// About 1.797e308. Twice 1e308 already exceeds it, which is what the cases with centres at 1e308
// rely on.
constexpr double kMax = DBL_MAX;
// Small whole multiples of it are exact, but fractions are not: 1.5 * kLeast has no double of its
// own and rounds to 2 * kLeast.
constexpr double kLeast = DBL_TRUE_MIN; // the smallest subnormal

// Expects one answer from checkPoint, checkPointList and checkBox for the same point, so a scaling
// step present in one path and absent from another shows up as a failure.
TEST(SampleRegions, PointsAreJudgedOverTheWholeFiniteRange) {
  // Radii, sizes, centres and offsets from subnormal to the largest double, where squares and
  // sums overflow to infinity or underflow to zero unless they are scaled. Each point is judged
  // alone, in a list of five (four lanes of the AVX2 loop and one after them), and as a box of
  // its own.
  struct Case {
    const char* name;
    std::unique_ptr<ALxSpatialFilter> region;
    Point point;
    bool inside;
  };
  const Point origin = {0, 0, 0};
  // Rotating this position by 45 degrees before subtracting the centre would give 1.414 * 1.5e308
  // = 2.12e308, an overflow. The difference from the centre has to be formed first.
  const Point far = {1.5e308, 1.5e308, 1.5e308};
  // Equal offsets on three axes have length 1.732 times one offset: 5e199 gives 8.66e199, inside
  // radius 1e200, while 6e199 gives 1.04e200, outside. Likewise 1e308 gives 1.732e308, just below
  // kMax, and 1.1e308 gives 1.905e308, above it. For an edge of 3 * kLeast, a rounded half size
  // would be 2 * kLeast and wrongly accept the point 2 away, so that case fails if the edge is
  // simply halved.
  const Case cases[] = {
      {"radius 1e200, point at 1e300", sphere(origin, 1e200), {1e300, 0, 0}, false},
      {"radius 1e200, point at 1e199", sphere(origin, 1e200), {1e199, 0, 0}, true},
      {"radius 1e200, 6e199 on each axis", sphere(origin, 1e200), {6e199, -6e199, 6e199}, false},
      {"radius 1e200, 5e199 on each axis", sphere(origin, 1e200), {5e199, 5e199, -5e199}, true},
      {"radius 1e-300, point at 1e-301", sphere(origin, 1e-300), {0, 1e-301, 0}, true},
      {"radius 1e-300, point at 1e-299", sphere(origin, 1e-300), {0, 1e-299, 0}, false},
      {"radius 1e-300, 6e-301 on each axis",
       sphere(origin, 1e-300),
       {6e-301, 6e-301, 6e-301},
       false},
      {"radius 1e-300, 5e-301 on each axis",
       sphere(origin, 1e-300),
       {5e-301, 5e-301, 5e-301},
       true},
      {"largest radius, on its boundary", sphere(origin, kMax), {0, 0, -kMax}, true},
      {"largest radius, largest double on two axes", sphere(origin, kMax), {kMax, kMax, 0}, false},
      {"largest radius, 1e308 on each axis", sphere(origin, kMax), {1e308, 1e308, -1e308}, true},
      {"largest radius, 1.1e308 on each axis",
       sphere(origin, kMax),
       {1.1e308, 1.1e308, 1.1e308},
       false},
      {"centre at 1e308, the point 2e308 away", sphere({1e308, 0, 0}, kMax), {-1e308, 0, 0}, false},
      {"centre at -1e308, on the boundary at 0", sphere({-1e308, 0, 0}, 1e308), {0, 0, 0}, true},
      {"centre at -1e308, radius 1e308, point at 1e308",
       sphere({-1e308, 0, 0}, 1e308),
       {1e308, 0, 0},
       false},
      {"centre at +-1e308, radius 1, the centre",
       sphere({1e308, -1e308, 1e308}, 1),
       {1e308, -1e308, 1e308},
       true},
      {"centre at +-1e308, radius 1, the next double",
       sphere({1e308, -1e308, 1e308}, 1),
       {1e308, std::nextafter(-1e308, 0.0), 1e308},
       false},
      {"radius 3 subnormal, 2.83 away",
       sphere(origin, 3 * kLeast),
       {2 * kLeast, 2 * kLeast, 0},
       true},
      {"radius 3 subnormal, 3.46 away",
       sphere(origin, 3 * kLeast),
       {2 * kLeast, 2 * kLeast, 2 * kLeast},
       false},
      {"radius 3 subnormal, on its boundary",
       sphere({kLeast, 0, 0}, 3 * kLeast),
       {-2 * kLeast, 0, 0},
       true},
      {"radius 3 subnormal, 3.16 away", sphere(origin, 3 * kLeast), {3 * kLeast, kLeast, 0}, false},
      {"radius 0, the centre", sphere({1, 2, 3}, 0), {1, 2, 3}, true},
      {"radius 0, a subnormal away", sphere(origin, 0), {0, -kLeast, 0}, false},
      {"half size 1e200, point at 1e300",
       box(origin, {2e200, 2e200, 2e200}, 0),
       {1e300, 0, 0},
       false},
      {"half size 1e200 turned, point at 1e300",
       box(origin, {2e200, 2e200, 2e200}, 30),
       {0, 1e300, 0},
       false},
      {"half size 1e200 tilted, point at 1e300",
       tilted(origin, {2e200, 2e200, 2e200}),
       {0, 0, 1e300},
       false},
      {"half size 1e200 tilted, point at 5e199",
       tilted(origin, {2e200, 2e200, 2e200}),
       {5e199, -5e199, 5e199},
       true},
      {"centre at 1e308, point at -1e308",
       box({1e308, 0, 0}, {kMax, kMax, kMax}, 0),
       {-1e308, 0, 0},
       false},
      {"centre at 1e308 turned, point at -1e308",
       box({1e308, 0, 0}, {kMax, kMax, kMax}, 30),
       {-1e308, 0, 0},
       false},
      {"centre at 1e308 turned, point 0.45e308 away",
       box({1e308, 0, 0}, {kMax, kMax, kMax}, 30),
       {0.6e308, 0.2e308, 0},
       true},
      {"turned about z near the largest double, the centre", box(far, {1e308, 1e308, 2}, 45), far,
       true},
      {"turned about z near the largest double, inside",
       box(far, {1e308, 1e308, 2}, 45),
       {1.2e308, 1.6e308, 1.5e308},
       true},
      {"turned about z near the largest double, outside",
       box(far, {1e308, 1e308, 2}, 45),
       {1.5e308, 0.7e308, 1.5e308},
       false},
      {"tilted near the largest double, the centre", tilted(far, {1e308, 1e308, 1e308}), far, true},
      {"tilted near the largest double, inside",
       tilted(far, {1e308, 1e308, 1e308}),
       {1.2e308, 1.5e308, 1.5e308},
       true},
      {"tilted near the largest double, outside",
       tilted(far, {1e308, 1e308, 1e308}),
       {0.5e308, 1.5e308, 1.5e308},
       false},
      {"half size 1e-300 turned, point at 1e-301",
       box(origin, {2e-300, 2e-300, 2e-300}, 30),
       {1e-301, 0, 0},
       true},
      {"half size 1e-300 turned, point at 1e-299",
       box(origin, {2e-300, 2e-300, 2e-300}, 30),
       {1e-299, 0, 0},
       false},
      {"half size 3 subnormal, on a corner",
       box(origin, {6 * kLeast, 6 * kLeast, 6 * kLeast}, 0),
       {-3 * kLeast, 3 * kLeast, -3 * kLeast},
       true},
      {"half size 3 subnormal, 4 away",
       box(origin, {6 * kLeast, 6 * kLeast, 6 * kLeast}, 0),
       {0, 4 * kLeast, 0},
       false},
      {"half size 1.5 subnormal, 1 away",
       box(origin, {3 * kLeast, 3 * kLeast, 3 * kLeast}, 0),
       {kLeast, -kLeast, kLeast},
       true},
      {"half size 1.5 subnormal, 2 away",
       box(origin, {3 * kLeast, 3 * kLeast, 3 * kLeast}, 0),
       {2 * kLeast, 0, 0},
       false},
      {"subnormal centre, on a face",
       box({kLeast, -kLeast, 0}, {4 * kLeast, 4 * kLeast, 4 * kLeast}, 0),
       {3 * kLeast, -3 * kLeast, 2 * kLeast},
       true},
      {"subnormal centre, beyond a face",
       box({kLeast, -kLeast, 0}, {4 * kLeast, 4 * kLeast, 4 * kLeast}, 0),
       {4 * kLeast, 0, 0},
       false},
      {"half size 2 subnormal turned, 1.73 away",
       box(origin, {4 * kLeast, 4 * kLeast, 4 * kLeast}, 30),
       {2 * kLeast, 0, 0},
       true},
      {"half size 2 subnormal turned, 2.73 away",
       box(origin, {4 * kLeast, 4 * kLeast, 4 * kLeast}, 30),
       {2 * kLeast, 2 * kLeast, 0},
       false},
      {"subnormal box turned, inside",
       box(origin, {1e-310, 1e-310, 1e-310}, 30),
       {0.2e-310, 0.1e-310, 0},
       true},
      {"subnormal box turned, outside",
       box(origin, {1e-310, 1e-310, 1e-310}, 30),
       {1e-310, 0, 0},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FilterResult expected = c.inside ? ALxSpatialFilter::Inside : ALxSpatialFilter::Outside;
    EXPECT_EQ(c.region->checkPoint(c.point.data()), expected);
    // The copies are identical, so a lane that differs from the others or from the leftover point
    // stands out in the vector comparison.
    const std::vector<Point> five(5, c.point);
    std::vector<FilterResult> listed(five.size());
    // No bounds are given, so there is no box verdict to settle the list as a whole.
    c.region->checkPointList(nullptr, nullptr, five[0].data(), 5, listed.data());
    EXPECT_EQ(listed, std::vector<FilterResult>(5, expected));
    // With low equal to high the box is one point, so Partial is not accepted here: the verdict
    // must be the decided one, boundary points included.
    EXPECT_EQ(c.region->checkBox(c.point.data(), c.point.data()), expected);
  }
}

// Box verdicts at extreme magnitudes, with Partial now among the expected answers. Many of the
// boxes are flat on one or more axes, so zero thickness is covered as well.
TEST(SampleRegions, BoxesAreJudgedOverTheWholeFiniteRange) {
  struct Case {
    const char* name;
    std::unique_ptr<ALxSpatialFilter> region;
    Point low;
    Point high;
    FilterResult verdict;
  };
  const Point origin = {0, 0, 0};
  // The z coordinate is 0 here, unlike the point of the same name in the previous test, so just x
  // and y are near the limit.
  const Point far = {1.5e308, 1.5e308, 0};
  const auto inside = ALxSpatialFilter::Inside;
  const auto outside = ALxSpatialFilter::Outside;
  const auto partial = ALxSpatialFilter::Partial;
  // With the largest radius, corners at kMax on two axes lie 1.414 * kMax away, beyond the range
  // of a double, yet the centre is inside: the answer must be Partial. In the turned box near the
  // limit, a corner offset of (0.1e308, 0.1e308) turns into at most 0.141e308 on one axis, within
  // the half size of 0.5e308, hence Inside.
  const Case cases[] = {
      {"radius 1e200, reaching 1e300", sphere(origin, 1e200), {0, 0, 0}, {1e300, 0, 0}, partial},
      {"radius 1e200, 5e199 round",
       sphere(origin, 1e200),
       {-5e199, -5e199, -5e199},
       {5e199, 5e199, 5e199},
       inside},
      {"radius 1e200, from 2e200 to the largest double",
       sphere(origin, 1e200),
       {2e200, 0, 0},
       {kMax, 0, 0},
       outside},
      {"radius 1e-300, reaching 1e-299",
       sphere(origin, 1e-300),
       {-1e-299, -1e-299, -1e-299},
       {1e-299, 1e-299, 1e-299},
       partial},
      {"radius 1e-300, from 2e-300",
       sphere(origin, 1e-300),
       {2e-300, 0, 0},
       {3e-300, 0, 0},
       outside},
      {"largest radius, the largest doubles on one axis",
       sphere(origin, kMax),
       {-kMax, 0, 0},
       {kMax, 0, 0},
       inside},
      {"largest radius, the largest doubles on two axes",
       sphere(origin, kMax),
       {-kMax, -kMax, 0},
       {kMax, kMax, 0},
       partial},
      {"half size 1e200 turned, beyond 1e300",
       box(origin, {2e200, 2e200, 2e200}, 30),
       {1e300, 0, 0},
       {kMax, 1e300, 0},
       outside},
      {"half size 1e200 turned, 1e199 round",
       box(origin, {2e200, 2e200, 2e200}, 30),
       {-1e199, -1e199, -1e199},
       {1e199, 1e199, 1e199},
       inside},
      {"turned about z near the largest double, round the centre",
       box(far, {1e308, 1e308, 2}, 45),
       {1.4e308, 1.4e308, 0},
       {1.6e308, 1.6e308, 0},
       inside},
      {"centre at 1e308, the largest doubles below -1e308",
       box({1e308, 0, 0}, {kMax, kMax, kMax}, 0),
       {-kMax, 0, 0},
       {-1e308, 0, 0},
       outside},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.region->checkBox(c.low.data(), c.high.data()), c.verdict);
  }
}

/// Random boxes and points for the soundness checks.
class RandomRegions : public ::testing::Test {
protected:
  // One region for each pose: unturned, turned about z, fully tilted, and a sphere. They share a
  // centre, and each extends at least 1.5 from it in every direction, which the test with
  // non-finite blocks depends on. A new set is built on each call.
  std::vector<std::unique_ptr<ALxSpatialFilter>> regions() {
    std::vector<std::unique_ptr<ALxSpatialFilter>> all;
    const double centre[3] = {1, -2, 0.5};
    const double size[3] = {6, 3, 4};
    all.push_back(std::make_unique<OrientedBoxRegion>(centre, size, 0.0));
    all.push_back(std::make_unique<OrientedBoxRegion>(centre, size, 33.0));
    all.push_back(tiltedBox(centre, size));
    all.push_back(std::make_unique<SphereRegion>(centre, 2.5));
    return all;
  }
  // The extent is at least 0.1, so low stays below high on each axis, as checkBox and the
  // distributions in pointsIn need.
  void randomBox(double* low, double* high) {
    for (int axis = 0; axis < 3; ++axis) {
      const double a = coordinate(random);
      const double b = a + extent(random);
      low[axis] = a;
      high[axis] = b;
    }
  }
  // Returns n + 8 points: n random ones, then the corners. It needs finite bounds with low <=
  // high, and it draws from the fixture's generator, so each call shifts the values that later
  // calls get.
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
      // Bits 0, 1 and 2 of `corner` pick high or low for x, y and z: corner 5 is binary 101,
      // giving high x, low y, high z.
      points.push_back({corner & 1 ? high[0] : low[0], corner & 2 ? high[1] : low[1],
                        corner & 4 ? high[2] : low[2]});
    }
    return points;
  }

  // The fixed seed makes failures repeatable. GoogleTest builds a new fixture object per test, so
  // each test starts from the same state whichever others ran before it.
  std::mt19937 random{42};
  std::uniform_real_distribution<double> coordinate{-8, 8};
  std::uniform_real_distribution<double> extent{0.1, 6};
};

// An Inside or Outside verdict is a promise about the whole box, so 64 random points and the 8
// corners must each get that same verdict from checkPoint. This can refute a verdict but not prove
// it.
TEST_F(RandomRegions, BoxVerdictNeverContradictsThePoints) {
  for (const auto& region : regions()) {
    int decided = 0;
    for (int trial = 0; trial < 2000; ++trial) {
      double low[3];
      double high[3];
      randomBox(low, high);
      const FilterResult verdict = region->checkBox(low, high);
      // Partial makes no promise about the points, so there is nothing to contradict.
      if (verdict == ALxSpatialFilter::Partial) {
        continue;
      }
      ++decided;
      const std::vector<Point> points = pointsIn(low, high, 64);
      for (const Point& p : points) {
        ASSERT_EQ(region->checkPoint(p.data()), verdict) << "trial " << trial;
      }
    }
    // Without this floor, a checkBox that answered Partial each time would pass. It asks for more
    // than a tenth of the 2000 trials, per region.
    EXPECT_GT(decided, 200); // the verdict is useful, not always "partial"
  }
}

// The same 108 points go through checkPointList with their bounds and through checkPoints without
// any. Results must match element by element, whether the box is decided or straddles the surface.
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
      // The bounds must enclose the points handed over with them; pointsIn guarantees that by
      // drawing from this same box. Note the argument order: here the count comes before the
      // results, in checkPoints after them.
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
  // Spans x -1 to 3, y 1 to 3 and z -1 to 7, all exact in binary. The local name hides the box()
  // helper within this test.
  const OrientedBoxRegion box(centre, size, 0);
  const double nan = std::nan("");
  const double inf = HUGE_VAL;
  // Order matters: the first eight lie on faces, edges or corners, the last eight are just outside
  // or not finite. Comparisons with NaN are false, so a test that rejects points when a coordinate
  // exceeds the half size would let NaN through.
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
    // Compared with the known answer too, because agreement alone would also hold if both methods
    // were wrong in the same way.
    EXPECT_EQ(listed[i], i < 8 ? ALxSpatialFilter::Inside : ALxSpatialFilter::Outside);
  }
}

// Bounds with NaN or infinity must give Partial, and the list must then match the plain point
// test. The finite points have to stay inside even when they share a block with non-finite ones.
TEST_F(RandomRegions, NonFiniteBlocksAreTestedPointByPoint) {
  const double nan = std::nan("");
  const double inf = HUGE_VAL;
  struct Case {
    const char* name;
    std::vector<Point> extra; ///< beside points well inside every region
    Point low;
    Point high;
  };
  // Coordinates are relative to the region's centre. Bounds of -inf and inf have no usable
  // midpoint, as their sum is NaN; the last case pairs infinite bounds with finite points alone.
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
    // `centre` first receives the low corner and `ignored` the high one; the loop below turns the
    // pair into the midpoint.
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
        // Points and bounds are shifted by the same addition, so the point at (-0.1, 0.1, 0.1)
        // still lies exactly on the finite bounds. NaN and infinities are unchanged by the shift.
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
      // The three finite points are within 0.1 of the centre on each axis and so inside each
      // region; the extra ones must all be outside. This catches both lists being wrong together.
      EXPECT_EQ(std::count(pointResults.begin(), pointResults.end(), ALxSpatialFilter::Inside), 3);
    }
  }
}

// One-sided check: an accepted point outside the bounds fails, while bounds that are too loose
// pass.
TEST_F(RandomRegions, BoundsHoldEveryAcceptedPoint) {
  for (const auto& region : regions()) {
    double low[3];
    double high[3];
    ASSERT_TRUE(region->getBounds(low, high));
    const double wide[3] = {-10, -10, -10};
    const double far[3] = {10, 10, 10};
    // The cube from -10 to 10 holds each region whole. A box fills 6 * 3 * 4 = 72 of its 8000
    // units of volume, so about 45 of the 5000 draws land inside and exercise the assertions.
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

// The clone must answer from the new pose and keep its size and type, while the original stays
// where it was.
TEST(SampleRegions, CloneWithNewTransformMovesTheBox) {
  const double origin[3] = {0, 0, 0};
  const double size[3] = {2, 2, 2};
  const OrientedBoxRegion box(origin, size, 0.0);
  // Row-major identity rotation with the translation in the fourth column: 10 along x. The clone
  // therefore spans 9 to 11 in x and -1 to 1 in y and z.
  const double moved[16] = {1, 0, 0, 10, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  std::unique_ptr<ALxSelectionFilter> clone(box.cloneWithNewTransform(moved));
  const double atOrigin[3] = {0, 0, 0};
  const double atTen[3] = {10, 0.5, -0.5};
  EXPECT_EQ(clone->checkPoint(atTen), ALxSpatialFilter::Inside);
  EXPECT_EQ(clone->checkPoint(atOrigin), ALxSpatialFilter::Outside);
  EXPECT_EQ(box.checkPoint(atOrigin), ALxSpatialFilter::Inside);
  EXPECT_EQ(clone->getType(), ALxSpatialFilter::OrientedBoxFilter);
}

// describe() returns the length of the full text without its terminator, even when the text is cut
// or no buffer is given, so a caller can ask for the size first and then allocate that plus one.
TEST(SampleRegions, DescribeFollowsTheBufferRules) {
  const double centre[3] = {1, 2, 3};
  const SphereRegion sphere(centre, 4);
  const std::string full = "sphere centre=(1, 2, 3) radius=4";
  EXPECT_EQ(sphere.describe(nullptr, 0), full.size());
  // The text has 32 characters. Capacity 1 leaves room for the terminator alone, 7 keeps "sphere",
  // 32 loses the last character, and 33 is the first that fits everything.
  for (unsigned capacity :
       {1u, 7u, static_cast<unsigned>(full.size()), static_cast<unsigned>(full.size()) + 1, 200u}) {
    SCOPED_TRACE(capacity);
    // Four guard characters follow the stated capacity, so an overrun changes them without leaving
    // the string's own memory.
    std::string buffer(capacity + 4, '#');
    EXPECT_EQ(sphere.describe(buffer.data(), capacity), full.size());
    // One place is reserved for the terminator. Capacity must be at least 1 here, as 0 - 1 would
    // wrap to a huge unsigned value; the null buffer case is checked separately above.
    const std::size_t kept = std::min<std::size_t>(capacity - 1, full.size());
    EXPECT_EQ(buffer.substr(0, kept), full.substr(0, kept));
    EXPECT_EQ(buffer[kept], '\0');
    EXPECT_EQ(buffer.substr(capacity), "####"); // nothing written past the capacity
  }
}

} // namespace
