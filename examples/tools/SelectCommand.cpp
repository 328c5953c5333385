// SPDX-License-Identifier: Apache-2.0
#include "tools/SelectCommand.h"

#include "common/io/OutputFile.h"
#include "common/text/CallerText.h"
#include "common/text/Console.h"
#include "common/text/Decimals.h"
#include "common/text/WidePath.h"
#include "filters/AttributeFilters.h"
#include "formats/PointCloudFile.h"
#include "formats/las/LasGeneratingWriter.h"
#include "formats/las/LasLayout.h"
#include "formats/las/LasWriter.h"
#include "formats/laz/LazWriter.h"
#include "preview/PreviewCanvas.h"
#include "protocols/Url.h"
#include "regions/SampleRegions.h"
#include "scan/SampleScan.h"
#include "selection/CloudSelection.h"
#include "selection/Selection.h"
#include "tools/RemoteInput.h"
#include "transforms/AffineTransformation.h"
#include "transforms/Reprojection.h"

#if defined(_WIN32)
#include <io.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#ifndef LUMERIS_KIT_VERSION
#error "the build defines LUMERIS_KIT_VERSION"
#endif

namespace LumerisSample {
namespace {

namespace fs = std::filesystem;
using Norvane::Lumeris::SDK::Interface::ALxAttributeFilter;
using Norvane::Lumeris::SDK::Interface::ILxFileProtocol;
using Norvane::Lumeris::SDK::Interface::LxGenericTransformation;

constexpr unsigned long long kSampleScanPoints = 3000000;
constexpr unsigned long long kProgressFrom = 1000000; // points; smaller files finish at once

bool standardErrorIsTerminal() {
#if defined(_WIN32)
  return _isatty(2) != 0;
#else
  return ::isatty(STDERR_FILENO) == 1;
#endif
}

fs::path nativePath(const std::string& text) {
#if defined(_WIN32)
  return fs::u8path(text);
#else
  return fs::path(text);
#endif
}

/// Whether --output `name` asks for compressed LAS (a .laz file).
bool compressedOutput(const std::string& name) {
  const std::string extension = nativePath(name).extension().string();
  return extension == ".laz" || extension == ".LAZ";
}

class UsageError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

struct Arguments {
  std::optional<std::string> input; // none: the generated sample scan
  std::unique_ptr<ALxSpatialFilter> region;
  std::optional<std::string> output;
  bool progress = true;
  std::vector<std::unique_ptr<ALxAttributeFilter>> where;
  std::unique_ptr<AffineTransformation> transform;
  std::optional<std::string> toCrs;
  unsigned threads = 0;               // 0: left to the selection
  std::optional<std::string> preview; // a picture of the selection, in the region's frame
  PreviewView view;                   // the region's frame and extents
  bool allowEmpty = false;            // --output of an empty selection writes a file all the same
  std::vector<std::string> columns;   // --columns: a text file's column names
  RemoteOptions remote;               // how a URL is read, and --index
};

std::vector<double> numbers(const std::string& option, const std::string& text, std::size_t least,
                            std::size_t most) {
  std::vector<double> values;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string item = text.substr(start, comma - start);
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(item.c_str(), &end);
    if (item.empty() || *end != '\0' || !std::isfinite(value) || errno == ERANGE) {
      throw UsageError(option + ": '" + item + "' is not a finite number");
    }
    values.push_back(value);
    if (comma == text.size()) {
      break;
    }
    start = comma + 1;
  }
  if (values.size() < least || values.size() > most) {
    throw UsageError(option + " takes " + std::to_string(least) +
                     (least == most ? "" : " or " + std::to_string(most)) +
                     " comma-separated numbers");
  }
  return values;
}

/// The frame of a box of `size` centred at `centre`, turned by `yawDegrees` about z: its axes,
/// and minus and plus its half sizes along them.
PreviewView boxView(const double* centre, const double* size, double yawDegrees) {
  PreviewView view;
  const double yaw = yawDegrees * 3.14159265358979323846 / 180.0;
  const double axes[3][3] = {
      {std::cos(yaw), std::sin(yaw), 0}, {-std::sin(yaw), std::cos(yaw), 0}, {0, 0, 1}};
  for (int i = 0; i < 3; ++i) {
    view.origin[i] = centre[i];
    std::copy(axes[i], axes[i] + 3, view.axes[i]);
    view.minimum[i] = -size[i] / 2;
    view.maximum[i] = size[i] / 2;
  }
  return view;
}

std::unique_ptr<ALxSpatialFilter> boxRegion(const std::string& text, PreviewView& view) {
  const std::vector<double> v = numbers("--box", text, 6, 7);
  if (v[3] <= 0 || v[4] <= 0 || v[5] <= 0) {
    throw UsageError("--box: the size must be positive on every axis");
  }
  const double yaw = v.size() == 7 ? v[6] : 0.0;
  view = boxView(v.data(), v.data() + 3, yaw);
  return std::make_unique<OrientedBoxRegion>(v.data(), v.data() + 3, yaw);
}

std::unique_ptr<ALxSpatialFilter> sphereRegion(const std::string& text, PreviewView& view) {
  const std::vector<double> v = numbers("--sphere", text, 4, 4);
  if (v[3] <= 0) {
    throw UsageError("--sphere: the radius must be positive");
  }
  const double diameter[3] = {2 * v[3], 2 * v[3], 2 * v[3]};
  view = boxView(v.data(), diameter, 0);
  return std::make_unique<SphereRegion>(v.data(), v[3]);
}

/// Takes `--transform MATRIX` or `--to-crs CRS` (`option`, `text`) into `arguments`. Throws
/// UsageError.
void takeTransformation(const std::string& option, const std::string& text, Arguments& arguments) {
  if (arguments.transform || arguments.toCrs) {
    throw UsageError("give one transformation, --transform or --to-crs");
  }
  if (option == "--to-crs") {
    arguments.toCrs = text;
    if (!Reprojection::available()) {
      throw UsageError("--to-crs: this build has no reprojection (it was built without PROJ)");
    }
    try {
      Reprojection::describeTarget(text);
    } catch (const ReprojectionError& error) {
      throw UsageError("--to-crs " + text + ": " + error.what());
    }
    return;
  }
  const std::vector<double> m = numbers("--transform", text, 16, 16);
  try {
    arguments.transform = std::make_unique<AffineTransformation>(m.data());
  } catch (const std::invalid_argument& error) {
    throw UsageError(std::string("--transform: ") + error.what());
  }
}

/// The thread count `text` names: a whole number from 1 to kMaxSelectionThreads. Throws
/// UsageError.
unsigned threadCount(const std::string& text) {
  char* end = nullptr;
  const unsigned long threads = std::strtoul(text.c_str(), &end, 10);
  if (text.empty() || text[0] < '1' || text[0] > '9' || *end != '\0' ||
      threads > kMaxSelectionThreads) {
    throw UsageError("--threads takes a whole number from 1 to " +
                     std::to_string(kMaxSelectionThreads));
  }
  return static_cast<unsigned>(threads);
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
      arguments.region = argument == "--box" ? boxRegion(value(), arguments.view)
                                             : sphereRegion(value(), arguments.view);
    } else if (argument == "--output") {
      if (arguments.output) {
        throw UsageError("give one --output");
      }
      arguments.output = value();
      const std::string extension = nativePath(*arguments.output).extension().string();
      if (extension != ".las" && extension != ".LAS" && !compressedOutput(*arguments.output)) {
        throw UsageError("--output writes LAS: name a .las or .laz file");
      }
    } else if (argument == "--where") {
      try {
        arguments.where.push_back(parseAttributeFilter(value()));
      } catch (const FilterSyntaxError& error) {
        throw UsageError(error.what());
      }
    } else if (argument == "--transform" || argument == "--to-crs") {
      takeTransformation(argument, value(), arguments);
    } else if (argument == "--threads") {
      arguments.threads = threadCount(value());
    } else if (argument == "--preview") {
      if (arguments.preview) {
        throw UsageError("give one --preview");
      }
      arguments.preview = value();
    } else if (argument == "--allow-empty") {
      arguments.allowEmpty = true;
    } else if (argument == "--columns") {
      arguments.columns = splitColumnNames(value());
    } else if (argument == "--no-progress") {
      arguments.progress = false;
    } else if (argument == "--index") {
      arguments.remote.index = value();
    } else if (isRemoteOption(argument)) {
      try {
        takeRemoteOption(argument, value(), arguments.remote);
      } catch (const std::invalid_argument& error) {
        throw UsageError(error.what());
      }
    } else if (argument.size() > 1 && argument[0] == '-') {
      throw UsageError("unknown option " + argument);
    } else if (arguments.input) {
      throw UsageError("give one input file");
    } else if (argument.empty()) {
      throw UsageError("the input file name is empty");
    } else {
      arguments.input = argument;
    }
  }
  if (arguments.input && !arguments.region) {
    throw UsageError("give a region for " + displayUrl(*arguments.input) + ": --box or --sphere");
  }
  if (arguments.remote.index && !(arguments.input && isUrl(*arguments.input))) {
    throw UsageError("--index names the index of a URL (a file's own lies beside it)");
  }
  return arguments;
}

