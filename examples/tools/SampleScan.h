// SPDX-License-Identifier: Apache-2.0
#pragma once

// A synthetic airborne scan of a small town block, for running the samples without data.

#include <string>
#include <vector>

namespace LumerisSample {

/// Points of the scene and a region worth selecting from it.
struct SampleScene {
  std::vector<double> xyz;            ///< Packed x, y, z.
  std::vector<unsigned char> classes; ///< 2 ground, 5 vegetation, 6 building.
  double regionCentre[3];             ///< An oriented box around the largest building.
  double regionSize[3];
  double regionYawDegrees;
};

/// About `points` points over 200 m x 200 m of terrain with buildings and trees, in projected
/// coordinates; the same scene for the same count.
SampleScene generateScene(unsigned long long points);

} // namespace LumerisSample
