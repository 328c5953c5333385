// SPDX-License-Identifier: Apache-2.0
#include "formats/las/LasWriter.h"

#include "common/io/LittleEndian.h"
#include "formats/PointFile.h"
#include "formats/las/LasCopyingWriter.h"
#include "formats/las/LasGeneratingWriter.h"
#include "formats/las/LasLayout.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>

namespace LumerisSample {

LasWriter::~LasWriter() = default;

std::unique_ptr<LasWriter> makeLasWriter(ByteSink& out, PointFile& input,
                                         const std::string& software,
                                         const ChangedPositions* changed) {
  if (input.layout().format == PointFormat::Las) {
    return std::make_unique<LasCopyingWriter>(out, input, software, changed);
  }
  return std::make_unique<LasGeneratingWriter>(out, input.layout(), software, changed);
}

void lasCreationDate(std::uint16_t& day, std::uint16_t& year) {
  const std::time_t now = std::time(nullptr);
  const std::tm* utc = std::gmtime(&now);
  day = utc != nullptr ? static_cast<std::uint16_t>(utc->tm_yday + 1) : 0;
  year = utc != nullptr ? static_cast<std::uint16_t>(utc->tm_year + 1900) : 0;
}

void putLasText(char* header, unsigned at, const std::string& text) {
  std::memset(header + at, 0, Las::kTextLength);
  std::memcpy(header + at, text.data(), std::min<std::size_t>(text.size(), Las::kTextLength));
}

void stampLasHeader(char* header, const std::string& software) {
  putLasText(header, Las::kGeneratingSoftware, software);
  std::uint16_t day = 0;
  std::uint16_t year = 0;
  lasCreationDate(day, year);
  putLittle<std::uint16_t>(header + Las::kCreationDay, day);
  putLittle<std::uint16_t>(header + Las::kCreationYear, year);
}

void putLasCounts(char* header, int minor, int pointFormat, unsigned long long count,
                  const unsigned long long (&byReturn)[15]) {
  const bool legacyFits = pointFormat < Las::kFirstExtendedFormat && count <= UINT32_MAX;
  putLittle<std::uint32_t>(header + Las::kLegacyCount,
                           legacyFits ? static_cast<std::uint32_t>(count) : 0);
  for (unsigned r = 0; r < Las::kLegacyReturns; ++r) {
    putLittle<std::uint32_t>(header + Las::kLegacyByReturn + 4 * r,
                             legacyFits ? static_cast<std::uint32_t>(byReturn[r]) : 0);
  }
  if (minor >= 4) {
    putLittle<std::uint64_t>(header + Las::kCount, count);
    for (unsigned r = 0; r < Las::kReturns; ++r) {
      putLittle<std::uint64_t>(header + Las::kByReturn + 8 * r, byReturn[r]);
    }
  }
}

std::vector<char> lasWktRecord(const std::string& wkt, bool extended) {
  std::vector<char> record(extended ? Las::kEvlrHeader : Las::kVlrHeader, '\0');
  std::memcpy(record.data() + Las::kEvlrUserId, Las::kProjectionUser,
              sizeof Las::kProjectionUser - 1);
  putLittle<std::uint16_t>(record.data() + Las::kEvlrRecordId, Las::kWktRecordId);
  if (extended) {
    putLittle<std::uint64_t>(record.data() + Las::kEvlrLength, wkt.size() + 1);
  } else {
    putLittle<std::uint16_t>(record.data() + Las::kVlrLength,
                             static_cast<std::uint16_t>(wkt.size() + 1));
  }
  record.insert(record.end(), wkt.begin(), wkt.end());
  record.push_back('\0');
  return record;
}

} // namespace LumerisSample
