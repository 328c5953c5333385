// SPDX-License-Identifier: Apache-2.0
#include "formats/PointFile.h"

#include "common/io/LittleEndian.h"
#include "common/text/WidePath.h"
#include "formats/las/LasLayout.h"

#include <boost/filesystem/exception.hpp>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace LumerisSample {
namespace {

using Norvane::Lumeris::SDK::Interface::ILxFileProtocol;

constexpr long long kProbeBytes = 1 << 16; // enough for any LAS header and any PLY header we accept
constexpr int kReadPiece = 1 << 24;
constexpr unsigned long long kWalkWindow = 1 << 16; // of record headers read at once

std::string plural(unsigned long long n, const std::string& unit, const std::string& units = "") {
  return std::to_string(n) + " " + (n == 1 ? unit : units.empty() ? unit + "s" : units);
}

std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

} // namespace

PointFile::PointFile(ILxFileProtocol& protocol, const std::wstring& path, std::string name)
    : mProtocol(protocol)
    , mName(std::move(name)) {
  try {
    mSize = mProtocol.GetFileSize(path.c_str());
  } catch (const boost::filesystem::filesystem_error& error) {
    const bool exists = mProtocol.FileExists(path.c_str());
    fail(exists ? "is not a regular file" : error.code().message());
  }
  if (mSize < 0) {
    fail("has no size");
  }
  mHandle = mProtocol.OpenFile(path.c_str());
  if (mHandle == nullptr) {
    fail("cannot be opened");
  }
  try {
    std::vector<char> head(static_cast<std::size_t>(std::min(mSize, kProbeBytes)));
    readBytes(0, static_cast<int>(head.size()), head.data());
    if (head.size() >= 4 && std::memcmp(head.data(), Las::kSignature, 4) == 0) {
      parseLas(head);
    } else if (PlyHeader::matches(head)) {
      parsePly(head);
    } else {
      fail("is neither a LAS nor a PLY file");
    }
  } catch (...) {
    mProtocol.CloseFile(mHandle); // the destructor does not run for a constructor that throws
    throw;
  }
}

PointFile::~PointFile() {
  if (mHandle != nullptr) {
    mProtocol.CloseFile(mHandle);
  }
}

void PointFile::fail(const std::string& what) const {
  throw InputError(printable(mName) + ": " + what);
}