/// "[#########...........]  45%" on standard error, when it is a terminal.
class Progress {
public:
  Progress(bool wanted, unsigned long long total)
      : mShown(wanted && total >= kProgressFrom && standardErrorIsTerminal())
      , mTotal(total) {}
  /// Whether the bar is drawn at all: when not, nobody need be told of progress.
  bool shown() const { return mShown; }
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
  SelectionResult found;
  double seconds = 0;
};

/// Seconds since `start`.
double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

/// Where the selected points go: the output file's writer and the preview, each when asked.
struct Destinations {
  LasWriter* writer = nullptr;
  PreviewCanvas* preview = nullptr;
};

/// The class of each of the `count` LAS records at `records` (`layout`'s) into `classes`.
void lasClasses(const PointLayout& layout, const char* records, unsigned count,
                std::vector<unsigned char>& classes) {
  const bool extended = layout.pointFormat >= Las::kFirstExtendedFormat;
  const unsigned at = Las::kPointFormats[layout.pointFormat].classification;
  classes.resize(count);
  for (unsigned i = 0; i < count; ++i) {
    const auto byte = static_cast<unsigned char>(records[i * layout.recordLength + at]);
    classes[i] = extended ? byte : static_cast<unsigned char>(byte & Las::kLegacyClassMask);
  }
}

