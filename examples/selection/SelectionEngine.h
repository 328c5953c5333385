// SPDX-License-Identifier: Apache-2.0
#pragma once

// The threads of a selection, whatever its source: workers take chunks in turn, test their
// blocks through a BlockWorker of their own, and leave the selected points of each block in a
// slot, which the calling thread hands to the sink in input order. Also the steps every
// BlockWorker shares: the region's test of a block with the back-off of block bounds, and the
// keeping of selected points.

#include "selection/Selection.h"

#include <climits>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace LumerisSample {

using SelectionVerdict = Norvane::Lumeris::SDK::Interface::ALxSpatialFilter::FilterResult;

/// The selected points of one block, waiting for the sink.
struct SelectionSlot {
  bool ready = false;
  unsigned long long first = 0; // number of the block's first point
  unsigned points = 0;          // points the block held
  unsigned count = 0;           // of them selected
  // Room for a whole block, allocated when first needed and left uninitialised, so that only
  // the pages the selected points fill are ever touched.
  std::unique_ptr<char[]> records;
  std::unique_ptr<double[]> xyz;
  std::unique_ptr<unsigned[]> offsets;
};

/// Where a worker puts what it selects in a block: its share of the result and, when a sink
/// waits, the block's slot.
struct SelectionOutput {
  SelectionResult& result;
  SelectionSlot* slot;      // null: selected points are only counted
  std::size_t length;       // bytes per record; 0: no records
  unsigned long long first; // number of the block's first point

  /// Counts point `index` of the block, at `position`, with its `record` (null without records).
  void take(unsigned index, const char* record, const double* position) const;
  /// Takes the `count` points at `records`, `xyz`, from point `start` of the block on, whose
  /// result is Inside, or all of them when `all`.
  void keep(const char* records, const double* xyz, unsigned count, const SelectionVerdict* results,
            bool all, unsigned start = 0) const;
};

/// How many blocks a worker tests without bounds, and how many it will next time. Bounds cost
/// about as much as the box test itself, and in a file without spatial order they never decide
/// a block: after a block they did not decide, the next 1, 2, 4 ... 16 blocks go straight to
/// the point test, until bounds decide one again.
struct SelectionBackoff {
  unsigned skip = 0;
  unsigned next = 0;

  /// Whether the next block is to have bounds: always while `chunkOpen` (its chunk's verdict is
  /// gathered from its blocks' bounds), else unless blocks are being skipped (one fewer then).
  bool boundsDue(bool chunkOpen);
  /// Records whether bounds decided a block.
  void decided(bool whole);
};

/// A chunk's verdict gathered from the bounds of its blocks, while it is `open`.
struct ChunkBounds {
  double low[3];
  double high[3];
  bool open;    // the chunk's verdict is wanted from its blocks' bounds
  bool partial; // a block was Partial: so is the chunk
  explicit ChunkBounds(bool wanted);
  /// Widens the chunk's box by a block's; a Partial block closes it.
  void add(const double* blockLow, const double* blockHigh, SelectionVerdict block);
  /// Whether the box may be judged: no block was Partial, and it holds a position.
  bool decidable() const;
  /// The region's verdict on the box: Partial when a block was, or when the chunk holds no
  /// position with which to make a box.
  SelectionVerdict verdict(const Norvane::Lumeris::SDK::Interface::ALxSpatialFilter& region) const;
};

/// The verdict of `region` on the `count` packed positions at `xyz` as a whole: Inside or Outside
/// when the chunk's `known` verdict or the block's bounds decide them all (never with a position
/// that is not finite, unless `alwaysFinite`), else Partial: they are to be tested one by one.
/// Where `chunk` is open, every block has bounds; otherwise `backoff` says when.
SelectionVerdict blockVerdict(const Norvane::Lumeris::SDK::Interface::ALxSpatialFilter& region,
                              const double* xyz, unsigned count, SelectionVerdict known,
                              bool alwaysFinite, SelectionBackoff& backoff, ChunkBounds& chunk);

/// blockVerdict, with the region's result per point in `results` when it is Partial.
SelectionVerdict testBlock(const Norvane::Lumeris::SDK::Interface::ALxSpatialFilter& region,
                           const double* xyz, unsigned count, SelectionVerdict known,
                           bool alwaysFinite, SelectionBackoff& backoff, ChunkBounds& chunk,
                           SelectionVerdict* results);

/// The bounds of `count` packed points, NaN coordinates left out (+inf to -inf when none).
/// Returns whether every coordinate is finite (true when `count` is 0); where AVX2 runs, found
/// in the same pass over the positions.
bool selectionBounds(const double* xyz, std::size_t count, double* low, double* high);

/// Whether any of `count` packed points has a coordinate that is not finite.
bool anyNotFinite(const double* xyz, std::size_t count);

/// One worker's reading and testing of the blocks of the chunks it takes; used by that worker
/// alone.
class BlockWorker {
public:
  virtual ~BlockWorker();
  /// Called on the worker's thread before its first chunk: where its buffers are allocated, so
  /// that workers touch their pages at once rather than the calling thread one after another.
  virtual void start() = 0;
  /// Starts chunk `chunk`: its verdict when known before reading (Outside: it is not read),
  /// else Partial.
  virtual SelectionVerdict beginChunk(unsigned long long chunk) = 0;
  /// Reads and tests the `count` points of the chunk begun from `output.first` on.
  virtual void testBlock(unsigned count, const SelectionOutput& output) = 0;
  /// The verdict the chunk begun is counted under, once its blocks are done.
  virtual SelectionVerdict endChunk() = 0;
};

/// How a source falls into chunks and blocks, and its workers.
struct SelectionPlan {
  std::vector<unsigned long long> chunkFirst;  ///< Per chunk its first point; then the count.
  unsigned blockPoints = 0;                    ///< Points per block, the last of a chunk fewer.
  std::size_t recordLength = 0;                ///< Bytes per record the sink gets; 0: none.
  unsigned mostWorkers = kMaxSelectionThreads; ///< What the workers' memory allows.
  /// Chunks that will be read, not known to lie outside before: no more workers start.
  unsigned long long chunksToRead = ULLONG_MAX;
  /// Makes the worker of thread `index` on the calling thread, before any starts.
  std::function<std::unique_ptr<BlockWorker>(unsigned index)> worker;
};

/// Runs `plan` on the worker threads `selectionThreads` gives for `requested` and the plan's
/// blocks, but at most one per chunk to read and `plan.mostWorkers`; hands the selected points to
/// `sink` in input order and reports progress on the calling thread. Rethrows the first failure of
/// a worker, the sink or `progress` once every worker stopped, and what making a worker throws;
/// every worker made is destroyed on the calling thread.
SelectionResult runSelection(const SelectionPlan& plan, unsigned requested,
                             const SelectedPoints& sink, const SelectionProgress& progress);

} // namespace LumerisSample
