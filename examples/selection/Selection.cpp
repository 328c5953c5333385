// SPDX-License-Identifier: Apache-2.0
#include "selection/Selection.h"

#include "common/CpuFeatures.h"
#include "common/io/ProtocolFile.h"
#include "formats/las/LasLayout.h"
#include "formats/las/LasPositions.h"
#include "formats/laz/LazContainer.h"
#include "selection/SelectionEngine.h"
#if defined(LUMERIS_SAMPLE_AVX2)
#include "selection/SelectionAvx2.h"
#endif

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace LumerisSample {
namespace {

using Norvane::Lumeris::SDK::Interface::ALxSpatialFilter;
using Norvane::Lumeris::SDK::Interface::ILxFileProtocol;
using Norvane::Lumeris::SDK::Interface::LxGenericTransformation;
using FilterResult = ALxSpatialFilter::FilterResult;

constexpr unsigned kMostBlockPoints = 16384;
constexpr unsigned kMostBlockBytes = 256 * 1024;
// Points decoded and tested at once when a block is tested point by point: 24 KiB of positions.
constexpr unsigned kRunPoints = 1024;

template <typename T> T little(const char* bytes) {
  T value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

// Decoders: one loop per record layout, with nothing decided per coordinate.

template <typename T>
void decodePly(const char* records, std::size_t count, std::size_t length, const unsigned* at,
               double* xyz) {
  const std::size_t a0 = at[0], a1 = at[1], a2 = at[2];
  for (std::size_t i = 0; i < count; ++i) {
    const char* record = records + i * length;
    xyz[3 * i] = static_cast<double>(little<T>(record + a0));
    xyz[3 * i + 1] = static_cast<double>(little<T>(record + a1));
    xyz[3 * i + 2] = static_cast<double>(little<T>(record + a2));
  }
}

void decode(const PointLayout& layout, const char* records, std::size_t count, double* xyz) {
  if (layout.format == PointFormat::Las) {
    decodeLasPositions(records, count, layout.recordLength, layout.scale, layout.offset, xyz);
  } else if (layout.doubleCoordinates) {
    decodePly<double>(records, count, layout.recordLength, layout.coordinateAt, xyz);
  } else {
    decodePly<float>(records, count, layout.recordLength, layout.coordinateAt, xyz);
  }
}

/// Whether every position `layout` can decode is finite: LAS integers times a finite scale plus
/// a finite offset, far from overflowing. PLY values are whatever the file holds.
bool alwaysFinite(const PointLayout& layout) {
  if (layout.format != PointFormat::Las) {
    return false;
  }
  for (int axis = 0; axis < 3; ++axis) {
    const double reach = std::abs(layout.scale[axis]) * 0x1p31 + std::abs(layout.offset[axis]);
    if (!(reach < DBL_MAX / 2)) {
      return false;
    }
  }
  return true;
}

/// Whether the records of `layout` are exactly packed x, y, z doubles, as positions are: PLY with
/// nothing but double x, y, z in that order.
bool packedDoublePositions(const PointLayout& layout) {
  return layout.format != PointFormat::Las && layout.doubleCoordinates &&
         layout.recordLength == 3 * sizeof(double) && layout.coordinateAt[0] == 0 &&
         layout.coordinateAt[1] == sizeof(double) && layout.coordinateAt[2] == 2 * sizeof(double);
}

/// The first value in [INT32_MIN, INT32_MAX] for which `holds`, false then true as values grow,
/// is true; INT32_MAX + 1 when there is none.
template <typename Predicate> long long firstHolding(Predicate holds) {
  long long low = INT32_MIN;
  long long high = INT32_MAX + 1LL;
  while (low < high) {
    const long long middle = low + (high - low) / 2;
    if (holds(static_cast<std::int32_t>(middle))) {
      high = middle;
    } else {
      low = middle + 1;
    }
  }
  return low;
}

/// The bounds of `region` into `low` and `high`, widened by a millionth of a millionth of their
/// size against rounding in the region's own bounds: the region accepts no point outside them.
/// False when the region has no bounds, or NaN ones.
bool widenedBounds(const ALxSpatialFilter& region, double* low, double* high) {
  if (!region.getBounds(low, high)) {
    return false;
  }
  for (int axis = 0; axis < 3; ++axis) {
    if (std::isnan(low[axis]) || std::isnan(high[axis])) {
      return false;
    }
    const double margin = (std::abs(low[axis]) + std::abs(high[axis])) * 0x1p-40;
    low[axis] -= margin;
    high[axis] += margin;
  }
  return true;
}

/// For LAS records, the integers `low` to `high` per axis that decode into the widened bounds of
/// `region`. A LAS value decodes as value * scale + offset, rounded, which never
/// decreases (or, for a negative scale, never increases) as the value grows: the integers that
/// decode into an interval are an interval, found by bisection on the decoding itself. An empty
/// range is low INT32_MAX, high INT32_MIN. False, with nothing written, when there are no such
/// ranges: not LAS, positions that may not be finite, a region without bounds or with NaN ones.
bool lasRanges(const PointLayout& layout, const ALxSpatialFilter& region, std::int32_t* low,
               std::int32_t* high) {
  double bottom[3];
  double top[3];
  if (!alwaysFinite(layout) || !widenedBounds(region, bottom, top)) {
    return false;
  }
  std::int32_t first[3];
  std::int32_t last[3];
  for (int axis = 0; axis < 3; ++axis) {
    const double from = bottom[axis];
    const double to = top[axis];
    const double scale = layout.scale[axis];
    const double offset = layout.offset[axis];
    auto decoded = [&](std::int32_t value) { return value * scale + offset; };
    const long long begin = scale > 0
                                ? firstHolding([&](std::int32_t v) { return decoded(v) >= from; })
                                : firstHolding([&](std::int32_t v) { return decoded(v) <= to; });
    const long long end = scale > 0
                              ? firstHolding([&](std::int32_t v) { return decoded(v) > to; })
                              : firstHolding([&](std::int32_t v) { return decoded(v) < from; });
    if (begin >= end) {
      first[axis] = INT32_MAX;
      last[axis] = INT32_MIN;
    } else {
      first[axis] = static_cast<std::int32_t>(begin);
      last[axis] = static_cast<std::int32_t>(end - 1);
    }
  }
  std::copy(first, first + 3, low);
  std::copy(last, last + 3, high);
  return true;
}

/// The bounds of the positions of `count` (at least 1) LAS records: their integers' bounds,
/// decoded. Decoding never reverses the order of two values (a negative scale reverses every
/// pair), so the extremes decoded are the decoded extremes.
void lasBounds(const PointLayout& layout, const char* records, unsigned count, double* low,
               double* high) {
  std::int32_t least[3] = {INT32_MAX, INT32_MAX, INT32_MAX};
  std::int32_t most[3] = {INT32_MIN, INT32_MIN, INT32_MIN};
  bool found = false;
#if defined(LUMERIS_SAMPLE_AVX2)
  if (cpuRunsAvx2() && layout.recordLength >= 16) {
    lasIntegerBoundsAvx2(records, count, layout.recordLength, least, most);
    found = true;
  }
#endif
  for (unsigned i = 0; !found && i < count; ++i) {
    for (int axis = 0; axis < 3; ++axis) {
      const std::int32_t value = little<std::int32_t>(records + i * layout.recordLength +
                                                      Las::kRecordX + Las::kCoordinateSize * axis);
      least[axis] = std::min(least[axis], value);
      most[axis] = std::max(most[axis], value);
    }
  }
  for (int axis = 0; axis < 3; ++axis) {
    const double a = least[axis] * layout.scale[axis] + layout.offset[axis];
    const double b = most[axis] * layout.scale[axis] + layout.offset[axis];
    low[axis] = layout.scale[axis] > 0 ? a : b;
    high[axis] = layout.scale[axis] > 0 ? b : a;
  }
}

/// Writes the index of each of `count` LAS records of `length` bytes whose X, Y and Z lie within
/// [low, high] of their axis to `chosen` (room for `count`; what lies past those written may
/// change), in order; returns how many.
unsigned lasCandidates(const char* records, unsigned count, std::size_t length,
                       const std::int32_t* low, const std::int32_t* high, unsigned* chosen) {
  unsigned found = 0;
  unsigned i = 0;
#if defined(LUMERIS_SAMPLE_AVX2)
  if (cpuRunsAvx2() && length >= 16) { // eight records a turn, the rest here
    i = count / 8 * 8;
    found = lasCandidatesAvx2(records, i, length, low, high, chosen);
  }
#endif
  for (; i < count; ++i) {
    const char* record = records + i * length;
    const std::int32_t x = little<std::int32_t>(record + Las::kRecordX);
    const std::int32_t y = little<std::int32_t>(record + Las::kRecordX + Las::kCoordinateSize);
    const std::int32_t z = little<std::int32_t>(record + Las::kRecordX + 2 * Las::kCoordinateSize);
    const bool inside = (x >= low[0]) & (x <= high[0]) & (y >= low[1]) & (y <= high[1]) &
                        (z >= low[2]) & (z <= high[2]);
    chosen[found] = i;
    found += inside ? 1 : 0;
  }
  return found;
}

/// Writes the index of each of `count` packed points whose x, y and z lie within [low, high] of
/// their axis (NaN never does) to `chosen` (room for `count`; what lies past those written may
/// change), in order; returns how many.
unsigned positionCandidates(const double* xyz, unsigned count, const double* low,
                            const double* high, unsigned* chosen) {
  unsigned found = 0;
  unsigned i = 0;
#if defined(LUMERIS_SAMPLE_AVX2)
  if (cpuRunsAvx2()) { // eight points a turn, the rest here
    i = count / 8 * 8;
    found = positionCandidatesAvx2(xyz, i, low, high, chosen);
  }
#endif
  for (; i < count; ++i) {
    const double* p = xyz + 3 * std::size_t{i};
    const bool inside = (p[0] >= low[0]) & (p[0] <= high[0]) & (p[1] >= low[1]) &
                        (p[1] <= high[1]) & (p[2] >= low[2]) & (p[2] <= high[2]);
    chosen[found] = i;
    found += inside ? 1 : 0;
  }
  return found;
}

/// What the workers of a selection from records share, read only.
struct RecordSelection {
  RecordSelection(const PointFile& fileIn, const SelectionStages& stagesIn,
                  const SelectionChunks& chunks)
      : file(fileIn)
      , layout(fileIn.layout())
      , stages(stagesIn)
      , region(*stagesIn.region)
      , known(chunks.known)
      , blockPoints(selectionBlockPoints(layout))
      , transformed(static_cast<bool>(stagesIn.transform))
      , chunkBoxes(chunks.points > 0 && chunks.known.empty())
      , finiteSource(LumerisSample::alwaysFinite(layout))
      , alwaysFinite(finiteSource && !transformed)
      , inPlace(packedDoublePositions(layout) && !transformed)
      , integerCandidates(!transformed && lasRanges(layout, region, low, high))
      , doubleCandidates(inPlace && widenedBounds(region, bottom, top)) {}

  const PointFile& file;
  const PointLayout& layout;
  const SelectionStages& stages;
  const ALxSpatialFilter& region;
  const std::vector<FilterResult>& known; // per chunk, or empty
  const unsigned blockPoints;
  const bool transformed;
  const bool chunkBoxes;   // chunk verdicts come from the boxes of their blocks
  const bool finiteSource; // every position the records decode to is finite
  const bool alwaysFinite; // no block needs the check for values that are not finite
  const bool inPlace;      // records are packed double positions, tested where they lie
  std::int32_t low[3];     // with integerCandidates: the LAS integers per axis that decode into
  std::int32_t high[3];    // the region's bounds
  const bool integerCandidates; // LAS records outside low to high are never decoded or tested
  double bottom[3];             // with doubleCandidates: the region's widened bounds
  double top[3];
  const bool doubleCandidates; // packed positions outside bottom to top are never tested
};

/// One worker's reading and testing of records, through a handle of its own, opened and closed
/// with the worker.
class RecordWorker : public BlockWorker {
public:
  explicit RecordWorker(const RecordSelection& shared)
      : mShared(shared)
      , mLayout(shared.layout)
      , mFile(shared.file.openHandle())
      , mReader(shared.file.openRecords(mFile))
      , mTransform(shared.transformed ? shared.stages.transform() : nullptr) {}

  void start() override {
    const std::size_t points = mShared.blockPoints;
    // The records are read into doubles, so that packed double positions can be tested where
    // they lie.
    mRecordStore.resize((points * mLayout.recordLength + sizeof(double) - 1) / sizeof(double));
    mRecords = reinterpret_cast<char*>(mRecordStore.data());
    // Packed positions are copied only as candidates, a run at a time.
    mXyz.resize(mShared.inPlace ? (mShared.doubleCandidates ? 3 * kRunPoints : 0) : 3 * points);
    mResults.resize(points);
    mChosen.resize(mShared.integerCandidates || mShared.doubleCandidates ? kRunPoints : 0);
  }

  FilterResult beginChunk(unsigned long long chunk) override {
    mKnown = mShared.known.empty() ? ALxSpatialFilter::Partial : mShared.known[chunk];
    mChunk = ChunkBounds(mShared.chunkBoxes && (!mTransform || mShared.stages.transformKeepsBoxes));
    mSource = ChunkBounds(mChunk.open && mTransform);
    return mKnown;
  }

  void testBlock(unsigned count, const SelectionOutput& output) override {
    read(output.first, count);
    if (mKnown == ALxSpatialFilter::Partial && !mBackoff.boundsDue(mChunk.open)) {
      testInRuns(mRecords, count, output);
    } else if (mShared.integerCandidates) {
      testLasBlock(count, output);
    } else if (mShared.doubleCandidates) {
      testPackedBlock(count, output);
    } else {
      const double* positions = decodeRun(mRecords, count, output);
      const FilterResult whole =
          LumerisSample::testBlock(mShared.region, positions, count, mKnown, mShared.alwaysFinite,
                                   mBackoff, mChunk, mResults.data());
      if (whole != ALxSpatialFilter::Outside) {
        output.keep(mRecords, positions, count, mResults.data(), whole == ALxSpatialFilter::Inside);
      }
    }
  }

  /// The chunk's verdict, from its blocks' bounds when no index gave it: with a transformation,
  /// as the cloud's box of the chunk is judged (boxVerdict), so that chunks count the same
  /// through either source.
  FilterResult endChunk() override {
    if (!mShared.chunkBoxes) {
      return mKnown;
    }
    if (!mTransform) {
      return mChunk.verdict(mShared.region);
    }
    return mChunk.decidable() && mSource.decidable()
               ? boxVerdict(mShared.stages, mTransform.get(), mSource.low, mSource.high)
               : ALxSpatialFilter::Partial;
  }

private:
  /// LAS: the block's bounds come from its integers, and only what is kept is decoded.
  void testLasBlock(unsigned count, const SelectionOutput& output) {
    FilterResult whole = mKnown;
    if (mKnown == ALxSpatialFilter::Partial) {
      double low[3];
      double high[3];
      lasBounds(mLayout, mRecords, count, low, high);
      whole = mShared.region.checkBox(low, high);
      mChunk.add(low, high, whole);
      mBackoff.decided(whole != ALxSpatialFilter::Partial);
    }
    if (whole == ALxSpatialFilter::Partial) {
      testInRuns(mRecords, count, output);
    } else if (whole == ALxSpatialFilter::Inside) {
      decode(mLayout, mRecords, count, mXyz.data());
      output.keep(mRecords, mXyz.data(), count, mResults.data(), true);
    }
  }

  /// Packed positions: those of a block its bounds leave undecided are tested in runs, each
  /// against the region's bounds first.
  void testPackedBlock(unsigned count, const SelectionOutput& output) {
    const auto* positions = reinterpret_cast<const double*>(mRecords);
    const FilterResult whole = blockVerdict(mShared.region, positions, count, mKnown,
                                            mShared.alwaysFinite, mBackoff, mChunk);
    if (whole == ALxSpatialFilter::Partial) {
      testInRuns(mRecords, count, output);
    } else if (whole == ALxSpatialFilter::Inside) {
      output.keep(mRecords, positions, count, mResults.data(), true);
    }
  }

  /// The positions of the `count` records at `records`: where they lie when they are packed
  /// doubles, else decoded into mXyz and transformed there when asked.
  const double* decodeRun(const char* records, unsigned count, const SelectionOutput& output) {
    if (mShared.inPlace) {
      return reinterpret_cast<const double*>(records);
    }
    double* xyz = mXyz.data();
    decode(mLayout, records, count, xyz);
    if (mTransform) {
      widenSource(xyz, count);
      output.result.untransformable += count - mTransform->transformPoints(xyz, xyz, count);
    }
    return xyz;
  }

  /// While the chunk's box is gathered, widens it by the untransformed positions of a block;
  /// one that is not finite leaves the chunk without a box.
  void widenSource(const double* xyz, unsigned count) {
    if (!mSource.open || !mChunk.open) {
      return;
    }
    double low[3];
    double high[3];
    const bool finite = selectionBounds(xyz, count, low, high) || mShared.finiteSource;
    mSource.add(low, high, finite ? ALxSpatialFilter::Inside : ALxSpatialFilter::Partial);
  }

  /// Tests the `count` points of `records` point by point, in runs small enough that their
  /// positions and results stay in the first-level cache while they are decoded, tested and kept.
  void testInRuns(const char* records, unsigned count, const SelectionOutput& output) {
    const std::size_t length = mLayout.recordLength;
    for (unsigned start = 0; start < count; start += kRunPoints) {
      const unsigned n = std::min(kRunPoints, count - start);
      const char* run = records + static_cast<std::size_t>(start) * length;
      if (mShared.integerCandidates) {
        testLasCandidates(run, n, start, output);
        continue;
      }
      if (mShared.doubleCandidates) {
        testPackedCandidates(run, n, start, output);
        continue;
      }
      const double* positions = decodeRun(run, n, output);
      mShared.region.checkPointList(nullptr, nullptr, positions, n, mResults.data());
      output.keep(run, positions, n, mResults.data(), false, start);
    }
  }

  /// LAS records outside the integer ranges that decode into the region's bounds are rejected
  /// without being decoded or tested: the region accepts no point outside its bounds.
  void testLasCandidates(const char* run, unsigned count, unsigned start,
                         const SelectionOutput& output) {
    const std::size_t length = mLayout.recordLength;
    unsigned* chosen = mChosen.data();
    const unsigned found = lasCandidates(run, count, length, mShared.low, mShared.high, chosen);
    decodeChosenLasPositions(run, length, chosen, found, mLayout.scale, mLayout.offset,
                             mXyz.data());
    testChosen(run, found, start, output);
  }

  /// Packed positions outside the region's bounds are rejected without being tested.
  void testPackedCandidates(const char* run, unsigned count, unsigned start,
                            const SelectionOutput& output) {
    const auto* positions = reinterpret_cast<const double*>(run);
    unsigned* chosen = mChosen.data();
    const unsigned found =
        positionCandidates(positions, count, mShared.bottom, mShared.top, chosen);
    if (2 * found > count) { // most are candidates: tested where they lie rather than copied
      mShared.region.checkPointList(nullptr, nullptr, positions, count, mResults.data());
      output.keep(run, positions, count, mResults.data(), false, start);
      return;
    }
    double* xyz = mXyz.data();
    for (unsigned k = 0; k < found; ++k) {
      std::memcpy(xyz + 3 * k, positions + 3 * std::size_t{chosen[k]}, 3 * sizeof(double));
    }
    testChosen(run, found, start, output);
  }

  /// Tests the `count` candidates of the run at `run` (indices in mChosen, positions in mXyz)
  /// and hands those Inside to `output`.
  void testChosen(const char* run, unsigned count, unsigned start, const SelectionOutput& output) {
    const std::size_t length = mLayout.recordLength;
    const unsigned* chosen = mChosen.data();
    const double* xyz = mXyz.data();
    mShared.region.checkPointList(nullptr, nullptr, xyz, count, mResults.data());
    const unsigned inside = keepInside(count);
    for (unsigned k = 0; k < inside; ++k) {
      output.take(start + chosen[k], run + static_cast<std::size_t>(chosen[k]) * length,
                  xyz + 3 * k);
    }
  }

  /// Moves the candidates the region put Inside (of the `count` in mChosen and mXyz, judged in
  /// mResults) to the front, in order; returns how many. Without a branch per candidate: about
  /// half of them are inside, in no order a branch would predict.
  unsigned keepInside(unsigned count) {
    unsigned* chosen = mChosen.data();
    double* xyz = mXyz.data();
    unsigned kept = 0;
    for (unsigned k = 0; k < count; ++k) {
      chosen[kept] = chosen[k];
      for (unsigned axis = 0; axis < 3; ++axis) {
        xyz[3 * kept + axis] = xyz[3 * k + axis];
      }
      kept += mResults[k] == ALxSpatialFilter::Inside ? 1 : 0;
    }
    return kept;
  }

  void read(unsigned long long first, unsigned count) { mReader->read(first, count, mRecords); }

  const RecordSelection& mShared;
  const PointLayout& mLayout;
  const ProtocolFile mFile;
  const std::unique_ptr<RecordReader> mReader;
  const std::unique_ptr<LxGenericTransformation> mTransform;
  std::vector<double> mRecordStore;
  char* mRecords = nullptr;
  std::vector<double> mXyz;
  std::vector<FilterResult> mResults;
  std::vector<unsigned> mChosen;
  FilterResult mKnown = ALxSpatialFilter::Partial;
  ChunkBounds mChunk{false};
  ChunkBounds mSource{false}; // with a transformation: the chunk's box before it
  SelectionBackoff mBackoff;
};

/// Per chunk of `points` points (0: one per block) of a file of `count`, its first point; then
/// the count.
std::vector<unsigned long long> chunkStarts(unsigned long long count, unsigned long long points) {
  std::vector<unsigned long long> first;
  for (unsigned long long start = 0; start < count; start += points) {
    first.push_back(start);
  }
  first.push_back(count);
  return first;
}

/// Compressed points: the first point of each of their chunks, then the count, so that each
/// chunk is decoded once, by one worker.
std::vector<unsigned long long> compressedChunkStarts(const PointLayout& layout) {
  const Laz::Layout& laz = *layout.laz;
  if (laz.inOrder) {
    return chunkStarts(layout.count, laz.record.chunkSize);
  }
  std::vector<unsigned long long> first;
  for (const Laz::ChunkSpan& chunk : laz.chunks) {
    first.push_back(chunk.first);
  }
  first.push_back(layout.count);
  return first;
}

} // namespace

unsigned selectionBlockPoints(const PointLayout& layout) {
  return std::max(1u, std::min(kMostBlockPoints, kMostBlockBytes / layout.recordLength));
}

unsigned selectionThreads(unsigned requested, unsigned long long blocks) {
  unsigned long long threads = requested;
  if (requested == 0) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    threads = std::min<unsigned long long>(cores, blocks / kSelectionBlocksPerThread);
  }
  threads = std::min({threads, blocks, static_cast<unsigned long long>(kMaxSelectionThreads)});
  return static_cast<unsigned>(std::max(1ull, threads));
}

SelectionResult selectPoints(const PointFile& file, const SelectionStages& stages,
                             const SelectionChunks& chunks, unsigned threads,
                             const SelectedPoints& sink, const SelectionProgress& progress) {
  if (!stages.tests.empty()) {
    throw std::invalid_argument("selectPoints: records carry no attribute values to test");
  }
  const RecordSelection shared(file, stages, chunks);
  SelectionPlan plan;
  if (chunks.points == 0 && file.layout().laz) {
    plan.chunkFirst = compressedChunkStarts(file.layout());
  } else {
    plan.chunkFirst =
        chunkStarts(file.layout().count, chunks.points > 0 ? chunks.points : shared.blockPoints);
  }
  if (!chunks.known.empty() && chunks.known.size() != plan.chunkFirst.size() - 1) {
    throw std::invalid_argument("selectPoints: one known verdict per chunk");
  }
  if (!chunks.known.empty()) {
    plan.chunksToRead = static_cast<unsigned long long>(
        chunks.known.size() -
        std::count(chunks.known.begin(), chunks.known.end(), ALxSpatialFilter::Outside));
  }
  plan.blockPoints = shared.blockPoints;
  plan.recordLength = file.layout().recordLength;
  plan.worker = [&](unsigned) { return std::make_unique<RecordWorker>(shared); };
  return runSelection(plan, threads, sink, progress);
}

} // namespace LumerisSample
