// SPDX-License-Identifier: Apache-2.0
// lumeris-scan-files COUNT ORDER PREFIX: writes COUNT points of a synthetic airborne survey as
// PREFIX.las (LAS 1.2, point format 0, millimetre scale), PREFIX.ply (binary little-endian,
// double x y z holding exactly the positions the LAS file decodes to) and PREFIX.xyz (text, "x y
// z" a line to the millimetre), and prints the region the end-to-end benchmark selects, in
// lx-select's --box syntax.
//
// The survey covers 2 km x 2 km in eight north-south flight strips of 250 m, each swept in scan
// lines across the strip. ORDER "scan" stores the records as flown, so that a block of records
// covers a narrow band of one strip; "shuffled" stores the same records in a random order, so
// that every block spans the whole survey (the worst case for accepting or rejecting blocks
// whole). The region is a box turned 30 degrees about z, holding about 1.3 % of the points.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr double kOrigin[3] = {500000, 4100000, 0}; // LAS offset, the survey's south-west corner
constexpr double kScale = 0.001;
constexpr double kExtent = 2000; // metres, east and north
constexpr int kStrips = 8;       // of kExtent / kStrips metres each
constexpr double kBoxSize[3] = {260, 200, 400};
constexpr double kBoxYawDegrees = 30;
constexpr unsigned kHeaderSize = 227; // LAS 1.2 public header block
constexpr unsigned kRecordLength = 20;
constexpr std::size_t kBlockPoints = 1 << 16;

struct Point {
  std::int32_t x, y, z; // LAS integers
  std::uint16_t strip;
};

