// SPDX-License-Identifier: Apache-2.0
#include <SDK/Platform/ALxSpatialFilter.h>

#include <SDK/Platform/ILxSpatialFilterProcessor.h>

#include <cstddef>

namespace Norvane::Lumeris::SDK::Interface {

// Gives derived filters their default batch test, kind and processor hand-over, with both batch
// entry points ending in the derived `checkPoint`.
ALxSpatialFilter::ALxSpatialFilter() noexcept = default;
ALxSpatialFilter::ALxSpatialFilter(const ALxSpatialFilter&) noexcept = default;
ALxSpatialFilter& ALxSpatialFilter::operator=(const ALxSpatialFilter&) noexcept = default;
ALxSpatialFilter::~ALxSpatialFilter() = default;

void ALxSpatialFilter::checkPointList(const double*, const double*, const double* points,
                                      unsigned int count, FilterResult* results) const {
  // `checkPoints` has no null test of its own, so this one must come first.
  if (points == nullptr || results == nullptr) {
    return;
  }
  checkPoints(points, results, count);
}

ALxSpatialFilter::FilterType ALxSpatialFilter::getType() const {
  return GenericFilter;
}

void ALxSpatialFilter::checkPoints(const double* points, FilterResult* const results,
                                   unsigned int count) const {
  // The index is pointer-wide so that 3 * i never wraps at 32 bits.
  for (std::size_t i = 0; i < count; ++i) {
    // Point i starts at element 3 * i: for i = 2, `checkPoint` receives the address of
    // `points[6]`.
    results[i] = checkPoint(points + 3 * i);
  }
}

bool ALxSpatialFilter::ProcessFilter(ILxSpatialFilterProcessor* processor) {
  // A null `processor` short-circuits to true, so true alone does not show that `process` ran.
  return processor == nullptr || processor->process(this);
}

} // namespace Norvane::Lumeris::SDK::Interface
