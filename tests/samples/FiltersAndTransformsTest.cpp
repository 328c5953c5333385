// SPDX-License-Identifier: Apache-2.0
// The sample attribute filters and transformations on their own: the --where syntax, how
// values with several components are judged, affine transforms, and reprojection through PROJ
// with a known coordinate pair and a point outside the projection's domain.

#include "filters/AttributeFilters.h"
#include "transforms/AffineTransformation.h"
#include "transforms/Reprojection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>

namespace {

using namespace LumerisSample;
using Norvane::Lumeris::SDK::Interface::ALxAttributeFilter;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(AttributeFilterText, NamesASetOrARange) {
  struct Case {
    const char* text;
    const char* attribute;
    std::vector<double> accepted;
    std::vector<double> rejected;
  };
  const Case cases[] = {
      {"classification=2,6", "classification", {2, 6}, {1, 3, 5, 7, 2.5}},
      {"classification=2", "classification", {2}, {1, 3}},
      {"intensity=10..20", "intensity", {10, 15, 20}, {9.99, 20.01, kNaN}},
      {"intensity=2..", "intensity", {2, 1e300}, {1.99, -1}},
      {"intensity=..1", "intensity", {1, -1e300}, {1.01}},
      {"gps_time=-1.5..-0.5", "gps_time", {-1.5, -1}, {0, -2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::unique_ptr<ALxAttributeFilter> filter = parseAttributeFilter(c.text);
    EXPECT_EQ(attributeName(*filter), c.attribute);
    for (double v : c.accepted) {
      EXPECT_TRUE(filter->checkValue(&v, 1)) << v;
    }
    for (double v : c.rejected) {
      EXPECT_FALSE(filter->checkValue(&v, 1)) << v;
    }
    // The batch test and a clone judge as the single test does.
    std::vector<double> all = c.accepted;
    all.insert(all.end(), c.rejected.begin(), c.rejected.end());
    std::unique_ptr<bool[]> verdicts(new bool[all.size()]);
    const std::unique_ptr<ALxAttributeFilter> copy(filter->clone());
    copy->checkValues(all.data(), all.size(), 1, verdicts.get());
    for (std::size_t i = 0; i < all.size(); ++i) {
      EXPECT_EQ(verdicts[i], i < c.accepted.size()) << all[i];
    }
  }
}

TEST(AttributeFilterText, RefusesWhatNamesNoFilter) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"classification", "write NAME=V1,V2,... or NAME=LO..HI"},
      {"=2", "write NAME=V1,V2,... or NAME=LO..HI"},
      {"classification=", "'' is not a number"},
      {"classification=2,,3", "'' is not a number"},
      {"classification=two", "'two' is not a number"},
      {"intensity=..", "a range needs at least one end"},
      {"intensity=5..1", "the range is empty"},
      {"intensity=1..x", "'x' is not a number"},
      {"intensity=inf..", "'inf' is not a number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      parseAttributeFilter(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const FilterSyntaxError& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
    }
  }
}

TEST(AttributeFilters, AValueOfSeveralComponentsPassesWhenEveryComponentDoes) {
  const ValueRangeFilter range("rgb", 0, 10);
  const ValueSetFilter set("rgb", {1, 2});
  const double values[] = {1, 2, 1, /**/ 1, 2, 30, /**/ 2, 2, 2};
  bool verdicts[3];
  range.checkValues(values, 3, 3, verdicts);
  EXPECT_TRUE(verdicts[0]);
  EXPECT_FALSE(verdicts[1]);
  EXPECT_TRUE(verdicts[2]);
  set.checkValues(values, 3, 3, verdicts);
  EXPECT_TRUE(verdicts[0]);
  EXPECT_FALSE(verdicts[1]);
  EXPECT_TRUE(verdicts[2]);
  EXPECT_FALSE(range.checkValue(values, 0)); // no components: nothing to accept
}

