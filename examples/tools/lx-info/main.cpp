// SPDX-License-Identifier: Apache-2.0
// lx-info FILE [--json]: what the point data interfaces say about a LAS or PLY file: count,
// bounds, fields, attributes with their layouts and value ranges, coordinate system, metadata
// and chunks.

#include "common/PointDataCodes.h"
#include "common/io/OutputFile.h"
#include "common/text/CallerText.h"
#include "common/text/CommandLine.h"
#include "common/text/Console.h"
#include "common/text/Decimals.h"
#include "common/text/WidePath.h"
#include "formats/PointCloudFile.h"
#include "preview/PreviewCanvas.h"
#include "protocols/Url.h"
#include "tools/RemoteInput.h"
#include "transforms/Reprojection.h"

#include <SDK/Platform/LxTestFileProtocol.h>

#if defined(LUMERIS_SAMPLE_HAVE_JSON)
#include <nlohmann/json.hpp>
#endif

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <locale>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace LumerisSample;
using Norvane::Lumeris::SDK::Interface::ILxPointAttributes;
using Norvane::Lumeris::SDK::Interface::LxIPointCloudData;

constexpr unsigned kChunksListed = 20; // in the text report; --json lists every chunk
constexpr char kUserDefined[] = "user-defined (not supported)";

struct Attribute {
  std::string name;
  unsigned type = 0;
  unsigned long long components = 0;
  std::vector<double> min; // per component, over the finite values
  std::vector<double> max;
};

struct Chunk {
  unsigned long long first = 0;
  unsigned long long count = 0;
  bool boxed = false;
  double min[3] = {0, 0, 0};
  double max[3] = {0, 0, 0};
};

struct Report {
  unsigned long long points = 0;
  bool bounded = false;
  double min[3] = {0, 0, 0};
  double max[3] = {0, 0, 0};
  std::vector<std::string> fields;
  std::vector<Attribute> attributes;
  std::string coordinateSystem;   // empty when none or user-defined
  bool userDefinedSystem = false; // stated, but no system this sample can use
  std::vector<std::pair<std::string, std::string>> metadata;
  std::vector<Chunk> chunks;
  unsigned long long chunkPoints = 0; // the most a chunk may hold
  std::string chunkBoxes;             // "index" or "computed"
  bool headerBoundsDiffer = false;
};

std::string metadata(const LxIPointCloudData& cloud, const std::string& key) {
  return callerText(
      [&](char* b, unsigned long long n) { return cloud.getMetadata(key.c_str(), b, n); });
}

/// Called for each chunk while its points are at hand, with the report so far (its bounds
/// among it).
using ChunkVisitor = std::function<void(const Report& partial, const Chunk& chunk)>;

/// What `cloud` states of itself: count, bounds, fields, coordinate system and metadata.
void describeCloud(const LxIPointCloudData& cloud, Report& report) {
  report.points = cloud.getPointCount();
  report.bounded = cloud.getBounds(report.min, report.max);
  const unsigned long long mask = cloud.getFieldMask();
  for (unsigned bit = 0; bit < kFieldBitCount; ++bit) {
    if ((mask >> bit) & 1u) {
      report.fields.push_back(kFieldBitNames[bit]);
    }
  }
  report.coordinateSystem =
      callerText([&](char* b, unsigned long long n) { return cloud.getCoordinateSystem(b, n); });
  std::istringstream keys(metadata(cloud, ""));
  for (std::string key; std::getline(keys, key);) {
    report.metadata.emplace_back(key, metadata(cloud, key));
  }
}

/// The attributes' names and layouts, their ranges empty.
std::vector<Attribute> attributesOf(const ILxPointAttributes& attributes) {
  std::vector<Attribute> all;
  for (unsigned long long a = 0; a < attributes.getAttributeCount(); ++a) {
    Attribute attribute;
    attribute.name = callerText(
        [&](char* b, unsigned long long n) { return attributes.getAttributeName(a, b, n); });
    attributes.getAttributeLayout(a, &attribute.type, &attribute.components);
    attribute.min.assign(static_cast<std::size_t>(attribute.components), HUGE_VAL);
    attribute.max.assign(static_cast<std::size_t>(attribute.components), -HUGE_VAL);
    all.push_back(attribute);
  }
  return all;
}

