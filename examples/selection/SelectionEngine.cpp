// SPDX-License-Identifier: Apache-2.0
#include "selection/SelectionEngine.h"

#include "common/CpuFeatures.h"
#if defined(LUMERIS_SAMPLE_AVX2)
#include "selection/SelectionAvx2.h"
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

namespace LumerisSample {

using Norvane::Lumeris::SDK::Interface::ALxSpatialFilter;
using Norvane::Lumeris::SDK::Interface::LxGenericTransformation;

namespace {

// Blocks of selected points waiting for the sink at most, whatever the thread count: each holds
// up to a block's records and positions (640 KiB).
constexpr std::size_t kMostSlots = 16;
constexpr std::chrono::milliseconds kProgressInterval{50}; // between reports, without a sink

/// Widens the box `low` to `high` to hold the box `from` to `to`.
void widen(double* low, double* high, const double* from, const double* to) {
  for (int axis = 0; axis < 3; ++axis) {
    low[axis] = std::min(low[axis], from[axis]);
    high[axis] = std::max(high[axis], to[axis]);
  }
}

#if defined(LUMERIS_SAMPLE_AVX2)
/// Whether `count` positions, bounded by `low` to `high` and with a NaN coordinate when `nan`,
/// are all finite: an infinite coordinate is an infinite bound.
bool finiteBounds(const double* low, const double* high, std::size_t count, bool nan) {
  if (count == 0) {
    return true;
  }
  const auto finite = [](double v) { return v > -HUGE_VAL && v < HUGE_VAL; };
  return !nan && finite(low[0]) && finite(low[1]) && finite(low[2]) && finite(high[0]) &&
         finite(high[1]) && finite(high[2]);
}
#endif

/// Block numbers: chunk c's blocks are mFirstBlock[c] to mFirstBlock[c + 1].
std::vector<unsigned long long> blockNumbers(const SelectionPlan& plan) {
  std::vector<unsigned long long> first(plan.chunkFirst.size(), 0);
  for (std::size_t c = 0; c + 1 < plan.chunkFirst.size(); ++c) {
    const unsigned long long points = plan.chunkFirst[c + 1] - plan.chunkFirst[c];
    first[c + 1] = first[c] + (points + plan.blockPoints - 1) / plan.blockPoints;
  }
  return first;
}

/// The box of the eight corners of `low` to `high` as `transform` maps them, into `low` and
/// `high`; false when a corner cannot be mapped.
bool transformBox(const LxGenericTransformation& transform, double* low, double* high) {
  double corners[24];
  for (int c = 0; c < 8; ++c) {
    corners[3 * c] = (c & 1) ? high[0] : low[0];
    corners[3 * c + 1] = (c & 2) ? high[1] : low[1];
    corners[3 * c + 2] = (c & 4) ? high[2] : low[2];
  }
  if (transform.transformPoints(corners, corners, 8) != 8) {
    return false;
  }
  selectionBounds(corners, 8, low, high);
  return true;
}

/// Writes the index of each of the `count` results that is Inside to `chosen` (room for `count`),
/// in order; returns how many. Without a branch per result: few are Inside, in no order a branch
/// would predict.
unsigned insideResults(const SelectionVerdict* results, unsigned count, unsigned* chosen) {
  unsigned found = 0;
  unsigned i = 0;
#if defined(LUMERIS_SAMPLE_AVX2)
  if (cpuRunsAvx2()) { // eight results a turn, the rest here
    i = count / 8 * 8;
    found = matchingResultsAvx2(results, i, ALxSpatialFilter::Inside, chosen);
  }
#endif
  for (; i < count; ++i) {
    chosen[found] = i;
    found += results[i] == ALxSpatialFilter::Inside ? 1 : 0;
  }
  return found;
}

/// One worker's share of the result, on a cache line of its own: workers update theirs at once.
struct alignas(64) Tally {
  SelectionResult result;
};

/// The workers and the hand-off of their slots to the sink.
class Selection {
public:
  Selection(const SelectionPlan& plan, unsigned workers, bool ordered)
      : mPlan(plan)
      , mChunks(plan.chunkFirst.size() - 1)
      , mFirstBlock(blockNumbers(plan))
      , mBlocks(mFirstBlock.back())
      , mOrdered(ordered)
      , mSlots(ordered ? std::min<std::size_t>(2 * static_cast<std::size_t>(workers), kMostSlots)
                       : 0)
      , mTallies(workers) {}

