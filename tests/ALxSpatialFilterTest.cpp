// SPDX-License-Identifier: Apache-2.0
// The spatial filter base: batch tests (guards, order, addresses, results, exceptions), the
// filter kind and the hand-over to processors.

#include "ClientClasses.h"

#include <SDK/Platform/ALxSpatialFilter.h>
#include <SDK/Platform/ILxSpatialFilterProcessor.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace {

using Norvane::Lumeris::SDK::Interface::ALxSpatialFilter;
using Norvane::Lumeris::SDK::Interface::ILxSpatialFilterProcessor;
using FilterResult = ALxSpatialFilter::FilterResult;

// The enumeration has std::int32_t as its underlying type, so every 32-bit value converts with a
// defined result, named or not.
FilterResult asResult(std::int32_t value) {
  return static_cast<FilterResult>(value);
}

/// Answers each call from a script (cycling) and records the address it was given. Throws at
/// call `throwAt` when set.
class ScriptedFilter : public LumerisTest::PointTestFilter<ScriptedFilter> {
public:
  // The script must not be empty: checkPoint takes the call index modulo its size.
  explicit ScriptedFilter(std::vector<FilterResult> script)
      : mScript(std::move(script)) {}

  FilterResult checkPoint(const double* point) const override {
    // Before the push, calls.size() is the zero-based index of the current call. With throwAt = 3,
    // calls 0 to 2 are answered and the fourth throws without being recorded, so `calls` holds
    // answered calls only.
    if (calls.size() == throwAt) {
      throw std::runtime_error("checkPoint failed");
    }
    calls.push_back(point);
    // The push has already happened, hence the minus one. With six script values, call 6 wraps
    // round to value 0.
    return mScript[(calls.size() - 1) % mScript.size()];
  }

  // Mutable because checkPoint is const yet has to record.
  mutable std::vector<const double*> calls;
  std::size_t throwAt = SIZE_MAX;

private:
  std::vector<FilterResult> mScript;
};

// Values no enumerator names are stored as they come: the base never interprets a result.
const std::vector<FilterResult> kScript = {ALxSpatialFilter::Inside,  ALxSpatialFilter::Outside,
                                           asResult(0x7FFFFFFF),      asResult(-5),
                                           ALxSpatialFilter::Partial, asResult(INT32_MIN)};

// Differs from every value in kScript, so a slot still holding it was not written by the filter.
constexpr FilterResult kUntouched = static_cast<FilterResult>(0x5A5A5A5A);

/// Points 0..n-1 (values irrelevant: the filter looks only at addresses) and results prefilled.
struct Batch {
  // Each point takes three consecutive doubles, so point i starts at points.data() + 3 * i.
  explicit Batch(std::size_t n)
      : points(3 * n, 0.0)
      , results(n, kUntouched) {}
  std::vector<double> points;
  std::vector<FilterResult> results;
  unsigned int count() const { return static_cast<unsigned int>(results.size()); }
};

/// The two batch entry points, run the same way.
enum class Entry { CheckPoints, CheckPointList };

// The two entry points order their trailing arguments differently: checkPoints takes results
// before count, checkPointList count before results.
void runBatch(const ALxSpatialFilter& filter, Entry entry, const double* points,
              FilterResult* results, unsigned int count) {
  if (entry == Entry::CheckPoints) {
    filter.checkPoints(points, results, count);
  } else {
    filter.checkPointList(nullptr, nullptr, points, count, results);
  }
}