/// Widens the ranges of `report`'s attributes by their finite values in `chunk`. The sample's
/// own file (`file`, when it is one) says why a read fails (InputError); any other source
/// fails as "values cannot be read".
void widenRanges(const ILxPointAttributes& attributes, const PointCloudFile* file,
                 const Chunk& chunk, Report& report, std::vector<double>& values) {
  for (unsigned long long a = 0; a < report.attributes.size(); ++a) {
    Attribute& attribute = report.attributes[static_cast<std::size_t>(a)];
    const auto components = static_cast<std::size_t>(attribute.components);
    values.resize(static_cast<std::size_t>(chunk.count) * components);
    if ((file != nullptr ? file->readAttribute(a, chunk.first, chunk.count, values.data())
                         : attributes.getAttributeValues(a, chunk.first, chunk.count,
                                                         values.data())) != chunk.count) {
      throw std::runtime_error("values cannot be read");
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (std::isfinite(values[i])) {
        attribute.min[i % components] = std::min(attribute.min[i % components], values[i]);
        attribute.max[i % components] = std::max(attribute.max[i % components], values[i]);
      }
    }
  }
}

/// Whether the header's box of `cloud` differs from the positions' bounds in `report` by more
/// than half a unit of the stored coordinates: a header's box may be looser.
bool headerBoxDiffers(const LxIPointCloudData& cloud, const Report& report) {
  const std::string header = metadata(cloud, "header_bounds");
  const std::string scale = metadata(cloud, "scale");
  if (!report.bounded || header.empty() || scale.empty()) {
    return false;
  }
  std::istringstream headerValues(header);
  std::istringstream scales(scale);
  double stated[6];
  double units[3];
  for (double& v : stated) {
    headerValues >> v;
  }
  for (double& v : units) {
    scales >> v;
  }
  bool differ = false;
  for (int axis = 0; axis < 3; ++axis) {
    const double tolerance = std::fabs(units[axis]) / 2;
    differ = differ || std::fabs(stated[axis] - report.min[axis]) > tolerance ||
             std::fabs(stated[3 + axis] - report.max[axis]) > tolerance;
  }
  return differ;
}

/// Everything the interfaces tell about `cloud`; value ranges take one pass over the points,
/// in which `visit` (when set) sees each chunk.
Report inspect(const LxIPointCloudData& cloud, const ILxPointAttributes& attributes, bool fromIndex,
               const ChunkVisitor& visit) {
  Report report;
  describeCloud(cloud, report);
  report.attributes = attributesOf(attributes);
  const auto* file = dynamic_cast<const PointCloudFile*>(&attributes);
  report.chunkPoints = file != nullptr ? file->chunkPoints() : PointCloudFile::kChunkPoints;
  std::vector<double> values;
  for (unsigned long long c = 0; c < cloud.getChunkCount(); ++c) {
    Chunk chunk;
    cloud.getChunkRange(c, &chunk.first, &chunk.count);
    chunk.boxed = cloud.getChunkBounds(c, chunk.min, chunk.max);
    report.chunks.push_back(chunk);
    widenRanges(attributes, file, chunk, report, values);
    if (visit) {
      visit(report, chunk);
    }
  }
  report.chunkBoxes = fromIndex ? "index" : "computed";
  report.headerBoundsDiffer = headerBoxDiffers(cloud, report);
  return report;
}

/// Whether the coordinate system `cloud` states is one no reprojection can start from: undefined
/// by the file's records, or WKT from which PROJ builds no system (where PROJ is built).
bool userDefinedSystem(const PointCloudFile& cloud, const std::string& stated) {
  const bool wkt = stated.find_first_of("[(") != std::string::npos;
  return cloud.coordinateSystemUserDefined() ||
         (wkt && Reprojection::available() && !Reprojection::buildsSource(stated));
}