void PointFile::parseLas(const std::vector<char>& head) {
  if (head.size() < Las::headerSize(0)) {
    fail("LAS header is truncated (" + plural(head.size(), "byte") + ")");
  }
  const char* h = head.data();
  const int major = static_cast<unsigned char>(h[Las::kVersionMajor]);
  const int minor = static_cast<unsigned char>(h[Las::kVersionMinor]);
  if (major != 1 || minor > Las::kLatestMinor) {
    fail("LAS version " + std::to_string(major) + "." + std::to_string(minor) +
         " is not supported (1.0 to 1.4 are)");
  }
  const unsigned headerSize = getLittle<std::uint16_t>(h + Las::kHeaderSize);
  const unsigned long long dataOffset = getLittle<std::uint32_t>(h + Las::kPointDataOffset);
  const unsigned rawFormat = static_cast<unsigned char>(h[Las::kPointFormat]);
  const unsigned recordLength = getLittle<std::uint16_t>(h + Las::kRecordLength);
  const unsigned long long legacyCount = getLittle<std::uint32_t>(h + Las::kLegacyCount);
  const unsigned encoding = getLittle<std::uint16_t>(h + Las::kGlobalEncoding);

  if (headerSize < Las::headerSize(minor) || headerSize > head.size()) {
    fail("LAS header size " + std::to_string(headerSize) + " does not fit LAS 1." +
         std::to_string(minor) + " and a file of " + plural(mSize, "byte"));
  }
  if ((rawFormat & 0xC0) != 0) {
    fail("compressed point data is not supported");
  }
  if (rawFormat > Las::kLastPointFormat) {
    fail("point data format " + std::to_string(rawFormat) + " is not a LAS format");
  }
  if (recordLength < Las::kMinimumRecord[rawFormat]) {
    fail("record length " + std::to_string(recordLength) + " is too short for point format " +
         std::to_string(rawFormat));
  }
  unsigned long long count = legacyCount;
  if (minor >= 4) {
    count = getLittle<std::uint64_t>(h + Las::kCount);
    if (legacyCount != 0 && legacyCount != count) {
      mNotes.push_back("the LAS 1.4 point count (" + std::to_string(count) +
                       ") and the legacy count (" + std::to_string(legacyCount) +
                       ") disagree; the LAS 1.4 count is used");
    }
  }
  if (dataOffset < headerSize) {
    fail("point data offset " + std::to_string(dataOffset) + " lies inside the header");
  }
  const auto fileSize = static_cast<unsigned long long>(mSize);
  if (dataOffset > fileSize) {
    fail("point data offset " + std::to_string(dataOffset) + " lies beyond the end of the file (" +
         plural(fileSize, "byte") + ")");
  }
  const unsigned long long vlrCount = getLittle<std::uint32_t>(h + Las::kVlrCount);
  if (vlrCount > (dataOffset - headerSize) / Las::kVlrHeader) {
    fail("header counts " + plural(vlrCount, "variable-length record") + " of " +
         std::to_string(Las::kVlrHeader) + " bytes at least, more than the " +
         plural(dataOffset - headerSize, "byte") + " between the header and the points hold");
  }
  mLayout.vlrCount = vlrCount;
  const unsigned long long available = fileSize - dataOffset;
  if (count > available / recordLength) {
    fail("header declares " + plural(count, "point") + " of " + plural(recordLength, "byte") +
         " but only " + plural(available, "byte") + " of point data follow: truncated file?");
  }
  const char* axes = "xyz";
  for (int axis = 0; axis < 3; ++axis) {
    mLayout.scale[axis] = getLittle<double>(h + Las::kScale + 8 * axis);
    mLayout.offset[axis] = getLittle<double>(h + Las::kOffset + 8 * axis);
    if (!std::isfinite(mLayout.scale[axis]) || mLayout.scale[axis] == 0.0) {
      fail(std::string("scale factor of ") + axes[axis] + " is not usable (" +
           number(mLayout.scale[axis]) + ")");
    }
    if (!std::isfinite(mLayout.offset[axis])) {
      fail(std::string("offset of ") + axes[axis] + " is not finite");
    }
  }
  const unsigned long long pointsEnd = dataOffset + count * recordLength;

  if (minor >= 3 && (encoding & Las::kInternalWaveforms) != 0) {
    if ((encoding & Las::kExternalWaveforms) != 0) {
      fail("global encoding says the waveform packets are both in the file and beside it");
    }
    const unsigned long long start = getLittle<std::uint64_t>(h + Las::kWaveformStart);
    if (start < pointsEnd || start > fileSize || fileSize - start < Las::kEvlrHeader) {
      fail("waveform packet record at offset " + std::to_string(start) +
           " does not lie between the points and the end of the file");
    }
    char header[Las::kEvlrHeader];
    readBytes(static_cast<long long>(start), Las::kEvlrHeader, header);
    const auto length = getLittle<std::uint64_t>(header + Las::kEvlrLength);
    if (length > fileSize - start - Las::kEvlrHeader) {
      fail("waveform packet record of " + plural(length, "byte") +
           " runs past the end of the file");
    }
    mLayout.waveformStart = start;
    mLayout.waveformLength = length;
  }
  if (minor >= 4) {
    const unsigned long long at = getLittle<std::uint64_t>(h + Las::kEvlrStart);
    const unsigned long long records = getLittle<std::uint32_t>(h + Las::kEvlrCount);
    if (records > 0 &&
        (at < pointsEnd || at > fileSize || records > (fileSize - at) / Las::kEvlrHeader)) {
      fail("the " + plural(records, "extended variable-length record") + " at offset " +
           std::to_string(at) + " do not fit between the points and the end of the file (" +
           std::to_string(Las::kEvlrHeader) + " bytes each at least)");
    }
    mLayout.evlrStart = records > 0 ? at : 0;
    mLayout.evlrCount = records;
    forEachExtendedRecord([](const LasRecord&) {});
  }
  mLayout.format = PointFormat::Las;
  mLayout.count = count;
  mLayout.dataOffset = static_cast<long long>(dataOffset);
  mLayout.recordLength = recordLength;
  mLayout.versionMinor = minor;
  mLayout.pointFormat = static_cast<int>(rawFormat);
  mLayout.headerSize = headerSize;
  mLayout.globalEncoding = encoding;
}

void PointFile::parsePly(const std::vector<char>& head) {
  mPly.emplace(head, mName);
  const PlyElement& vertex = mPly->vertex();
  mLayout.format = PointFormat::Ply;
  mLayout.count = vertex.count;
  mLayout.recordLength = static_cast<unsigned>(vertex.recordBytes);
  mLayout.properties = vertex.properties;
  mLayout.doubleCoordinates = mPly->doubleCoordinates();
  for (int axis = 0; axis < 3; ++axis) {
    mLayout.coordinateAt[axis] = mPly->coordinateAt(axis);
  }
  const unsigned long long available = static_cast<unsigned long long>(mSize) - mPly->dataStart();
  const unsigned long long before = mPly->aheadBytes();
  if (before > available) {
    fail("PLY data ahead of the vertices runs past the end of the file");
  }
  mLayout.dataOffset = static_cast<long long>(mPly->dataStart() + before);
  if (mLayout.count > (available - before) / mLayout.recordLength) {
    fail("header declares " + plural(mLayout.count, "vertex", "vertices") + " of " +
         plural(mLayout.recordLength, "byte") + " but only " + plural(available - before, "byte") +
         " of vertex data follow: truncated file?");
  }
}

