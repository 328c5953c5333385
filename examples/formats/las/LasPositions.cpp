// SPDX-License-Identifier: Apache-2.0
#include "formats/las/LasPositions.h"

#include "common/CpuFeatures.h"
#include "common/io/LittleEndian.h"
#include "formats/las/LasLayout.h"

#include <cstdint>

namespace LumerisSample {
namespace {

constexpr unsigned kX = Las::kRecordX;
constexpr unsigned kY = Las::kRecordX + Las::kCoordinateSize;
constexpr unsigned kZ = Las::kRecordX + 2 * Las::kCoordinateSize;

} // namespace

void decodeLas(const char* records, std::size_t count, std::size_t length, const double* scale,
               const double* offset, double* xyz) {
  const double s0 = scale[0], s1 = scale[1], s2 = scale[2];
  const double o0 = offset[0], o1 = offset[1], o2 = offset[2];
  for (std::size_t i = 0; i < count; ++i) {
    const char* record = records + i * length;
    xyz[3 * i] = getLittle<std::int32_t>(record + kX) * s0 + o0;
    xyz[3 * i + 1] = getLittle<std::int32_t>(record + kY) * s1 + o1;
    xyz[3 * i + 2] = getLittle<std::int32_t>(record + kZ) * s2 + o2;
  }
}

void decodeLasPositions(const char* records, std::size_t count, std::size_t length,
                        const double* scale, const double* offset, double* xyz) {
#if defined(LUMERIS_SAMPLE_AVX2)
  if (cpuRunsAvx2() && length >= 16) {
    decodeLasAvx2(records, count, length, scale, offset, xyz);
    return;
  }
#endif
  decodeLas(records, count, length, scale, offset, xyz);
}

} // namespace LumerisSample