/// The coordinate system as the text report shows it.
const char* systemShown(const Report& report) {
  if (report.userDefinedSystem) {
    return kUserDefined;
  }
  return report.coordinateSystem.empty() ? "none" : report.coordinateSystem.c_str();
}

std::string join(const std::vector<std::string>& items) {
  std::string joined;
  for (const std::string& item : items) {
    joined += (joined.empty() ? "" : ", ") + item;
  }
  return joined.empty() ? "none" : joined;
}

std::string range(const Attribute& attribute) {
  std::string text;
  for (std::size_t c = 0; c < attribute.min.size(); ++c) {
    char item[80];
    if (attribute.min[c] <= attribute.max[c]) {
      std::snprintf(item, sizeof item, "%.10g..%.10g", attribute.min[c], attribute.max[c]);
    } else {
      std::snprintf(item, sizeof item, "no finite value");
    }
    text += (c == 0 ? "" : ", ") + std::string(item);
  }
  return text.empty() ? "no values" : text;
}

void printText(const std::string& name, const Report& report) {
  printLine("file: %s", name.c_str());
  printLine("points: %llu", report.points);
  if (report.bounded) {
    printLine("bounds: (%.10g, %.10g, %.10g) to (%.10g, %.10g, %.10g)", report.min[0],
              report.min[1], report.min[2], report.max[0], report.max[1], report.max[2]);
  } else {
    printLine("bounds: none");
  }
  if (report.headerBoundsDiffer) {
    printLine("header bounds differ from the positions' bounds (see header_bounds)");
  }
  printLine("fields: %s", join(report.fields).c_str());
  printLine("attributes: %zu", report.attributes.size());
  for (const Attribute& attribute : report.attributes) {
    printLine("  %s: %s x %llu, %s", attribute.name.c_str(), kValueTypeNames[attribute.type],
              attribute.components, range(attribute).c_str());
  }
  printLine("coordinate system: %s", systemShown(report));
  printLine("metadata:");
  for (const auto& entry : report.metadata) {
    std::string value = entry.second;
    std::replace(value.begin(), value.end(), '\n', ' ');
    printLine("  %s: %s", entry.first.c_str(), value.c_str());
  }
  printLine("chunks: %zu of up to %llu points (boxes %s)", report.chunks.size(), report.chunkPoints,
            report.chunkBoxes == "index" ? "from the index" : "computed from the points");
  for (std::size_t c = 0; c < report.chunks.size() && c < kChunksListed; ++c) {
    const Chunk& chunk = report.chunks[c];
    const unsigned long long last = chunk.first + chunk.count - 1;
    if (chunk.boxed) {
      printLine("  %zu: points %llu to %llu, (%.10g, %.10g, %.10g) to (%.10g, %.10g, %.10g)", c,
                chunk.first, last, chunk.min[0], chunk.min[1], chunk.min[2], chunk.max[0],
                chunk.max[1], chunk.max[2]);
    } else {
      printLine("  %zu: points %llu to %llu, no box (a position is not finite)", c, chunk.first,
                last);
    }
  }
  if (report.chunks.size() > kChunksListed) {
    printLine("  ... %zu more (--json lists every chunk)", report.chunks.size() - kChunksListed);
  }
}

#if defined(LUMERIS_SAMPLE_HAVE_JSON)
/// Metadata entries whose text is a number or a list of numbers, and so JSON numbers.
const char* const kWholeNumberKeys[] = {"point_count",     "record_length",
                                        "point_format",    "file_source_id",
                                        "global_encoding", "variable_length_records"};
const char* const kNumberListKeys[] = {"scale", "offset", "header_bounds"};

template <std::size_t N> bool listed(const char* const (&keys)[N], const std::string& key) {
  return std::find(std::begin(keys), std::end(keys), key) != std::end(keys);
}

