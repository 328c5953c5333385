#include <SDK/Platform/ALxSelectionFilter.h>

#include <cstring>

namespace Norvane::Lumeris::SDK::Interface {

ALxSelectionFilter::ALxSelectionFilter() noexcept
    : mTransform{1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0} {}

// Copies go through memcpy so that NaN payloads and signed zeros are kept bit for bit.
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
