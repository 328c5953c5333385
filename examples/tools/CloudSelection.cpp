#include "tools/CloudSelection.h"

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

/// The region's verdict on a chunk's box, in the coordinates the region sees.
ALxSpatialFilter::FilterResult chunkVerdict(const LxIPointCloudData& cloud,
                                            unsigned long long chunk,
                                            const SelectionRequest& request) {
  double low[3];
  double high[3];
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
    std::copy(corners, corners + 3, low);
    std::copy(corners, corners + 3, high);
    for (int i = 3; i < 24; ++i) {
      low[i % 3] = std::min(low[i % 3], corners[i]);
      high[i % 3] = std::max(high[i % 3], corners[i]);
    }
  }
  return request.region->checkBox(low, high);
}

} // namespace

SelectionCounts selectPoints(const LxIPointCloudData& cloud, const ILxPointAttributes* attributes,
                             const SelectionRequest& request, const SelectionSink& sink,
                             const std::function<void(unsigned long long)>& progress) {
  if (!request.tests.empty() && attributes == nullptr) {
    throw CloudReadError("the cloud has no attributes to filter by");
  }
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
    const ALxSpatialFilter::FilterResult verdict = chunkVerdict(cloud, chunk, request);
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
      if (cloud.getPositions(first, n, xyz.data()) != n) {
        throw CloudReadError("positions of points " + std::to_string(first) + " to " +
                             std::to_string(first + n - 1) + " cannot be read");
      }
      if (request.transform != nullptr) {
        counts.untransformable += n - request.transform->transformPoints(xyz.data(), xyz.data(), n);
      }
      if (verdict == ALxSpatialFilter::Inside) {
        std::fill(results.begin(), results.begin() + n, ALxSpatialFilter::Inside);
      } else {
        double low[3] = {HUGE_VAL, HUGE_VAL, HUGE_VAL};
        double high[3] = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
        for (std::size_t i = 0; i < 3 * static_cast<std::size_t>(n); ++i) {
          low[i % 3] = std::min(low[i % 3], xyz[i]); // NaN never lowers or raises a bound
          high[i % 3] = std::max(high[i % 3], xyz[i]);
        }
        request.region->checkPointList(low, high, xyz.data(), n, results.data());
      }
      for (unsigned int i = 0; i < n; ++i) {
        const double* p = xyz.data() + 3 * static_cast<std::size_t>(i);
        // A point the transform could not map is never selected, even in an Inside chunk.
        selected[i] = results[i] == ALxSpatialFilter::Inside && !std::isnan(p[0]);
      }
      for (const AttributeTest& test : request.tests) {
        values.resize(static_cast<std::size_t>(n * test.components));
        if (attributes->getAttributeValues(test.attribute, first, n, values.data()) != n) {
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