  /// The work of worker `index` through its own `worker`; records the first failure of any.
  void work(unsigned index, BlockWorker& worker) {
    try {
      worker.start();
      for (unsigned long long chunk = mNext++; chunk < mChunks; chunk = mNext++) {
        if (!workOnChunk(chunk, worker, mTallies[index].result)) {
          return;
        }
      }
    } catch (...) {
      fail(std::current_exception());
    }
  }

  /// Runs on the calling thread until every block is done: hands the slots to `sink` in order,
  /// and reports progress.
  void drive(const SelectedPoints& sink, const SelectionProgress& progress) {
    SelectionSlot taken;
    std::unique_lock<std::mutex> lock(mMutex);
    while (!mFailure && mHandedOn < mBlocks) {
      if (!(mOrdered ? takeNext(taken) : blocksFinished())) {
        if (progress && !mOrdered) { // the workers wake this thread only at the end
          mChanged.wait_for(lock, kProgressInterval);
        } else {
          mChanged.wait(lock);
        }
        continue;
      }
      const unsigned long long done = mDone;
      lock.unlock();
      if (mOrdered && taken.count > 0) {
        sink(SelectedBlock{taken.count, taken.xyz.get(), taken.records.get(), taken.first,
                           taken.offsets.get()});
      }
      if (progress) {
        progress(done);
      }
      lock.lock();
    }
  }

  /// Stops the workers at their next block, as after a failure; keeps the first failure.
  void fail(std::exception_ptr failure) {
    const std::lock_guard<std::mutex> lock(mMutex);
    if (!mFailure) {
      mFailure = failure;
    }
    mStop = true;
    mChanged.notify_all();
    mRoom.notify_all();
  }

  void rethrow() const {
    if (mFailure) {
      std::rethrow_exception(mFailure);
    }
  }

  SelectionResult result() const {
    SelectionResult result;
    for (const Tally& tally : mTallies) {
      result.merge(tally.result);
    }
    return result;
  }

private:
  /// Tests the blocks of `chunk` and counts it; false when the selection stopped.
  bool workOnChunk(unsigned long long chunk, BlockWorker& worker, SelectionResult& result) {
    const SelectionVerdict known = worker.beginChunk(chunk);
    const unsigned long long end = mPlan.chunkFirst[chunk + 1];
    unsigned long long first = mPlan.chunkFirst[chunk];
    for (unsigned long long block = mFirstBlock[chunk]; block < mFirstBlock[chunk + 1]; ++block) {
      const auto count =
          static_cast<unsigned>(std::min<unsigned long long>(mPlan.blockPoints, end - first));
      SelectionSlot* slot = mOrdered ? claimSlot(block, first, count) : nullptr;
      if (mStop.load(std::memory_order_relaxed)) {
        return false;
      }
      if (known != ALxSpatialFilter::Outside) {
        worker.testBlock(count, {result, slot, mPlan.recordLength, first});
      }
      finished(slot, count);
      first += count;
    }
    if (known == ALxSpatialFilter::Outside) {
      ++result.chunksSkipped;
      return true;
    }
    // Read from the source: a chunk its read bounds put outside was read all the same.
    ++(worker.endChunk() == ALxSpatialFilter::Inside ? result.chunksAccepted : result.chunksRead);
    result.read += end - mPlan.chunkFirst[chunk];
    return true;
  }

