// SPDX-License-Identifier: Apache-2.0
// lx-select's attribute filters, transformations and chunk culling, lx-index and lx-info, as a
// user runs them: known counts, the index's life (current, stale, foreign, damaged), and one
// clear line for what cannot be done.

#include "PointCloudFixtures.h"

#include "../ProcessSupport.h"
#include "../TestSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>

namespace {

using namespace LumerisTest;

/// The number printed after "label: " at the start of a line of `out`, or -1.
long long valueOf(const std::string& out, const std::string& label) {
  const std::string key = "\n" + label + ": ";
  const std::size_t at = ("\n" + out).find(key);
  return at == std::string::npos ? -1
                                 : std::strtoll(out.c_str() + at + key.size() - 1, nullptr, 10);
}

/// Whether `err` is exactly one line starting "PROGRAM: " and holding `message`.
::testing::AssertionResult oneLine(const std::string& err, const std::string& program,
                                   const std::string& message) {
  if (std::count(err.begin(), err.end(), '\n') != 1 || err.rfind(program + ": ", 0) != 0 ||
      err.find(message) == std::string::npos) {
    return ::testing::AssertionFailure() << "standard error: " << err;
  }
  return ::testing::AssertionSuccess();
}

// UTM zone 33N, as a LAS WKT record states it.
const char* const kUtm33 =
    "PROJCS[\"WGS 84 / UTM zone 33N\",GEOGCS[\"WGS 84\",DATUM[\"WGS_1984\",SPHEROID[\"WGS 84\","
    "6378137,298.257223563]],PRIMEM[\"Greenwich\",0],UNIT[\"degree\",0.0174532925199433]],"
    "PROJECTION[\"Transverse_Mercator\"],PARAMETER[\"latitude_of_origin\",0],PARAMETER["
    "\"central_meridian\",15],PARAMETER[\"scale_factor\",0.9996],PARAMETER[\"false_easting\","
    "500000],PARAMETER[\"false_northing\",0],UNIT[\"metre\",1],AUTHORITY[\"EPSG\",\"32633\"]]";

class PointDataTools : public ::testing::Test {
protected:
  void SetUp() override {
    // 2197 points, classification 2 + i % 3, intensity 1000 + i.
    write("grid.las", lasCloud(2, 1, grid(6, {1000, 2000, 10})));
    write("utm.las", lasCloud(2, 0, grid(2, {500000, 1000, 0}),
                              lasVlr("LASF_Projection", 2112, std::string(kUtm33) + '\0')));
  }
  void write(const char* name, const std::vector<char>& bytes) {
    dir.write(name, std::string_view(bytes.data(), bytes.size()));
  }
  std::string at(const char* name) const { return dir.path(name).string(); }
  ProgramResult select(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), LUMERIS_LX_SELECT);
    arguments.push_back("--no-progress");
    return runProgram(arguments);
  }

  ScratchDir dir;
};

TEST_F(PointDataTools, WhereSelectsKnownCounts) {
  const std::string all = "1000,2000,10,20,20,20";
  struct Case {
    std::vector<std::string> where;
    long long inside;
  };
  const Case cases[] = {
      {{"classification=2"}, 733},
      {{"classification=3,4"}, 1464},
      {{"intensity=..1099"}, 100},
      {{"intensity=3000.."}, 197},
      {{"classification=2", "intensity=..1099"}, 34},
      {{"gps_time=1000.5..1001.5"}, 2},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments = {at("grid.las"), "--box", all};
    std::string name;
    for (const std::string& where : c.where) {
      arguments.insert(arguments.end(), {"--where", where});
      name += where + " ";
    }
    SCOPED_TRACE(name);
    const ProgramResult result = select(arguments);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(valueOf(result.out, "inside"), c.inside) << result.out;
    EXPECT_EQ(valueOf(result.out, "outside"), 2197 - c.inside);
  }
}

TEST_F(PointDataTools, TransformMovesThePointsBeforeTheRegionAndIntoTheOutput) {
  const std::string shift = "1,0,0,100,0,1,0,0,0,0,1,0,0,0,0,1";
  const std::string out = at("moved.las");
  const ProgramResult moved = select(
      {at("grid.las"), "--box", "1100,2000,10,5,5,5", "--transform", shift, "--output", out});
  ASSERT_EQ(moved.status, 0) << moved.err;
  EXPECT_EQ(valueOf(moved.out, "inside"), 125) << moved.out;
  EXPECT_EQ(valueOf(moved.out, "not transformable"), 0);
  // The file written holds the moved points: all of them lie in the moved box.
  const ProgramResult reread = select({out, "--box", "1100,2000,10,5.01,5.01,5.01"});
  ASSERT_EQ(reread.status, 0) << reread.err;
  EXPECT_EQ(valueOf(reread.out, "points read"), 125);
  EXPECT_EQ(valueOf(reread.out, "inside"), 125);
}