/// The sink that hands the selected points to `to`, with their records to the writer and
/// their classes (LAS) to the preview; none when there is nowhere to go.
SelectedPoints delivering(const Destinations& to, const PointLayout& layout) {
  if (to.writer == nullptr && to.preview == nullptr) {
    return {};
  }
  return [to, &layout, classes = std::vector<unsigned char>()](const SelectedBlock& block) mutable {
    if (to.writer != nullptr) {
      to.writer->addBlock(block.records, block.xyz, block.count);
    }
    if (to.preview != nullptr) {
      const bool classified = layout.format == PointFormat::Las && block.records != nullptr;
      if (classified) {
        lasClasses(layout, block.records, block.count, classes);
      }
      to.preview->add(block.xyz, classified ? classes.data() : nullptr, block.count);
    }
  };
}

/// Selects from the raw records on several threads (see Selection.h), each reading through a
/// record reader of its own; chunks the index puts outside the region go unread. The selected
/// points go where `to` says, in input order.
Summary selectOnThreads(const PointCloudFile& cloud, const SelectionStages& stages,
                        const Destinations& to, const Arguments& arguments) {
  const auto start = std::chrono::steady_clock::now();
  const PointFile& file = cloud.file();
  SelectionChunks chunks;
  // Lines without an index: blocks taken in turn, so that the points delivered in order wait on
  // one block being decoded, not on a whole chunk.
  chunks.points = file.storesLines() && !cloud.chunkBoxesKnown() ? 0 : cloud.chunkPoints();
  if (cloud.chunkBoxesKnown()) {
    const std::unique_ptr<LxGenericTransformation> transform =
        stages.transform ? stages.transform() : nullptr;
    for (unsigned long long chunk = 0; chunk < cloud.getChunkCount(); ++chunk) {
      double low[3];
      double high[3];
      chunks.known.push_back(cloud.getChunkBounds(chunk, low, high)
                                 ? boxVerdict(stages, transform.get(), low, high)
                                 : ALxSpatialFilter::Partial);
    }
  }
  Progress progress(arguments.progress, file.layout().count);
  SelectionProgress tested;
  if (progress.shown()) {
    tested = [&](unsigned long long done) { progress.update(done); };
  }
  Summary summary;
  summary.found =
      selectPoints(file, stages, chunks, arguments.threads, delivering(to, file.layout()), tested);
  summary.seconds = secondsSince(start);
  return summary;
}