  /// Waits until block `block` has a free slot and readies it for `count` points from `first`
  /// on; null when the
  /// selection stops instead.
  SelectionSlot* claimSlot(unsigned long long block, unsigned long long first, unsigned count) {
    {
      std::unique_lock<std::mutex> lock(mMutex);
      mRoom.wait(lock, [&] { return mStop || block < mHandedOn + mSlots.size(); });
      if (mStop) {
        return nullptr;
      }
    }
    SelectionSlot& slot = mSlots[block % mSlots.size()];
    slot.first = first;
    slot.points = count;
    slot.count = 0;
    if (!slot.records) {
      const std::size_t points = mPlan.blockPoints;
      slot.records.reset(new char[std::max<std::size_t>(1, points * mPlan.recordLength)]);
      slot.xyz.reset(new double[3 * points]);
      slot.offsets.reset(new unsigned[points]);
    }
    return &slot;
  }

  void finished(SelectionSlot* slot, unsigned points) {
    const std::lock_guard<std::mutex> lock(mMutex);
    if (slot != nullptr) {
      slot->ready = true;
    } else {
      mDone += points;
    }
    // Waking the calling thread costs the worker a system call, a tenth of a block's time: it
    // is woken per block only to hand the blocks on; progress it reads every kProgressInterval.
    if (++mFinishedBlocks == mBlocks || mOrdered) {
      mChanged.notify_all();
    }
  }

  /// With the lock held: takes the next block's slot into `taken` when it is ready.
  bool takeNext(SelectionSlot& taken) {
    SelectionSlot& next = mSlots[mHandedOn % mSlots.size()];
    if (!next.ready) {
      return false;
    }
    std::swap(taken, next); // keeps both buffers' capacity in use, in turn
    next.ready = false;
    ++mHandedOn;
    mDone += taken.points;
    mRoom.notify_all();
    return true;
  }

  /// With the lock held, without a sink: whether blocks finished since the last look.
  bool blocksFinished() {
    if (mFinishedBlocks == mHandedOn) {
      return false;
    }
    mHandedOn = mFinishedBlocks;
    return true;
  }

  const SelectionPlan& mPlan;
  const unsigned long long mChunks;
  const std::vector<unsigned long long> mFirstBlock;
  const unsigned long long mBlocks;
  const bool mOrdered;

  std::atomic<unsigned long long> mNext{0}; // the next chunk a worker takes
  std::atomic<bool> mStop{false};
  std::mutex mMutex; // guards what follows, and the slots' ready flags and contents hand-over
  std::condition_variable mChanged;  // a block finished, or a failure: for the calling thread
  std::condition_variable mRoom;     // a slot came free, or a failure: for the workers
  std::vector<SelectionSlot> mSlots; // block k waits in slot k % size
  unsigned long long mHandedOn = 0;  // blocks handed to the sink (or seen, without one)
  unsigned long long mFinishedBlocks = 0;
  unsigned long long mDone = 0; // points reported as tested
  std::exception_ptr mFailure;
  std::vector<Tally> mTallies; // one per worker, merged at the end
};

/// The workers of a plan, made on the calling thread; destroyed there however it ends.
std::vector<std::unique_ptr<BlockWorker>> makeWorkers(const SelectionPlan& plan, unsigned count) {
  std::vector<std::unique_ptr<BlockWorker>> workers;
  workers.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    workers.push_back(plan.worker(i));
  }
  return workers;
}

} // namespace

SelectionResult::SelectionResult()
    : min{HUGE_VAL, HUGE_VAL, HUGE_VAL}
    , max{-HUGE_VAL, -HUGE_VAL, -HUGE_VAL} {}

void SelectionResult::merge(const SelectionResult& other) {
  read += other.read;
  inside += other.inside;
  untransformable += other.untransformable;
  chunksRead += other.chunksRead;
  chunksSkipped += other.chunksSkipped;
  chunksAccepted += other.chunksAccepted;
  widen(min, max, other.min, other.max);
}

void SelectionOutput::take(unsigned index, const char* record, const double* position) const {
  ++result.inside;
  for (int axis = 0; axis < 3; ++axis) {
    result.min[axis] = std::min(result.min[axis], position[axis]);
    result.max[axis] = std::max(result.max[axis], position[axis]);
  }
  if (slot != nullptr) {
    if (length > 0) {
      std::memcpy(slot->records.get() + slot->count * length, record, length);
    }
    std::memcpy(slot->xyz.get() + 3 * static_cast<std::size_t>(slot->count), position,
                3 * sizeof(double));
    slot->offsets[slot->count] = index;
    ++slot->count;
  }
}

