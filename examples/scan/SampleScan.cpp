// SPDX-License-Identifier: Apache-2.0
#include "scan/SampleScan.h"

#include "common/text/WidePath.h"
#include "formats/PointFile.h"
#include "formats/las/LasCopyingWriter.h"
#include "formats/las/LasGeneratingWriter.h"
#include "formats/las/LasLayout.h"

#include <SDK/Platform/LxTestFileProtocol.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <numeric>
#include <random>

namespace LumerisSample {

const char* const kSampleSceneWkt =
    "PROJCS[\"WGS 84 / UTM zone 33N\",GEOGCS[\"WGS 84\",DATUM[\"WGS_1984\",SPHEROID[\"WGS 84\","
    "6378137,298.257223563,AUTHORITY[\"EPSG\",\"7030\"]],AUTHORITY[\"EPSG\",\"6326\"]],PRIMEM["
    "\"Greenwich\",0,AUTHORITY[\"EPSG\",\"8901\"]],UNIT[\"degree\",0.0174532925199433,AUTHORITY["
    "\"EPSG\",\"9122\"]],AUTHORITY[\"EPSG\",\"4326\"]],PROJECTION[\"Transverse_Mercator\"],"
    "PARAMETER[\"latitude_of_origin\",0],PARAMETER[\"central_meridian\",15],PARAMETER["
    "\"scale_factor\",0.9996],PARAMETER[\"false_easting\",500000],PARAMETER[\"false_northing\",0],"
    "UNIT[\"metre\",1,AUTHORITY[\"EPSG\",\"9001\"]],AXIS[\"Easting\",EAST],AXIS[\"Northing\","
    "NORTH],AUTHORITY[\"EPSG\",\"32633\"]]";

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kOriginX = 512000.0; // UTM zone 33N easting and northing, in metres
constexpr double kOriginY = 4120000.0;
constexpr double kExtent = 200.0;
constexpr double kPrecision = 0.001;   // the scene is modelled to millimetres
constexpr unsigned kCopyBlock = 65536; // points copied from the scratch file at a time
constexpr double kStripWidth = 10.0;   // metres across one flight line of the written scan

/// How a surface returns a pulse: intensity (0 to 65535) and colour (0 to 255 per channel).
struct Look {
  double intensity, red, green, blue;
};
constexpr Look kGrass{30000, 95, 135, 60}; // vegetation reflects the scanner's infrared well
constexpr Look kAsphalt{9000, 90, 90, 95};
constexpr Look kWall{14000, 205, 195, 175}; // met at a grazing angle
constexpr Look kLeaves{24000, 55, 105, 45};
constexpr Look kRoofs[] = {{20000, 165, 85, 65},    // tiles
                           {32000, 185, 180, 170},  // concrete
                           {45000, 140, 150, 160}}; // metal

struct Building {
  double x, y, width, depth, height, yawDegrees;
  int roof; // index in kRoofs
};
constexpr Building kBuildings[] = {{100, 110, 36, 22, 14, 30, 0},
                                   {40, 40, 20, 14, 9, 0, 1},
                                   {160, 50, 18, 28, 11, -15, 2},
                                   {45, 160, 24, 16, 7, 10, 0},
                                   {150, 160, 16, 16, 21, 45, 1}};

struct Tree {
  double x, y, radius, crown; // crown: height of the crown's centre
};
constexpr unsigned kTrees = 40;

double terrain(double x, double y) {
  return 42.0 + 2.0 * std::sin(x / 31.0) + 1.5 * std::cos(y / 47.0) + 0.004 * x;
}

/// Two streets crossing the block, clear of the buildings.
bool onRoad(double x, double y) {
  return std::abs(y - 75) < 4 || std::abs(x - 128) < 4;
}

/// The tree whose crown covers (x, y), or null.
const Tree* treeOver(const std::vector<Tree>& trees, double x, double y) {
  for (const Tree& tree : trees) {
    if ((x - tree.x) * (x - tree.x) + (y - tree.y) * (y - tree.y) < tree.radius * tree.radius) {
      return &tree;
    }
  }
  return nullptr;
}

/// The trees of the block, each placed by a generator of its own.
std::vector<Tree> placeTrees() {
  std::vector<Tree> trees(kTrees);
  std::mt19937_64 placement;
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (unsigned t = 0; t < kTrees; ++t) {
    placement.seed(t + 1);
    trees[t].x = 10 + 180 * unit(placement);
    trees[t].y = 10 + 180 * unit(placement);
    trees[t].radius = 2 + 2 * unit(placement);
    trees[t].crown = terrain(trees[t].x, trees[t].y) + 4 + 5 * unit(placement);
  }
  return trees;
}

std::uint16_t toUint16(double value) {
  return static_cast<std::uint16_t>(std::lround(std::clamp(value, 0.0, 65535.0)));
}

} // namespace