/// Readers of `cloud` for the workers of a selection: the first reads `cloud` itself, every
/// other a PointCloudFile of its own on `path`, opened as `cloud` was, taking the points `cloud`
/// found (so a text file is not scanned, nor compressed PCD data decoded, once a worker).
CloudReaders cloudReaders(ILxFileProtocol& protocol, const std::wstring& path,
                          const PointCloudFile& cloud, const LocalFileIdentity& local,
                          const std::vector<std::string>& columns) {
  return
      [&protocol, &path, &cloud, local, &columns](unsigned worker) -> std::unique_ptr<CloudReader> {
        if (worker == 0) {
          return std::make_unique<PointCloudFileReader>(cloud);
        }
        return std::make_unique<PointCloudFileReader>(std::make_unique<const PointCloudFile>(
            protocol, path, cloud.name(), local, true, columns, &cloud));
      };
}

/// Selects through the point data interfaces on several threads, each reading through a cloud
/// of its own from `readers`; the selected points go where `to` says, each with its record as the
/// input holds it and its position, transformed when the stages transform.
Summary select(const PointCloudFile& cloud, const CloudReaders& readers,
               const SelectionStages& stages, const Destinations& to, const Arguments& arguments) {
  const auto start = std::chrono::steady_clock::now();
  Progress progress(arguments.progress, cloud.getPointCount());
  SelectionProgress tested;
  if (progress.shown()) {
    tested = [&](unsigned long long done) { progress.update(done); };
  }
  Summary summary;
  summary.found = selectPoints(readers, stages, arguments.threads,
                               delivering(to, cloud.file().layout()), tested);
  summary.seconds = secondsSince(start);
  return summary;
}

/// A coordinate with the decimals its file holds (ten significant digits once transformed).
std::string coordinate(const PointLayout& layout, bool transformed, int axis, double value) {
  char text[64];
  if (transformed) {
    std::snprintf(text, sizeof text, "%.10g", value);
  } else if (layout.format == PointFormat::Las) {
    std::snprintf(text, sizeof text, "%.*f", decimalsFor(layout.scale[axis]), value);
  } else {
    std::snprintf(text, sizeof text, "%.*g", layout.doubleCoordinates ? 17 : 9, value);
  }
  return text;
}

/// "index: INDEX (S of N chunks skipped)" when the index was used, "index: none" otherwise.
void printIndex(const PointCloudFile& cloud, const std::string& index,
                const SelectionResult& counts) {
  if (cloud.indexState() == PointCloudFile::IndexState::Used) {
    printLine("index: %s (%llu of %llu chunks skipped)", index.c_str(), counts.chunksSkipped,
              cloud.getChunkCount());
  } else {
    printLine("index: none");
  }
}

/// The summary; `index` names the index the file was read with (NAME.lxi, or --index FILE).
void print(const PointCloudFile& cloud, const std::string& index, bool transformed,
           const Summary& summary) {
  const PointFile& file = cloud.file();
  const SelectionResult& counts = summary.found;
  printLine("file: %s (%s, %llu points)", file.name().c_str(), file.description().c_str(),
            file.layout().count);
  printLine("points read: %llu", counts.read);
  printLine("inside: %llu", counts.inside);
  printLine("outside: %llu", file.layout().count - counts.inside);
  printLine("chunks: %llu read, %llu skipped, %llu accepted whole", counts.chunksRead,
            counts.chunksSkipped, counts.chunksAccepted);
  printIndex(cloud, index, counts);
  if (transformed) {
    printLine("not transformable: %llu", counts.untransformable);
  }
  if (counts.inside > 0) {
    std::string bounds[2];
    for (int corner = 0; corner < 2; ++corner) {
      const double* values = corner == 0 ? counts.min : counts.max;
      for (int axis = 0; axis < 3; ++axis) {
        bounds[corner] +=
            (axis == 0 ? "(" : ", ") + coordinate(file.layout(), transformed, axis, values[axis]);
      }
      bounds[corner] += ")";
    }
    printLine("selection bounds: %s to %s", bounds[0].c_str(), bounds[1].c_str());
  } else {
    printLine("selection bounds: none");
  }
  const double rate = summary.seconds > 0 ? counts.read / summary.seconds : 0.0;
  printLine("time: %.3f s (%.1f million points/s)", summary.seconds, rate / 1e6);
}

