// SPDX-License-Identifier: Apache-2.0
#include "common/CpuFeatures.h"

#include <cstdlib>
#include <cstring>

namespace LumerisSample {
namespace {

bool detectAvx2() {
  const char* choice = std::getenv("LUMERIS_SAMPLE_KERNELS");
  if (choice != nullptr && std::strcmp(choice, "baseline") == 0) {
    return false;
  }
#if defined(LUMERIS_SAMPLE_AVX2)
  // The compiler's own check asks the processor and whether the system saves AVX state.
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
#else
  return false;
#endif
}

} // namespace

bool cpuRunsAvx2() {
  static const bool runs = detectAvx2();
  return runs;
}

} // namespace LumerisSample
