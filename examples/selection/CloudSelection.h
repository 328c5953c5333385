// SPDX-License-Identifier: Apache-2.0
#pragma once

// Selection from any point cloud through the kit's interfaces, on the threads of the selection
// engine: chunks tested by box first, then positions (transformed when asked) by the region,
// then attribute values by their filters. Each worker reads through a CloudReader of its own.

#include "selection/Selection.h"

#include <SDK/Platform/ILxPointAttributes.h>
#include <SDK/Platform/LxIPointCloudData.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace LumerisSample {

class PointCloudFile;

/// One worker's access to the points of a cloud, used by that worker alone.
class CloudReader {
public:
  /// Reads `cloud` and `attributes` (null: none; both caller-owned, outliving the reader);
  /// `name` names the cloud in messages.
  CloudReader(const Norvane::Lumeris::SDK::Interface::LxIPointCloudData& cloud,
              const Norvane::Lumeris::SDK::Interface::ILxPointAttributes* attributes,
              std::string name);
  CloudReader(const CloudReader&) = delete;
  CloudReader& operator=(const CloudReader&) = delete;
  virtual ~CloudReader();

  const Norvane::Lumeris::SDK::Interface::LxIPointCloudData& cloud() const { return mCloud; }
  const Norvane::Lumeris::SDK::Interface::ILxPointAttributes* attributes() const {
    return mAttributes;
  }
  const std::string& name() const { return mName; }
  /// The positions of points [first, first + count) into `xyz` (3 * count values). Throws
  /// InputError "NAME: points F to L cannot be read" when the cloud gives fewer, and passes on
  /// what the cloud throws.
  virtual void positions(unsigned long long first, unsigned count, double* xyz) const;
  /// The values of `attribute` (`components` each) of points [first, first + count) into
  /// `values`. Fails as `positions` does.
  virtual void values(unsigned long long attribute, unsigned long long first, unsigned count,
                      double* values) const;
  /// The records of points [first, first + count), which lie in one chunk, for the sink:
  /// `recordLength()` bytes each, valid until the next call; null when the cloud has none (so
  /// here).
  virtual const char* records(unsigned long long first, unsigned count) const;
  /// Bytes per record `records` gives; 0 when none.
  virtual std::size_t recordLength() const;
  /// Bytes the reader keeps of its own while it reads (a cache of the cloud); 0 when none.
  virtual std::size_t cacheBytes() const;

protected:
  /// Throws the error of a short read of points [first, first + count).
  [[noreturn]] void shortRead(unsigned long long first, unsigned count) const;

private:
  const Norvane::Lumeris::SDK::Interface::LxIPointCloudData& mCloud;
  const Norvane::Lumeris::SDK::Interface::ILxPointAttributes* mAttributes;
  std::string mName;
};

/// A PointCloudFile's reader: its records go to the sink with the points, and a failed read
/// is the file's own InputError, which names the reason.
class PointCloudFileReader : public CloudReader {
public:
  /// Reads `file`, caller-owned.
  explicit PointCloudFileReader(const PointCloudFile& file);
  /// Reads `file`, owned.
  explicit PointCloudFileReader(std::unique_ptr<const PointCloudFile> file);
  ~PointCloudFileReader() override;
  void positions(unsigned long long first, unsigned count, double* xyz) const override;
  void values(unsigned long long attribute, unsigned long long first, unsigned count,
              double* values) const override;
  const char* records(unsigned long long first, unsigned count) const override;
  std::size_t recordLength() const override;
  /// The file's chunk cache: a chunk's records and positions.
  std::size_t cacheBytes() const override;

private:
  std::unique_ptr<const PointCloudFile> mOwned;
  const PointCloudFile& mFile;
};

/// Makes the reader of worker `index` on the calling thread, before any worker starts. Readers
/// of different workers are used at once: each must read through objects of its own, unless the
/// cloud allows concurrent calls.
using CloudReaders = std::function<std::unique_ptr<CloudReader>(unsigned index)>;

/// Readers' caches together hold at most this many bytes: a selection runs no more workers than
/// fit.
constexpr std::size_t kMostCloudCacheBytes = 24u << 20;

/// How many readers with caches of `cacheBytes` each fit kMostCloudCacheBytes: at least one.
unsigned readersWithinCacheBudget(std::size_t cacheBytes);

/// Runs `stages` over the cloud that `readers` read, chunk by chunk in blocks, on `threads`
/// worker threads (see selectionThreads; at most one per chunk, and no more than their readers'
/// caches allow within kMostCloudCacheBytes): a chunk the region finds
/// outside by its box is not read, one inside is accepted without a test per point. The sink
/// receives the selected points in input order, with their records when the reader gives them.
/// Throws std::invalid_argument when there are attribute tests and the cloud no attributes,
/// InputError naming the cloud when a chunk has no range or a read returns short, and passes
/// on what the readers, the stages, `sink` or `progress` throw, once every worker stopped.
SelectionResult selectPoints(const CloudReaders& readers, const SelectionStages& stages,
                             unsigned threads, const SelectedPoints& sink = {},
                             const SelectionProgress& progress = {});

} // namespace LumerisSample
