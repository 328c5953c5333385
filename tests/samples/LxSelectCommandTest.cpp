// lx-select and lx-select-memory as a user runs them: known selections, written output, and
// one clear line with a non-zero exit for every kind of bad input.

#include "SampleFiles.h"

#include "../ProcessSupport.h"
#include "../TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

namespace {

using namespace LumerisTest;

void writeBytes(const std::filesystem::path& path, const std::vector<char>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

/// The number printed after "label: " at the start of a summary line, or -1.
long long summaryValue(const std::string& out, const std::string& label) {
  const std::string key = label + ": ";
  for (std::size_t at = 0; at < out.size(); at = out.find('\n', at) + 1) {
    if (out.compare(at, key.size(), key) == 0) {
      return std::strtoll(out.c_str() + at + key.size(), nullptr, 10);
    }
    if (out.find('\n', at) == std::string::npos) {
      break;
    }
  }
  return -1;
}

class LxSelect : public ::testing::Test {
protected:
  void SetUp() override {
    writeBytes(dir.path("grid.las"), lasFile({}, grid(6, {1000, 2000, 10})));
    writeBytes(dir.path("grid.ply"), plyFile(false, grid(6)));
  }
  std::string at(const char* name) const { return dir.path(name).string(); }

  ScratchDir dir;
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
      EXPECT_EQ(summaryValue(result.out, "points read"), 13 * 13 * 13);
      EXPECT_EQ(summaryValue(result.out, "inside"), c.inside) << result.out;
      EXPECT_EQ(summaryValue(result.out, "outside"), 13 * 13 * 13 - c.inside);
      EXPECT_NE(result.out.find("region: "), std::string::npos);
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
    // Everything in the written file lies in the region, and all of it is there.
    const ProgramResult reread =
        runProgram({LUMERIS_LX_SELECT, out, "--sphere",
                    input[5] == 'l' ? "1000,2000,10,3.001" : "0,0,0,3.001"});
    ASSERT_EQ(reread.status, 0) << reread.err;
    EXPECT_EQ(summaryValue(reread.out, "points read"), 123);
    EXPECT_EQ(summaryValue(reread.out, "inside"), 123);
  }
}

TEST_F(LxSelect, GeneratedSampleScanWhenNoFileIsGiven) {
  const ProgramResult result = runProgram({LUMERIS_LX_SELECT, "--no-progress"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(summaryValue(result.out, "points read"), 3000000);
  EXPECT_GT(summaryValue(result.out, "inside"), 1000);
  EXPECT_EQ(result.err, "");
}

TEST_F(LxSelect, BadInputGetsOneClearLine) {
  std::filesystem::create_directory(dir.path("folder"));
  writeBytes(dir.path("text.txt"), {'h', 'e', 'l', 'l', 'o'});
  std::vector<char> truncated = lasFile({}, grid(2));
  truncated.resize(truncated.size() - 7);
  writeBytes(dir.path("truncated.las"), truncated);
  std::vector<char> overcounted = lasFile({}, grid(2));
  put<std::uint32_t>(overcounted, 107, 1000000);
  writeBytes(dir.path("overcounted.las"), overcounted);
  std::vector<char> badOffset = lasFile({}, grid(2));
  put<std::uint32_t>(badOffset, 96, 1u << 30);
  writeBytes(dir.path("bad-offset.las"), badOffset);

  const std::string box = "0,0,0,1,1,1";
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {"missing file", {at("missing.las"), "--box", box}, 1, "No such file or directory"},
      {"directory", {at("folder"), "--box", box}, 1, "is not a regular file"},
      {"neither LAS nor PLY", {at("text.txt"), "--box", box}, 1, "is neither a LAS nor a PLY"},
      {"truncated", {at("truncated.las"), "--box", box}, 1, "truncated file?"},
      {"count beyond the file",
       {at("overcounted.las"), "--box", box},
       1,
       "declares 1000000 points"},
      {"offset beyond the file", {at("bad-offset.las"), "--box", box}, 1, "lies beyond the end"},
      {"no region", {at("grid.las")}, 2, "give a region"},
      {"two regions", {at("grid.las"), "--box", box, "--sphere", "0,0,0,1"}, 2, "give one region"},
      {"too few numbers", {at("grid.las"), "--box", "1,2,3"}, 2, "--box takes 6 or 7"},
      {"not a number",
       {at("grid.las"), "--sphere", "0,0,zero,1"},
       2,
       "'zero' is not a finite number"},
      {"empty size", {at("grid.las"), "--box", "0,0,0,1,0,1"}, 2, "size must be positive"},
      {"negative radius", {at("grid.las"), "--sphere", "0,0,0,-1"}, 2, "radius must be positive"},
      {"missing value", {at("grid.las"), "--sphere"}, 2, "--sphere needs a value"},
      {"unknown option", {at("grid.las"), "--cube", box}, 2, "unknown option --cube"},
      {"output not LAS", {at("grid.las"), "--box", box, "--output", at("x.ply")}, 2, "name a .las"},
      {"output unwritable",
       {at("grid.las"), "--box", box, "--output", at("no-folder/x.las")},
       1,
       "cannot be written"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> arguments = {LUMERIS_LX_SELECT};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const ProgramResult result = runProgram(arguments);
    EXPECT_EQ(result.status, c.status) << result.out << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_EQ(result.err.rfind("lx-select: ", 0), 0u) << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
  }
}

} // namespace
