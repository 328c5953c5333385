// SPDX-License-Identifier: Apache-2.0
#include "selection/CloudSelection.h"

#include "common/io/ProtocolFile.h"
#include "formats/PointCloudFile.h"
#include "selection/SelectionEngine.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace LumerisSample {
namespace {

using Norvane::Lumeris::SDK::Interface::ALxSpatialFilter;
using Norvane::Lumeris::SDK::Interface::LxGenericTransformation;
using Norvane::Lumeris::SDK::Interface::LxIPointCloudData;

// Selects points of a cloud in blocks, on workers with readers and buffers of their own.
// selectPoints learns the chunk layout from a first reader, then gives runSelection a factory that
// makes a CloudWorker per index. A worker needs start for its buffers, then beginChunk, whose
// verdict on the chunk's box carries into testBlock: positions are read, transformed when asked,
// tested by the region, then by the attribute filters. The readers turn a short read into an
// InputError. This constant sizes both the buffers and the plan's blocks, so the two must stay
// equal.
constexpr unsigned kBlockPoints = 16384; // points per read and test

/// One worker's reading and testing of a cloud, through its own reader and transformation.
class CloudWorker : public BlockWorker {
public:
  CloudWorker(std::unique_ptr<CloudReader> reader, const SelectionStages& stages)
      : mReader(std::move(reader))
      , mStages(stages)
      , mTransform(stages.transform ? stages.transform() : nullptr) {}

  void start() override {
    mXyz.resize(3 * static_cast<std::size_t>(kBlockPoints));
    mResults.resize(kBlockPoints);
    // A plain array because checkValues writes through a bool pointer, which the packed
    // std::vector<bool> cannot give.
    mAccepted.reset(new bool[kBlockPoints]);
  }

  SelectionVerdict beginChunk(unsigned long long chunk) override {
    mVerdict = chunkVerdict(chunk);
    return mVerdict;
  }

  void testBlock(unsigned count, const SelectionOutput& output) override {
    double* xyz = mXyz.data();
    mReader->positions(output.first, count, xyz);
    if (mTransform) {
      // Works in place. Points missing from the returned count add to the tally: 16384 given and
      // 16380 returned adds 4.
      output.result.untransformable += count - mTransform->transformPoints(xyz, xyz, count);
    }
    // The qualified name reaches the free function, which this method's own name hides.
    SelectionVerdict whole = LumerisSample::testBlock(*mStages.region, xyz, count, mVerdict, false,
                                                      mBackoff, mClosed, mResults.data());
    // Leaving here spares the attribute and record reads for a block with nothing to keep.
    if (whole == ALxSpatialFilter::Outside) {
      return;
    }
    if (!mStages.tests.empty()) {
      filter(output.first, count, whole);
      // The filters may have rejected points of a block that was wholly inside, so keep must no
      // longer be told that all of it is.
      whole = ALxSpatialFilter::Partial;
    }
    const bool withRecords = output.slot != nullptr && output.length > 0;
    output.keep(withRecords ? mReader->records(output.first, count) : nullptr, xyz, count,
                mResults.data(), whole == ALxSpatialFilter::Inside);
  }

  SelectionVerdict endChunk() override { return mVerdict; }

private:
  /// The region's verdict on a chunk's box: Partial when the cloud gives none.
  SelectionVerdict chunkVerdict(unsigned long long chunk) const {
    double low[3];
    double high[3];
    // The transformation goes along because these bounds are in the cloud's coordinates, while the
    // region tests transformed positions.
    return mReader->cloud().getChunkBounds(chunk, low, high)
               ? boxVerdict(mStages, mTransform.get(), low, high)
               : ALxSpatialFilter::Partial;
  }

  /// Turns the results of the `count` points from `first` on (all Inside when `whole` is) to
  /// Outside where an attribute test rejects the point.
  void filter(unsigned long long first, unsigned count, SelectionVerdict whole) {
    // The loop below keeps the old result of an accepted point, so a wholly accepted block needs
    // its results written out first.
    if (whole == ALxSpatialFilter::Inside) {
      std::fill(mResults.begin(), mResults.begin() + count, ALxSpatialFilter::Inside);
    }
    for (const AttributeTest& test : mStages.tests) {
      // Sized anew per test, as component counts differ: 16384 points of 3 components take 49152
      // values.
      mValues.resize(static_cast<std::size_t>(count * test.components));
      mReader->values(test.attribute, first, count, mValues.data());
      test.filter->checkValues(mValues.data(), count, test.components, mAccepted.get());
      for (unsigned i = 0; i < count; ++i) {
        // A point must pass every test: once Outside it stays so, whatever later filters say.
        mResults[i] = mAccepted[i] ? mResults[i] : ALxSpatialFilter::Outside;
      }
    }
  }

