#include "tools/SelectCommand.h"

#include "common/WidePath.h"
#include "formats/LasWriter.h"
#include "formats/PointFile.h"
#include "regions/SampleRegions.h"
#include "tools/SampleScan.h"

#if defined(_WIN32)
#include <io.h>
#include <process.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <vector>

namespace LumerisSample {
namespace {

constexpr unsigned long long kSampleScanPoints = 3000000;
constexpr unsigned long long kProgressFrom = 1000000; // points; smaller files finish at once

bool standardErrorIsTerminal() {
#if defined(_WIN32)
  return _isatty(2) != 0;
#else
  return ::isatty(STDERR_FILENO) == 1;
#endif
}

long processId() {
#if defined(_WIN32)
  return _getpid();
#else
  return static_cast<long>(::getpid());
#endif
}

class UsageError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

struct Arguments {
  std::string input; // empty: the generated sample scan
  std::unique_ptr<ALxSpatialFilter> region;
  std::string output;
  bool progress = true;
};

std::vector<double> numbers(const std::string& option, const std::string& text, std::size_t least,
                            std::size_t most) {
  std::vector<double> values;
  std::istringstream items(text);
  std::string item;
  while (std::getline(items, item, ',')) {
    char* end = nullptr;
    const double value = std::strtod(item.c_str(), &end);
    if (item.empty() || *end != '\0' || !std::isfinite(value)) {
      throw UsageError(option + ": '" + item + "' is not a number");
    }
    values.push_back(value);
  }
  if (values.size() < least || values.size() > most) {
    throw UsageError(option + " takes " + std::to_string(least) +
                     (least == most ? "" : " or " + std::to_string(most)) +
                     " comma-separated numbers");
  }
  return values;
}

std::unique_ptr<ALxSpatialFilter> boxRegion(const std::string& text) {
  const std::vector<double> v = numbers("--box", text, 6, 7);
  if (v[3] <= 0 || v[4] <= 0 || v[5] <= 0) {
    throw UsageError("--box: the size must be positive on every axis");
  }
  return std::make_unique<OrientedBoxRegion>(v.data(), v.data() + 3, v.size() == 7 ? v[6] : 0.0);
}

std::unique_ptr<ALxSpatialFilter> sphereRegion(const std::string& text) {
  const std::vector<double> v = numbers("--sphere", text, 4, 4);
  if (v[3] <= 0) {
    throw UsageError("--sphere: the radius must be positive");
  }
  return std::make_unique<SphereRegion>(v.data(), v[3]);
}

Arguments parse(int argc, char** argv) {
  Arguments arguments;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        throw UsageError(argument + " needs a value");
      }
      return argv[++i];
    };
    if (argument == "--box" || argument == "--sphere") {
      if (arguments.region) {
        throw UsageError("give one region, --box or --sphere");
      }
      arguments.region = argument == "--box" ? boxRegion(value()) : sphereRegion(value());
    } else if (argument == "--output") {
      arguments.output = value();
      const std::string extension = std::filesystem::path(arguments.output).extension().string();
      if (extension != ".las" && extension != ".LAS") {
        throw UsageError("--output writes LAS: name a .las file");
      }
    } else if (argument == "--no-progress") {
      arguments.progress = false;
    } else if (argument.size() > 1 && argument[0] == '-') {
      throw UsageError("unknown option " + argument);
    } else if (!arguments.input.empty()) {
      throw UsageError("give one input file");
    } else {
      arguments.input = argument;
    }
  }
  if (!arguments.input.empty() && !arguments.region) {
    throw UsageError("give a region for " + arguments.input + ": --box or --sphere");
  }
  return arguments;
}

/// "[#########...........]  45%" on standard error, when it is a terminal.
class Progress {
public:
  Progress(bool wanted, unsigned long long total)
      : mShown(wanted && total >= kProgressFrom && standardErrorIsTerminal())
      , mTotal(total) {}
  void update(unsigned long long done) {
    const int percent = static_cast<int>(100 * done / std::max(1ull, mTotal));
    if (!mShown || percent == mPercent) {
      return;
    }
    mPercent = percent;
    std::fprintf(stderr, "\r[%-40s] %3d%%",
                 std::string(static_cast<std::size_t>(percent * 40 / 100), '#').c_str(), percent);
  }
  ~Progress() {
    if (mShown) {
      std::fprintf(stderr, "\r%60s\r", "");
    }
  }

private:
  bool mShown;
  unsigned long long mTotal;
  int mPercent = -1;
};

struct Summary {
  unsigned long long read = 0;
  unsigned long long inside = 0;
  double min[3] = {HUGE_VAL, HUGE_VAL, HUGE_VAL};
  double max[3] = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
  double seconds = 0;
};

