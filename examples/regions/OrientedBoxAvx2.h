// SPDX-License-Identifier: Apache-2.0
#pragma once

// The oriented box's point test built for AVX2, chosen at run time where cpuRunsAvx2() allows.
// Its results are exactly those of the portable loop: the same operations in the same order,
// four points at a time, with no fused multiply-add.

#include <SDK/Platform/ALxSpatialFilter.h>

#include <cstddef>

namespace LumerisSample {

/// Tests `count` packed points (x, y, z each) against the box whose local frame is
/// `worldToLocal` (rows 0 to 2 of the inverse pose, row-major 3x4) and whose half sizes are
/// `half`: Inside when every local coordinate lies within its half size, Outside otherwise
/// (NaN included). `turnedAboutZ`: the pose turns about z only (entries 2, 6, 8 and 9 are zero
/// and 10 is one), whose zero terms are left out as the portable loop leaves them out.
void testOrientedBoxAvx2(const double* worldToLocal, const double* half, bool turnedAboutZ,
                         const double* points, std::size_t count,
                         Norvane::Lumeris::SDK::Interface::ALxSpatialFilter::FilterResult* results);

} // namespace LumerisSample