  const std::unique_ptr<CloudReader> mReader;
  // Held by reference, so the stages must outlive the worker.
  const SelectionStages& mStages;
  const std::unique_ptr<LxGenericTransformation> mTransform;
  std::vector<double> mXyz;
  std::vector<SelectionVerdict> mResults;
  std::unique_ptr<bool[]> mAccepted;
  std::vector<double> mValues;
  SelectionVerdict mVerdict = ALxSpatialFilter::Partial;
  ChunkBounds mClosed{false}; // chunk verdicts come from the cloud, not from the blocks
  SelectionBackoff mBackoff;
};

/// Per chunk of `reader`'s cloud its first point, then the count. Throws InputError when a
/// chunk has no range, or not the one after the last.
std::vector<unsigned long long> chunkStarts(const CloudReader& reader) {
  const LxIPointCloudData& cloud = reader.cloud();
  // Holds one entry more than there are chunks: chunks of 100 and 50 points give 0, 100, 150. The
  // last entry is the next chunk's required first point, so gaps and overlaps both fail.
  std::vector<unsigned long long> starts{0};
  for (unsigned long long chunk = 0; chunk < cloud.getChunkCount(); ++chunk) {
    unsigned long long first = 0;
    unsigned long long count = 0;
    if (!cloud.getChunkRange(chunk, &first, &count) || first != starts.back()) {
      throw InputError(reader.name() + ": chunk " + std::to_string(chunk) + " has no range");
    }
    starts.push_back(first + count);
  }
  return starts;
}

} // namespace

CloudReader::CloudReader(const LxIPointCloudData& cloud,
                         const Norvane::Lumeris::SDK::Interface::ILxPointAttributes* attributes,
                         std::string name)
    : mCloud(cloud)
    , mAttributes(attributes)
    , mName(std::move(name)) {}

CloudReader::~CloudReader() = default;

void CloudReader::positions(unsigned long long first, unsigned count, double* xyz) const {
  if (mCloud.getPositions(first, count, xyz) != count) {
    shortRead(first, count);
  }
}

void CloudReader::values(unsigned long long attribute, unsigned long long first, unsigned count,
                         double* values) const {
  // Needs non-null attributes; selectPoints refuses attribute tests when its first reader has
  // none.
  if (mAttributes->getAttributeValues(attribute, first, count, values) != count) {
    shortRead(first, count);
  }
}

// Goes with a recordLength of 0; a reader that overrides one must override both.
const char* CloudReader::records(unsigned long long, unsigned) const {
  return nullptr;
}

std::size_t CloudReader::recordLength() const {
  return 0;
}

std::size_t CloudReader::cacheBytes() const {
  return 0;
}

void CloudReader::shortRead(unsigned long long first, unsigned count) const {
  // The range is named with its last point included: first 100 and count 50 read "points 100 to
  // 149".
  throw InputError(mName + ": points " + std::to_string(first) + " to " +
                   std::to_string(first + count - 1) + " cannot be read");
}

PointCloudFileReader::PointCloudFileReader(const PointCloudFile& file)
    : CloudReader(file, &file, file.name())
    , mFile(file) {}

// The base is initialised before the members, so it reads `file` before the move empties it.
// mOwned must stay declared ahead of mFile, which binds to the object mOwned then holds.
PointCloudFileReader::PointCloudFileReader(std::unique_ptr<const PointCloudFile> file)
    : CloudReader(*file, file.get(), file->name())
    , mOwned(std::move(file))
    , mFile(*mOwned) {}

// Defined here because the header only forward-declares PointCloudFile, and destroying mOwned
// needs the complete type.
PointCloudFileReader::~PointCloudFileReader() = default;

const char* PointCloudFileReader::records(unsigned long long first, unsigned count) const {
  return mFile.cachedRecords(first, count);
}

std::size_t PointCloudFileReader::recordLength() const {
  return mFile.file().layout().recordLength;
}

std::size_t PointCloudFileReader::cacheBytes() const {
  return mFile.cacheBytes();
}

// The file's own reads throw the reason; they return short only past its last point.
void PointCloudFileReader::positions(unsigned long long first, unsigned count, double* xyz) const {
  if (mFile.readPositions(first, count, xyz) != count) {
    shortRead(first, count);
  }
}

void PointCloudFileReader::values(unsigned long long attribute, unsigned long long first,
                                  unsigned count, double* values) const {
  if (mFile.readAttribute(attribute, first, count, values) != count) {
    shortRead(first, count);
  }
}

// Caches of 10 MiB give 24 / 10, so 2 readers; one of 30 MiB gives 0, raised to 1. The inner
// maximum keeps a size of 0 from dividing by zero.
unsigned readersWithinCacheBudget(std::size_t cacheBytes) {
  return static_cast<unsigned>(
      std::max<std::size_t>(1, kMostCloudCacheBytes / std::max<std::size_t>(1, cacheBytes)));
}

SelectionResult selectPoints(const CloudReaders& readers, const SelectionStages& stages,
                             unsigned threads, const SelectedPoints& sink,
                             const SelectionProgress& progress) {
  // Made ahead of the plan, which needs its chunks, record length and cache size; worker 0 then
  // takes it over.
  std::unique_ptr<CloudReader> first = readers(0);
  if (!stages.tests.empty() && first->attributes() == nullptr) {
    throw std::invalid_argument("selectPoints: the cloud has no attributes to filter by");
  }
  SelectionPlan plan;
  plan.chunkFirst = chunkStarts(*first);
  plan.blockPoints = kBlockPoints;
  plan.recordLength = first->recordLength();
  if (first->cacheBytes() > 0) {
    plan.mostWorkers = readersWithinCacheBudget(first->cacheBytes());
  }
  // Captures by reference, which holds because the plan is run before this function returns. Index
  // 0 moves `first` away, so it can be asked for once, and `first` must not be used afterwards.
  plan.worker = [&](unsigned i) {
    return std::make_unique<CloudWorker>(i == 0 ? std::move(first) : readers(i), stages);
  };
  return runSelection(plan, threads, sink, progress);
}

} // namespace LumerisSample