void SelectionOutput::keep(const char* records, const double* xyz, unsigned count,
                           const SelectionVerdict* results, bool all, unsigned start) const {
  const auto takeAt = [&](unsigned i) {
    take(start + i, records == nullptr ? nullptr : records + i * length, xyz + 3 * std::size_t{i});
  };
  if (all) {
    for (unsigned i = 0; i < count; ++i) {
      takeAt(i);
    }
    return;
  }
  constexpr unsigned kRun = 512; // indices found at once
  unsigned chosen[kRun];
  for (unsigned run = 0; run < count; run += kRun) {
    const unsigned found = insideResults(results + run, std::min(kRun, count - run), chosen);
    for (unsigned k = 0; k < found; ++k) {
      takeAt(run + chosen[k]);
    }
  }
}

bool SelectionBackoff::boundsDue(bool chunkOpen) {
  if (chunkOpen || skip == 0) {
    return true;
  }
  --skip;
  return false;
}

void SelectionBackoff::decided(bool whole) {
  next = whole ? 0 : std::min(16u, std::max(1u, 2 * next));
  skip = whole ? skip : next;
}

ChunkBounds::ChunkBounds(bool wanted)
    : low{HUGE_VAL, HUGE_VAL, HUGE_VAL}
    , high{-HUGE_VAL, -HUGE_VAL, -HUGE_VAL}
    , open(wanted)
    , partial(false) {}

void ChunkBounds::add(const double* blockLow, const double* blockHigh, SelectionVerdict block) {
  widen(low, high, blockLow, blockHigh);
  partial = partial || block == ALxSpatialFilter::Partial;
  open = open && !partial;
}

bool ChunkBounds::decidable() const {
  return !partial && low[0] <= high[0] && low[1] <= high[1] && low[2] <= high[2];
}

SelectionVerdict ChunkBounds::verdict(const ALxSpatialFilter& region) const {
  return decidable() ? region.checkBox(low, high) : ALxSpatialFilter::Partial;
}

SelectionVerdict blockVerdict(const ALxSpatialFilter& region, const double* xyz, unsigned count,
                              SelectionVerdict known, bool alwaysFinite, SelectionBackoff& backoff,
                              ChunkBounds& chunk) {
  // The bounds leave NaN out, and a region may not decide a box with infinite corners
  // soundly: a block with either is tested point by point. selectionBounds finds both.
  if (known == ALxSpatialFilter::Inside && (alwaysFinite || !anyNotFinite(xyz, count))) {
    return known;
  }
  if (known == ALxSpatialFilter::Partial && backoff.boundsDue(chunk.open)) {
    double low[3];
    double high[3];
    const bool allFinite = selectionBounds(xyz, count, low, high) || alwaysFinite;
    const SelectionVerdict whole = region.checkBox(low, high);
    chunk.add(low, high, whole);
    const bool decided = whole != ALxSpatialFilter::Partial && allFinite;
    backoff.decided(decided);
    if (decided) {
      return whole;
    }
  }
  return ALxSpatialFilter::Partial;
}

SelectionVerdict testBlock(const ALxSpatialFilter& region, const double* xyz, unsigned count,
                           SelectionVerdict known, bool alwaysFinite, SelectionBackoff& backoff,
                           ChunkBounds& chunk, SelectionVerdict* results) {
  const SelectionVerdict whole =
      blockVerdict(region, xyz, count, known, alwaysFinite, backoff, chunk);
  if (whole == ALxSpatialFilter::Partial) {
    region.checkPointList(nullptr, nullptr, xyz, count, results);
  }
  return whole;
}