/// The sample scan (writeSampleScan, as lx-sample writes it), written to a new private file in
/// the temporary folder and removed when this object goes.
class SampleScanFile {
public:
  explicit SampleScanFile(const std::string& software)
      : mFile(
            OutputFile::scratch(fs::temp_directory_path().u8string(), "lx-sample-scan-", ".las")) {
    SampleScene scene = generateScene(kSampleScanPoints);
    region = std::make_unique<OrientedBoxRegion>(scene.regionCentre, scene.regionSize,
                                                 scene.regionYawDegrees);
    view = boxView(scene.regionCentre, scene.regionSize, scene.regionYawDegrees);
    writeSampleScan(mFile, std::move(scene), software);
    mFile.close();
  }
  const std::string& path() const { return mFile.path(); }
  std::unique_ptr<ALxSpatialFilter> region;
  PreviewView view;

private:
  OutputFile mFile;
};

/// Why the operating system will not give `name` to be read as a regular file; empty when it
/// will. Opening does not wait: a FIFO without a writer is refused here, not waited for.
std::string unreadable(const std::string& name) {
#if defined(_WIN32)
  std::error_code error;
  const fs::file_status status = fs::status(nativePath(name), error);
  if (error) {
    return error.message();
  }
  return fs::is_regular_file(status) ? "" : "is not a regular file";
#else
  const int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    return std::generic_category().message(errno);
  }
  struct stat status {};
  const bool regular = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
  ::close(fd);
  return regular ? "" : "is not a regular file";
#endif
}

/// The tests of the --where filters on `cloud`'s attributes. Throws UsageError, listing the
/// attributes there are, for a name the cloud does not have.
SelectionStages attributeTests(const PointCloudFile& cloud,
                               const std::vector<std::unique_ptr<ALxAttributeFilter>>& where) {
  SelectionStages request;
  for (const auto& filter : where) {
    const std::string attribute = attributeName(*filter);
    const long long index = cloud.findAttribute(attribute);
    if (index < 0) {
      std::string names;
      for (unsigned long long a = 0; a < cloud.getAttributeCount(); ++a) {
        names += (a == 0 ? "" : ", ") + callerText([&](char* b, unsigned long long n) {
                   return cloud.getAttributeName(a, b, n);
                 });
      }
      throw UsageError("--where: " + cloud.name() + " has no attribute " + attribute + "; it has " +
                       (names.empty() ? "none" : names));
    }
    unsigned int type = 0;
    unsigned long long components = 0;
    cloud.getAttributeLayout(static_cast<unsigned long long>(index), &type, &components);
    request.tests.push_back({filter.get(), static_cast<unsigned long long>(index), components});
  }
  return request;
}

/// Refuses, before anything is read, the files the command may not write: names that are not
/// UTF-8, the input under another name, what is not a regular file, one file named twice.
void checkDestinations(const Arguments& arguments) {
  const std::vector<std::string> inputs =
      arguments.input ? std::vector<std::string>{*arguments.input} : std::vector<std::string>{};
  for (const std::optional<std::string>& destination : {arguments.output, arguments.preview}) {
    std::wstring ignored;
    if (destination && !widePath(destination->c_str(), ignored)) {
      throw OutputError(*destination + ": the name is not UTF-8 text");
    }
    if (destination) {
      checkDestination(*destination, inputs);
    }
  }
  if (arguments.preview) {
    PreviewCanvas::requirePng(*arguments.preview);
    if (arguments.output == arguments.preview) {
      throw UsageError("--output and --preview name the same file");
    }
  }
}