namespace {

/// Draws the scene's points: positions and classes from one random stream, what a scanner
/// records of them (intensity, colour) from another, so that the positions stay those of the
/// scene before it had attributes.
class SceneDrawing {
public:
  explicit SceneDrawing(SampleScene& scene)
      : mScene(scene) {}

  /// Ground over the whole block: road or grass, the last of several returns under a crown.
  void ground(unsigned long long count, const std::vector<Tree>& trees) {
    for (unsigned long long i = 0; i < count; ++i) {
      const double x = kExtent * mUnit(mRandom);
      const double y = kExtent * mUnit(mRandom);
      const double patches = 1 + 0.15 * std::sin(x / 13) * std::cos(y / 17);
      const Look& surface = onRoad(x, y) ? kAsphalt : kGrass;
      if (treeOver(trees, x, y) != nullptr) {
        const unsigned returns = throughLeaves();
        emit(x, y, terrain(x, y), 2, surface, 0.4 * patches, 0.6, returns, returns);
      } else {
        emit(x, y, terrain(x, y), 2, surface, patches, 1.0, 1, 1);
      }
    }
  }

  /// Roofs and walls of the buildings, in turn.
  void buildings(unsigned long long count) {
    for (unsigned long long i = 0; i < count; ++i) {
      const Building& b = kBuildings[i % (sizeof kBuildings / sizeof kBuildings[0])];
      const double yaw = b.yawDegrees * kPi / 180.0;
      const double base = terrain(b.x, b.y);
      double u = (mUnit(mRandom) - 0.5) * b.width;
      double v = (mUnit(mRandom) - 0.5) * b.depth;
      double z = base + b.height;
      const bool wall = mUnit(mRandom) < 0.3;
      if (wall) { // push the point to the footprint's edge
        if (mUnit(mRandom) < 0.5) {
          u = (u < 0 ? -0.5 : 0.5) * b.width;
        } else {
          v = (v < 0 ? -0.5 : 0.5) * b.depth;
        }
        z = base + b.height * mUnit(mRandom);
      }
      emit(b.x + u * std::cos(yaw) - v * std::sin(yaw), b.y + u * std::sin(yaw) + v * std::cos(yaw),
           z, 6, wall ? kWall : kRoofs[b.roof], 1.0, 1.0, 1, 1);
    }
  }

  /// Crowns of the trees, in turn: deeper into a crown, a later and weaker return, in shade.
  void vegetation(unsigned long long count, const std::vector<Tree>& trees) {
    for (unsigned long long i = 0; i < count; ++i) {
      const Tree& tree = trees[i % kTrees];
      const double theta = 2 * kPi * mUnit(mRandom);
      const double phi = std::acos(2 * mUnit(mRandom) - 1);
      const double r = tree.radius * std::cbrt(mUnit(mRandom));
      const double dz = r * std::cos(phi);
      const double depth = std::clamp((tree.radius - dz) / (2 * tree.radius), 0.0, 1.0);
      const unsigned returns = throughLeaves();
      const unsigned number = 1 + std::min(returns - 1, static_cast<unsigned>(depth * returns));
      emit(tree.x + r * std::sin(phi) * std::cos(theta),
           tree.y + r * std::sin(phi) * std::sin(theta), tree.crown + dz, 5, kLeaves,
           std::pow(0.6, number - 1), 1 - 0.4 * depth, number, returns);
    }
  }

private:
  /// One point of class `cls` on `surface`: `strength` scales its intensity (later returns
  /// are weaker), `shade` its colour.
  void emit(double x, double y, double z, unsigned char cls, const Look& surface, double strength,
            double shade, unsigned returnNumber, unsigned returnCount) {
    mScene.xyz.insert(mScene.xyz.end(), {kOriginX + x, kOriginY + y, z + mNoise(mRandom)});
    mScene.classes.push_back(cls);
    mScene.intensity.push_back(
        toUint16(surface.intensity * strength * (1 + 0.12 * mSpeckle(mLook))));
    const double tint = shade * (1 + 0.05 * mSpeckle(mLook));
    for (double channel : {surface.red, surface.green, surface.blue}) {
      mScene.rgb.push_back(toUint16(257 * channel * tint));
    }
    mScene.returnNumber.push_back(static_cast<unsigned char>(returnNumber));
    mScene.returnCount.push_back(static_cast<unsigned char>(returnCount));
  }
  /// Returns of a pulse through leaves: 2 to 4.
  unsigned throughLeaves() { return 2 + static_cast<unsigned>(3 * mUnit(mLook)); }

  SampleScene& mScene;
  std::mt19937_64 mRandom{20261222};
  std::mt19937_64 mLook{20261224};
  std::uniform_real_distribution<double> mUnit{0.0, 1.0};
  std::normal_distribution<double> mNoise{0.0, 0.03};
  std::normal_distribution<double> mSpeckle{0.0, 1.0};
};

/// The box around the largest building, with room around it.
void markRegion(SampleScene& scene) {
  const Building& largest = kBuildings[0];
  scene.regionCentre[0] = kOriginX + largest.x;
  scene.regionCentre[1] = kOriginY + largest.y;
  scene.regionCentre[2] = terrain(largest.x, largest.y) + largest.height / 2;
  scene.regionSize[0] = largest.width + 4;
  scene.regionSize[1] = largest.depth + 4;
  scene.regionSize[2] = largest.height + 6;
  scene.regionYawDegrees = largest.yawDegrees;
}

} // namespace