Summary select(PointFile& file, const ALxSpatialFilter& region, LasWriter* writer,
               bool progressWanted) {
  const auto start = std::chrono::steady_clock::now();
  const PointLayout& layout = file.layout();
  const unsigned int block = file.maxBlockPoints();
  std::vector<char> records;
  std::vector<double> xyz(3 * static_cast<std::size_t>(block));
  std::vector<ALxSpatialFilter::FilterResult> results(block);
  Progress progress(progressWanted, layout.count);
  Summary summary;
  for (unsigned long long first = 0; first < layout.count; first += block) {
    const auto n =
        static_cast<unsigned int>(std::min<unsigned long long>(block, layout.count - first));
    file.readBlock(first, n, records, xyz.data());
    double low[3] = {HUGE_VAL, HUGE_VAL, HUGE_VAL};
    double high[3] = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
    for (std::size_t i = 0; i < 3 * static_cast<std::size_t>(n); ++i) {
      low[i % 3] = std::min(low[i % 3], xyz[i]);
      high[i % 3] = std::max(high[i % 3], xyz[i]);
    }
    region.checkPointList(low, high, xyz.data(), n, results.data());
    for (unsigned int i = 0; i < n; ++i) {
      if (results[i] != ALxSpatialFilter::Inside) {
        continue;
      }
      const double* point = xyz.data() + 3 * static_cast<std::size_t>(i);
      ++summary.inside;
      for (int axis = 0; axis < 3; ++axis) {
        summary.min[axis] = std::min(summary.min[axis], point[axis]);
        summary.max[axis] = std::max(summary.max[axis], point[axis]);
      }
      if (writer != nullptr) {
        writer->add(records.data() + static_cast<std::size_t>(i) * layout.recordLength, point);
      }
    }
    summary.read += n;
    progress.update(summary.read);
  }
  summary.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return summary;
}

void print(const PointFile& file, const Summary& summary) {
  std::printf("file: %s (%s, %llu points)\n", file.name().c_str(), file.description().c_str(),
              file.layout().count);
  std::printf("points read: %llu\ninside: %llu\noutside: %llu\n", summary.read, summary.inside,
              summary.read - summary.inside);
  if (summary.inside > 0) {
    std::printf("selection bounds: (%.3f, %.3f, %.3f) to (%.3f, %.3f, %.3f)\n", summary.min[0],
                summary.min[1], summary.min[2], summary.max[0], summary.max[1], summary.max[2]);
  } else {
    std::printf("selection bounds: none\n");
  }
  const double rate = summary.seconds > 0 ? summary.read / summary.seconds : 0.0;
  std::printf("time: %.3f s (%.1f million points/s)\n", summary.seconds, rate / 1e6);
}

/// Writes the sample scan to a temporary LAS file, removed when this object goes.
class SampleScanFile {
public:
  SampleScanFile() {
    const SampleScene scene = generateScene(kSampleScanPoints);
    mPath = (std::filesystem::temp_directory_path() /
             ("lx-sample-scan-" + std::to_string(processId()) + ".las"))
                .string();
    writeLas(mPath, scene.xyz, scene.classes);
    region = std::make_unique<OrientedBoxRegion>(scene.regionCentre, scene.regionSize,
                                                 scene.regionYawDegrees);
  }
  SampleScanFile(const SampleScanFile&) = delete;
  SampleScanFile& operator=(const SampleScanFile&) = delete;
  ~SampleScanFile() {
    std::error_code ignored;
    std::filesystem::remove(mPath, ignored);
  }
  const std::string& path() const { return mPath; }
  std::unique_ptr<ALxSpatialFilter> region;

private:
  std::string mPath;
};

int run(Arguments& arguments, const ProtocolChooser& chooseProtocol) {
  std::optional<SampleScanFile> sample;
  if (arguments.input.empty()) {
    std::printf("no input file: selecting from a generated scan of %llu points\n",
                kSampleScanPoints);
    sample.emplace();
    arguments.input = sample->path();
    if (!arguments.region) {
      arguments.region = std::move(sample->region);
    }
  }
  std::wstring path;
  if (!widePath(arguments.input.c_str(), path)) {
    throw InputError(arguments.input + ": the name is not UTF-8 text");
  }
  PointFile file(chooseProtocol(path), path, arguments.input);
  DescribingProcessor describer(stdout);
  arguments.region->ProcessFilter(&describer);
  std::unique_ptr<LasWriter> writer;
  if (!arguments.output.empty()) {
    if (file.layout().format == PointFormat::Las) {
      std::vector<char> prefix(static_cast<std::size_t>(file.layout().dataOffset));
      file.readBytes(0, static_cast<int>(prefix.size()), prefix.data());
      writer = std::make_unique<LasWriter>(arguments.output, std::move(prefix), file.layout());
    } else {
      writer = std::make_unique<LasWriter>(arguments.output);
    }
  }
  const Summary summary = select(file, *arguments.region, writer.get(), arguments.progress);
  if (writer) {
    writer->finish();
  }
  print(file, summary);
  if (writer) {
    std::printf("written: %s\n", arguments.output.c_str());
  }
  return 0;
}

} // namespace

int runSelectCommand(int argc, char** argv, const char* program, const ProtocolChooser& protocol) {
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::printf("usage: %s [FILE] [--box CX,CY,CZ,SX,SY,SZ[,YAW] | --sphere CX,CY,CZ,R]\n"
                "       [--output OUT.las] [--no-progress]\n\n"
                "Selects the points of FILE (LAS 1.0-1.4 or binary little-endian PLY) inside a\n"
                "box (centre, size, degrees about z) or a sphere (centre, radius). Without FILE\n"
                "it generates a sample scan and selects one building from it.\n",
                program);
    return 0;
  }
  Arguments arguments;
  try {
    arguments = parse(argc, argv);
  } catch (const UsageError& error) {
    std::fprintf(stderr, "%s: %s (see --help)\n", program, error.what());
    return 2;
  }
  try {
    return run(arguments, protocol);
  } catch (const std::exception& error) { // InputError, OutputError, or out of memory
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", program, error.what());
    return 1;
  }
}

} // namespace LumerisSample
