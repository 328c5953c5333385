// SPDX-License-Identifier: Apache-2.0
#pragma once

// What the processor runs beyond the build's baseline, for the few loops built twice.

namespace LumerisSample {

/// Whether loops built for AVX2 may run here: the build has them (x86-64 with g++ or clang, not
/// Windows), the processor and the system support AVX2, and the environment variable
/// LUMERIS_SAMPLE_KERNELS is not "baseline" (which keeps the portable loops, to compare them).
/// Decided once; the answer never changes within a process.
bool cpuRunsAvx2();

} // namespace LumerisSample