/// The wide path of `name`, which must be a readable regular file. Throws InputError.
std::wstring readablePath(const std::string& name) {
  std::wstring path;
  if (!widePath(name.c_str(), path)) {
    throw InputError(name + ": the name is not UTF-8 text");
  }
  const std::string refusal = unreadable(name);
  if (!refusal.empty()) {
    throw InputError(name + ": " + refusal);
  }
  return path;
}

void warnAbout(const PointCloudFile& cloud, const char* program) {
  for (const std::string& note : cloud.file().notes()) {
    errorLine("%s: %s: warning: %s", program, cloud.name().c_str(), note.c_str());
  }
  if (!cloud.indexMessage().empty()) {
    errorLine("%s: warning: %s", program, cloud.indexMessage().c_str());
  }
}

/// The stages of the selection: the attribute tests, the region and the transformation, of
/// which `reprojection` keeps the one the workers' are copies of. Throws InputError.
SelectionStages stagesFor(const PointCloudFile& cloud, const Arguments& arguments,
                          std::unique_ptr<Reprojection>& reprojection) {
  SelectionStages stages = attributeTests(cloud, arguments.where);
  stages.region = arguments.region.get();
  if (arguments.toCrs) {
    if (cloud.coordinateSystemUserDefined()) {
      throw InputError(cloud.name() +
                       ": --to-crs: the file's coordinate system is user-defined (not supported)");
    }
    const std::string source =
        callerText([&](char* b, unsigned long long n) { return cloud.getCoordinateSystem(b, n); });
    try {
      reprojection = std::make_unique<Reprojection>(source.c_str(), *arguments.toCrs);
    } catch (const ReprojectionError& error) {
      throw InputError(cloud.name() + ": --to-crs: " + error.what());
    }
    stages.transform = [source, &arguments] {
      return std::make_unique<Reprojection>(source, *arguments.toCrs);
    };
    printLine("transform: reprojection");
    printLine("target: %s", reprojection->targetName().c_str());
  } else if (arguments.transform) {
    stages.transform = [&arguments] {
      return std::make_unique<AffineTransformation>(arguments.transform->matrix());
    };
    stages.transformKeepsBoxes = true;
    printLine("transform: affine 4x4");
  }
  return stages;
}

/// Per output axis, the length one step of `file`'s grid becomes under `reprojection`, measured
/// at the centre of the bounds its header states: sqrt(sum over input axes j of the move along
/// the axis for one step along j, squared). 0 on an axis where it cannot be measured.
void measureSteps(const Reprojection& reprojection, const PointFile& file, double* steps) {
  const LasHeader& header = file.lasHeader();
  double points[12]; // the centre, then the centre one step on along x, y and z
  for (int axis = 0; axis < 3; ++axis) {
    points[axis] = header.min[axis] / 2 + header.max[axis] / 2;
  }
  for (int j = 0; j < 3; ++j) {
    std::copy(points, points + 3, points + 3 * (j + 1));
    points[3 * (j + 1) + j] += file.layout().scale[j];
  }
  double moved[12];
  const bool measured = reprojection.transformPoints(points, moved, 4) == 4;
  for (int axis = 0; axis < 3; ++axis) {
    double squares = 0;
    for (int j = 0; j < 3; ++j) {
      const double d = moved[3 * (j + 1) + axis] - moved[axis];
      squares += d * d;
    }
    steps[axis] = measured && std::isfinite(squares) ? std::sqrt(squares) : 0;
  }
}

