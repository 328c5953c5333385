// SPDX-License-Identifier: Apache-2.0
#include "selection/CloudSelection.h"

#include "formats/PointCloudFile.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

namespace LumerisSample {
namespace {

using Norvane::Lumeris::SDK::Interface::ALxSpatialFilter;
using Norvane::Lumeris::SDK::Interface::ILxPointAttributes;
using Norvane::Lumeris::SDK::Interface::LxIPointCloudData;

constexpr unsigned int kBlockPoints = 1u << 16; // points per read and test

/// The box of `count` packed points. A NaN coordinate makes its axis's bounds NaN, so that a
/// region tests every point rather than judging the block by the others.
void boxOf(const double* xyz, unsigned int count, double* low, double* high) {
  for (int axis = 0; axis < 3; ++axis) {
    low[axis] = HUGE_VAL;
    high[axis] = -HUGE_VAL;
  }
  for (unsigned int i = 0; i < count; ++i, xyz += 3) {
    for (int axis = 0; axis < 3; ++axis) {
      if (std::isnan(xyz[axis]) || std::isnan(low[axis])) {
        low[axis] = high[axis] = std::nan("");
      } else {
        low[axis] = std::min(low[axis], xyz[axis]);
        high[axis] = std::max(high[axis], xyz[axis]);
      }
    }
  }
}

/// The region's verdict on a chunk, in the coordinates the region sees; `low` and `high` get
/// the chunk's box there when the verdict rests on one.
ALxSpatialFilter::FilterResult chunkVerdict(const LxIPointCloudData& cloud,
                                            unsigned long long chunk,
                                            const SelectionRequest& request, double* low,
                                            double* high, bool* boxed) {
  *boxed = false;
  if (!cloud.getChunkBounds(chunk, low, high)) {
    return ALxSpatialFilter::Partial;
  }
  if (request.transform != nullptr) {
    if (!request.transformKeepsBoxes) {
      return ALxSpatialFilter::Partial;
    }
    double corners[24];
    for (int c = 0; c < 8; ++c) {
      corners[3 * c] = (c & 1) ? high[0] : low[0];
      corners[3 * c + 1] = (c & 2) ? high[1] : low[1];
      corners[3 * c + 2] = (c & 4) ? high[2] : low[2];
    }
    if (request.transform->transformPoints(corners, corners, 8) != 8) {
      return ALxSpatialFilter::Partial;
    }
    boxOf(corners, 8, low, high);
  }
  *boxed = true;
  return request.region->checkBox(low, high);
}

} // namespace

SelectionCounts selectPoints(const LxIPointCloudData& cloud, const ILxPointAttributes* attributes,
                             const SelectionRequest& request, const SelectionSink& sink,
                             const std::function<void(unsigned long long)>& progress) {
  if (!request.tests.empty() && attributes == nullptr) {
    throw CloudReadError("the cloud has no attributes to filter by");
  }
  // The sample's own file reads through methods that throw InputError with the reason.
  const auto* file = dynamic_cast<const PointCloudFile*>(&cloud);
  const auto* fileAttributes = dynamic_cast<const PointCloudFile*>(attributes);
  SelectionCounts counts;
  std::vector<double> xyz(3 * static_cast<std::size_t>(kBlockPoints));
  std::vector<ALxSpatialFilter::FilterResult> results(kBlockPoints);
  std::vector<unsigned char> selected(kBlockPoints);
  std::vector<double> values;
  std::unique_ptr<bool[]> verdicts(new bool[kBlockPoints]);
  unsigned long long done = 0;

  for (unsigned long long chunk = 0; chunk < cloud.getChunkCount(); ++chunk) {
    unsigned long long chunkFirst = 0;
    unsigned long long chunkCount = 0;
    if (!cloud.getChunkRange(chunk, &chunkFirst, &chunkCount)) {
      throw CloudReadError("chunk " + std::to_string(chunk) + " has no range");
    }
    double chunkLow[3];
    double chunkHigh[3];
    bool boxed = false;
    const ALxSpatialFilter::FilterResult verdict =
        chunkVerdict(cloud, chunk, request, chunkLow, chunkHigh, &boxed);
    if (verdict == ALxSpatialFilter::Outside) {
      ++counts.chunksSkipped;
      done += chunkCount;
      if (progress) {
        progress(done);
      }
      continue;
    }
    ++(verdict == ALxSpatialFilter::Inside ? counts.chunksAccepted : counts.chunksRead);

    for (unsigned long long first = chunkFirst; first < chunkFirst + chunkCount;
         first += kBlockPoints) {
      const auto n = static_cast<unsigned int>(
          std::min<unsigned long long>(kBlockPoints, chunkFirst + chunkCount - first));
      if ((file != nullptr ? file->readPositions(first, n, xyz.data())
                           : cloud.getPositions(first, n, xyz.data())) != n) {
        throw CloudReadError("positions of points " + std::to_string(first) + " to " +
                             std::to_string(first + n - 1) + " cannot be read");
      }
      if (request.transform != nullptr) {
        counts.untransformable += n - request.transform->transformPoints(xyz.data(), xyz.data(), n);
      }
      if (verdict == ALxSpatialFilter::Inside) {
        std::fill(results.begin(), results.begin() + n, ALxSpatialFilter::Inside);
      } else if (boxed && request.transform == nullptr) {
        // The chunk's box holds the block: the region may take it as the block's bounds.
        request.region->checkPointList(chunkLow, chunkHigh, xyz.data(), n, results.data());
      } else {
        double low[3];
        double high[3];
        boxOf(xyz.data(), n, low, high);
        request.region->checkPointList(low, high, xyz.data(), n, results.data());
      }
      for (unsigned int i = 0; i < n; ++i) {
        // A point the transform could not map is never selected, even in an Inside chunk.
        selected[i] = results[i] == ALxSpatialFilter::Inside &&
                      !std::isnan(xyz[3 * static_cast<std::size_t>(i)]);
      }
      for (const AttributeTest& test : request.tests) {
        values.resize(static_cast<std::size_t>(n * test.components));
        if ((fileAttributes != nullptr
                 ? fileAttributes->readAttribute(test.attribute, first, n, values.data())
                 : attributes->getAttributeValues(test.attribute, first, n, values.data())) != n) {
          throw CloudReadError("values of attribute " + std::to_string(test.attribute) +
                               " for points " + std::to_string(first) + " to " +
                               std::to_string(first + n - 1) + " cannot be read");
        }
        test.filter->checkValues(values.data(), n, test.components, verdicts.get());
        for (unsigned int i = 0; i < n; ++i) {
          selected[i] = static_cast<unsigned char>(selected[i] && verdicts[i]);
        }
      }
      for (unsigned int i = 0; i < n; ++i) {
        counts.inside += selected[i];
      }
      counts.read += n;
      done += n;
      sink(first, n, xyz.data(), selected.data());
      if (progress) {
        progress(done);
      }
    }
  }
  return counts;
}

} // namespace LumerisSample
