// SPDX-License-Identifier: Apache-2.0
// lx-sample FILE [--points N]: writes the generated scan that lx-select falls back on to FILE as
// LAS, to keep and to run the sample tools on.

#include "common/io/OutputFile.h"
#include "common/text/CommandLine.h"
#include "common/text/WidePath.h"
#include "formats/PointFile.h"
#include "scan/SampleScan.h"

#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#ifndef LUMERIS_KIT_VERSION
#error "the build defines LUMERIS_KIT_VERSION"
#endif

using namespace LumerisSample;

namespace {

// Turns the command line into an output name and a point count, generates a scan of that many
// points in memory and writes it under that name. parse checks the arguments, with pointCount for
// the number, so a bad call ends with status 2 before the output is opened. main then opens the
// output, generates the scene, writes it and commits, in that order. An exception from one of
// these steps becomes one line on stderr and status 1.
constexpr const char* kProgram = "lx-sample";
constexpr unsigned long long kDefaultPoints = 3000000; // as many as lx-select's own
constexpr unsigned long long kMostPoints = 50000000;   // held in memory while written

struct Arguments {
  std::string output;
  unsigned long long points = kDefaultPoints;
};

/// The count `text` gives when it is a whole decimal number from 1 to kMostPoints.
std::optional<unsigned long long> pointCount(const std::string& text) {
  // The length test keeps std::stoull from overflowing, as nine digits at most reach it. The digit
  // test refuses signs, blanks and suffixes, which stoull would accept. "000000005" gives 5, but
  // the same number with ten digits is refused.
  if (text.empty() || text.size() > 9 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const unsigned long long count = std::stoull(text);
  return count >= 1 && count <= kMostPoints ? std::optional<unsigned long long>(count)
                                            : std::nullopt;
}

/// The arguments, or a one-line reason they are not usable.
std::optional<Arguments> parse(int argc, char** argv, std::string& problem) {
  Arguments arguments;
  bool haveOutput = false;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--points") {
      // ++i consumes the value, so the loop does not take it for the file name. A --points at the
      // end gives the same message as a bad number, and a repeated one replaces the earlier count.
      const std::optional<unsigned long long> count =
          i + 1 < argc ? pointCount(argv[++i]) : std::nullopt;
      if (!count) {
        problem = "--points takes a whole number from 1 to " + std::to_string(kMostPoints);
        return std::nullopt;
      }
      arguments.points = *count;
    } else if (!argument.empty() && argument[0] == '-') {
      // A file whose name starts with a dash has to be given with a path, such as ./-a.las.
      problem = "unknown option " + printable(argument);
      return std::nullopt;
    } else if (argument.empty() || haveOutput) {
      problem = argument.empty() ? "the output name is empty" : "give one output file";
      return std::nullopt;
    } else {
      arguments.output = argument;
      haveOutput = true;
    }
  }
  if (!haveOutput) {
    problem = "give the LAS file to write";
    return std::nullopt;
  }
  return arguments;
}

void printUsage() {
  std::printf("usage: %s FILE [--points N]\n\n"
              "Writes the generated scan that lx-select selects from when given no file, about\n"
              "200 m x 200 m of a town block, to FILE as LAS 1.4 (point format 7): positions in\n"
              "WGS 84 / UTM zone 33N, classes 2 ground, 5 vegetation and 6 building,\n"
              "intensities, return numbers and colour. N points, %llu unless given (at most\n"
              "%llu). FILE is replaced only when complete.\n",
              kProgram, kDefaultPoints, kMostPoints);
}

} // namespace

int main(int narrowCount, char** narrowValues) {
  Utf8Arguments utf8(narrowCount, narrowValues);
  const int argc = utf8.count();
  char** argv = utf8.values();
  // Help is recognised only as the sole argument; beside others, parse reports it as an unknown
  // option.
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    printUsage();
    return 0;
  }
  std::string problem;
  const std::optional<Arguments> arguments = parse(argc, argv, problem);
  if (!arguments) {
    std::fprintf(stderr, "%s: %s (see --help)\n", kProgram, problem.c_str());
    return 2;
  }
  const std::string& name = arguments->output;
  // Only the success of the conversion matters here; the wide name is not used.
  std::wstring ignored;
  if (!widePath(name.c_str(), ignored)) {
    std::fprintf(stderr, "%s: %s: the name is not UTF-8 text\n", kProgram, printable(name).c_str());
    return 1;
  }
  try {
    OutputFile output = OutputFile::replacing(name);
    SampleScene scene = generateScene(arguments->points);
    char region[160];
    // The region is put into text now because the scene is moved into the writer below.
    std::snprintf(region, sizeof region, "--box %.2f,%.2f,%.2f,%g,%g,%g,%g", scene.regionCentre[0],
                  scene.regionCentre[1], scene.regionCentre[2], scene.regionSize[0],
                  scene.regionSize[1], scene.regionSize[2], scene.regionYawDegrees);
    writeSampleScan(output, std::move(scene), std::string(kProgram) + " " + LUMERIS_KIT_VERSION);
    // An exception while writing skips this call, so an incomplete scan is never committed.
    output.commit();
    std::printf("%s: %llu points in WGS 84 / UTM zone 33N\nthe largest building: %s\n",
                printable(name).c_str(), arguments->points, region);
    return 0;
  } catch (const std::exception& error) { // OutputError, InputError, or out of memory
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", kProgram, error.what());
    return 1;
  }
}
