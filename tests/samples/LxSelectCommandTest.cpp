// SPDX-License-Identifier: Apache-2.0
// lx-select and lx-select-memory as a user runs them: known selections, written output, and
// one clear line with a non-zero exit for every kind of bad input (of every tool, in one table).

#include "PointCloudFixtures.h"
#include "ToolRunner.h"

#include "common/io/OutputFile.h"
#include "common/text/WidePath.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

namespace {

using namespace LumerisTest;

/// `arguments` run by the shell after `setup` (shell commands), e.g. "ulimit -f 1".
std::vector<std::string> throughShell(const std::string& setup,
                                      const std::vector<std::string>& arguments) {
  std::vector<std::string> command = {"/bin/sh", "-c", setup + "; exec \"$0\" \"$@\""};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return command;
}

class LxSelect : public ToolFixture {
protected:
  void SetUp() override {
    writeBytes(dir.path("grid.las"), lasFile({}, grid(6, {1000, 2000, 10})));
    writeBytes(dir.path("grid.ply"), plyFile(false, grid(6)));
  }
};

TEST_F(LxSelect, SelectsKnownCountsThroughEitherProtocol) {
  struct Case {
    const char* file;
    std::vector<std::string> region;
    long long inside;
  };
  const Case cases[] = {
      {"grid.las", {"--box", "1000,2000,10,5,5,5"}, 125},
      {"grid.las", {"--sphere", "1000,2000,10,3"}, 123},
      {"grid.ply", {"--box", "0,0,0,5,5,5,90"}, 125},
      {"grid.ply", {"--sphere", "0,0,0,3"}, 123},
  };
  for (const char* program : {LUMERIS_LX_SELECT, LUMERIS_LX_SELECT_MEMORY}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(program) + " " + c.file + " " + c.region[1]);
      std::vector<std::string> arguments = {program, at(c.file), c.region[0], c.region[1]};
      const ProgramResult result = runProgram(arguments);
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(valueOf(result.out, "points read"), 13 * 13 * 13);
      EXPECT_EQ(valueOf(result.out, "inside"), c.inside) << result.out;
      EXPECT_EQ(valueOf(result.out, "outside"), 13 * 13 * 13 - c.inside);
      EXPECT_NE(result.out.find("region: "), std::string::npos);
    }
  }
}

TEST_F(LxSelect, AnIndexBesideTheFileIsUsedThroughEitherProtocol) {
  // 226981 points in 3 chunks along x; the region holds them all.
  writeBytes(dir.path("chunks.las"), lasFile({}, grid(30, {1000, 2000, 10})));
  const std::vector<std::string> region = {"--box", "1000,2000,10,100,100,100", "--no-progress"};
  ASSERT_EQ(runProgram({LUMERIS_LX_INDEX, at("chunks.las")}).status, 0);
  // The index moved to say that chunk 2 lies far off (its checksum made anew): trusted, it has
  // the chunk skipped, which a selection that never saw it would read.
  std::vector<char> index = readBytes(dir.path("chunks.las.lxi"));
  ASSERT_EQ(get<std::uint64_t>(index, 72), 3u);
  const std::size_t chunk2 = 80 + 2 * 80;
  for (std::size_t field = 32; field < 80; field += 8) { // the box, after the offset and line
    put<double>(index, chunk2 + field, get<double>(index, chunk2 + field) + 1e6);
  }
  redigestIndex(index);
  writeBytes(dir.path("moved.lxi"), index);
  const std::vector<char> stale = readBytes(dir.path("chunks.las.lxi"));
  struct Case {
    const char* name;
    std::function<void()> prepare;
    const char* chunks;
    long long read;      // and inside
    const char* warning; // on standard error after "PROGRAM: "; none when empty
  };
  const Case cases[] = {
      {"index trusted",
       [&] {
         std::filesystem::copy_file(dir.path("moved.lxi"), dir.path("chunks.las.lxi"),
                                    std::filesystem::copy_options::overwrite_existing);
       },
       "chunks: 0 read, 1 skipped, 2 accepted whole\n", 200000, ""},
      {"index stale",
       [&] {
         writeBytes(dir.path("chunks.las"), lasFile({}, grid(30, {1000, 2000, 10})));
         writeBytes(dir.path("chunks.las.lxi"), stale);
       },
       "chunks: 0 read, 0 skipped, 3 accepted whole\n", 226981, "warning: "},
  };
  for (const Case& c : cases) {
    c.prepare();
    const char* const programs[] = {LUMERIS_LX_SELECT, LUMERIS_LX_SELECT_MEMORY};
    std::string warnings[2]; // after the program's name
    for (int p = 0; p < 2; ++p) {
      const std::string name = std::filesystem::path(programs[p]).filename().string();
      SCOPED_TRACE(name + ": " + c.name);
      std::vector<std::string> arguments = {programs[p], at("chunks.las")};
      arguments.insert(arguments.end(), region.begin(), region.end());
      const ProgramResult result = runProgram(arguments);
      ASSERT_EQ(result.status, 0) << result.err;
      EXPECT_NE(result.out.find(c.chunks), std::string::npos) << result.out;
      EXPECT_EQ(valueOf(result.out, "points read"), c.read);
      EXPECT_EQ(valueOf(result.out, "inside"), c.read);
      if (*c.warning == '\0') {
        EXPECT_EQ(result.err, "");
      } else {
        EXPECT_EQ(result.err.rfind(name + ": " + c.warning, 0), 0u) << result.err;
      }
      warnings[p] = result.err.substr(std::min(result.err.size(), name.size()));
    }
    EXPECT_EQ(warnings[0], warnings[1]);
  }
}

TEST_F(LxSelect, NonFiniteCoordinatesAreNeverInside) {
  const double nan = std::nan("");
  struct Case {
    const char* name;
    std::vector<Point> extra;
  };
  const Case cases[] = {
      {"a NaN point", {{nan, 0, 0}}},
      {"NaN in y", {{0, nan, 0}}},
      {"NaN in z", {{0, 0, nan}}},
      {"infinities on one axis", {{-HUGE_VAL, 0, 0}, {HUGE_VAL, 0, 0}}},
      {"NaN and infinity", {{0, nan, HUGE_VAL}}},
  };
  // Each way through the selection: blocks in parallel, by attribute, transformed.
  const std::vector<std::string> routes[] = {
      {}, {"--where", "red=1"}, {"--transform", "1,0,0,0,0,1,0,0,0,0,1,0,0,0,0,1"}};
  for (const char* program : {LUMERIS_LX_SELECT, LUMERIS_LX_SELECT_MEMORY}) {
    for (const std::vector<std::string>& route : routes) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(program) + " " + (route.empty() ? "" : route[0]) + ": " + c.name);
        std::vector<Point> points = grid(1);
        points.insert(points.begin() + 5, c.extra.begin(), c.extra.end());
        writeBytes(dir.path("odd.ply"), plyFile(false, points));
        std::vector<std::string> arguments = {program,          at("odd.ply"), "--box",
                                              "0,0,0,5,5,5,30", "--output",    at("odd.las")};
        arguments.insert(arguments.end(), route.begin(), route.end());
        const ProgramResult result = runProgram(arguments);
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(valueOf(result.out, "inside"), 27) << result.out;
      }
    }
  }
}

