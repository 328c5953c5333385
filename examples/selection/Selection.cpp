// SPDX-License-Identifier: Apache-2.0
#include "selection/Selection.h"

#include "common/CpuFeatures.h"
#include "formats/las/LasPositions.h"
#if defined(LUMERIS_SAMPLE_AVX2)
#include "selection/SelectionAvx2.h"
#endif

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace LumerisSample {
namespace {

using Norvane::Lumeris::SDK::Interface::ALxFileHandle;
using Norvane::Lumeris::SDK::Interface::ALxSpatialFilter;
using Norvane::Lumeris::SDK::Interface::ILxFileProtocol;
using FilterResult = ALxSpatialFilter::FilterResult;

constexpr unsigned kMostBlockPoints = 16384;
constexpr unsigned kMostBlockBytes = 256 * 1024;
// Blocks of accepted points waiting for the sink at most, whatever the thread count: each holds
// up to a block's records and positions (640 KiB).
constexpr std::size_t kMostSlots = 16;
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

/// The bounds of `count` packed points, NaN coordinates left out. Four points at a time: twelve
/// lanes of minimum and maximum, updated lane by lane: clang makes vector operations of them,
/// g++ 12 twelve independent scalar chains, where one running minimum per axis would wait on
/// itself.
void bounds(const double* xyz, std::size_t count, double* low, double* high) {
#if defined(LUMERIS_SAMPLE_AVX2)
  if (cpuRunsAvx2()) {
    boundsAvx2(xyz, count, low, high);
    return;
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
}

/// Whether any of `count` packed points has a coordinate that is not finite: its exponent bits
/// all set. Integer operations only, which the compiler vectorises.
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

/// For LAS records, the integers `low` to `high` per axis that decode into the bounds of
/// `region`, widened by a millionth of a millionth of their size against rounding in the
/// region's own bounds. A LAS value decodes as value * scale + offset, rounded, which never
/// decreases (or, for a negative scale, never increases) as the value grows: the integers that
/// decode into an interval are an interval, found by bisection on the decoding itself. An empty
/// range is low INT32_MAX, high INT32_MIN. False, with nothing written, when there are no such
/// ranges: not LAS, positions that may not be finite, a region without bounds or with NaN ones.
bool lasRanges(const PointLayout& layout, const ALxSpatialFilter& region, std::int32_t* low,
               std::int32_t* high) {
  double bottom[3];
  double top[3];
  if (!alwaysFinite(layout) || !region.getBounds(bottom, top)) {
    return false;
  }
  std::int32_t first[3];
  std::int32_t last[3];
  for (int axis = 0; axis < 3; ++axis) {
    if (std::isnan(bottom[axis]) || std::isnan(top[axis])) {
      return false;
    }
    const double margin = (std::abs(bottom[axis]) + std::abs(top[axis])) * 0x1p-40;
    const double from = bottom[axis] - margin;
    const double to = top[axis] + margin;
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
      const std::int32_t value = little<std::int32_t>(records + i * layout.recordLength + 4 * axis);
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
/// [low, high] of their axis to `chosen`, in order; returns how many.
unsigned lasCandidates(const char* records, unsigned count, std::size_t length,
                       const std::int32_t* low, const std::int32_t* high, unsigned* chosen) {
#if defined(LUMERIS_SAMPLE_AVX2)
  if (cpuRunsAvx2() && length >= 16) {
    return lasCandidatesAvx2(records, count, length, low, high, chosen);
  }
#endif
  unsigned found = 0;
  for (unsigned i = 0; i < count; ++i) {
    const char* record = records + i * length;
    const std::int32_t x = little<std::int32_t>(record);
    const std::int32_t y = little<std::int32_t>(record + 4);
    const std::int32_t z = little<std::int32_t>(record + 8);
    const bool inside = (x >= low[0]) & (x <= high[0]) & (y >= low[1]) & (y <= high[1]) &
                        (z >= low[2]) & (z <= high[2]);
    chosen[found] = i;
    found += inside ? 1 : 0;
  }
  return found;
}

/// Widens the box `low` to `high` to hold the box `from` to `to`.
void widen(double* low, double* high, const double* from, const double* to) {
  for (int axis = 0; axis < 3; ++axis) {
    low[axis] = std::min(low[axis], from[axis]);
    high[axis] = std::max(high[axis], to[axis]);
  }
}

/// One worker's share of the summary.
struct alignas(64) Tally { // a cache line of its own: workers update theirs at once
  unsigned long long read = 0;
  unsigned long long inside = 0;
  unsigned long long chunks[3] = {}; // tested, skipped, accepted whole
  double min[3] = {HUGE_VAL, HUGE_VAL, HUGE_VAL};
  double max[3] = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};

  void add(const double* point) {
    ++inside;
    for (int axis = 0; axis < 3; ++axis) {
      min[axis] = std::min(min[axis], point[axis]);
      max[axis] = std::max(max[axis], point[axis]);
    }
  }
};

/// How many blocks a worker tests without bounds, and how many it will next time.
struct Backoff {
  unsigned skip = 0;
  unsigned next = 0;

  /// Bounds decided a block: the next block has them too.
  void decided() { next = 0; }
  /// Bounds did not decide a block: the next 1, 2, 4 ... 16 blocks go without.
  void undecided() {
    next = std::min(16u, std::max(1u, 2 * next));
    skip = next;
  }
};

/// The accepted points of one block, waiting for the sink.
struct Slot {
  bool ready = false;
  unsigned points = 0; // points the block held
  unsigned count = 0;  // of them accepted
  // Room for a whole block, allocated when first needed and left uninitialised, so that only
  // the pages the accepted points fill are ever touched.
  std::unique_ptr<char[]> records;
  std::unique_ptr<double[]> xyz;
};

/// Handles opened on the calling thread, closed there however the selection ends.
class Handles {
public:
  Handles(ILxFileProtocol& protocol, const std::wstring& path, const std::string& name,
          unsigned count)
      : mProtocol(protocol) {
    try {
      mHandles.reserve(count);
      for (unsigned i = 0; i < count; ++i) {
        ALxFileHandle* handle = protocol.OpenFile(path.c_str());
        if (handle == nullptr) {
          throw InputError(name + ": cannot be opened");
        }
        mHandles.push_back(handle);
      }
    } catch (...) {
      close(); // the destructor does not run for a constructor that throws
      throw;
    }
  }
  Handles(const Handles&) = delete;
  Handles& operator=(const Handles&) = delete;
  ~Handles() { close(); }
  ALxFileHandle* operator[](std::size_t i) const { return mHandles[i]; }

private:
  void close() {
    for (ALxFileHandle* handle : mHandles) {
      mProtocol.CloseFile(handle);
    }
    mHandles.clear();
  }

  ILxFileProtocol& mProtocol;
  std::vector<ALxFileHandle*> mHandles;
};

class Selection {
public:
  Selection(ILxFileProtocol& protocol, const PointFile& file, const ALxSpatialFilter& region,
            const SelectionChunks& chunks, unsigned threads, bool ordered, bool progress)
      : mProtocol(protocol)
      , mFile(file)
      , mLayout(file.layout())
      , mRegion(region)
      , mKnown(chunks.known)
      , mBlockPoints(selectionBlockPoints(mLayout))
      , mChunkPoints(chunks.points > 0 ? chunks.points : mBlockPoints)
      , mChunks((mLayout.count + mChunkPoints - 1) / mChunkPoints)
      , mBlocksPerChunk((mChunkPoints + mBlockPoints - 1) / mBlockPoints)
      , mBlocks(mChunks * mBlocksPerChunk)
      , mChunkBoxes(chunks.points > 0 && chunks.known.empty())
      , mOrdered(ordered)
      , mWakePerBlock(ordered || progress)
      , mAlwaysFinite(alwaysFinite(mLayout))
      , mInPlace(packedDoublePositions(mLayout))
      , mCandidates(lasRanges(mLayout, region, mLow, mHigh))
      , mSlots(ordered ? std::min<std::size_t>(2 * static_cast<std::size_t>(threads), kMostSlots)
                       : 0)
      , mTallies(threads) {}

  /// The work of worker `index` on its own `handle`; records the first failure of any worker.
  void work(unsigned index, ALxFileHandle* handle) {
    try {
      // The records are read into doubles, so that packed double positions can be tested where
      // they lie.
      const std::size_t recordBytes = static_cast<std::size_t>(mBlockPoints) * mLayout.recordLength;
      std::vector<double> recordStore((recordBytes + sizeof(double) - 1) / sizeof(double));
      char* const records = reinterpret_cast<char*>(recordStore.data());
      std::vector<double> xyz(mInPlace ? 0 : 3 * static_cast<std::size_t>(mBlockPoints));
      std::vector<FilterResult> results(mBlockPoints);
      std::vector<unsigned> chosen(mCandidates ? kRunPoints : 0);
      Tally& tally = mTallies[index];
      Backoff backoff;
      for (unsigned long long chunk = mNext++; chunk < mChunks; chunk = mNext++) {
        const unsigned long long chunkFirst = chunk * mChunkPoints;
        const unsigned long long chunkEnd = std::min(chunkFirst + mChunkPoints, mLayout.count);
        const FilterResult known = mKnown.empty() ? ALxSpatialFilter::Partial : mKnown[chunk];
        double chunkLow[3] = {HUGE_VAL, HUGE_VAL, HUGE_VAL};
        double chunkHigh[3] = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
        bool chunkPartial = false;
        for (unsigned j = 0; j < mBlocksPerChunk; ++j) {
          const unsigned long long block = chunk * mBlocksPerChunk + j;
          if (mOrdered && !waitForRoom(block)) {
            return;
          }
          if (mStop.load(std::memory_order_relaxed)) {
            return;
          }
          // Blocks past the chunk's end (of the last chunk) hold no points.
          const unsigned long long first =
              chunkFirst + static_cast<unsigned long long>(j) * mBlockPoints;
          const auto n = static_cast<unsigned>(
              first < chunkEnd ? std::min<unsigned long long>(mBlockPoints, chunkEnd - first) : 0);
          Slot* slot = mOrdered ? &mSlots[block % mSlots.size()] : nullptr;
          if (slot != nullptr) {
            slot->points = n;
            slot->count = 0;
            if (!slot->records) {
              slot->records.reset(new char[recordBytes]);
              slot->xyz.reset(new double[3 * static_cast<std::size_t>(mBlockPoints)]);
            }
          }
          if (n > 0 && known != ALxSpatialFilter::Outside) {
            read(handle, first, n, records);
            if (known == ALxSpatialFilter::Partial && backoff.skip > 0 &&
                !(mChunkBoxes && !chunkPartial)) {
              --backoff.skip;
              testInRuns(records, n, xyz.data(), results.data(), chosen.data(), tally, slot);
            } else if (mCandidates) {
              // LAS: the block's bounds come from its integers, and only what is kept is decoded.
              FilterResult whole = known;
              if (known == ALxSpatialFilter::Partial) {
                double low[3];
                double high[3];
                lasBounds(mLayout, records, n, low, high);
                widen(chunkLow, chunkHigh, low, high);
                whole = mRegion.checkBox(low, high);
                if (whole == ALxSpatialFilter::Partial) {
                  chunkPartial = true;
                  backoff.undecided();
                } else {
                  backoff.decided();
                }
              }
              if (whole == ALxSpatialFilter::Partial) {
                testInRuns(records, n, xyz.data(), results.data(), chosen.data(), tally, slot);
              } else if (whole == ALxSpatialFilter::Inside) {
                decode(mLayout, records, n, xyz.data());
                keep(records, xyz.data(), n, results.data(), true, tally, slot);
              }
            } else {
              const double* positions =
                  mInPlace ? reinterpret_cast<const double*>(records) : xyz.data();
              if (!mInPlace) {
                decode(mLayout, records, n, xyz.data());
              }
              const FilterResult whole = test(positions, n, results.data(), known, backoff,
                                              chunkLow, chunkHigh, chunkPartial);
              if (whole != ALxSpatialFilter::Outside) {
                keep(records, positions, n, results.data(), whole == ALxSpatialFilter::Inside,
                     tally, slot);
              }
            }
          }
          finished(slot, n);
        }
        const FilterResult verdict = !mChunkBoxes   ? known
                                     : chunkPartial ? ALxSpatialFilter::Partial
                                                    : chunkVerdict(chunkLow, chunkHigh);
        ++tally.chunks[verdict == ALxSpatialFilter::Outside  ? 1
                       : verdict == ALxSpatialFilter::Inside ? 2
                                                             : 0];
        tally.read += verdict == ALxSpatialFilter::Outside ? 0 : chunkEnd - chunkFirst;
      }
    } catch (...) {
      fail(std::current_exception());
    }
  }

  /// Runs on the calling thread until every block is done: hands the slots to `sink` in order,
  /// and reports progress.
  void drive(const SelectedPoints& sink, const SelectionProgress& progress) {
    Slot taken;
    std::unique_lock<std::mutex> lock(mMutex);
    while (true) {
      if (mFailure) {
        return;
      }
      if (mOrdered) {
        if (mWritten == mBlocks) {
          return;
        }
        Slot& next = mSlots[mWritten % mSlots.size()];
        if (!next.ready) {
          mChanged.wait(lock);
          continue;
        }
        std::swap(taken, next); // keeps both buffers' capacity in use, in turn
        next.ready = false;
        ++mWritten;
        mDone += taken.points;
        mRoom.notify_all();
      } else {
        if (mFinishedBlocks == mBlocks) {
          break;
        }
        mChanged.wait(lock);
      }
      const unsigned long long done = mDone;
      lock.unlock();
      if (mOrdered && taken.count > 0) {
        sink(taken.records.get(), taken.xyz.get(), taken.count);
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

  SelectionSummary summary() const {
    SelectionSummary summary;
    for (const Tally& tally : mTallies) {
      summary.read += tally.read;
      summary.inside += tally.inside;
      summary.chunksRead += tally.chunks[0];
      summary.chunksSkipped += tally.chunks[1];
      summary.chunksAccepted += tally.chunks[2];
      widen(summary.min, summary.max, tally.min, tally.max);
    }
    return summary;
  }

private:
  /// Tests the `count` points at `xyz`: Inside or Outside when the chunk's `known` verdict or
  /// the block's bounds decide them all, else Partial with a result per point in `results`.
  /// Bounds cost about as much as the box test itself, and in a file without spatial order they
  /// never decide a block: after a block they did not decide, `skip` blocks go straight to the
  /// point test, twice as many each time up to 16, until bounds decide one again. Where the
  /// chunk's verdict is wanted from its blocks, every block has bounds (widening `chunkLow`,
  /// `chunkHigh`) until one is Partial, which makes the chunk Partial too (`chunkPartial`): a
  /// box that holds a Partial box is never decided whole.
  FilterResult test(const double* xyz, unsigned count, FilterResult* results, FilterResult known,
                    Backoff& backoff, double* chunkLow, double* chunkHigh,
                    bool& chunkPartial) const {
    // The bounds leave NaN out, and a region may not decide a box with infinite corners
    // soundly: a block with either is tested point by point.
    if (known == ALxSpatialFilter::Inside && (mAlwaysFinite || !anyNotFinite(xyz, count))) {
      return known;
    }
    const bool chunkOpen = mChunkBoxes && !chunkPartial;
    if (known == ALxSpatialFilter::Partial && (chunkOpen || backoff.skip == 0)) {
      double low[3];
      double high[3];
      bounds(xyz, count, low, high);
      widen(chunkLow, chunkHigh, low, high);
      const FilterResult whole = mRegion.checkBox(low, high);
      chunkPartial = chunkPartial || whole == ALxSpatialFilter::Partial;
      if (whole != ALxSpatialFilter::Partial && (mAlwaysFinite || !anyNotFinite(xyz, count))) {
        backoff.decided();
        return whole;
      }
      backoff.undecided();
    } else if (backoff.skip > 0) {
      --backoff.skip;
    }
    mRegion.checkPointList(nullptr, nullptr, xyz, count, results);
    return ALxSpatialFilter::Partial;
  }

  /// Tests the `count` points of `records` point by point, in runs small enough that their
  /// positions and results stay in the first-level cache while they are decoded, tested and kept;
  /// `xyz`, `results` and `chosen` hold a run. LAS records outside the integer ranges that decode
  /// into the region's bounds are rejected without being decoded or tested: the region accepts
  /// no point outside its bounds.
  void testInRuns(const char* records, unsigned count, double* xyz, FilterResult* results,
                  unsigned* chosen, Tally& tally, Slot* slot) const {
    const std::size_t length = mLayout.recordLength;
    for (unsigned start = 0; start < count; start += kRunPoints) {
      const unsigned n = std::min(kRunPoints, count - start);
      const char* run = records + static_cast<std::size_t>(start) * length;
      if (mCandidates) {
        const unsigned found = lasCandidates(run, n, length, mLow, mHigh, chosen);
        for (unsigned k = 0; k < found; ++k) {
          decodeLas(run + static_cast<std::size_t>(chosen[k]) * length, 1, length, mLayout.scale,
                    mLayout.offset, xyz + 3 * k);
        }
        mRegion.checkPointList(nullptr, nullptr, xyz, found, results);
        for (unsigned k = 0; k < found; ++k) {
          if (results[k] == ALxSpatialFilter::Inside) {
            take(run + static_cast<std::size_t>(chosen[k]) * length, xyz + 3 * k, tally, slot);
          }
        }
        continue;
      }
      const double* positions = mInPlace ? reinterpret_cast<const double*>(run) : xyz;
      if (!mInPlace) {
        decode(mLayout, run, n, xyz);
      }
      mRegion.checkPointList(nullptr, nullptr, positions, n, results);
      keep(run, positions, n, results, false, tally, slot);
    }
  }

  /// What the region says of a chunk's box, as a cloud with that box would be judged: Partial
  /// when the chunk holds no position with which to make a box.
  FilterResult chunkVerdict(const double* low, const double* high) const {
    for (int axis = 0; axis < 3; ++axis) {
      if (!(low[axis] <= high[axis])) {
        return ALxSpatialFilter::Partial;
      }
    }
    return mRegion.checkBox(low, high);
  }

  /// Counts the accepted points of a block (all of them when `all`) and, with a slot, copies
  /// them into it.
  void keep(const char* records, const double* xyz, unsigned count, const FilterResult* results,
            bool all, Tally& tally, Slot* slot) const {
    const std::size_t length = mLayout.recordLength;
    auto accept = [&](std::size_t i) { take(records + i * length, xyz + 3 * i, tally, slot); };
    constexpr std::size_t kGroup = 16; // results scanned at once: most groups hold none accepted
    for (std::size_t first = 0; first < count; first += kGroup) {
      const std::size_t end = std::min<std::size_t>(first + kGroup, count);
      std::int32_t any = all ? 1 : 0;
      for (std::size_t i = first; i < end; ++i) {
        any |= results[i] ^ ALxSpatialFilter::Outside;
      }
      for (std::size_t i = first; any != 0 && i < end; ++i) {
        if (all || results[i] == ALxSpatialFilter::Inside) {
          accept(i);
        }
      }
    }
  }

  /// Counts one accepted point and, with a slot, copies it into it.
  void take(const char* record, const double* position, Tally& tally, Slot* slot) const {
    tally.add(position);
    if (slot != nullptr) {
      const std::size_t length = mLayout.recordLength;
      std::memcpy(slot->records.get() + slot->count * length, record, length);
      std::memcpy(slot->xyz.get() + 3 * static_cast<std::size_t>(slot->count), position,
                  3 * sizeof(double));
      ++slot->count;
    }
  }

  void read(ALxFileHandle* handle, unsigned long long first, unsigned count, char* records) {
    const long long offset =
        mLayout.dataOffset + static_cast<long long>(first * mLayout.recordLength);
    const int size = static_cast<int>(count * mLayout.recordLength);
    mProtocol.PrepareRead(handle, offset, size);
    if (!mProtocol.ReadFile(handle, offset, size, records)) {
      throw InputError(mFile.name() + ": cannot read " + std::to_string(size) +
                       " bytes at offset " + std::to_string(offset) +
                       ": truncated or changed while reading?");
    }
  }

  /// Waits until block `block` has a free slot; false when the selection stops instead.
  bool waitForRoom(unsigned long long block) {
    std::unique_lock<std::mutex> lock(mMutex);
    mRoom.wait(lock, [&] { return mStop || block < mWritten + mSlots.size(); });
    return !mStop;
  }

  void finished(Slot* slot, unsigned points) {
    const std::lock_guard<std::mutex> lock(mMutex);
    if (slot != nullptr) {
      slot->ready = true;
    } else {
      mDone += points;
    }
    // Waking the calling thread costs the worker a system call, a tenth of a block's time.
    if (++mFinishedBlocks == mBlocks || mWakePerBlock) {
      mChanged.notify_all();
    }
  }

  ILxFileProtocol& mProtocol;
  const PointFile& mFile;
  const PointLayout& mLayout;
  const ALxSpatialFilter& mRegion;
  const std::vector<FilterResult>& mKnown; // per chunk, or empty
  const unsigned mBlockPoints;
  const unsigned long long mChunkPoints;
  const unsigned long long mChunks;
  const unsigned mBlocksPerChunk; // the last chunk's blocks past its end hold no points
  const unsigned long long mBlocks;
  const bool mChunkBoxes; // chunk verdicts come from the boxes of their blocks
  const bool mOrdered;
  const bool mWakePerBlock; // the calling thread hands on or reports every block, not just the end
  const bool mAlwaysFinite; // no block needs the check for values that are not finite
  const bool mInPlace;      // records are packed double positions, tested where they lie
  std::int32_t mLow[3];     // with mCandidates: the LAS integers per axis that decode into the
  std::int32_t mHigh[3];    // region's bounds
  const bool mCandidates;

  std::atomic<unsigned long long> mNext{0}; // the next chunk a worker takes
  std::atomic<bool> mStop{false};
  std::mutex mMutex; // guards what follows, and the slots' ready flags and contents hand-over
  std::condition_variable mChanged; // a block finished, or a failure: for the calling thread
  std::condition_variable mRoom;    // a slot came free, or a failure: for the workers
  std::vector<Slot> mSlots;         // block k waits in slot k % size
  unsigned long long mWritten = 0;  // blocks handed to the sink
  unsigned long long mFinishedBlocks = 0;
  unsigned long long mDone = 0; // points reported as tested
  std::exception_ptr mFailure;
  std::vector<Tally> mTallies; // one per worker, merged at the end
};

} // namespace

SelectionSummary::SelectionSummary()
    : min{HUGE_VAL, HUGE_VAL, HUGE_VAL}
    , max{-HUGE_VAL, -HUGE_VAL, -HUGE_VAL} {}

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

SelectionSummary selectPoints(ILxFileProtocol& protocol, const std::wstring& path,
                              const PointFile& file, const ALxSpatialFilter& region,
                              const SelectionChunks& chunks, unsigned threads,
                              const SelectedPoints& sink, const SelectionProgress& progress) {
  const unsigned long long chunkPoints =
      chunks.points > 0 ? chunks.points : selectionBlockPoints(file.layout());
  const unsigned long long chunkCount = (file.layout().count + chunkPoints - 1) / chunkPoints;
  if (!chunks.known.empty() && chunks.known.size() != chunkCount) {
    throw std::invalid_argument("selectPoints: one known verdict per chunk");
  }
  const unsigned long long blocks =
      chunkCount * ((chunkPoints + selectionBlockPoints(file.layout()) - 1) /
                    selectionBlockPoints(file.layout()));
  // Workers take whole chunks: no more of them than chunks.
  const auto workers = static_cast<unsigned>(
      std::min<unsigned long long>(selectionThreads(threads, blocks), std::max(1ull, chunkCount)));
  const Handles handles(protocol, path, file.name(), workers);
  Selection selection(protocol, file, region, chunks, workers, static_cast<bool>(sink),
                      static_cast<bool>(progress));
  std::vector<std::thread> pool;
  try {
    for (unsigned i = 0; i < workers; ++i) {
      pool.emplace_back([&selection, &handles, i] { selection.work(i, handles[i]); });
    }
    selection.drive(sink, progress);
  } catch (...) {
    selection.fail(std::current_exception());
  }
  for (std::thread& worker : pool) {
    worker.join();
  }
  selection.rethrow();
  return selection.summary();
}

} // namespace LumerisSample
