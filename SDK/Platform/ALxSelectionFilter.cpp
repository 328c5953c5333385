// SPDX-License-Identifier: Apache-2.0
#include <SDK/Platform/ALxSelectionFilter.h>

#include <cstring>

namespace Norvane::Lumeris::SDK::Interface {

ALxSelectionFilter::ALxSelectionFilter() noexcept
    : mTransform{1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0} {}

// The transform is copied with memcpy, byte for byte, here, in assignment and in setTransform: a
// copy element by element as double may pass through floating-point registers, and on 32-bit x86
// (x87) loading a signalling NaN makes it quiet.
ALxSelectionFilter::ALxSelectionFilter(const ALxSelectionFilter& other) noexcept
    : ALxSpatialFilter(other) {
  std::memcpy(mTransform, other.mTransform, sizeof mTransform);
}

ALxSelectionFilter& ALxSelectionFilter::operator=(const ALxSelectionFilter& other) noexcept {
  if (this != &other) {
    std::memcpy(mTransform, other.mTransform, sizeof mTransform);
  }
  return *this;
}

ALxSelectionFilter::~ALxSelectionFilter() = default;

ALxSelectionFilter* ALxSelectionFilter::cloneWithNewTransform(const double* transform) const {
  // clone returns a filter of this filter's own concrete kind, hence a selection filter.
  auto* copy = static_cast<ALxSelectionFilter*>(clone());
  if (copy != nullptr && transform != nullptr) {
    copy->setTransform(transform);
  }
  return copy;
}

void ALxSelectionFilter::setTransform(const double* transform) {
  if (transform != nullptr) {
    std::memcpy(mTransform, transform, sizeof mTransform);
  }
}

} // namespace Norvane::Lumeris::SDK::Interface
