// SPDX-License-Identifier: Apache-2.0
// Drives the spatial filter's batch tests with random counts, null arrays and a checkPoint that
// throws at a random call, and holds them against the model: calls for points 0..k-1 in order at
// their own addresses, results[0..k) stored as returned, nothing else written.

#include "../ClientClasses.h"
#include "FuzzInput.h"

#include <SDK/Platform/ALxSpatialFilter.h>

#include <vector>

namespace {

using LumerisFuzz::check;

using Norvane::Lumeris::SDK::Interface::ALxSpatialFilter;
using FilterResult = ALxSpatialFilter::FilterResult;

struct Thrown {};

/// Answers call i with answers[i] and throws at call `throwAt`.
class ScriptedFilter : public LumerisTest::PointTestFilter<ScriptedFilter> {
public:
  ScriptedFilter(const std::vector<FilterResult>& answers, std::size_t throwAt)
      : mAnswers(answers)
      , mThrowAt(throwAt) {}
  FilterResult checkPoint(const double* point) const override {
    if (calls.size() == mThrowAt) {
      throw Thrown{};
    }
    calls.push_back(point);
    return mAnswers[calls.size() - 1];
  }

  mutable std::vector<const double*> calls;

private:
  const std::vector<FilterResult>& mAnswers;
  std::size_t mThrowAt;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  LumerisFuzz::Input input(data, size);
  while (!input.done()) {
    const auto count = static_cast<unsigned int>(input.between(0, 64));
    const bool list = input.byte() % 2 == 1;
    const std::uint8_t nulls = input.byte() % 4; // bit 0: points, bit 1: results
    const std::size_t throwAt = input.byte() % 2 == 0 ? SIZE_MAX : input.between(0, 70);
    std::vector<FilterResult> answers(count);
    for (FilterResult& answer : answers) {
      answer = static_cast<FilterResult>(input.int32());
    }
    if (!list && count > 0 && nulls != 0) {
      continue; // checkPoints needs both arrays once there is a point
    }

    std::vector<double> points(3 * count + 3);
    const FilterResult untouched = static_cast<FilterResult>(0x5EED5EED);
    std::vector<FilterResult> results(count + 4, untouched);
    const double* pointArray = (nulls & 1) != 0 ? nullptr : points.data();
    FilterResult* resultArray = (nulls & 2) != 0 ? nullptr : results.data();
    const double bounds[6] = {};

    ScriptedFilter filter(answers, throwAt);
    bool threw = false;
    try {
      if (list) {
        filter.checkPointList(bounds, bounds + 3, pointArray, count, resultArray);
      } else {
        filter.checkPoints(pointArray, resultArray, count);
      }
    } catch (const Thrown&) {
      threw = true;
    }

    const bool guarded = count == 0 || pointArray == nullptr || resultArray == nullptr;
    const std::size_t expectedCalls = guarded ? 0 : std::min<std::size_t>(count, throwAt);
    check(threw == (!guarded && throwAt < count), "exception passes through exactly when thrown");
    check(filter.calls.size() == expectedCalls, "one call per point up to the exception");
    for (std::size_t i = 0; i < expectedCalls; ++i) {
      check(filter.calls[i] == points.data() + 3 * i, "point i at 3 * i values");
    }
    for (std::size_t i = 0; i < results.size(); ++i) {
      check(results[i] == (i < expectedCalls ? answers[i] : untouched),
            "results stored as returned, nothing else written");
    }
  }
  return 0;
}