std::string PointFile::description() const {
  if (mLayout.format == PointFormat::Las) {
    return "LAS 1." + std::to_string(mLayout.versionMinor) + ", point format " +
           std::to_string(mLayout.pointFormat);
  }
  return std::string("PLY, ") + (mLayout.doubleCoordinates ? "double" : "float") + " x y z";
}

unsigned int PointFile::maxBlockPoints() const {
  return std::max(1u, std::min<unsigned>(1u << 16, INT_MAX / mLayout.recordLength));
}

void PointFile::readBytes(long long offset, int size, char* buffer) {
  mProtocol.PrepareRead(mHandle, offset, size);
  if (!mProtocol.ReadFile(mHandle, offset, size, buffer)) {
    fail("cannot read " + plural(static_cast<unsigned long long>(size), "byte") + " at offset " +
         std::to_string(offset) + ": truncated or changed while reading?");
  }
}

void PointFile::readRange(unsigned long long offset, unsigned long long size, char* buffer) {
  if (offset > static_cast<unsigned long long>(mSize) ||
      size > static_cast<unsigned long long>(mSize) - offset) {
    fail("cannot read " + plural(size, "byte") + " at offset " + std::to_string(offset) +
         ": they lie past the end of the file");
  }
  while (size > 0) {
    const int piece = static_cast<int>(std::min<unsigned long long>(size, kReadPiece));
    readBytes(static_cast<long long>(offset), piece, buffer);
    offset += static_cast<unsigned>(piece);
    buffer += piece;
    size -= static_cast<unsigned>(piece);
  }
}

void PointFile::forEachVariableRecord(const std::function<void(const LasRecord&)>& visit) {
  walkRecords(false, visit);
}

void PointFile::forEachExtendedRecord(const std::function<void(const LasRecord&)>& visit) {
  walkRecords(true, visit);
}

void PointFile::walkRecords(bool extended, const std::function<void(const LasRecord&)>& visit) {
  const unsigned headerSize = extended ? Las::kEvlrHeader : Las::kVlrHeader;
  // Variable-length records lie between the header and the points, extended ones after the
  // points up to the end of the file.
  const unsigned long long end = extended ? static_cast<unsigned long long>(mSize)
                                          : static_cast<unsigned long long>(mLayout.dataOffset);
  const unsigned long long count = extended ? mLayout.evlrCount : mLayout.vlrCount;
  const char* kind = extended ? "extended variable-length record " : "variable-length record ";
  const char* limit = extended ? " runs past the end of the file" : " runs into the point data";
  std::vector<char> window; // file bytes from windowAt, refilled when a header is not in them
  unsigned long long windowAt = 0;
  unsigned long long at = extended ? mLayout.evlrStart : mLayout.headerSize;
  for (unsigned long long i = 0; i < count; ++i) {
    if (at > end || end - at < headerSize) {
      fail(kind + std::to_string(i + 1) + limit);
    }
    if (at < windowAt || at - windowAt + headerSize > window.size()) {
      window.resize(static_cast<std::size_t>(std::min<unsigned long long>(kWalkWindow, end - at)));
      windowAt = at;
      readRange(at, window.size(), window.data());
    }
    LasRecord record;
    record.offset = at;
    record.headerSize = headerSize;
    record.header = window.data() + (at - windowAt);
    record.length = extended ? getLittle<std::uint64_t>(record.header + Las::kEvlrLength)
                             : getLittle<std::uint16_t>(record.header + Las::kVlrLength);
    if (record.length > end - at - headerSize) {
      fail(kind + std::to_string(i + 1) + " of " + plural(record.length, "byte") + limit);
    }
    record.waveform = extended && mLayout.waveformStart != 0 && at == mLayout.waveformStart;
    visit(record);
    at += record.size();
  }
}

void PointFile::readBlock(unsigned long long first, unsigned int count, std::vector<char>& records,
                          double* xyz) {
  const std::size_t length = mLayout.recordLength;
  records.resize(count * length);
  readBytes(mLayout.dataOffset + static_cast<long long>(first * length),
            static_cast<int>(records.size()), records.data());
  const char* record = records.data();
  for (unsigned int i = 0; i < count; ++i, record += length, xyz += 3) {
    for (int axis = 0; axis < 3; ++axis) {
      if (mLayout.format == PointFormat::Las) {
        xyz[axis] =
            getLittle<std::int32_t>(record + 4 * axis) * mLayout.scale[axis] + mLayout.offset[axis];
      } else if (mLayout.doubleCoordinates) {
        xyz[axis] = getLittle<double>(record + mLayout.coordinateAt[axis]);
      } else {
        xyz[axis] = static_cast<double>(getLittle<float>(record + mLayout.coordinateAt[axis]));
      }
    }
  }
}

} // namespace LumerisSample