/// `text` as the JSON the key's type says: a whole number, a list of numbers, or text when it is
/// not one (never a guess: a value that does not parse stays text).
nlohmann::json metadataValue(const std::string& key, const std::string& text) {
  std::istringstream values(text);
  values.imbue(std::locale::classic());
  if (listed(kWholeNumberKeys, key)) {
    unsigned long long value = 0;
    if (values >> value && values.eof()) {
      return value;
    }
  } else if (listed(kNumberListKeys, key)) {
    nlohmann::json list = nlohmann::json::array();
    for (double value = 0; values >> value;) {
      list.push_back(value);
    }
    if (values.eof() && !list.empty()) {
      return list;
    }
  }
  return text;
}

std::string entryOf(const Report& report, const char* key) {
  for (const auto& entry : report.metadata) {
    if (entry.first == key) {
      return entry.second;
    }
  }
  return "";
}

/// Decimals per axis that the positions' grid holds (the larger of the scale's and the
/// offset's), or -1 where the cloud states no grid.
std::array<int, 3> gridDecimals(const Report& report) {
  std::array<int, 3> decimals = {-1, -1, -1};
  std::istringstream scales(entryOf(report, "scale"));
  std::istringstream offsets(entryOf(report, "offset"));
  scales.imbue(std::locale::classic());
  offsets.imbue(std::locale::classic());
  for (int& d : decimals) {
    double step = 0;
    double origin = 0;
    if (scales >> step && offsets >> origin && step != 0) {
      d = std::max(decimalsFor(step), decimalsFor(origin));
    }
  }
  return decimals;
}

/// A box as JSON, its corners on the grid's decimals where there is one.
nlohmann::json box(const double* min, const double* max, const std::array<int, 3>& decimals) {
  nlohmann::json corners[2] = {nlohmann::json::array(), nlohmann::json::array()};
  for (int axis = 0; axis < 3; ++axis) {
    const int d = decimals[static_cast<std::size_t>(axis)];
    corners[0].push_back(d < 0 ? min[axis] : roundedTo(min[axis], d));
    corners[1].push_back(d < 0 ? max[axis] : roundedTo(max[axis], d));
  }
  return {{"min", corners[0]}, {"max", corners[1]}};
}

void printJson(const std::string& name, const Report& report) {
  using nlohmann::json;
  const std::array<int, 3> decimals = gridDecimals(report);
  json out;
  out["file"] = name;
  out["points"] = report.points;
  out["bounds"] = report.bounded ? box(report.min, report.max, decimals) : json(nullptr);
  out["header_bounds_differ"] = report.headerBoundsDiffer;
  out["fields"] = report.fields;
  json attributes = json::array();
  for (const Attribute& attribute : report.attributes) {
    json ranges = json::array();
    for (std::size_t c = 0; c < attribute.min.size(); ++c) {
      ranges.push_back(attribute.min[c] <= attribute.max[c]
                           ? json{{"min", attribute.min[c]}, {"max", attribute.max[c]}}
                           : json(nullptr));
    }
    attributes.push_back({{"name", attribute.name},
                          {"type", kValueTypeNames[attribute.type]},
                          {"components", attribute.components},
                          {"range", ranges}});
  }
  out["attributes"] = attributes;
  out["coordinate_system"] =
      report.coordinateSystem.empty() ? json(nullptr) : json(report.coordinateSystem);
  out["coordinate_system_status"] = report.userDefinedSystem          ? kUserDefined
                                    : report.coordinateSystem.empty() ? "none"
                                                                      : "stated";
  json metadata = json::object();
  for (const auto& entry : report.metadata) {
    metadata[entry.first] = metadataValue(entry.first, entry.second);
  }
  out["metadata"] = metadata;
  json chunks = json::array();
  for (const Chunk& chunk : report.chunks) {
    json item = {{"first", chunk.first}, {"count", chunk.count}};
    item["box"] = chunk.boxed ? box(chunk.min, chunk.max, decimals) : json(nullptr);
    chunks.push_back(item);
  }
  out["chunks"] = {{"boxes", report.chunkBoxes}, {"list", chunks}};
  // Text from the file may hold bytes that are not UTF-8: replaced by U+FFFD rather than fail.
  // Everything but printable ASCII is a \u escape, so that no line holds a control character.
  std::istringstream lines(out.dump(2, ' ', true, json::error_handler_t::replace));
  for (std::string line; std::getline(lines, line);) {
    printLine("%s", line.c_str());
  }
}
#endif