TEST_F(PointDataTools, ReprojectionSelectsInTheTargetSystemAndWritesIt) {
  const std::string out = at("geographic.las");
  // Northing 1000 m on the central meridian is latitude 0.009044 degrees.
  const ProgramResult result = select({at("utm.las"), "--box", "15,0.009044,0,0.001,0.001,100",
                                       "--to-crs", "EPSG:4326", "--output", out});
#ifndef LUMERIS_SAMPLE_HAVE_PROJ
  EXPECT_EQ(result.status, 2);
  EXPECT_TRUE(oneLine(result.err, "lx-select", "--to-crs: this build has no reprojection"));
  return;
#endif
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(valueOf(result.out, "inside"), 125) << result.out;
  const ProgramResult info = runProgram({LUMERIS_LX_INFO, out});
  ASSERT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find("coordinate system: GEOGCS[\"WGS 84\""), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("bounds: (14.99998"), std::string::npos) << info.out;
}

TEST_F(PointDataTools, WhatCannotBeDoneGetsOneClearLine) {
  const std::string box = "1000,2000,10,5,5,5";
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    int status;
    const char* message;
    bool reprojects = false; // reaches the reprojection, which a build without PROJ refuses
  };
  const Case cases[] = {
      {"unknown attribute",
       {at("grid.las"), "--box", box, "--where", "colour=1"},
       2,
       "has no attribute colour; it has intensity, return_number"},
      {"filter without values",
       {at("grid.las"), "--box", box, "--where", "intensity"},
       2,
       "NAME=V1,V2,... or NAME=LO..HI"},
      {"empty range",
       {at("grid.las"), "--box", box, "--where", "intensity=9..1"},
       2,
       "the range is empty"},
      {"transform of 15 numbers",
       {at("grid.las"), "--box", box, "--transform", "1,0,0,0,0,1,0,0,0,0,1,0,0,0,0"},
       2,
       "--transform takes 16"},
      {"projective transform",
       {at("grid.las"), "--box", box, "--transform", "1,0,0,0,0,1,0,0,0,0,1,0,0,0,1,1"},
       2,
       "an affine transform"},
      {"two transformations",
       {at("grid.las"), "--box", box, "--transform", "1,0,0,0,0,1,0,0,0,0,1,0,0,0,0,1", "--to-crs",
        "EPSG:4326"},
       2,
       "give one transformation"},
      {"no coordinate system",
       {at("grid.las"), "--box", box, "--to-crs", "EPSG:4326"},
       1,
       "states no coordinate system",
       true},
      {"unknown code",
       {at("utm.las"), "--box", box, "--to-crs", "EPSG:99999"},
       1,
       "does not know the coordinate system EPSG:99999",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramResult result = select(c.arguments);
#ifndef LUMERIS_SAMPLE_HAVE_PROJ
    if (c.reprojects) {
      EXPECT_EQ(result.status, 2) << result.out;
      EXPECT_TRUE(oneLine(result.err, "lx-select", "--to-crs: this build has no reprojection"));
      continue;
    }
#endif
    EXPECT_EQ(result.status, c.status) << result.out;
    EXPECT_TRUE(oneLine(result.err, "lx-select", c.message));
  }
}