SampleScene generateScene(unsigned long long points) {
  SampleScene scene;
  scene.xyz.reserve(3 * points);
  scene.classes.reserve(points);
  scene.intensity.reserve(points);
  scene.rgb.reserve(3 * points);
  scene.returnNumber.reserve(points);
  scene.returnCount.reserve(points);
  const std::vector<Tree> trees = placeTrees();
  const unsigned long long ground = points * 70 / 100;
  const unsigned long long buildings = points * 20 / 100;
  SceneDrawing drawing(scene);
  drawing.ground(ground, trees);
  drawing.buildings(buildings);
  drawing.vegetation(points - ground - buildings, trees);
  markRegion(scene);
  return scene;
}

namespace {

/// The order in which an aircraft records the points at `xyz`: strips along x, flown back and
/// forth, so that the chunks of a file cover parts of the block.
std::vector<std::size_t> flightOrder(const std::vector<double>& xyz) {
  struct Place {
    long long strip;
    double along; // x on the way out, -x on the way back
  };
  std::vector<Place> places(xyz.size() / 3);
  for (std::size_t i = 0; i < places.size(); ++i) {
    places[i].strip = static_cast<long long>(std::floor((xyz[3 * i + 1] - kOriginY) / kStripWidth));
    places[i].along = places[i].strip % 2 == 0 ? xyz[3 * i] : -xyz[3 * i];
  }
  std::vector<std::size_t> order(places.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const Place& p = places[a];
    const Place& q = places[b];
    return p.strip != q.strip ? p.strip < q.strip : p.along < q.along;
  });
  return order;
}

/// Copies the LAS file at `scratch` (point format 7) to `out`, each record's byte of returns
/// replaced by the next of `returns`.
void copyWithReturns(const OutputFile& scratch, const std::vector<unsigned char>& returns,
                     ByteSink& out, const std::string& software) {
  std::wstring path;
  widePath(scratch.path().c_str(), path);
  Norvane::Lumeris::SDK::Interface::LxTestFileProtocol local;
  PointFile input(local, path, scratch.name());
  const PointLayout& layout = input.layout();
  LasCopyingWriter writer(out, input, software);
  std::vector<char> records;
  const unsigned block = std::min(kCopyBlock, input.maxBlockPoints());
  std::vector<double> xyz(3 * static_cast<std::size_t>(block));
  for (unsigned long long first = 0; first < layout.count;) {
    const auto n = static_cast<unsigned>(std::min<unsigned long long>(block, layout.count - first));
    input.readBlock(first, n, records, xyz.data());
    for (unsigned i = 0; i < n; ++i) {
      char* record = records.data() + static_cast<std::size_t>(i) * layout.recordLength;
      record[Las::kRecordReturn] = static_cast<char>(returns[first + i]);
      writer.add(record, xyz.data() + 3 * static_cast<std::size_t>(i));
    }
    first += n;
  }
  writer.finish();
}

} // namespace

void writeSampleScan(ByteSink& out, SampleScene scene, const std::string& software) {
  // The points-only writer states no returns: it writes the scene to a scratch file, whose
  // records are copied to `out` with their returns set (point format 7: the return number in
  // bits 0-3, the number of returns in bits 4-7).
  OutputFile scratch = OutputFile::scratch(std::filesystem::temp_directory_path().u8string(),
                                           "lx-sample-scan-", ".las");
  const std::vector<std::size_t> order = flightOrder(scene.xyz);
  std::vector<unsigned char> returns(order.size());
  {
    GeneratedPoints points;
    points.xyz.resize(3 * order.size());
    points.classes.resize(order.size());
    points.intensity.resize(order.size());
    points.rgb.resize(3 * order.size());
    for (std::size_t to = 0; to < order.size(); ++to) {
      const std::size_t from = order[to];
      std::copy_n(scene.xyz.begin() + 3 * from, 3, points.xyz.begin() + 3 * to);
      std::copy_n(scene.rgb.begin() + 3 * from, 3, points.rgb.begin() + 3 * to);
      points.classes[to] = scene.classes[from];
      points.intensity[to] = scene.intensity[from];
      returns[to] =
          static_cast<unsigned char>(scene.returnNumber[from] | scene.returnCount[from] << 4);
    }
    scene = SampleScene();
    std::fill(points.precision, points.precision + 3, kPrecision);
    points.wkt = kSampleSceneWkt;
    writeLas(scratch, points, software);
  }
  scratch.close();
  copyWithReturns(scratch, returns, out, software);
}

} // namespace LumerisSample