/// Draws every position of `cloud` in the frame of its bounds, coloured by class where it has
/// classes, and writes the picture to `destination` through a temporary file. Throws
/// InputError, OutputError or std::invalid_argument (a view that cannot be drawn).
/// Draws every position of `chunk` of `cloud` on `canvas`, coloured by class where the cloud has
/// classes. Throws InputError.
void drawChunk(const PointCloudFile& cloud, const Chunk& chunk, PreviewCanvas& canvas) {
  const bool classified = (cloud.getFieldMask() & kClassificationsBit) != 0;
  const auto count = static_cast<std::size_t>(chunk.count);
  std::vector<double> xyz(3 * count);
  std::vector<unsigned char> classes(classified ? count : 0);
  cloud.readPositions(chunk.first, chunk.count, xyz.data());
  if (classified &&
      cloud.getClassifications(chunk.first, chunk.count, classes.data()) != chunk.count) {
    throw InputError(cloud.name() + ": points " + std::to_string(chunk.first) + " to " +
                     std::to_string(chunk.first + chunk.count - 1) + " cannot be read");
  }
  canvas.add(xyz.data(), classified ? classes.data() : nullptr, count);
}

/// Writes the picture of every point, drawn in the frame of the cloud's bounds, to
/// `destination` through a temporary file. Throws InputError (no position to draw) or
/// OutputError.
void writePreview(const std::optional<PreviewCanvas>& canvas, const Report& report,
                  const std::string& input, const std::string& destination) {
  if (!report.bounded || !canvas) {
    throw InputError(input + ": has no position to draw");
  }
  OutputFile output = OutputFile::replacing(destination, {input});
  canvas->writePng(output);
  output.commit();
}

constexpr char kProgram[] = "lx-info";

/// What the command line asks for.
struct Options {
  std::string input;
  std::string preview; ///< empty: no preview
  bool json = false;
  std::vector<std::string> columns; ///< --columns: a text file's column names
  RemoteOptions remote;             ///< how a URL is read
};

/// Reads the command line into `options`; returns the exit status when the command ends here
/// (help printed, or a usage error in one line), -1 when it goes on.
int parseArguments(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      printOwnText("usage: %s FILE [--json] [--preview OUT.png] [--columns NAMES]\n"
                   "       [--ca-file FILE] [--http-cache MIB] [--connect-timeout S]\n"
                   "       [--stall-timeout S] [--retries N]\n\n"
                   "Prints what the point data interfaces say about FILE (LAS 1.0-1.4 or LAZ,\n"
                   "PLY, PCD or text): count, bounds, fields, attributes with their layouts and\n"
                   "value ranges, coordinate system, metadata and chunks; --json prints the same\n"
                   "as JSON. --preview writes a picture of every point, a view from above over\n"
                   "one from the side, coloured by class (or by height when FILE has no classes),\n"
                   "with a scale bar. --columns x,y,z,nx,ny,nz names the columns of a text point\n"
                   "file that does not name them.\n\n"
                   "%s",
                   kProgram, remoteOptionsHelp());
      return statusAfterOutput(kProgram, 0);
    }
    if (argument == "--json") {
      options.json = true;
    } else if (argument == "--preview") {
      if (i + 1 == argc) {
        errorLine("%s: --preview needs a file name (see --help)", kProgram);
        return 2;
      }
      options.preview = argv[++i];
    } else if (argument == "--columns") {
      if (i + 1 == argc) {
        errorLine("%s: --columns needs the column names (see --help)", kProgram);
        return 2;
      }
      options.columns = splitColumnNames(argv[++i]);
    } else if (isRemoteOption(argument)) {
      if (i + 1 == argc) {
        errorLine("%s: %s needs a value (see --help)", kProgram, argument.c_str());
        return 2;
      }
      try {
        takeRemoteOption(argument, argv[++i], options.remote);
      } catch (const std::invalid_argument& error) {
        errorLine("%s: %s (see --help)", kProgram, error.what());
        return 2;
      }
    } else if (argument.size() > 1 && argument[0] == '-') {
      errorLine("%s: unknown option %s (see --help)", kProgram, argument.c_str());
      return 2;
    } else if (!options.input.empty()) {
      errorLine("%s: give one input file (see --help)", kProgram);
      return 2;
    } else {
      options.input = argument;
    }
  }
  if (options.input.empty()) {
    errorLine("%s: give a point file (see --help)", kProgram);
    return 2;
  }