TEST(SpatialFilterBatch, GuardsCallNothingAndWriteNothing) {
  struct Case {
    const char* name;
    Entry entry;
    bool nullPoints;
    bool nullResults;
    unsigned int count;
  };
  // Null arrays with a nonzero count appear for checkPointList only; the checkPoints rows cover a
  // count of zero.
  const Case cases[] = {
      {"checkPoints, count 0, null arrays", Entry::CheckPoints, true, true, 0},
      {"checkPoints, count 0", Entry::CheckPoints, false, false, 0},
      {"checkPointList, count 0, null arrays", Entry::CheckPointList, true, true, 0},
      {"checkPointList, count 0", Entry::CheckPointList, false, false, 0},
      {"checkPointList, null points", Entry::CheckPointList, true, false, 4},
      {"checkPointList, null results", Entry::CheckPointList, false, true, 4},
      {"checkPointList, both null", Entry::CheckPointList, true, true, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedFilter filter(kScript);
    // Holds four real slots even when the count passed is 0, so a stray write would replace a
    // sentinel and be seen.
    Batch batch(4);
    runBatch(filter, c.entry, c.nullPoints ? nullptr : batch.points.data(),
             c.nullResults ? nullptr : batch.results.data(), c.count);
    EXPECT_TRUE(filter.calls.empty());
    EXPECT_EQ(batch.results, std::vector<FilterResult>(4, kUntouched));
  }
}

TEST(SpatialFilterBatch, OneCallPerPointInOrderWithResultsStoredUnchanged) {
  for (Entry entry : {Entry::CheckPoints, Entry::CheckPointList}) {
    SCOPED_TRACE(entry == Entry::CheckPoints ? "checkPoints" : "checkPointList");
    ScriptedFilter filter(kScript);
    // Nine points outrun the six script values: points 6 to 8 must receive values 0 to 2 again,
    // which exercises the wrap.
    Batch batch(9);
    runBatch(filter, entry, batch.points.data(), batch.results.data(), batch.count());
    // Fatal on a mismatch, since the loop below indexes `calls` up to 8.
    ASSERT_EQ(filter.calls.size(), 9u);
    for (std::size_t i = 0; i < 9; ++i) {
      // Compares addresses, not coordinates: the filter has to be handed the caller's own memory,
      // point 2 at offset 6, not a temporary copy.
      EXPECT_EQ(filter.calls[i], batch.points.data() + 3 * i) << "point " << i;
      EXPECT_EQ(batch.results[i], kScript[i % kScript.size()]) << "result " << i;
    }
  }
}

TEST(SpatialFilterBatch, CheckPointListIgnoresItsFirstTwoArguments) {
  const double bounds[6] = {-1, -1, -1, 1, 1, 1};
  // Non-null and aligned, but with no object behind it, so it can be passed along but not
  // dereferenced.
  const double* garbage = reinterpret_cast<const double*>(alignof(double)); // never read
  struct Case {
    const char* name;
    const double* first;
    const double* second;
  };
  const Case cases[] = {{"null", nullptr, nullptr},
                        {"bounds", bounds, bounds + 3},
                        {"pointers to nothing", garbage, garbage}};

  // The results of checkPoints serve as the yardstick, so the loop also shows that both entry
  // points give the same answers for the same script.
  ScriptedFilter reference(kScript);
  Batch expected(7);
  reference.checkPoints(expected.points.data(), expected.results.data(), expected.count());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedFilter filter(kScript);
    Batch batch(7);
    filter.checkPointList(c.first, c.second, batch.points.data(), batch.count(),
                          batch.results.data());
    EXPECT_EQ(batch.results, expected.results);
    EXPECT_EQ(filter.calls.size(), 7u);
  }
}

TEST(SpatialFilterBatch, OverriddenCheckPointListLeavesCheckPointsAlone) {
  class BlockFilter : public ScriptedFilter {
  public:
    using ScriptedFilter::ScriptedFilter;
    // Only counts and never calls checkPoint, so `calls` grows only when the base's own loop runs.
    void checkPointList(const double*, const double*, const double*, unsigned int,
                        FilterResult*) const override {
      ++overrideCalls;
    }
    mutable int overrideCalls = 0;
  };
  BlockFilter filter(kScript);
  Batch batch(5);
  filter.checkPoints(batch.points.data(), batch.results.data(), batch.count());
  // checkPoints must loop by itself. If it delegated to the virtual checkPointList, this counter
  // would be 1 and `calls` would stay empty.
  EXPECT_EQ(filter.overrideCalls, 0);
  EXPECT_EQ(filter.calls.size(), 5u);
  // A call through the base reference still dispatches to the override, so `calls` remains at 5
  // and no point is tested again.
  const ALxSpatialFilter& base = filter;
  base.checkPointList(nullptr, nullptr, batch.points.data(), batch.count(), batch.results.data());
  EXPECT_EQ(filter.overrideCalls, 1);
  EXPECT_EQ(filter.calls.size(), 5u);
}