TEST_F(LxSelect, OutputIsALasFileOfTheSelection) {
  for (const char* input : {"grid.las", "grid.ply"}) {
    SCOPED_TRACE(input);
    const std::string out = at("selected.las");
    const ProgramResult written =
        runProgram({LUMERIS_LX_SELECT, at(input), "--sphere",
                    input[5] == 'l' ? "1000,2000,10,3" : "0,0,0,3", "--output", out});
    ASSERT_EQ(written.status, 0) << written.err;
    EXPECT_EQ(written.out.substr(written.out.rfind("written: ")), "written: " + out + "\n");
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(static_cast<mode_t>(std::filesystem::status(out).permissions()), 0666 & ~mask);
    // Everything in the written file lies in the region, and all of it is there.
    const ProgramResult reread =
        runProgram({LUMERIS_LX_SELECT, out, "--sphere",
                    input[5] == 'l' ? "1000,2000,10,3.001" : "0,0,0,3.001"});
    ASSERT_EQ(reread.status, 0) << reread.err;
    EXPECT_EQ(valueOf(reread.out, "points read"), 123);
    EXPECT_EQ(valueOf(reread.out, "inside"), 123);
    std::filesystem::remove(out); // the next input writes it anew
  }
}

TEST_F(LxSelect, OutputBytesDoNotDependOnTheThreadCount) {
  // Many blocks, and records that differ by their index (byte 19 of each LAS record): a record
  // out of order changes the bytes.
  writeBytes(dir.path("big.las"), lasFile({}, grid(25, {1000, 2000, 10})));
  writeBytes(dir.path("big.ply"), plyFile(true, grid(25)));
  struct Case {
    const char* file;
    const char* box;
  };
  // The whole PLY cloud, too: more points than the writer holds in memory before it spills.
  const Case cases[] = {{"big.las", "1000,2000,10,60,9,60,35"},
                        {"big.ply", "0,0,0,60,9,60,35"},
                        {"big.ply", "0,0,0,60,60,60"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::vector<std::vector<char>> outputs;
    long long selected = 0;
    for (const char* threads : {"1", "4"}) {
      const std::string out = at((std::string("out-") + threads + ".las").c_str());
      const ProgramResult result = runProgram(
          {LUMERIS_LX_SELECT, at(c.file), "--box", c.box, "--threads", threads, "--output", out});
      ASSERT_EQ(result.status, 0) << result.err;
      selected = valueOf(result.out, "inside");
      ASSERT_GT(selected, 1000);
      std::ifstream in(out, std::ios::binary);
      outputs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    EXPECT_EQ(outputs[0].size(), outputs[1].size());
    EXPECT_TRUE(outputs[0] == outputs[1]) << "the outputs differ";
    const ProgramResult reread = runProgram({LUMERIS_LX_SELECT, at("out-4.las"), "--box", c.box});
    ASSERT_EQ(reread.status, 0) << reread.err;
    EXPECT_EQ(valueOf(reread.out, "points read"), selected);
    EXPECT_EQ(valueOf(reread.out, "inside"), selected);
  }
}

TEST(LxSelectThreads, WhereAndTransformGiveTheSameOutputWhateverTheThreadCount) {
  // Three chunks of the file, so that several workers share them; records that differ by their
  // index (byte 19), so that a record out of order changes the bytes.
  ScratchDir dir;
  const std::string input = dir.path("big.las").string();
  writeBytes(dir.path("big.las"), lasFile({}, grid(30, {1000, 2000, 10})));
  struct Case {
    const char* name;
    std::vector<std::string> options;
  };
  const Case cases[] = {
      {"where", {"--where", "return_number=1,3"}},
      {"transform", {"--transform", "1,0,0,5,0,1,0,-3,0,0,1,2,0,0,0,1"}},
      {"both", {"--where", "return_number=2", "--transform", "1,0,0,0.5,0,1,0,0,0,0,1,0,0,0,0,1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<char>> outputs;
    std::vector<std::string> summaries;
    for (const char* threads : {"1", "8"}) {
      const std::string out = dir.path(std::string("out-") + threads + ".las").string();
      std::vector<std::string> command = {
          LUMERIS_LX_SELECT, input,   "--box",    "1000,2000,10,50,40,50,20",
          "--threads",       threads, "--output", out};
      command.insert(command.end(), c.options.begin(), c.options.end());
      const ProgramResult result = runProgram(command);
      ASSERT_EQ(result.status, 0) << result.err;
      ASSERT_GT(valueOf(result.out, "inside"), 10000);
      summaries.push_back(result.out.substr(0, result.out.find("\ntime: ")));
      outputs.push_back(readBytes(out));
    }
    EXPECT_EQ(summaries[0], summaries[1]);
    EXPECT_EQ(outputs[0].size(), outputs[1].size());
    EXPECT_TRUE(outputs[0] == outputs[1]) << "the outputs differ";
  }
}

TEST_F(LxSelect, SummaryShowsTheDecimalsOfTheScale) {
  struct Case {
    double scale;
    const char* bounds;
  };
  const Case cases[] = {
      {0.01, "selection bounds: (999.12, 1999.00, 9.00) to (1001.12, 2001.00, 11.00)\n"},
      {0.25, "selection bounds: (999.00, 1999.00, 9.00) to (1001.00, 2001.00, 11.00)\n"},
      {1e-7, "selection bounds: (999.1234567, 1999.0000000, 9.0000000) to (1001.1234567, "
             "2001.0000000, 11.0000000)\n"},
      {1, "selection bounds: (999, 1999, 9) to (1001, 2001, 11)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scale);
    LasRecipe recipe;
    recipe.scale = c.scale;
    writeBytes(dir.path("scaled.las"), lasFile(recipe, grid(1, {1000.1234567, 2000, 10})));
    const ProgramResult result =
        runProgram({LUMERIS_LX_SELECT, at("scaled.las"), "--box", "1000,2000,10,5,5,5"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find(c.bounds), std::string::npos) << result.out;
  }
}

TEST_F(LxSelect, CountsThatDisagreeAreReported) {
  LasRecipe recipe;
  recipe.minor = 4;
  std::vector<char> bytes = lasFile(recipe, grid(1, {1000, 2000, 10}));
  put<std::uint32_t>(bytes, LasFixture::kLegacyCount, 20);
  writeBytes(dir.path("counts.las"), bytes);
  const ProgramResult result =
      runProgram({LUMERIS_LX_SELECT, at("counts.las"), "--box", "1000,2000,10,5,5,5"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(valueOf(result.out, "points read"), 27);
  EXPECT_NE(result.err.find("counts.las: warning: the LAS 1.4 point count (27) and the legacy "
                            "count (20) disagree"),
            std::string::npos)
      << result.err;
}

TEST_F(LxSelect, GeneratedSampleScanWhenNoFileIsGiven) {
  const ProgramResult result = runProgram({LUMERIS_LX_SELECT, "--no-progress"});
  ASSERT_EQ(result.status, 0) << result.err;
  // The scan lx-sample writes: LAS 1.4, point format 7, 30 chunks of 100000 points, no index
  // beside it: every chunk is read.
  EXPECT_NE(result.out.find(" (LAS 1.4, point format 7, 3000000 points)\n"), std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("\nchunks: 30 read, 0 skipped, 0 accepted whole\nindex: none\n"),
            std::string::npos)
      << result.out;
  EXPECT_EQ(valueOf(result.out, "points read"), 3000000);
  EXPECT_GT(valueOf(result.out, "inside"), 1000);
  EXPECT_EQ(result.err, "");
}

TEST_F(LxSelect, BadInputGetsOneClearLine) {
  // What every tool refuses, in one table: lx-select and lx-select-memory (Selectors), lx-index,
  // lx-info and lx-sample, or the first four alike (FileTools: the selectors given a region).
  write("utm.las", lasCloud(2, 0, grid(2, {500000, 1000, 0}),
                            lasVlr("LASF_Projection", LasFixture::kWktRecordId,
                                   std::string(kUtm33Wkt) + '\0')));
  std::filesystem::create_directory(dir.path("folder"));
  std::filesystem::create_directory(dir.path("folder.las"));
  std::filesystem::create_symlink(dir.path("loop-b.las"), dir.path("loop-a.las"));
  std::filesystem::create_symlink(dir.path("loop-a.las"), dir.path("loop-b.las"));
  ASSERT_EQ(::mkfifo(dir.path("fifo.las").c_str(), 0600), 0);
  const std::string escape = "ply\nformat binary_little_endian 1.0\nbad\x1b[2J\a\nend_header\n";
  writeBytes(dir.path("escape.ply"), {escape.begin(), escape.end()});
  writeBytes(dir.path("text.txt"), {'h', 'e', 'l', 'l', 'o'});
  std::vector<char> truncated = lasFile({}, grid(2));
  truncated.resize(truncated.size() - 7);
  writeBytes(dir.path("truncated.las"), truncated);
  std::vector<char> overcounted = lasFile({}, grid(2));
  put<std::uint32_t>(overcounted, LasFixture::kLegacyCount, 1000000);
  writeBytes(dir.path("overcounted.las"), overcounted);
  std::vector<char> badOffset = lasFile({}, grid(2));
  put<std::uint32_t>(badOffset, LasFixture::kPointDataOffset, 1u << 30);
  writeBytes(dir.path("bad-offset.las"), badOffset);

  const std::string box = "0,0,0,1,1,1";
  const std::string region = "1000,2000,10,5,5,5";
  enum Tools { Selectors, FileTools, Index, Info, Sample };
  struct Case {
    Tools tools;
    const char* name;
    std::vector<std::string> arguments;
    int status;
    std::string message;
    bool reprojects = false; // reaches the reprojection, which a build without PROJ refuses
  };
  const Case cases[] = {
    {FileTools, "missing file", {at("missing.las")}, 1, "missing.las: No such file or directory"},
    {FileTools, "directory", {at("folder")}, 1, "folder: is not a regular file"},
    {FileTools,
     "of no format read",
     {at("text.txt")},
     1,
     "is not a point file of a format these tools read"},
    {Selectors, "truncated", {at("truncated.las"), "--box", box}, 1, "truncated file?"},
    {Selectors,
     "count beyond the file",
     {at("overcounted.las"), "--box", box},
     1,
     "declares 1000000 points"},
    {Selectors,
     "offset beyond the file",
     {at("bad-offset.las"), "--box", box},
     1,
     "lies beyond the end"},
    {Selectors, "no region", {at("grid.las")}, 2, "give a region"},
    {Selectors,
     "an empty selection to --output",
     {at("grid.las"), "--box", "0,0,0,1,1,1", "--output", at("empty.las")},
     1,
     at("empty.las") + ": the selection is empty: nothing written (--allow-empty writes it)"},
#if defined(LUMERIS_SAMPLE_HAVE_PNG)
    {Selectors,
     "--preview onto the input",
     {at("grid.las"), "--box", box, "--preview", at("grid.las")},
     1,
     at("grid.las") + ": is the input file"},
    {Selectors,
     "--preview and --output one file",
     {at("grid.las"), "--box", box, "--output", at("same.las"), "--preview", at("same.las")},
     2,
     "--output and --preview name the same file"},
#endif
    {Selectors,
     "two regions",
     {at("grid.las"), "--box", box, "--sphere", "0,0,0,1"},
     2,
     "give one region"},
    {Selectors, "too few numbers", {at("grid.las"), "--box", "1,2,3"}, 2, "--box takes 6 or 7"},
    {Selectors,
     "not a number",
     {at("grid.las"), "--sphere", "0,0,zero,1"},
     2,
     "'zero' is not a finite number"},
    {Selectors, "empty size", {at("grid.las"), "--box", "0,0,0,1,0,1"}, 2, "size must be positive"},
    {Selectors,
     "negative radius",
     {at("grid.las"), "--sphere", "0,0,0,-1"},
     2,
     "radius must be positive"},
    {Selectors, "missing value", {at("grid.las"), "--sphere"}, 2, "--sphere needs a value"},
    {Selectors, "unknown option", {at("grid.las"), "--cube", box}, 2, "unknown option --cube"},
    {Selectors,
     "no threads",
     {at("grid.las"), "--box", box, "--threads", "0"},
     2,
     "--threads takes"},
    {Selectors,
     "threads not a number",
     {at("grid.las"), "--box", box, "--threads", "4x"},
     2,
     "--threads"},
    {Selectors,
     "negative threads",
     {at("grid.las"), "--box", box, "--threads", "-2"},
     2,
     "--threads"},
    {Selectors,
     "too many threads",
     {at("grid.las"), "--box", box, "--threads", "33"},
     2,
     "1 to 32"},
    {Selectors,
     "output not LAS",
     {at("grid.las"), "--box", box, "--output", at("x.ply")},
     2,
     "name a .las"},
    {Selectors,
     "output unwritable",
     {at("grid.las"), "--box", box, "--output", at("no-folder/x.las")},
     1,
     "no-folder/x.las: cannot be written: No such file or directory"},
    {Selectors,
     "output is a folder",
     {at("grid.las"), "--box", box, "--output", at("folder.las")},
     1,
     "folder.las: is a folder"},
    {Selectors, "empty name", {"", "--box", box}, 2, "the input file name is empty"},
    {Selectors,
     "trailing comma",
     {at("grid.las"), "--box", box + ","},
     2,
     "'' is not a finite number"},
    {Selectors,
     "second output",
     {at("grid.las"), "--box", box, "--output", at("a.las"), "--output", at("b.las")},
     2,
     "give one --output"},
    {Selectors,
     "infinite yaw",
     {at("grid.las"), "--box", box + ",inf"},
     2,
     "'inf' is not a finite"},
    {Selectors, "NaN yaw", {at("grid.las"), "--box", box + ",nan"}, 2, "'nan' is not a finite"},
    {Selectors,
     "yaw past the double range",
     {at("grid.las"), "--box", box + ",1e999"},
     2,
     "'1e999' is not a finite"},
    {Selectors,
     "overlong slash",
     {at("\xC0\xAF.las"), "--box", box},
     1,
     "\\xc0\\xaf.las: the name is not UTF-8 text"},
    {Selectors,
     "overlong NUL",
     {at("\xC0\x80.las"), "--box", box},
     1,
     "the name is not UTF-8 text"},
    {Selectors,
     "surrogate",
     {at("\xED\xA0\x80.las"), "--box", box},
     1,
     "the name is not UTF-8 text"},
    {Selectors,
     "past U+10FFFF",
     {at("\xF4\x90\x80\x80.las"), "--box", box},
     1,
     "the name is not UTF-8 text"},
    {Selectors,
     "line break in the name",
     {at("new\nline.las"), "--box", box},
     1,
     "new\\x0aline.las: No such file or directory"},
    {Selectors,
     "link loop",
     {at("loop-a.las"), "--box", box},
     1,
     "Too many levels of symbolic links"},
    {Selectors,
     "name too long",
     {at(std::string(300, 'n').c_str()), "--box", box},
     1,
     "File name too long"},
    {Selectors, "FIFO", {at("fifo.las"), "--box", box}, 1, "fifo.las: is not a regular file"},
    {Selectors,
     "bytes of the file escaped",
     {at("escape.ply"), "--box", box},
     1,
     "not understood: 'bad\\x1b[2J\\x07'"},
    {Selectors,
     "unknown attribute",
     {at("grid.las"), "--box", region, "--where", "colour=1"},
     2,
     "has no attribute colour; it has intensity, return_number"},
    {Selectors,
     "filter without values",
     {at("grid.las"), "--box", region, "--where", "intensity"},
     2,
     "NAME=V1,V2,... or NAME=LO..HI"},
    {Selectors,
     "empty range",
     {at("grid.las"), "--box", region, "--where", "intensity=9..1"},
     2,
     "the range is empty"},
    {Selectors,
     "transform of 15 numbers",
     {at("grid.las"), "--box", region, "--transform", "1,0,0,0,0,1,0,0,0,0,1,0,0,0,0"},
     2,
     "--transform takes 16"},
    {Selectors,
     "projective transform",
     {at("grid.las"), "--box", region, "--transform", "1,0,0,0,0,1,0,0,0,0,1,0,0,0,1,1"},
     2,
     "an affine transform"},
    {Selectors,
     "two transformations",
     {at("grid.las"), "--box", region, "--transform", "1,0,0,0,0,1,0,0,0,0,1,0,0,0,0,1", "--to-crs",
      "EPSG:4326"},
     2,
     "give one transformation"},
    {Selectors,
     "no coordinate system",
     {at("grid.las"), "--box", region, "--to-crs", "EPSG:4326"},
     1,
     "states no coordinate system",
     true},
    {Selectors,
     "unknown code",
     {at("utm.las"), "--box", region, "--to-crs", "EPSG:99999"},
     2,
     "--to-crs EPSG:99999: PROJ knows no coordinate reference system EPSG:99999",
     true},
    {Info, "lx-info without a file", {}, 2, "give a point file"},
    {Info,
     "preview without a name",
     {at("utm.las"), "--preview"},
     2,
     "--preview needs a file name"},
#if defined(LUMERIS_SAMPLE_HAVE_PNG)
    {Info,
     "preview onto the input",
     {at("utm.las"), "--preview", at("utm.las")},
     1,
     at("utm.las") + ": is the input file " + at("utm.las")},
    {Info,
     "preview onto a FIFO",
     {at("utm.las"), "--preview", at("fifo.las")},
     1,
     at("fifo.las") + ": is not a regular file"},
#endif
    {Index, "lx-index of two files", {at("grid.las"), at("utm.las")}, 2, "give one point file"},
    {Sample,
     "folder missing",
     {at("missing/sample.las")},
     1,
     at("missing/sample.las") + ": cannot be written"},
    {Sample, "a folder", {at("folder")}, 1, at("folder") + ": is a folder"},
    {Sample, "no file", {}, 2, "give the LAS file to write"},
    {Sample, "two files", {at("a.las"), at("b.las")}, 2, "give one output file"},
    {Sample, "unknown option", {at("a.las"), "--colour"}, 2, "unknown option --colour"},
    {Sample, "count missing", {at("a.las"), "--points"}, 2, "--points takes a whole number"},
    {Sample, "count of zero", {at("a.las"), "--points", "0"}, 2, "--points takes a whole number"},
    {Sample, "negative count", {at("a.las"), "--points", "-5"}, 2, "--points takes a whole number"},
    {Sample, "count too large", {at("a.las"), "--points", "50000001"}, 2, "from 1 to 50000000"},
    {Sample,
     "count not decimal",
     {at("a.las"), "--points", "1e3"},
     2,
     "--points takes a whole number"},
  };
  // Each case's command lines: the programs of its tools, the selectors given a region too.
  const auto commands = [&](const Case& c) {
    const std::vector<std::string> selectors = {LUMERIS_LX_SELECT, LUMERIS_LX_SELECT_MEMORY};
    std::vector<std::vector<std::string>> lines;
    if (c.tools == Selectors || c.tools == FileTools) {
      for (const std::string& program : selectors) {
        lines.push_back({program});
      }
    }
    if (c.tools == Index || c.tools == FileTools) {
      lines.push_back({LUMERIS_LX_INDEX});
    }
    if (c.tools == Info || c.tools == FileTools) {
      lines.push_back({LUMERIS_LX_INFO});
    }
    if (c.tools == Sample) {
      lines.push_back({LUMERIS_LX_SAMPLE});
    }
    for (std::vector<std::string>& line : lines) {
      line.insert(line.end(), c.arguments.begin(), c.arguments.end());
      const bool selector = line[0] == selectors[0] || line[0] == selectors[1];
      if (c.tools == FileTools && selector) {
        line.insert(line.end(), {"--box", box});
      }
    }
    return lines;
  };
  const std::vector<std::string> before = listing(dir.path());
  for (const Case& c : cases) {
    for (const std::vector<std::string>& command : commands(c)) {
      const std::string program = programName(command[0]);
      SCOPED_TRACE(program + ": " + c.name);
      const ProgramResult result = runProgram(command);
#ifndef LUMERIS_SAMPLE_HAVE_PROJ
      if (c.reprojects) {
        EXPECT_EQ(result.status, 2) << result.out;
        EXPECT_TRUE(oneLine(result.err, program, "--to-crs: this build has no reprojection"));
        continue;
      }
#endif
      EXPECT_EQ(result.status, c.status) << result.out << result.err;
      EXPECT_TRUE(oneLine(result.err, program, c.message));
    }
  }
  // Nothing written, nothing left behind.
  EXPECT_EQ(listing(dir.path()), before);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path("folder")));
}

TEST_F(LxSelect, UnreadableInputNamesTheCause) {
  writeBytes(dir.path("locked.las"), lasFile({}, grid(1)));
  std::filesystem::permissions(dir.path("locked.las"), std::filesystem::perms::none);
  for (const char* program : {LUMERIS_LX_SELECT, LUMERIS_LX_SELECT_MEMORY}) {
    SCOPED_TRACE(program);
    std::vector<std::string> arguments = {program, at("locked.las"), "--box", "0,0,0,1,1,1"};
    if (::geteuid() == 0) { // permissions do not bind the superuser: run as nobody
      arguments.insert(arguments.begin(),
                       {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    }
    const ProgramResult result = runProgram(arguments);
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_NE(result.err.find("locked.las: Permission denied\n"), std::string::npos) << result.err;
  }
}

TEST_F(LxSelect, HelpAnywhere) {
  for (const std::vector<std::string>& arguments : {std::vector<std::string>{"--help"},
                                                    {at("grid.las"), "--box", "1,2", "--help"},
                                                    {"-h", "--cube"},
                                                    {"--output", "x.ply", "--help"}}) {
    SCOPED_TRACE(arguments[0]);
    std::vector<std::string> command = {LUMERIS_LX_SELECT};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const ProgramResult result = runProgram(command);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out.rfind("usage: lx-select ", 0), 0u) << result.out;
    EXPECT_EQ(result.err, "");
  }
}

TEST_F(LxSelect, OutputThatIsTheInputIsRefused) {
  std::filesystem::create_directory(dir.path("sub"));
  std::filesystem::create_symlink(dir.path("grid.las"), dir.path("link.las"));
  std::filesystem::create_hard_link(dir.path("grid.las"), dir.path("hard.las"));
  const std::vector<char> original = readBytes(dir.path("grid.las"));
  const std::vector<std::string> before = listing(dir.path());
  const std::string inDir = "cd '" + dir.path().string() + "'";
  struct Case {
    const char* name;
    std::string setup;
    std::string input;
    std::string output;
  };
  const Case cases[] = {
      {"same path", ":", at("grid.las"), at("grid.las")},
      {"dot in the path", ":", at("grid.las"), (dir.path() / "." / "grid.las").string()},
      {"through a sibling folder", ":", at("grid.las"),
       (dir.path() / "sub" / ".." / "grid.las").string()},
      {"relative and ./ spellings", inDir, "grid.las", "./grid.las"},
      {"symbolic link to the input", ":", at("grid.las"), at("link.las")},
      {"input read through a link", ":", at("link.las"), at("grid.las")},
      {"hard link of the input", ":", at("grid.las"), at("hard.las")},
  };
  for (const char* program : {LUMERIS_LX_SELECT, LUMERIS_LX_SELECT_MEMORY}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(program) + ": " + c.name);
      const ProgramResult result = runProgram(throughShell(
          c.setup, {program, c.input, "--box", "1000,2000,10,5,5,5", "--output", c.output}));
      EXPECT_EQ(result.status, 1) << result.out << result.err;
      EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
      EXPECT_NE(result.err.find(": is the input file "), std::string::npos) << result.err;
      EXPECT_EQ(readBytes(dir.path("grid.las")), original);
      EXPECT_EQ(listing(dir.path()), before);
    }
  }
}

TEST_F(LxSelect, FailedOutputLeavesNothingAndKeepsTheDestination) {
  LasRecipe waveforms;
  waveforms.minor = 3;
  waveforms.pointFormat = 4;
  waveforms.recordLength = 57;
  waveforms.waveforms = true;
  std::vector<char> badPacket = lasFile(waveforms, grid(6, {1000, 2000, 10}));
  const std::size_t last = get<std::uint32_t>(badPacket, LasFixture::kPointDataOffset) +
                           (13 * 13 * 13 - 1) * waveforms.recordLength;
  put<std::uint64_t>(badPacket, last + LasFixture::waveformAt(4) + LasFixture::kWaveformOffsetField,
                     1u << 30);
  writeBytes(dir.path("bad-packet.las"), badPacket);
  std::string intensity = "ply\nformat binary_little_endian 1.0\nelement vertex 2\n"
                          "property float x\nproperty float y\nproperty float z\n"
                          "property int intensity\nend_header\n";
  for (const std::int32_t value : {7, -5}) {
    const float xyz[3] = {0, 0, 0};
    intensity.append(reinterpret_cast<const char*>(xyz), sizeof xyz);
    intensity.append(reinterpret_cast<const char*>(&value), sizeof value);
  }
  writeBytes(dir.path("intensity.ply"), {intensity.begin(), intensity.end()});
  const std::string everything = "1000,2000,10,20,20,20";

  struct Case {
    const char* name;
    std::string setup;
    std::string input;
    std::string region;
    const char* message;
  };
  const Case cases[] = {
      {"file size limit", "ulimit -f 8", at("grid.las"), everything, "File too large"},
      {"waveform packet outside its record", ":", at("bad-packet.las"), everything,
       "lies outside the file's waveform packet record"},
      {"value LAS cannot store", ":", at("intensity.ply"), "0,0,0,1,1,1",
       "has intensity -5, which LAS cannot store"},
      {"standard output full", "exec >/dev/full", at("grid.las"), everything,
       "lx-select: standard output: No space left on device"},
      {"standard output closed", "exec >&-", at("grid.las"), everything,
       "lx-select: standard output: Bad file descriptor"},
  };
  const std::string destination = at("kept.las");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeBytes(destination, {'o', 'l', 'd'});
    std::filesystem::permissions(destination, std::filesystem::perms(0640));
    const std::vector<std::string> before = listing(dir.path());
    const ProgramResult result = runProgram(throughShell(
        c.setup, {LUMERIS_LX_SELECT, c.input, "--box", c.region, "--output", destination}));
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    EXPECT_EQ(readBytes(destination), (std::vector<char>{'o', 'l', 'd'}));
    EXPECT_EQ(listing(dir.path()), before);
  }

  // The same run without the fault replaces the destination and keeps its permissions.
  const ProgramResult result =
      runProgram({LUMERIS_LX_SELECT, at("grid.las"), "--box", everything, "--output", destination});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(readBytes(destination).size(), readBytes(dir.path("grid.las")).size());
  EXPECT_EQ(std::filesystem::status(destination).permissions(), std::filesystem::perms(0640));
}

TEST_F(LxSelect, OutputThroughASymbolicLinkReplacesItsTarget) {
  writeBytes(dir.path("target.las"), {'o', 'l', 'd'});
  std::filesystem::create_symlink("target.las", dir.path("out.las"));
  const ProgramResult result = runProgram({LUMERIS_LX_SELECT, at("grid.las"), "--box",
                                           "1000,2000,10,5,5,5", "--output", at("out.las")});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(std::filesystem::is_symlink(dir.path("out.las")));
  const LasRecipe recipe; // as SetUp wrote grid.las
  EXPECT_EQ(readBytes(dir.path("target.las")).size(),
            LasFixture::headerSize(recipe.minor) + 125u * recipe.recordLength);
}

/// Up to `count` bytes of UTF-8 text: "a", then two-byte characters, so that a cut after an
/// even number of bytes falls inside one.
std::string twoByteText(std::size_t count) {
  std::string text = "a";
  while (text.size() + 2 <= count) {
    text += "\xC3\xA9"; // é
  }
  return text;
}

TEST_F(LxSelect, OutputThatIsNotARegularFileIsRefused) {
  // A character device made here, so that no fault can reach a system one; where none can be
  // made, /dev/null stands in only if this process cannot replace what is in /dev.
  std::string device = at("device.las");
  if (::mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
    if (::access("/dev", W_OK) == 0) {
      GTEST_SKIP() << "no character device can be made, and /dev/null is not safe from a fault";
    }
    device = "/dev/null";
  }
  ASSERT_EQ(::mkfifo(dir.path("fifo.las").c_str(), 0600), 0);
  std::filesystem::create_symlink(dir.path("fifo.las"), dir.path("to-fifo.las"));
  std::filesystem::create_symlink("to-fifo.las", dir.path("to-to-fifo.las"));
  std::filesystem::create_symlink(device, dir.path("to-device.las"));
  std::filesystem::create_directory(dir.path("folder.las"));
  std::filesystem::create_symlink(dir.path("folder.las"), dir.path("to-folder.las"));
  std::filesystem::create_symlink("grid.las", dir.path("to-input.las"));
  std::filesystem::create_symlink("loop-b.las", dir.path("loop-a.las"));
  std::filesystem::create_symlink("loop-a.las", dir.path("loop-b.las"));
  const std::string tooLong = std::string(nameLimit(dir.path()) + 1 - 4, 'n') + ".las";

  struct Case {
    const char* name;
    std::string destination;
    std::string reason;
  };
  std::vector<Case> cases = {
      {"FIFO", at("fifo.las"), "is not a regular file"},
      {"link to a FIFO", at("to-fifo.las"), "is not a regular file"},
      {"link to a link to a FIFO", at("to-to-fifo.las"), "is not a regular file"},
      {"link to a character device", at("to-device.las"), "is not a regular file"},
      {"folder", at("folder.las"), "is a folder"},
      {"link to a folder", at("to-folder.las"), "is a folder"},
      {"link to the input", at("to-input.las"), "is the input file " + at("grid.las")},
      {"link loop", at("loop-a.las"), "cannot be written: Too many levels of symbolic links"},
      {"name one byte past the limit", at(tooLong.c_str()),
       "cannot be written: File name too long"},
  };
  if (device == at("device.las")) {
    cases.push_back({"character device", device, "is not a regular file"});
  }
  const std::vector<std::string> before = listing(dir.path());
  std::vector<std::string> kept;
  for (const std::string& name : before) {
    kept.push_back(fingerprint(dir.path(name)));
  }
  const std::string deviceBefore = fingerprint(device);
  for (const char* program : {LUMERIS_LX_SELECT, LUMERIS_LX_SELECT_MEMORY}) {
    const std::string prefix = std::filesystem::path(program).filename().string() + ": ";
    for (const Case& c : cases) {
      SCOPED_TRACE(prefix + c.name);
      const ProgramResult result = runProgram(
          {program, at("grid.las"), "--box", "1000,2000,10,5,5,5", "--output", c.destination});
      EXPECT_EQ(result.status, 1) << result.out << result.err;
      EXPECT_EQ(result.err, prefix + c.destination + ": " + c.reason + "\n");
      EXPECT_EQ(listing(dir.path()), before);
      for (std::size_t i = 0; i < before.size(); ++i) {
        EXPECT_EQ(fingerprint(dir.path(before[i])), kept[i]) << before[i];
      }
      EXPECT_EQ(fingerprint(device), deviceBefore);
    }
  }
}

TEST_F(LxSelect, OutputNamedUpToTheNameLimitIsWritten) {
  const std::size_t limit = nameLimit(dir.path());
  std::filesystem::create_symlink("missing.las", dir.path("dangling.las"));
  struct Case {
    const char* name;
    std::string destination;
  };
  const Case cases[] = {
      {"name at the limit", std::string(limit - 4, 'n') + ".las"},
      {"two-byte characters up to the limit", twoByteText(limit - 4) + ".las"},
      {"link to nothing, replaced itself", "dangling.las"},
  };
  const LasRecipe recipe; // as SetUp wrote grid.las
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> after = listing(dir.path());
    after.push_back(c.destination);
    std::sort(after.begin(), after.end());
    after.erase(std::unique(after.begin(), after.end()), after.end());
    const std::filesystem::path destination = dir.path() / c.destination;
    const ProgramResult result =
        runProgram({LUMERIS_LX_SELECT, at("grid.las"), "--box", "1000,2000,10,5,5,5", "--output",
                    destination.string()});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(destination)));
    EXPECT_EQ(readBytes(destination).size(),
              LasFixture::headerSize(recipe.minor) + 125u * recipe.recordLength);
    EXPECT_EQ(listing(dir.path()), after);
  }
}

TEST(OutputFile, TemporaryNamesFitTheFolderAndStayUtf8) {
  ScratchDir dir;
  const std::size_t limit = nameLimit(dir.path());
  using LumerisSample::OutputFile;
  struct Case {
    const char* name;
    std::function<OutputFile()> create;
    std::string start;
    std::string end;
  };
  const std::string atLimit = std::string(limit - 4, 'n') + ".las";
  const std::string twoByteName = twoByteText(limit - 4) + ".las";
  const std::string folder = dir.path().string();
  const Case cases[] = {
      {"short destination", [&] { return OutputFile::replacing(folder + "/out.las"); }, ".out.las.",
       ".part"},
      {"destination at the limit", [&] { return OutputFile::replacing(folder + "/" + atLimit); },
       ".nnnn", ".part"},
      {"two-byte characters at the limit",
       [&] { return OutputFile::replacing(folder + "/" + twoByteName); }, ".a\xC3\xA9", ".part"},
      {"scratch stem at the limit",
       [&] { return OutputFile::scratch(folder, std::string(limit, 's'), ".las"); }, "ssss",
       ".las"},
      {"scratch stem of two-byte characters",
       [&] { return OutputFile::scratch(folder, "s" + twoByteText(limit), ".las"); }, "sa\xC3\xA9",
       ".las"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutputFile file = c.create();
    const std::string name = std::filesystem::path(file.path()).filename().string();
    EXPECT_LE(name.size(), limit);
    EXPECT_EQ(name.rfind(c.start, 0), 0u) << name;
    EXPECT_EQ(name.compare(name.size() - c.end.size(), c.end.size(), c.end), 0) << name;
    std::wstring wide;
    EXPECT_TRUE(LumerisSample::widePath(name.c_str(), wide)) << name;
    EXPECT_TRUE(std::filesystem::is_regular_file(file.path()));
  }
  EXPECT_TRUE(listing(dir.path()).empty()); // each removed when it went
}

/// Starts `arguments` with `environment` added, its output thrown away; its process id.
pid_t start(const std::vector<std::string>& arguments, const std::string& environment) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  std::vector<std::string> variables = {environment};
  for (char** variable = environ; *variable != nullptr; ++variable) {
    variables.emplace_back(*variable);
  }
  std::vector<char*> envp;
  for (std::string& variable : variables) {
    envp.push_back(variable.data());
  }
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t child = -1;
  if (posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
    child = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  return child;
}

/// Waits until a name in `folder` starts with `prefix` (or the child ends); whether one did.
bool appears(const std::filesystem::path& folder, const std::string& prefix, pid_t child) {
  for (;;) {
    for (const std::string& name : listing(folder)) {
      if (name.rfind(prefix, 0) == 0) {
        return true;
      }
    }
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

TEST_F(LxSelect, SignalsLeaveNoFileBehind) {
  // Large enough that writing it takes a while: the signal comes while the output is open.
  writeBytes(dir.path("large.las"), lasFile({}, grid(50, {1000, 2000, 10})));
  std::filesystem::create_directory(dir.path("tmp"));
  const std::string tmp = "TMPDIR=" + dir.path("tmp").string();
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    writeBytes(dir.path("kept.las"), {'o', 'l', 'd'});
    const std::vector<std::string> before = listing(dir.path());
    const pid_t writer = start({LUMERIS_LX_SELECT, at("large.las"), "--box",
                                "1000,2000,10,200,200,200", "--output", at("kept.las")},
                               tmp);
    ASSERT_GT(writer, 0);
    const bool caught = appears(dir.path(), ".kept.las.", writer);
    ASSERT_TRUE(caught) << "the output was never seen open";
    ::kill(writer, signal);
    int status = 0;
    ::waitpid(writer, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
    EXPECT_EQ(listing(dir.path()), before);
    EXPECT_EQ(readBytes(dir.path("kept.las")), (std::vector<char>{'o', 'l', 'd'}));

    const pid_t sampler = start({LUMERIS_LX_SELECT, "--no-progress"}, tmp);
    ASSERT_GT(sampler, 0);
    ASSERT_TRUE(appears(dir.path("tmp"), "lx-sample-scan-", sampler));
    ::kill(sampler, signal);
    ::waitpid(sampler, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
    EXPECT_TRUE(listing(dir.path("tmp")).empty());
  }
}

TEST_F(LxSelect, SampleScanIsRemovedOnEveryExit) {
  std::filesystem::create_directory(dir.path("tmp"));
  const std::vector<std::string> environment = {"TMPDIR=" + dir.path("tmp").string()};
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "failing" : "succeeding");
    std::vector<std::string> arguments = {LUMERIS_LX_SELECT, "--no-progress"};
    if (fails) {
      arguments.insert(arguments.end(), {"--output", at("no-folder/out.las")});
    }
    const ProgramResult result = runProgram(arguments, &environment);
    EXPECT_EQ(result.status, fails ? 1 : 0) << result.err;
    EXPECT_TRUE(listing(dir.path("tmp")).empty());
  }
}

TEST_F(LxSelect, NamesAndTextFromFilesAreEscapedInEveryMessage) {
  // Shown as the folder's name (plain text) and the escaped file name.
  const std::string folder = dir.path().string() + "/";
  const std::vector<char> las = lasFile({}, grid(6, {1000, 2000, 10}));
  writeBytes(dir.path("a\n\x1b[2J.las"), las);
  writeBytes(dir.path("b\n\x1b[2J.las"), {'h', 'e', 'l', 'l', 'o'});
  writeBytes(dir.path("c\xff\x1b[2J.las"), las);
  LasRecipe recipe;
  recipe.minor = 4;
  std::vector<char> counts = lasFile(recipe, grid(1, {1000, 2000, 10}));
  put<std::uint32_t>(counts, LasFixture::kLegacyCount, 20);
  writeBytes(dir.path("w\n\x1b[2J.las"), counts);
  const std::string box = "1000,2000,10,5,5,5";
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    int status;
    std::string out; ///< A line standard output holds, when not empty.
    std::string err; ///< The one line on standard error, after "PROGRAM: "; no line when empty.
  };
  const Case cases[] = {
      {"summary",
       {at("a\n\x1b[2J.las"), "--box", box},
       0,
       "\nfile: " + folder + "a\\x0a\\x1b[2J.las (",
       ""},
      {"written output",
       {at("grid.las"), "--box", box, "--output", at("o\n\x1b[2J.las")},
       0,
       "\nwritten: " + folder + "o\\x0a\\x1b[2J.las\n",
       ""},
      {"warning",
       {at("w\n\x1b[2J.las"), "--box", box},
       0,
       "\ninside: 27\n",
       folder + "w\\x0a\\x1b[2J.las: warning: the LAS 1.4 point count (27) and the legacy count "
                "(20) disagree; the LAS 1.4 count is used"},
      {"missing file",
       {at("d\n\x1b[2J.las"), "--box", box},
       1,
       "",
       folder + "d\\x0a\\x1b[2J.las: No such file or directory"},
      {"bad file",
       {at("b\n\x1b[2J.las"), "--box", box},
       1,
       "",
       folder + "b\\x0a\\x1b[2J.las: is not a point file of a format these tools read (LAS, LAZ, "
                "PLY, PCD, text)"},
      {"input name not UTF-8",
       {at("c\xff\x1b[2J.las"), "--box", box},
       1,
       "",
       folder + "c\\xff\\x1b[2J.las: the name is not UTF-8 text"},
      {"output name not UTF-8",
       {at("grid.las"), "--box", box, "--output", at("o\xff\x1b[2J.las")},
       1,
       "",
       folder + "o\\xff\\x1b[2J.las: the name is not UTF-8 text"},
      {"no region",
       {at("a\n\x1b[2J.las")},
       2,
       "",
       "give a region for " + folder + "a\\x0a\\x1b[2J.las: --box or --sphere (see --help)"},
      {"unknown option",
       {at("grid.las"), "--cu\x1b[2Jbe"},
       2,
       "",
       "unknown option --cu\\x1b[2Jbe (see --help)"},
      {"not a number",
       {at("grid.las"), "--box", "0,0,\x1b[2J,1,1,1"},
       2,
       "",
       "--box: '\\x1b[2J' is not a finite number (see --help)"},
  };
  for (const char* program : {LUMERIS_LX_SELECT, LUMERIS_LX_SELECT_MEMORY}) {
    const std::string name = std::filesystem::path(program).filename().string();
    for (const Case& c : cases) {
      SCOPED_TRACE(name + ": " + c.name);
      std::vector<std::string> arguments = {program, "--no-progress"};
      arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
      const ProgramResult result = runProgram(arguments);
      EXPECT_EQ(result.status, c.status) << result.err;
      EXPECT_TRUE(terminalSafe(result.out));
      EXPECT_TRUE(terminalSafe(result.err, c.err.empty() ? 0 : 1));
      EXPECT_NE(("\n" + result.out).find(c.out), std::string::npos) << result.out;
      EXPECT_EQ(result.err.empty() ? "" : name + ": " + c.err + "\n", result.err);
    }
  }
}

TEST_F(LxSelect, StandardOutputThatCannotBeWrittenFailsInOneLine) {
  // Every tool that prints, in one table; lx-index last, as it writes grid.las.lxi.
  struct Case {
    const char* name;
    std::vector<std::string> programs;
    std::vector<std::string> arguments;
  };
  const std::vector<std::string> selectors = {LUMERIS_LX_SELECT, LUMERIS_LX_SELECT_MEMORY};
  std::vector<Case> cases = {
      {"usage", selectors, {"--help"}},
      {"summary", selectors, {at("grid.las"), "--box", "1000,2000,10,5,5,5"}},
      {"report", {LUMERIS_LX_INFO}, {at("grid.las")}},
      {"usage", {LUMERIS_LX_INFO}, {"--help"}},
      {"summary", {LUMERIS_LX_INDEX}, {at("grid.las")}},
      {"usage", {LUMERIS_LX_INDEX}, {"--help"}},
  };
#ifdef LUMERIS_TEST_LX_INFO_JSON
  cases.insert(cases.begin() + 3, {"JSON report", {LUMERIS_LX_INFO}, {at("grid.las"), "--json"}});
#endif
  for (const Case& c : cases) {
    for (const std::string& program : c.programs) {
      const std::string name = programName(program);
      std::vector<std::string> arguments = {program};
      arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
      {
        SCOPED_TRACE(name + " " + c.name + " to a full device");
        const ProgramResult result = runIntoFullDevice(arguments);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, name + ": standard output: No space left on device\n");
      }
      {
        SCOPED_TRACE(name + " " + c.name + " to a pipe nobody reads");
        const ProgramResult result = runIntoClosedPipe(arguments);
        EXPECT_EQ(result.status, 1); // not 0, and not killed by SIGPIPE (141)
        EXPECT_EQ(result.err, name + ": standard output: Broken pipe\n");
      }
    }
  }
}

TEST_F(LxSelect, AnEmptySelectionIsSaidAndItsOutputWrittenOnlyWhenAsked) {
  for (const char* program : {LUMERIS_LX_SELECT, LUMERIS_LX_SELECT_MEMORY}) {
    SCOPED_TRACE(program);
    const ProgramResult told =
        runProgram({program, at("grid.las"), "--box", "0,0,0,1,1,1", "--no-progress"});
    EXPECT_EQ(told.status, 0); // a query that matched nothing
    EXPECT_EQ(valueOf(told.out, "inside"), 0);
    EXPECT_TRUE(oneLine(told.err, programName(program), "grid.las: no point lies in the region"));

    const ProgramResult written =
        runProgram({program, at("grid.las"), "--box", "0,0,0,1,1,1", "--no-progress", "--output",
                    at("empty.las"), "--allow-empty"});
    EXPECT_EQ(written.status, 0) << written.err;
    const std::vector<char> bytes = readBytes(dir.path("empty.las"));
    ASSERT_GE(bytes.size(), LasFixture::kLegacyCount + 4u);
    EXPECT_EQ(get<std::uint32_t>(bytes, LasFixture::kLegacyCount), 0u);
    std::filesystem::remove(dir.path("empty.las"));
  }
}

} // namespace
