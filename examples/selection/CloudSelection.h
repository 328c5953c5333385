// SPDX-License-Identifier: Apache-2.0
#pragma once

// Selecting points through the kit's interfaces alone: chunks tested by box first, then
// positions (transformed when asked) by the region, then attribute values by their filters.

#include <SDK/Platform/ALxAttributeFilter.h>
#include <SDK/Platform/ALxSpatialFilter.h>
#include <SDK/Platform/ILxPointAttributes.h>
#include <SDK/Platform/LxGenericTransformation.h>
#include <SDK/Platform/LxIPointCloudData.h>

#include <functional>
#include <stdexcept>
#include <vector>

namespace LumerisSample {

/// The cloud could not deliver the points or values asked for.
class CloudReadError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

/// One attribute filter and the attribute it tests.
struct AttributeTest {
  const Norvane::Lumeris::SDK::Interface::ALxAttributeFilter* filter = nullptr;
  unsigned long long attribute = 0;
  unsigned long long components = 1;
};

struct SelectionRequest {
  const Norvane::Lumeris::SDK::Interface::ALxSpatialFilter* region = nullptr;
  std::vector<AttributeTest> tests; ///< All must accept (AND).
  /// Applied to positions before the region test; null: none.
  const Norvane::Lumeris::SDK::Interface::LxGenericTransformation* transform = nullptr;
  /// Whether the box of a transformed box's corners holds the whole transformed box (true for
  /// affine maps). When false, chunk boxes are not used with a transform.
  bool transformKeepsBoxes = false;
};

struct SelectionCounts {
  unsigned long long read = 0;            ///< Points read (all points of chunks not skipped).
  unsigned long long inside = 0;          ///< Points selected.
  unsigned long long untransformable = 0; ///< Points the transform could not map.
  unsigned long long chunksRead = 0;      ///< Chunks read and tested point by point.
  unsigned long long chunksSkipped = 0;   ///< Chunks outside the region, not read.
  unsigned long long chunksAccepted = 0;  ///< Chunks inside the region, read without point tests.
};

/// Receives each block read: points [first, first + count), their (transformed) positions and
/// one flag per point, 1 when selected.
using SelectionSink = std::function<void(unsigned long long first, unsigned long long count,
                                         const double* xyz, const unsigned char* selected)>;

/// Runs `request` over `cloud` (and `attributes`, which the tests need) chunk by chunk, in point
/// order. `progress`, when set, receives the number of points done so far. Throws CloudReadError
/// when the cloud returns short.
SelectionCounts selectPoints(const Norvane::Lumeris::SDK::Interface::LxIPointCloudData& cloud,
                             const Norvane::Lumeris::SDK::Interface::ILxPointAttributes* attributes,
                             const SelectionRequest& request, const SelectionSink& sink,
                             const std::function<void(unsigned long long)>& progress = {});

} // namespace LumerisSample