/// splitmix64: a fast, well-mixed sequence; the same files for the same arguments.
class Random {
public:
  explicit Random(std::uint64_t seed)
      : mState(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (mState += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; } // [0, 1)
  std::uint64_t below(std::uint64_t n) { return next() % n; }

private:
  std::uint64_t mState;
};

std::int32_t quantise(double value, int axis) {
  return static_cast<std::int32_t>(std::lround((value - kOrigin[axis]) / kScale));
}

double terrain(double east, double north) {
  return 120 + 15 * std::sin(east / 170) * std::cos(north / 230) + 4 * std::sin(east / 23);
}

/// The points in flight order: strip after strip, scan line after scan line.
std::vector<Point> survey(std::size_t count) {
  const double stripWidth = kExtent / kStrips;
  const double spacing = std::sqrt(kExtent * kExtent / static_cast<double>(count));
  const auto perLine = static_cast<std::size_t>(std::max(1.0, std::round(stripWidth / spacing)));
  const std::size_t perStrip = (count + kStrips - 1) / kStrips;
  const std::size_t lines = (perStrip + perLine - 1) / perLine;
  const double pitch = kExtent / static_cast<double>(lines);
  Random random(1);
  std::vector<Point> points;
  points.reserve(count);
  for (int strip = 0; strip < kStrips && points.size() < count; ++strip) {
    for (std::size_t line = 0; line < lines && points.size() < count; ++line) {
      const bool northward = strip % 2 == 0;
      const double north =
          (northward ? static_cast<double>(line) : static_cast<double>(lines - 1 - line)) * pitch;
      for (std::size_t k = 0; k < perLine && points.size() < count; ++k) {
        const std::size_t across = line % 2 == 0 ? k : perLine - 1 - k; // the mirror sweeps back
        const double east =
            (strip + (static_cast<double>(across) + random.unit()) / static_cast<double>(perLine)) *
            stripWidth;
        const double y = north + pitch * random.unit();
        const double z = terrain(east, y) + (random.below(5) == 0 ? 12 * random.unit() : 0.0);
        points.push_back({quantise(kOrigin[0] + east, 0), quantise(kOrigin[1] + y, 1),
                          quantise(kOrigin[2] + z, 2), static_cast<std::uint16_t>(strip + 1)});
      }
    }
  }
  return points;
}

template <typename T> void put(char* at, T value) {
  std::memcpy(at, &value, sizeof value);
}

double decoded(std::int32_t value, int axis) {
  return value * kScale + kOrigin[axis]; // as every reader of the file computes it
}

/// Writes `head`, then for each run of up to kBlockPoints of `count` points the bytes `block`
/// appends for it (first point, points), to `path` through a temporary file renamed into place
/// when complete; exits on failure.
template <typename Block>
void writeBlocks(const std::string& path, const std::string& head, std::size_t count, Block block) {
  const std::string partial = path + ".partial";
  std::ofstream out(partial, std::ios::binary | std::ios::trunc);
  out.write(head.data(), static_cast<std::streamsize>(head.size()));
  std::string bytes;
  for (std::size_t first = 0; first < count && out; first += kBlockPoints) {
    bytes.clear();
    block(first, std::min(kBlockPoints, count - first), bytes);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  out.close();
  std::error_code error;
  if (!out || (std::filesystem::rename(partial, path, error), error)) {
    std::fprintf(stderr, "lumeris-scan-files: %s: cannot be written\n", path.c_str());
    std::exit(1);
  }
}

/// Writes `head` and a record of `length` bytes per point, each as `fill` makes it from zeros.
template <typename Fill>
void writeFile(const std::string& path, const std::string& head, const std::vector<Point>& points,
               unsigned length, Fill fill) {
  writeBlocks(path, head, points.size(), [&](std::size_t first, std::size_t n, std::string& bytes) {
    bytes.assign(n * length, '\0');
    for (std::size_t i = 0; i < n; ++i) {
      fill(points[first + i], bytes.data() + i * length);
    }
  });
}

void writeLas(const std::string& path, const std::vector<Point>& points) {
  std::int32_t low[3] = {INT32_MAX, INT32_MAX, INT32_MAX};
  std::int32_t high[3] = {INT32_MIN, INT32_MIN, INT32_MIN};
  for (const Point& p : points) {
    const std::int32_t v[3] = {p.x, p.y, p.z};
    for (int axis = 0; axis < 3; ++axis) {
      low[axis] = std::min(low[axis], v[axis]);
      high[axis] = std::max(high[axis], v[axis]);
    }
  }
  std::string head(kHeaderSize, '\0');
  char* h = head.data();
  std::memcpy(h, "LASF", 4);
  h[24] = 1;
  h[25] = 2;
  std::strncpy(h + 26, "Lumeris SDK benchmark", 32);
  std::strncpy(h + 58, "lumeris-scan-files", 32);
  put<std::uint16_t>(h + 94, kHeaderSize);
  put<std::uint32_t>(h + 96, kHeaderSize);
  h[104] = 0;
  put<std::uint16_t>(h + 105, kRecordLength);
  put<std::uint32_t>(h + 107, static_cast<std::uint32_t>(points.size()));
  put<std::uint32_t>(h + 111, static_cast<std::uint32_t>(points.size())); // all first returns
  for (int axis = 0; axis < 3; ++axis) {
    put<double>(h + 131 + 8 * axis, kScale);
    put<double>(h + 155 + 8 * axis, kOrigin[axis]);
    put<double>(h + 179 + 16 * axis, points.empty() ? 0.0 : decoded(high[axis], axis));
    put<double>(h + 187 + 16 * axis, points.empty() ? 0.0 : decoded(low[axis], axis));
  }
  writeFile(path, head, points, kRecordLength, [](const Point& p, char* record) {
    put<std::int32_t>(record, p.x);
    put<std::int32_t>(record + 4, p.y);
    put<std::int32_t>(record + 8, p.z);
    put<std::uint16_t>(record + 12, 100); // intensity
    record[14] = 0x09;                    // return 1 of 1
    record[15] = 2;                       // ground
    put<std::uint16_t>(record + 18, p.strip);
  });
}

void writePly(const std::string& path, const std::vector<Point>& points) {
  const std::string head = "ply\nformat binary_little_endian 1.0\ncomment lumeris-scan-files\n"
                           "element vertex " +
                           std::to_string(points.size()) +
                           "\nproperty double x\nproperty double y\nproperty double z\n"
                           "end_header\n";
  writeFile(path, head, points, 24, [](const Point& p, char* record) {
    put<double>(record, decoded(p.x, 0));
    put<double>(record + 8, decoded(p.y, 1));
    put<double>(record + 16, decoded(p.z, 2));
  });
}

/// The points as text, one "x y z" line each with three decimals.
void writeXyz(const std::string& path, const std::vector<Point>& points) {
  writeBlocks(path, "", points.size(), [&](std::size_t first, std::size_t n, std::string& bytes) {
    char line[96];
    for (std::size_t i = first; i < first + n; ++i) {
      const Point& p = points[i];
      const int length = std::snprintf(line, sizeof line, "%.3f %.3f %.3f\n", decoded(p.x, 0),
                                       decoded(p.y, 1), decoded(p.z, 2));
      bytes.append(line, static_cast<std::size_t>(length));
    }
  });
}

} // namespace

int main(int argc, char** argv) {
  const std::string order = argc == 4 ? argv[2] : "";
  char* end = nullptr;
  const unsigned long long count = argc == 4 ? std::strtoull(argv[1], &end, 10) : 0;
  if (argc != 4 || *end != '\0' || count == 0 || count > UINT32_MAX ||
      (order != "scan" && order != "shuffled")) {
    std::fprintf(stderr, "usage: lumeris-scan-files COUNT scan|shuffled PREFIX\n");
    return 2;
  }
  std::vector<Point> points = survey(static_cast<std::size_t>(count));
  if (order == "shuffled") {
    Random random(2);
    for (std::size_t i = points.size() - 1; i > 0; --i) {
      std::swap(points[i], points[random.below(i + 1)]);
    }
  }
  const std::string prefix = argv[3];
  writeLas(prefix + ".las", points);
  writePly(prefix + ".ply", points);
  writeXyz(prefix + ".xyz", points);
  const double centre[3] = {kOrigin[0] + kExtent / 2, kOrigin[1] + kExtent / 2, 120};
  std::printf("%.3f,%.3f,%.3f,%g,%g,%g,%g\n", centre[0], centre[1], centre[2], kBoxSize[0],
              kBoxSize[1], kBoxSize[2], kBoxYawDegrees);
  return 0;
}