/// The writer of --output into `output`, the positions changed as the transformation says.
std::unique_ptr<LasWriter> outputWriter(OutputFile& output, PointFile& file,
                                        const std::string& software, const Arguments& arguments,
                                        const Reprojection* reprojection) {
  ChangedPositions changed;
  if (arguments.transform) {
    changed.matrix = arguments.transform->matrix();
  }
  if (reprojection != nullptr) {
    changed.wkt = reprojection->targetWkt();
    if (file.layout().format == PointFormat::Las) {
      measureSteps(*reprojection, file, changed.steps);
    }
  }
  const bool transformed = arguments.transform || reprojection != nullptr;
  if (compressedOutput(*arguments.output)) {
    const std::string folder = fs::u8path(output.path()).parent_path().u8string();
    return std::make_unique<Laz::LazWriter>(output, folder.empty() ? "." : folder, file, software,
                                            transformed ? &changed : nullptr);
  }
  return makeLasWriter(output, file, software, transformed ? &changed : nullptr);
}

/// After the summary: says that nothing was selected, writes the preview and puts the output in
/// place, which an empty selection does only when asked. Returns the exit status.
int finish(const Arguments& arguments, const char* program, const PointCloudFile& cloud,
           const Summary& summary, std::optional<OutputFile>& output,
           const std::optional<PreviewCanvas>& preview) {
  const bool empty = summary.found.inside == 0;
  if (empty && output && !arguments.allowEmpty) {
    errorLine("%s: %s: the selection is empty: nothing written (--allow-empty writes it)", program,
              arguments.output->c_str());
    return 1;
  }
  if (empty) {
    errorLine("%s: %s: no point lies in the region", program, cloud.name().c_str());
  }
  if (preview) {
    OutputFile picture = OutputFile::replacing(*arguments.preview, {cloud.name()});
    preview->writePng(picture);
    picture.commit();
    printLine("preview: %s", arguments.preview->c_str());
  }
  if (output) {
    output->commit();
    printLine("written: %s", arguments.output->c_str());
  }
  checkStandardOutput();
  return 0;
}

int run(Arguments& arguments, const char* program, const ProtocolChooser& chooseProtocol) {
  const std::string software = std::string(program) + " " + LUMERIS_KIT_VERSION;
  checkDestinations(arguments);
  std::optional<SampleScanFile> sample;
  if (!arguments.input) {
    printLine("no input file: selecting from a generated scan of %llu points", kSampleScanPoints);
    sample.emplace(software);
    arguments.input = sample->path();
    if (!arguments.region) {
      arguments.region = std::move(sample->region);
      arguments.view = sample->view;
    }
  }
  std::optional<RemoteInput> remote;
  if (isUrl(*arguments.input)) {
    remote.emplace(*arguments.input, arguments.remote, program);
  }
  const std::string& name = remote ? remote->name() : *arguments.input;
  const std::wstring path = remote ? remote->path() : readablePath(name);
  // Before a protocol may load it; a URL's, of the version its protocol pinned.
  const LocalFileIdentity local = remote ? remote->identity() : localFileIdentity(path);
  ILxFileProtocol& protocol = remote ? remote->protocol() : chooseProtocol(path);
  PointCloudFile cloud(protocol, path, name, local, true, arguments.columns);
  warnAbout(cloud, program);
  std::unique_ptr<Reprojection> reprojection;
  const SelectionStages stages = stagesFor(cloud, arguments, reprojection);
  DescribingProcessor describer(stdout);
  arguments.region->ProcessFilter(&describer);

  std::optional<OutputFile> output;
  std::unique_ptr<LasWriter> writer;
  if (arguments.output) {
    output.emplace(OutputFile::replacing(*arguments.output, {name}));
    writer = outputWriter(*output, cloud.file(), software, arguments, reprojection.get());
  }
  std::optional<PreviewCanvas> preview;
  if (arguments.preview) {
    preview.emplace(arguments.view);
  }
  const Destinations to{writer.get(), preview ? &*preview : nullptr};
  const Summary summary =
      stages.tests.empty()
          ? selectOnThreads(cloud, stages, to, arguments)
          : select(cloud, cloudReaders(protocol, path, cloud, local, arguments.columns), stages, to,
                   arguments);
  if (writer) {
    writer->finish();
  }
  print(cloud, arguments.remote.index.value_or(cloud.name() + ".lxi"), stages.transform != nullptr,
        summary);
  if (remote) {
    remote->printTransfer();
  }
  checkStandardOutput(); // before the output replaces anything
  return finish(arguments, program, cloud, summary, output, preview);
}