#if !defined(LUMERIS_SAMPLE_HAVE_JSON)
  if (options.json) {
    errorLine("%s: this build has no JSON output (built without nlohmann-json)", kProgram);
    return 2;
  }
#endif
  return -1;
}

/// Reports on `options.input` (`path`, its wide form). Throws InputError, OutputError, or
/// std::bad_alloc.
void describe(const Options& options, const std::wstring& path) {
  if (!options.preview.empty()) {
    PreviewCanvas::requirePng(options.preview);
    checkDestination(options.preview, {options.input});
  }
  Norvane::Lumeris::SDK::Interface::LxTestFileProtocol local;
  std::optional<RemoteInput> remote;
  if (isUrl(options.input)) {
    remote.emplace(options.input, options.remote, kProgram);
  }
  const std::string name = remote ? remote->name() : options.input;
  const PointCloudFile cloud =
      remote ? PointCloudFile(remote->protocol(), remote->path(), name, remote->identity(), true,
                              options.columns)
             : PointCloudFile(local, path, name, localFileIdentity(path), true, options.columns);
  if (!cloud.indexMessage().empty()) {
    errorLine("%s: warning: %s", kProgram, cloud.indexMessage().c_str());
  }
  cloud.readChunkBoxes(); // the one pass that can fail first, with its reason
  std::optional<PreviewCanvas> canvas;
  ChunkVisitor draw; // the preview drawn in the same pass, each chunk while it is read
  if (!options.preview.empty()) {
    draw = [&](const Report& partial, const Chunk& chunk) {
      if (!partial.bounded) {
        return;
      }
      if (!canvas) {
        canvas.emplace(PreviewView::alignedBox(partial.min, partial.max));
      }
      drawChunk(cloud, chunk, *canvas);
    };
  }
  Report report = inspect(cloud, cloud, cloud.chunkBoxesKnown(), draw);
  report.userDefinedSystem = userDefinedSystem(cloud, report.coordinateSystem);
  if (report.userDefinedSystem) {
    report.coordinateSystem.clear();
  }
  if (!options.preview.empty()) {
    writePreview(canvas, report, name, options.preview);
  }
#if defined(LUMERIS_SAMPLE_HAVE_JSON)
  if (options.json) {
    printJson(name, report);
    if (remote) { // standard output holds only the JSON
      const HttpTransfer moved = remote->transfer();
      errorLine("transfer: %llu bytes in %llu requests", moved.bytes, moved.requests);
    }
    return;
  }
#endif
  printText(name, report);
  if (!options.preview.empty()) {
    printLine("preview: %s", options.preview.c_str());
  }
  if (remote) {
    remote->printTransfer();
  }
}

} // namespace

int main(int narrowCount, char** narrowValues) {
  reportBrokenPipes();
  LumerisSample::Utf8Arguments arguments(narrowCount, narrowValues);
  Options options;
  const int status = parseArguments(arguments.count(), arguments.values(), options);
  if (status >= 0) {
    return status;
  }
  std::wstring path;
  if (!isUrl(options.input) && !widePath(options.input.c_str(), path)) {
    errorLine("%s: %s: the name is not UTF-8 text", kProgram, options.input.c_str());
    return 1;
  }
  try {
    describe(options, path);
    checkStandardOutput();
    return 0;
  } catch (const std::exception& error) { // InputError, OutputError, or out of memory
    errorLine("%s: %s", kProgram, error.what());
    return 1;
  }
}
