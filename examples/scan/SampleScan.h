// SPDX-License-Identifier: Apache-2.0
#pragma once

// A synthetic airborne scan of a small town block, for running the samples without data.

#include "common/io/OutputFile.h"

#include <cstdint>
#include <string>
#include <vector>

namespace LumerisSample {

/// Points of the scene, what a scanner would record of each, and a region worth selecting.
struct SampleScene {
  std::vector<double> xyz;                 ///< Packed x, y, z.
  std::vector<unsigned char> classes;      ///< 2 ground, 5 vegetation, 6 building.
  std::vector<std::uint16_t> intensity;    ///< 0 to 65535, by surface, weaker on later returns.
  std::vector<std::uint16_t> rgb;          ///< 16-bit red, green, blue per point.
  std::vector<unsigned char> returnNumber; ///< 1 to `returnCount` of the point.
  /// Returns of the point's pulse: 1 on open ground and roofs, 2 to 4 through the trees (whose
  /// ground below is the pulse's last return).
  std::vector<unsigned char> returnCount;
  double regionCentre[3]; ///< An oriented box around the largest building.
  double regionSize[3];
  double regionYawDegrees;
};

/// The coordinate system of the scene's positions as WKT: WGS 84 / UTM zone 33N (EPSG:32633),
/// metres; the scene lies at 37.23 degrees north, 15.14 east.
extern const char* const kSampleSceneWkt;

/// About `points` points over 200 m x 200 m of terrain with buildings and trees, in projected
/// coordinates; the same scene for the same count.
SampleScene generateScene(unsigned long long points);

/// Writes `scene` to `out` as LAS 1.4, point format 7, at millimetre precision: the coordinate
/// system as its WKT record, and per point the class, intensity, return number, number of
/// returns and colour, the points in strips 10 m wide as flight lines record them. Passes through a
/// private scratch file in the temporary folder, removed before returning. Throws OutputError when
/// a file cannot be written, InputError when the scratch file cannot be read back.
void writeSampleScan(ByteSink& out, SampleScene scene, const std::string& software);

} // namespace LumerisSample
