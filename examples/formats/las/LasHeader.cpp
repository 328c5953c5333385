// SPDX-License-Identifier: Apache-2.0
#include "formats/las/LasHeader.h"

#include "common/io/LittleEndian.h"
#include "formats/las/LasLayout.h"

#include <algorithm>
#include <cstdint>

namespace LumerisSample {
namespace {

/// The fields every version has.
void parseCommon(const char* h, LasHeader& header) {
  header.versionMajor = static_cast<unsigned char>(h[Las::kVersionMajor]);
  header.versionMinor = static_cast<unsigned char>(h[Las::kVersionMinor]);
  header.fileSourceId = getLittle<std::uint16_t>(h + Las::kFileSourceId);
  header.globalEncoding = getLittle<std::uint16_t>(h + Las::kGlobalEncoding);
  header.creationDay = getLittle<std::uint16_t>(h + Las::kCreationDay);
  header.creationYear = getLittle<std::uint16_t>(h + Las::kCreationYear);
  header.headerSize = getLittle<std::uint16_t>(h + Las::kHeaderSize);
  header.dataOffset = getLittle<std::uint32_t>(h + Las::kPointDataOffset);
  header.vlrCount = getLittle<std::uint32_t>(h + Las::kVlrCount);
  header.rawPointFormat = static_cast<unsigned char>(h[Las::kPointFormat]);
  header.recordLength = getLittle<std::uint16_t>(h + Las::kRecordLength);
  header.legacyCount = getLittle<std::uint32_t>(h + Las::kLegacyCount);
  header.count = header.legacyCount;
  for (unsigned axis = 0; axis < 3; ++axis) {
    header.scale[axis] = getLittle<double>(h + Las::kScale + 8 * axis);
    header.offset[axis] = getLittle<double>(h + Las::kOffset + 8 * axis);
    const char* max = h + Las::kMaxX + Las::kBoundsStride * axis;
    header.max[axis] = getLittle<double>(max);
    header.min[axis] = getLittle<double>(max + Las::kMinOffsetFromMax);
  }
}

} // namespace

LasHeader LasHeader::parse(const std::vector<char>& head) {
  LasHeader header;
  const char* h = head.data();
  parseCommon(h, header);
  const int minor = header.versionMinor;
  const bool whole = header.versionMajor == 1 && minor <= Las::kLatestMinor &&
                     header.headerSize >= Las::headerSize(minor) &&
                     header.headerSize <= head.size();
  if (whole && minor >= 3) {
    header.waveformStart = getLittle<std::uint64_t>(h + Las::kWaveformStart);
  }
  if (whole && minor >= 4) {
    header.evlrStart = getLittle<std::uint64_t>(h + Las::kEvlrStart);
    header.evlrCount = getLittle<std::uint32_t>(h + Las::kEvlrCount);
    header.count = getLittle<std::uint64_t>(h + Las::kCount);
  }
  header.bytes.assign(head.begin(),
                      head.begin() + static_cast<std::ptrdiff_t>(
                                         std::min<std::size_t>(header.headerSize, head.size())));
  return header;
}

const char* LasHeader::systemIdentifier() const {
  return bytes.data() + Las::kSystemIdentifier;
}

const char* LasHeader::generatingSoftware() const {
  return bytes.data() + Las::kGeneratingSoftware;
}

const char* LasHeader::projectId() const {
  return bytes.data() + Las::kProjectId;
}

} // namespace LumerisSample