TEST(SpatialFilterBatch, ExceptionFromCheckPointKeepsEarlierResultsOnly) {
  for (Entry entry : {Entry::CheckPoints, Entry::CheckPointList}) {
    SCOPED_TRACE(entry == Entry::CheckPoints ? "checkPoints" : "checkPointList");
    ScriptedFilter filter(kScript);
    // Points 0 to 2 get their results, point 3 throws, and points 4 and 5 are never reached.
    filter.throwAt = 3;
    Batch batch(6);
    EXPECT_THROW(runBatch(filter, entry, batch.points.data(), batch.results.data(), batch.count()),
                 std::runtime_error);
    for (std::size_t i = 0; i < 6; ++i) {
      // Results must be written as each point is answered: buffering them until the end would lose
      // the first three, and clearing the array beforehand would destroy the sentinels in slots 3
      // to 5.
      EXPECT_EQ(batch.results[i], i < 3 ? kScript[i] : kUntouched) << "result " << i;
    }
  }
}

TEST(SpatialFilterKind, BaseReportsTheGenericKind) {
  const ScriptedFilter filter(kScript);
  EXPECT_EQ(filter.getType(), ALxSpatialFilter::GenericFilter);
  // Pins the numeric value as well as the name, since code built separately sees only the number.
  EXPECT_EQ(static_cast<std::int32_t>(filter.getType()), 0);
}

/// Answers `process` with a fixed verdict and records what it was handed.
class RecordingProcessor : public ILxSpatialFilterProcessor {
public:
  explicit RecordingProcessor(bool verdict)
      : mVerdict(verdict) {}
  bool process(ALxSpatialFilter* filter) override {
    // Keeps the bare pointer for comparison by identity; the processor does not own the filter.
    received.push_back(filter);
    return mVerdict;
  }
  std::vector<ALxSpatialFilter*> received;

private:
  bool mVerdict;
};

TEST(SpatialFilterProcessing, ProcessFilterHandsOverTheFilterAndItsVerdict) {
  ScriptedFilter filter(kScript);
  // With no processor to ask, the answer is true.
  EXPECT_TRUE(filter.ProcessFilter(nullptr));
  for (bool verdict : {true, false}) {
    SCOPED_TRACE(verdict);
    // A new processor for each verdict starts with an empty list, so the one-element comparison
    // below proves exactly one call, made with the filter's own address.
    RecordingProcessor processor(verdict);
    EXPECT_EQ(filter.ProcessFilter(&processor), verdict);
    EXPECT_EQ(processor.received, std::vector<ALxSpatialFilter*>{&filter});
  }
}

TEST(SpatialFilterProcessing, ProcessorSpecialMembersLeaveItsClassAndData) {
  RecordingProcessor accepting(true);
  RecordingProcessor rejecting(false);
  ScriptedFilter filter(kScript);
  ILxSpatialFilterProcessor& target = accepting;
  // Assigns only the interface part, which carries no data: mVerdict stays true in `accepting`,
  // and its class is unchanged.
  EXPECT_EQ(&(target = rejecting), &target);
  EXPECT_TRUE(target.process(&filter)); // still the accepting processor
  // Copying the whole derived object, by contrast, does bring mVerdict along, so the copy rejects
  // too.
  RecordingProcessor copy(rejecting);
  EXPECT_FALSE(copy.process(&filter));
}

TEST(SpatialFilterProcessing, ExceptionFromProcessPassesThrough) {
  class ThrowingProcessor : public ILxSpatialFilterProcessor {
  public:
    bool process(ALxSpatialFilter*) override { throw std::logic_error("refused"); }
  };
  ScriptedFilter filter(kScript);
  ThrowingProcessor processor;
  // Expects the original exception type, so ProcessFilter may neither swallow the exception nor
  // turn it into a false verdict.
  EXPECT_THROW(filter.ProcessFilter(&processor), std::logic_error);
}

} // namespace