void printHelp(const char* program) {
  printOwnText("usage: %s [FILE] [--box CX,CY,CZ,SX,SY,SZ[,YAW] | --sphere CX,CY,CZ,R]\n"
               "       [--where NAME=V1,V2,... | --where NAME=LO..HI]...\n"
               "       [--transform M11,M12,...,M44 | --to-crs CRS] [--output OUT.las|OUT.laz] "
               "[--allow-empty]\n"
               "       [--preview PICTURE.png] [--threads N] [--no-progress] [--columns NAMES]\n"
               "       [--index INDEX.lxi] [--ca-file FILE] [--http-cache MIB]\n"
               "       [--connect-timeout S] [--stall-timeout S] [--retries N]\n\n"
               "Selects the points of FILE (LAS 1.0-1.4 or LAZ, PLY, PCD or text) inside a\n"
               "box (centre, size, degrees about z) or a sphere (centre, radius). Without FILE\n"
               "it generates a sample scan and selects one building from it. OUT is written\n"
               "under a temporary name and replaces an existing OUT only when complete; it may\n"
               "not be FILE itself.\n\n"
               "--where keeps the points whose attribute NAME is one of the values, or lies in\n"
               "the range (ends included; LO.. and ..HI leave one open); several --where must\n"
               "all hold. --transform applies a row-major affine 4x4 matrix, --to-crs CRS\n"
               "reprojects from FILE's coordinate system, before the region test: CRS is\n"
               "AUTHORITY:CODE (such as EPSG:4326), WKT, a PROJ string (+proj=...) or the\n"
               "whole name of exactly one coordinate reference system, and the summary names\n"
               "the system taken. From LAS FILE, OUT keeps FILE's version, point format,\n"
               "VLRs, EVLRs, waveform packets and every byte of each record but X, Y, Z, which\n"
               "hold the transformed positions at a scale that keeps FILE's precision; --to-crs\n"
               "writes LAS 1.4 with the target's WKT in place of FILE's coordinate system\n"
               "records. From PLY FILE, OUT holds the transformed positions with intensity,\n"
               "classification and colour. Chunks of FILE are tested by their boxes first;\n"
               "lx-index FILE writes the index that lets chunks outside the region go unread;\n"
               "the summary says whether one was used and how many chunks it saved reading.\n"
               "A selection that holds no point is said so on standard error (exit status 0);\n"
               "its OUT is not written unless --allow-empty asks for it.\n\n"
               "--preview writes a picture of the selected points as PNG: a view from above\n"
               "over one from the side, along the region's axes, coloured by class (LAS) or by\n"
               "height, with a scale bar.\n\n"
               "--threads: how many threads test points (1 to %u; by default one per core,\n"
               "fewer for small files, and at most as many as fit their chunks in memory with\n"
               "--where); OUT is the same whatever their number.\n\n"
               "--columns x,y,z,nx,ny,nz names the columns of a text point file that does not\n"
               "name them.\n\n"
               "%s\n"
               "The index of a URL is looked for at URL.lxi (lx-index URL --output writes it),\n"
               "or read from the local INDEX.lxi that --index names; OUT stays local, and the\n"
               "summary says what the transfer cost.\n",
               program, kMaxSelectionThreads, remoteOptionsHelp());
}

} // namespace

int runSelectCommand(int argc, char** argv, const char* program, const ProtocolChooser& protocol) {
  reportBrokenPipes();
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      printHelp(program);
      return statusAfterOutput(program, 0);
    }
  }
  Arguments arguments;
  try {
    arguments = parse(argc, argv);
  } catch (const UsageError& error) {
    errorLine("%s: %s (see --help)", program, error.what());
    return 2;
  }
  try {
    return run(arguments, program, protocol);
  } catch (const UsageError& error) { // a --where name the file does not have
    errorLine("%s: %s (see --help)", program, error.what());
    return 2;
  } catch (const std::bad_alloc&) {
    errorLine("%s: %s: not enough memory", program,
              displayUrl(arguments.input.value_or("the sample scan")).c_str());
  } catch (const std::exception& error) { // InputError, OutputError
    errorLine("%s: %s", program, error.what());
  }
  return 1;
}

} // namespace LumerisSample
