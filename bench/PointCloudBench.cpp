// SPDX-License-Identifier: Apache-2.0
// Selecting the points of a region from a LAS file: the sample reader's loop (PointFile blocks
// and checkPointList) against selection through the point data interfaces (PointCloudFile and
// selectPoints), without and with the chunk index. Regions: one building (a small box) and a
// box around everything (every chunk accepted whole).
//
// The file is the samples' generated scan (LUMERIS_BENCH_POINTS points, 3 million by default),
// in acquisition order: strips 10 m wide, each crossed along x, as an airborne scan is stored.
// It is written once under the temporary folder, with its index, and read once before the runs.

#include "common/io/OutputFile.h"
#include "formats/ChunkIndex.h"
#include "formats/PointCloudFile.h"
#include "formats/PointFile.h"
#include "formats/las/LasGeneratingWriter.h"
#include "regions/SampleRegions.h"
#include "scan/SampleScan.h"
#include "selection/CloudSelection.h"

#include <SDK/Platform/LxTestFileProtocol.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

namespace {

using namespace LumerisSample;
using Norvane::Lumeris::SDK::Interface::ALxSpatialFilter;
using Norvane::Lumeris::SDK::Interface::LxTestFileProtocol;

struct ScanFile {
  std::string path;
  std::wstring wide;
  unsigned long long points = 0;
  std::unique_ptr<ALxSpatialFilter> building;
  std::unique_ptr<ALxSpatialFilter> everything;

  ScanFile() {
    const char* count = std::getenv("LUMERIS_BENCH_POINTS");
    points = count != nullptr ? std::strtoull(count, nullptr, 10) : 3000000;
    const SampleScene scene = generateScene(points);
    path = (std::filesystem::temp_directory_path() /
            ("lumeris-bench-scan-" + std::to_string(points) + ".las"))
               .string();
    wide = std::filesystem::path(path).wstring();
    std::vector<std::size_t> order(scene.classes.size());
    std::iota(order.begin(), order.end(), 0);
    const auto strip = [&](std::size_t i) { return std::floor(scene.xyz[3 * i + 1] / 10); };
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return strip(a) != strip(b) ? strip(a) < strip(b) : scene.xyz[3 * a] < scene.xyz[3 * b];
    });
    GeneratedPoints sorted;
    for (std::size_t i : order) {
      sorted.xyz.insert(sorted.xyz.end(), scene.xyz.begin() + 3 * i, scene.xyz.begin() + 3 * i + 3);
      sorted.classes.push_back(scene.classes[i]);
    }
    std::fill(sorted.precision, sorted.precision + 3, 0.001);
    OutputFile out = OutputFile::replacing(path);
    writeLas(out, sorted, "lumeris-bench");
    out.commit();

    LxTestFileProtocol local;
    const PointCloudFile cloud(local, wide, path, localFileIdentity(wide), false);
    const std::vector<char> index = cloud.buildIndex().encode(); // reads the file once, too
    std::ofstream(path + ".lxi", std::ios::binary)
        .write(index.data(), static_cast<std::streamsize>(index.size()));

    building = std::make_unique<OrientedBoxRegion>(scene.regionCentre, scene.regionSize,
                                                   scene.regionYawDegrees);
    double low[3];
    double high[3];
    cloud.getBounds(low, high);
    const double centre[3] = {(low[0] + high[0]) / 2, (low[1] + high[1]) / 2,
                              (low[2] + high[2]) / 2};
    const double size[3] = {high[0] - low[0] + 2, high[1] - low[1] + 2, high[2] - low[2] + 2};
    everything = std::make_unique<OrientedBoxRegion>(centre, size, 0);
  }
  ~ScanFile() {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    std::filesystem::remove(path + ".lxi", ignored);
  }
  const ALxSpatialFilter& region(int which) const { return which == 0 ? *building : *everything; }
};

const ScanFile& scanFile() {
  static const ScanFile file;
  return file;
}

/// The loop lx-select ran over the reader: every block read, every point tested.
void readerPath(benchmark::State& state) {
  const ScanFile& scan = scanFile();
  const ALxSpatialFilter& region = scan.region(static_cast<int>(state.range(0)));
  LxTestFileProtocol local;
  unsigned long long inside = 0;
  for (auto _ : state) {
    PointFile file(local, scan.wide, scan.path);
    const unsigned int block = file.maxBlockPoints();
    std::vector<char> records;
    std::vector<double> xyz(3 * static_cast<std::size_t>(block));
    std::vector<ALxSpatialFilter::FilterResult> results(block);
    inside = 0;
    for (unsigned long long first = 0; first < file.layout().count; first += block) {
      const auto n = static_cast<unsigned int>(
          std::min<unsigned long long>(block, file.layout().count - first));
      file.readBlock(first, n, records, xyz.data());
      double low[3] = {HUGE_VAL, HUGE_VAL, HUGE_VAL};
      double high[3] = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
      for (std::size_t i = 0; i < 3 * static_cast<std::size_t>(n); ++i) {
        low[i % 3] = std::min(low[i % 3], xyz[i]);
        high[i % 3] = std::max(high[i % 3], xyz[i]);
      }
      region.checkPointList(low, high, xyz.data(), n, results.data());
      inside += static_cast<unsigned long long>(
          std::count(results.begin(), results.begin() + n, ALxSpatialFilter::Inside));
    }
    benchmark::DoNotOptimize(inside);
  }
  state.counters["inside"] = static_cast<double>(inside);
  state.SetItemsProcessed(state.iterations() * static_cast<long long>(scan.points));
}

/// Selection through LxIPointCloudData with chunk culling; the index when `indexed`.
void interfacePath(benchmark::State& state, bool indexed) {
  const ScanFile& scan = scanFile();
  SelectionStages request;
  request.region = &scan.region(static_cast<int>(state.range(0)));
  LxTestFileProtocol local;
  SelectionResult counts;
  for (auto _ : state) {
    const PointCloudFile cloud(local, scan.wide, scan.path, localFileIdentity(scan.wide), indexed);
    if (indexed && !cloud.chunkBoxesKnown()) {
      state.SkipWithError("the index is not used");
      return;
    }
    counts =
        selectPoints([&cloud](unsigned) { return std::make_unique<PointCloudFileReader>(cloud); },
                     request, 1, [](const SelectedBlock&) {});
    benchmark::DoNotOptimize(counts);
  }
  state.counters["inside"] = static_cast<double>(counts.inside);
  state.counters["chunks_skipped"] = static_cast<double>(counts.chunksSkipped);
  state.counters["chunks_read"] = static_cast<double>(counts.chunksRead);
  state.SetItemsProcessed(state.iterations() * static_cast<long long>(scan.points));
}

void interfacesWithoutIndex(benchmark::State& state) {
  interfacePath(state, false);
}
void interfacesWithIndex(benchmark::State& state) {
  interfacePath(state, true);
}

// Argument 0: the building's box; 1: a box around everything.
BENCHMARK(readerPath)->Name("select/reader")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(interfacesWithoutIndex)
    ->Name("select/interfaces")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(interfacesWithIndex)
    ->Name("select/interfaces-indexed")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);

} // namespace
