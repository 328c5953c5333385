// SPDX-License-Identifier: Apache-2.0
// The sample attribute filters and transformations on their own: the --where syntax, how
// values with several components are judged, affine transforms, and reprojection through PROJ
// with a known coordinate pair and a point outside the projection's domain, the target texts it
// takes and refuses, and the file's systems it cannot start from.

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
  EXPECT_EQ(fromUtm.targetName(), "WGS 84 (EPSG:4326)");
  double back[3] = {500000, 0, 0};
  ASSERT_EQ(fromUtm.transformPoints(back, back, 1), 1u);
  EXPECT_NEAR(back[0], 15, 1e-9);
  EXPECT_NEAR(back[1], 0, 1e-9);
}

TEST(Reprojection, TakesATargetOnlyWhenItNamesOneSystemExactly) {
  // Longitude 3, latitude 0 on the WGS 84 ellipsoid, in each target.
  struct Case {
    const char* target;
    const char* name; // as describeTarget gives it; null: refused
    const char* message;
    double x, y;
  };
  const Case cases[] = {
      {"EPSG:4326", "WGS 84 (EPSG:4326)", "", 3, 0},
      {"EPSG:32631", "WGS 84 / UTM zone 31N (EPSG:32631)", "", 500000, 0},
      {"4326", "WGS 84 (EPSG:4326)", "", 3, 0},
      {"GEOGCRS[\"WGS 84\",DATUM[\"World Geodetic System 1984\",ELLIPSOID[\"WGS 84\",6378137,"
       "298.257223563]],CS[ellipsoidal,2],AXIS[\"latitude\",north],AXIS[\"longitude\",east],"
       "ANGLEUNIT[\"degree\",0.0174532925199433]]",
       "WGS 84 (geographic, no code)", "", 3, 0},
      {"+proj=longlat +datum=WGS84", "unknown (geographic, no code)", "", 3, 0},
      {"+proj=utm +zone=31 +datum=WGS84", "unknown (projected, no code)", "", 500000, 0},
      {"WGS 84 / UTM zone 31N", "WGS 84 / UTM zone 31N (EPSG:32631)", "", 500000, 0},
      {"wgs 84 / utm zone 31n", "WGS 84 / UTM zone 31N (EPSG:32631)", "", 500000, 0},
      // A part of a name, or no name at all, that PROJ's own lookup would answer with a guess.
      {"UTM 31N", nullptr, "no coordinate reference system of that name", 0, 0},
      {"foo", nullptr, "no coordinate reference system of that name", 0, 0},
      {"WGS 84", nullptr, "fits 3 coordinate reference systems (EPSG:4326, EPSG:4978", 0, 0},
      {"WGS84", nullptr, "another name of WGS 84 (EPSG:4326)", 0, 0},
      {"", nullptr, "the text is empty", 0, 0},
      {"EPSG:99999", nullptr, "knows no coordinate reference system EPSG:99999", 0, 0},
      {"EPSG:7030", nullptr, "an ellipsoid (WGS 84), not a coordinate reference system", 0, 0},
      {"EPSG:6326", nullptr, "a datum (World Geodetic System 1984), not a coordinate", 0, 0},
      {"ELLIPSOID[\"WGS 84\",6378137,298.257223563,LENGTHUNIT[\"metre\",1]]", nullptr,
       "an ellipsoid, not a coordinate reference system", 0, 0},
      {"+proj=pipeline +step +proj=unitconvert +xy_in=deg +xy_out=rad", nullptr,
       "a coordinate operation, not a coordinate reference system", 0, 0},
      {"GEOGCS[\"WGS 84\",DATUM[", nullptr, "PROJ cannot read the WKT", 0, 0},
      {"LOCAL_CS[garbage]", nullptr, "PROJ cannot read the WKT: Parsing error", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    if (c.name == nullptr) {
      try {
        Reprojection::describeTarget(c.target);
        ADD_FAILURE() << "described";
      } catch (const ReprojectionError& error) {
        EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
      }
      try {
        Reprojection reprojection("EPSG:4326", c.target);
        ADD_FAILURE() << "accepted";
      } catch (const ReprojectionError& error) {
        EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
      }
      continue;
    }
    EXPECT_EQ(Reprojection::describeTarget(c.target), c.name);
    const Reprojection reprojection("EPSG:4326", c.target);
    EXPECT_EQ(reprojection.targetName(), c.name);
    double point[3] = {3, 0, 0};
    ASSERT_EQ(reprojection.transformPoints(point, point, 1), 1u);
    EXPECT_NEAR(point[0], c.x, 1e-6);
    EXPECT_NEAR(point[1], c.y, 1e-6);
  }
}

TEST(Reprojection, BuildsOnlyTheFilesSystemsThatPROJDefines) {
  struct Case {
    const char* source;
    bool builds;
  };
  const Case cases[] = {
      {"EPSG:32633", true},
      {"PROJCS[\"WGS 84 / UTM zone 33N\",GEOGCS[\"WGS 84\",DATUM[\"WGS_1984\",SPHEROID[\"WGS 84\","
       "6378137,298.257223563]],PRIMEM[\"Greenwich\",0],UNIT[\"degree\",0.0174532925199433]],"
       "PROJECTION[\"Transverse_Mercator\"],PARAMETER[\"central_meridian\",15],PARAMETER["
       "\"scale_factor\",0.9996],PARAMETER[\"false_easting\",500000],UNIT[\"metre\",1]]",
       true},
      {"GEOGCS[\"WGS 84\",DATUM[", false},
      {"LOCAL_CS[garbage]]", false}, // PROJ builds a system from it, and complains
      {"SPHEROID[\"WGS 84\",6378137,298.257223563]", false},
      {"EPSG:7030", false}, // an ellipsoid
      {"EPSG:99999", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(Reprojection::buildsSource(c.source), c.builds);
  }
}
#else
TEST(Reprojection, ABuildWithoutProjRefusesEveryReprojection) {
  EXPECT_FALSE(Reprojection::available());
  EXPECT_FALSE(Reprojection::buildsSource("EPSG:4326"));
  EXPECT_THROW(Reprojection::describeTarget("EPSG:4326"), ReprojectionError);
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
      {"EPSG:4326", "EPSG:99999", "the target EPSG:99999: PROJ knows no coordinate reference"},
      {"EPSG:4326", "nonsense", "the target nonsense: PROJ knows no coordinate reference"},
      {"not a system", "EPSG:4326", "user-defined (not supported)"},
      {"GEOGCS[\"WGS 84\",DATUM[", "EPSG:4326", "user-defined (not supported)"},
      {"EPSG:99999", "EPSG:4326", "no coordinate reference system EPSG:99999, which the file"},
      {"EPSG:7030", "EPSG:4326", "no coordinate reference system EPSG:7030, which the file"},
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
