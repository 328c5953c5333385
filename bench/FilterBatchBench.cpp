// SPDX-License-Identifier: Apache-2.0
// Batch tests over 1e6 and 1e7 packed points: the library's checkPoints and checkPointList
// against a hand-written loop of the same virtual checkPoint calls and against a fully inlined
// loop of the same test (the limit), for a trivial test (dispatch cost alone) and for the sample
// oriented box (4x4 transform, then box test); and the sample box's own checkPointList override
// against the inlined loop. Each reports its heap allocations per batch, which must be 0.

#include "AllocationCounter.h"
#include "ClientClasses.h"

#include "regions/SampleRegions.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

using LumerisSample::OrientedBoxRegion;
using Norvane::Lumeris::SDK::Interface::ALxSpatialFilter;
using FilterResult = ALxSpatialFilter::FilterResult;

/// Accepts points with x > 0: next to nothing but the dispatch.
class TrivialFilter : public LumerisTest::PointTestFilter<TrivialFilter> {
public:
  static FilterResult test(const double* point) { return point[0] > 0 ? Inside : Outside; }
  FilterResult checkPoint(const double* point) const override { return test(point); }
};

const double kCentre[3] = {0, 0, 0};
const double kSize[3] = {1.6, 1.2, 2};

/// Random points in [-1, 1]^3, about half of them inside either filter.
const std::vector<double>& points(std::size_t count) {
  static std::vector<double> all;
  if (all.size() < 3 * count) {
    std::mt19937_64 random(3);
    std::uniform_real_distribution<double> unit(-1, 1);
    all.resize(3 * count);
    for (double& v : all) {
      v = unit(random);
    }
  }
  return all;
}

enum class Loop { CheckPoints, CheckPointList, VirtualLoop, InlinedLoop, Override };

template <typename Filter> void batch(benchmark::State& state, Loop loop) {
  const auto count = static_cast<unsigned int>(state.range(0));
  const double* xyz = points(count).data();
  std::vector<FilterResult> results(count);
  const Filter concrete(kCentre, kSize);
  const ALxSpatialFilter* filter = &concrete;
  benchmark::DoNotOptimize(filter); // no devirtualisation: the loops see only the base class
  const LumerisBench::HeapUse before = LumerisBench::heapUse();
  for (auto _ : state) {
    switch (loop) {
    case Loop::CheckPoints:
      filter->checkPoints(xyz, results.data(), count);
      break;
    case Loop::CheckPointList: // the library's own loop, whatever the filter overrides
      filter->ALxSpatialFilter::checkPointList(nullptr, nullptr, xyz, count, results.data());
      break;
    case Loop::VirtualLoop:
      for (std::size_t i = 0; i < count; ++i) {
        results[i] = filter->checkPoint(xyz + 3 * i);
      }
      break;
    case Loop::InlinedLoop:
      for (std::size_t i = 0; i < count; ++i) {
        results[i] = concrete.test(xyz + 3 * i);
      }
      break;
    case Loop::Override: // unknown batch bounds: the override's tight loop over every point
      filter->checkPointList(nullptr, nullptr, xyz, count, results.data());
      break;
    }
    benchmark::DoNotOptimize(results.data());
    benchmark::ClobberMemory();
  }
  const LumerisBench::HeapUse after = LumerisBench::heapUse();
  state.counters["allocations_per_batch"] =
      static_cast<double>(after.allocations - before.allocations) /
      static_cast<double>(state.iterations());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * count);
}

/// TrivialFilter with the box's constructor, so both run through one template.
class Trivial : public TrivialFilter {
public:
  Trivial(const double*, const double*) {}
};

class Box : public OrientedBoxRegion {
public:
  Box(const double* centre, const double* size)
      : OrientedBoxRegion(centre, size, 30.0) {}
};

const bool registered = [] {
  const struct {
    const char* name;
    Loop loop;
  } loops[] = {{"checkPoints", Loop::CheckPoints},
               {"checkPointList", Loop::CheckPointList},
               {"virtual-loop", Loop::VirtualLoop},
               {"inlined-loop", Loop::InlinedLoop}};
  for (const auto& loop : loops) {
    benchmark::RegisterBenchmark((std::string("batch/trivial/") + loop.name).c_str(),
                                 [l = loop.loop](benchmark::State& s) { batch<Trivial>(s, l); })
        ->Arg(1000000)
        ->Arg(10000000);
    benchmark::RegisterBenchmark((std::string("batch/box/") + loop.name).c_str(),
                                 [l = loop.loop](benchmark::State& s) { batch<Box>(s, l); })
        ->Arg(1000000)
        ->Arg(10000000);
  }
  benchmark::RegisterBenchmark("batch/box/override",
                               [](benchmark::State& s) { batch<Box>(s, Loop::Override); })
      ->Arg(1000000)
      ->Arg(10000000);
  return true;
}();

} // namespace