/// Four points at a time: twelve lanes of minimum and maximum, updated lane by lane: clang makes
/// vector operations of them, g++ 12 twelve independent scalar chains, where one running minimum
/// per axis would wait on itself. Values that are not finite are found by a second pass: in
/// this one, g++ runs out of registers for the lanes (measured 10% more instructions).
bool selectionBounds(const double* xyz, std::size_t count, double* low, double* high) {
#if defined(LUMERIS_SAMPLE_AVX2)
  if (cpuRunsAvx2()) {
    const bool nan = boundsAvx2(xyz, count, low, high);
    return finiteBounds(low, high, count, nan);
  }
#endif
  constexpr std::size_t kLanes = 12;
  double l[kLanes];
  double h[kLanes];
  std::fill(l, l + kLanes, HUGE_VAL);
  std::fill(h, h + kLanes, -HUGE_VAL);
  const std::size_t whole = count / 4 * kLanes;
  for (std::size_t i = 0; i < whole; i += kLanes) {
    for (std::size_t k = 0; k < kLanes; ++k) {
      const double v = xyz[i + k];
      l[k] = v < l[k] ? v : l[k];
      h[k] = v > h[k] ? v : h[k];
    }
  }
  for (std::size_t i = whole; i < 3 * count; i += 3) {
    for (std::size_t k = 0; k < 3; ++k) {
      const double v = xyz[i + k];
      l[k] = v < l[k] ? v : l[k];
      h[k] = v > h[k] ? v : h[k];
    }
  }
  for (std::size_t axis = 0; axis < 3; ++axis) {
    low[axis] = std::min({l[axis], l[axis + 3], l[axis + 6], l[axis + 9]});
    high[axis] = std::max({h[axis], h[axis + 3], h[axis + 6], h[axis + 9]});
  }
  return !anyNotFinite(xyz, count);
}

/// A coordinate is not finite when its exponent bits are all set. Integer operations only, which
/// the compiler vectorises.
bool anyNotFinite(const double* xyz, std::size_t count) {
  constexpr std::uint64_t kExponent = 0x7FF0000000000000u;
  constexpr std::uint64_t kExponentOne = 0x0010000000000000u;
  std::uint64_t found = 0; // bit 63 set by any all-ones exponent carried past the top
  for (std::size_t i = 0; i < 3 * count; ++i) {
    std::uint64_t bits;
    std::memcpy(&bits, xyz + i, sizeof bits);
    found |= (bits & kExponent) + kExponentOne;
  }
  return (found >> 63) != 0;
}

SelectionVerdict boxVerdict(const SelectionStages& stages, const LxGenericTransformation* transform,
                            const double* low, const double* high) {
  double from[3] = {low[0], low[1], low[2]};
  double to[3] = {high[0], high[1], high[2]};
  if (transform != nullptr && !(stages.transformKeepsBoxes && transformBox(*transform, from, to))) {
    return ALxSpatialFilter::Partial;
  }
  return stages.region->checkBox(from, to);
}

BlockWorker::~BlockWorker() = default;

SelectionResult runSelection(const SelectionPlan& plan, unsigned requested,
                             const SelectedPoints& sink, const SelectionProgress& progress) {
  const unsigned long long chunks = plan.chunkFirst.size() - 1;
  const unsigned long long blocks = blockNumbers(plan).back();
  // Workers take whole chunks: no more of them than chunks to read.
  const auto threads = static_cast<unsigned>(std::min<unsigned long long>(
      {selectionThreads(requested, blocks), std::max(1ull, std::min(chunks, plan.chunksToRead)),
       std::max(1u, plan.mostWorkers)}));
  const std::vector<std::unique_ptr<BlockWorker>> workers = makeWorkers(plan, threads);
  Selection selection(plan, threads, static_cast<bool>(sink));
  std::vector<std::thread> pool;
  // Without a sink or progress to serve, the calling thread would only wait: it is worker 0.
  const unsigned first = sink || progress ? 0 : 1;
  try {
    for (unsigned i = first; i < threads; ++i) {
      pool.emplace_back([&selection, &workers, i] { selection.work(i, *workers[i]); });
    }
    if (first == 1) {
      selection.work(0, *workers[0]);
    }
    selection.drive(sink, progress);
  } catch (...) {
    selection.fail(std::current_exception());
  }
  for (std::thread& worker : pool) {
    worker.join();
  }
  selection.rethrow();
  return selection.result();
}

} // namespace LumerisSample