TEST_F(PointDataTools, AnIndexIsUsedWhileCurrentAndIgnoredWithAWarningOtherwise) {
  write("line.las", lasCloud(2, 0, line(250001))); // 3 chunks along x
  write("other.las", lasCloud(2, 0, line(250001, {0.5, 0, 0})));
  const std::string region = "50,4.5,3,20,20,20";
  auto run = [&](const char* file) { return select({at(file), "--box", region}); };

  const ProgramResult unindexed = run("line.las");
  ASSERT_EQ(unindexed.status, 0) << unindexed.err;
  EXPECT_NE(unindexed.out.find("chunks: 1 read, 2 skipped, 0 accepted whole"), std::string::npos)
      << unindexed.out;

  for (const char* file : {"line.las", "other.las"}) {
    const ProgramResult indexed = runProgram({LUMERIS_LX_INDEX, at(file)});
    ASSERT_EQ(indexed.status, 0) << indexed.err;
    EXPECT_NE(indexed.out.find("3 chunks"), std::string::npos) << indexed.out;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path("line.las.lxi.partial")));
  const ProgramResult current = runProgram({LUMERIS_LX_INFO, at("line.las")});
  EXPECT_EQ(current.err, "");
  EXPECT_NE(current.out.find("boxes from the index"), std::string::npos) << current.out;

  struct Case {
    const char* name;
    std::function<void()> damage;
    const char* warning;
  };
  const auto lineIndex = dir.path("line.las.lxi");
  const Case cases[] = {
      {"file changed",
       [&] {
         std::filesystem::last_write_time(dir.path("line.las"),
                                          std::filesystem::last_write_time(dir.path("line.las")) +
                                              std::chrono::seconds(5));
       },
       "index is stale"},
      {"index of another file",
       [&] {
         std::filesystem::copy_file(dir.path("other.las.lxi"), lineIndex,
                                    std::filesystem::copy_options::overwrite_existing);
       },
       "index was written for another file"},
      {"truncated index", [&] { std::filesystem::resize_file(lineIndex, 100); },
       "index is damaged"},
      {"not an index", [&] { dir.write("line.las.lxi", "hello"); }, "is not a chunk index"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(runProgram({LUMERIS_LX_INDEX, at("line.las")}).status, 0);
    c.damage();
    const ProgramResult selected = run("line.las");
    ASSERT_EQ(selected.status, 0) << selected.err;
    EXPECT_EQ(valueOf(selected.out, "inside"), valueOf(unindexed.out, "inside"));
    EXPECT_TRUE(oneLine(selected.err, "lx-select", c.warning));
    const ProgramResult info = runProgram({LUMERIS_LX_INFO, at("line.las")});
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_TRUE(oneLine(info.err, "lx-info", c.warning));
    EXPECT_NE(info.out.find("boxes computed from the points"), std::string::npos) << info.out;
  }
}

TEST_F(PointDataTools, InfoTellsWhatTheInterfacesSay) {
  const ProgramResult text = runProgram({LUMERIS_LX_INFO, at("utm.las")});
  ASSERT_EQ(text.status, 0) << text.err;
  for (const char* line :
       {"points: 125\n", "bounds: (499998, 998, -2) to (500002, 1002, 2)\n",
        "header bounds differ from the positions' bounds",
        "fields: positions, intensities, classifications\n",
        "  intensity: uint16 x 1, 1000..1124\n", "  classification: uint8 x 1, 2..4\n",
        "coordinate system: PROJCS[\"WGS 84 / UTM zone 33N\"", "  format: LAS\n",
        "  version: 1.2\n", "chunks: 1 of up to 100000"}) {
    EXPECT_NE(text.out.find(line), std::string::npos) << line << "\n" << text.out;
  }

  const ProgramResult json = runProgram({LUMERIS_LX_INFO, at("utm.las"), "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  const nlohmann::json report = nlohmann::json::parse(json.out);
  EXPECT_EQ(report["points"], 125);
  EXPECT_EQ(report["bounds"]["min"][0], 499998);
  EXPECT_EQ(report["metadata"]["point_format"], "0");
  EXPECT_EQ(report["coordinate_system"], kUtm33);
  EXPECT_EQ(report["chunks"]["list"].size(), 1u);
  EXPECT_EQ(report["chunks"]["list"][0]["count"], 125);
  bool found = false;
  for (const auto& attribute : report["attributes"]) {
    if (attribute["name"] == "return_number") {
      found = true;
      EXPECT_EQ(attribute["type"], "uint8");
      EXPECT_EQ(attribute["range"][0]["min"], 1);
      EXPECT_EQ(attribute["range"][0]["max"], 3);
    }
  }
  EXPECT_TRUE(found) << json.out;

  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    int status;
    const char* message;
  };
  const Case refusals[] = {
      {"lx-info without a file", {LUMERIS_LX_INFO}, 2, "give a point file"},
      {"lx-info of a missing file", {LUMERIS_LX_INFO, at("missing.las")}, 1, "missing.las"},
      {"lx-index of a missing file", {LUMERIS_LX_INDEX, at("missing.las")}, 1, "missing.las"},
      {"lx-index of two files",
       {LUMERIS_LX_INDEX, at("grid.las"), at("utm.las")},
       2,
       "give one point file"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.name);
    const ProgramResult result = runProgram(c.arguments);
    EXPECT_EQ(result.status, c.status);
    const std::string program = c.arguments[0].substr(c.arguments[0].rfind('/') + 1);
    EXPECT_TRUE(oneLine(result.err, program, c.message));
  }
}

} // namespace