TEST(AffineTransformation, MapsPointsAndRefusesWhatIsNotAffine) {
  // Rotate 90 degrees about z, then move by (10, 20, 30).
  const double matrix[16] = {0, -1, 0, 10, 1, 0, 0, 20, 0, 0, 1, 30, 0, 0, 0, 1};
  const AffineTransformation transform(matrix);
  double points[6] = {1, 2, 3, -1, 0, 0};
  ASSERT_EQ(transform.transformPoints(points, points, 2), 2u); // in place
  EXPECT_EQ(std::vector<double>(points, points + 6), (std::vector<double>{8, 21, 33, 10, 19, 30}));
  const double src[3] = {kNaN, 0, 0};
  double dst[3] = {0, 0, 0};
  EXPECT_EQ(transform.transformPoints(src, dst, 1), 0u);
  EXPECT_TRUE(std::isnan(dst[0]) && std::isnan(dst[1]) && std::isnan(dst[2]));

  const double projective[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 1, 1};
  EXPECT_THROW(AffineTransformation{projective}, std::invalid_argument);
  const double infinite[16] = {HUGE_VAL, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  EXPECT_THROW(AffineTransformation{infinite}, std::invalid_argument);
}

#ifdef LUMERIS_SAMPLE_HAVE_PROJ
TEST(Reprojection, KnownCoordinatePairsAndPointsOutsideTheDomain) {
  ASSERT_TRUE(Reprojection::available());
  // On the central meridian of UTM zone 33N (15 degrees east) at the equator: easting 500000,
  // northing 0; the height passes through.
  const Reprojection toUtm("EPSG:4326", "EPSG:32633");
  double points[6] = {15, 0, 12.5, 15, 91, 0}; // the second point: latitude 91
  EXPECT_EQ(toUtm.transformPoints(points, points, 2), 1u);
  EXPECT_NEAR(points[0], 500000, 1e-6);
  EXPECT_NEAR(points[1], 0, 1e-6);
  EXPECT_NEAR(points[2], 12.5, 1e-9);
  EXPECT_TRUE(std::isnan(points[3]) && std::isnan(points[4]) && std::isnan(points[5]));
  EXPECT_NE(toUtm.targetWkt().find("UTM zone 33N"), std::string::npos) << toUtm.targetWkt();

  // The other way, from WKT as a LAS file states it, to a bare EPSG number.
  const Reprojection fromUtm(toUtm.targetWkt(), "4326");
  EXPECT_EQ(fromUtm.target(), "EPSG:4326");
  double back[3] = {500000, 0, 0};
  ASSERT_EQ(fromUtm.transformPoints(back, back, 1), 1u);
  EXPECT_NEAR(back[0], 15, 1e-9);
  EXPECT_NEAR(back[1], 0, 1e-9);
}
#else
TEST(Reprojection, ABuildWithoutProjRefusesEveryReprojection) {
  EXPECT_FALSE(Reprojection::available());
  try {
    Reprojection reprojection("EPSG:4326", "EPSG:32633");
    ADD_FAILURE() << "accepted";
  } catch (const ReprojectionError& error) {
    EXPECT_NE(std::string(error.what()).find("this build has no reprojection"), std::string::npos)
        << error.what();
  }
}
#endif

TEST(Reprojection, RefusesWhatItCannotSetUp) {
  struct Case {
    const char* source;
    const char* target;
    const char* message;
  };
  const Case cases[] = {
      {"", "EPSG:4326", "states no coordinate system"},
      {"EPSG:4326", "EPSG:99999", "does not know the coordinate system EPSG:99999"},
      {"EPSG:4326", "nonsense", "does not know the coordinate system nonsense"},
      {"not a system", "EPSG:4326", "finds no reprojection"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " -> " + c.target);
    try {
      Reprojection reprojection(c.source, c.target);
      ADD_FAILURE() << "accepted";
    } catch (const ReprojectionError& error) {
#ifdef LUMERIS_SAMPLE_HAVE_PROJ
      const std::string expected = c.message;
#else
      const std::string expected = "this build has no reprojection";
#endif
      EXPECT_NE(std::string(error.what()).find(expected), std::string::npos) << error.what();
    }
  }
}

} // namespace
