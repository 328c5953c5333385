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

/// A PLY scalar type by name; size 0 for a name that is none.
PlyProperty plyType(const std::string& type) {
  static const struct {
    const char* name;
    unsigned size;
    bool isInteger;
    bool isSigned;
  } kTypes[] = {{"char", 1, true, true},    {"int8", 1, true, true},     {"uchar", 1, true, false},
                {"uint8", 1, true, false},  {"short", 2, true, true},    {"int16", 2, true, true},
                {"ushort", 2, true, false}, {"uint16", 2, true, false},  {"int", 4, true, true},
                {"int32", 4, true, true},   {"uint", 4, true, false},    {"uint32", 4, true, false},
                {"float", 4, false, true},  {"float32", 4, false, true}, {"double", 8, false, true},
                {"float64", 8, false, true}};
  PlyProperty property;
  property.type = type;
  for (const auto& known : kTypes) {
    if (type == known.name) {
      property.size = known.size;
      property.isInteger = known.isInteger;
      property.isSigned = known.isSigned;
    }
  }
  return property;
}

/// A count as PLY writes it: decimal digits only, within 64 bits.
bool wholeNumber(const std::string& text, unsigned long long& value) {
  if (text.empty() || text.size() > 20) {
    return false;
  }
  value = 0;
  for (const char c : text) {
    const unsigned digit = static_cast<unsigned char>(c) - '0';
    if (digit > 9 || value > (ULLONG_MAX - digit) / 10) {
      return false;
    }
    value = value * 10 + digit;
  }
  return true;
}

/// The whitespace-separated words of a header line.
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> found;
  std::size_t at = 0;
  while ((at = line.find_first_not_of(" \t", at)) != std::string::npos) {
    const std::size_t end = std::min(line.find_first_of(" \t", at), line.size());
    found.push_back(line.substr(at, end - at));
    at = end;
  }
  return found;
}

std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

std::string hostile(const std::string& text) {
  return "'" + printable(text) + "'";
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
    } else if (head.size() >= 4 && std::memcmp(head.data(), "ply", 3) == 0 &&
               (head[3] == '\n' || head[3] == '\r')) {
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
  mHeaderBytes.assign(head.begin(), head.begin() + headerSize);
}

void PointFile::parsePly(const std::vector<char>& head) {
  struct Element {
    std::string name;
    unsigned long long count = 0;
    unsigned long long stride = 0;
    bool hasList = false;
    std::vector<PlyProperty> properties;
  };
  std::vector<Element> elements;
  bool formatSeen = false;
  std::size_t dataStart = 0;
  std::size_t at = 0;
  for (bool first = true;; first = false) {
    const auto newline =
        std::find(head.begin() + static_cast<std::ptrdiff_t>(at), head.end(), '\n');
    if (newline == head.end()) {
      fail("PLY header has no end_header line within its first " + plural(head.size(), "byte"));
    }
    const auto lineEnd = static_cast<std::size_t>(newline - head.begin());
    std::string line(head.begin() + static_cast<std::ptrdiff_t>(at), newline);
    at = lineEnd + 1;
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    const std::vector<std::string> word = words(line);
    if (first) {
      continue; // "ply", checked by the caller
    }
    if (word.size() == 1 && word[0] == "end_header") {
      dataStart = at;
      break;
    }
    const std::string keyword = word.empty() ? "" : word[0];
    if (keyword == "format") {
      if (word.size() < 2 || word[1] != "binary_little_endian") {
        fail("PLY format " + hostile(word.size() < 2 ? "" : word[1]) +
             " is not supported (binary_little_endian is)");
      }
      formatSeen = true;
    } else if (keyword == "element") {
      Element element;
      if (word.size() != 3) {
        fail("PLY element line is malformed: " + hostile(line));
      }
      element.name = word[1];
      if (!wholeNumber(word[2], element.count)) {
        fail("PLY element count " + hostile(word[2]) + " is not a whole number in range");
      }
      elements.push_back(element);
    } else if (keyword == "property") {
      if (elements.empty()) {
        fail("PLY property before any element: " + hostile(line));
      }
      Element& element = elements.back();
      if (word.size() >= 2 && word[1] == "list") {
        element.hasList = true;
        continue;
      }
      PlyProperty property = word.size() == 3 ? plyType(word[1]) : PlyProperty{};
      if (property.size == 0) {
        fail("PLY property line is malformed: " + hostile(line));
      }
      property.name = word[2];
      property.at = static_cast<unsigned>(element.stride);
      element.stride += property.size;
      if (element.stride > INT_MAX) {
        fail("PLY element " + hostile(element.name) + " has records too long to read");
      }
      element.properties.push_back(property);
    } else if (keyword != "comment" && keyword != "obj_info" && !keyword.empty()) {
      fail("PLY header line is not understood: " + hostile(line));
    }
  }
  if (!formatSeen) {
    fail("PLY header names no format");
  }

  unsigned long long before = 0; // data of the elements stored ahead of the vertices
  const Element* vertex = nullptr;
  for (const Element& element : elements) {
    if (element.name == "vertex") {
      vertex = &element;
      break;
    }
    if (element.hasList) {
      fail("PLY elements with lists ahead of the vertices are not supported");
    }
    if (element.stride != 0 && element.count > (ULLONG_MAX - before) / element.stride) {
      fail("PLY element " + hostile(element.name) + " of " + plural(element.count, "record") +
           " is larger than any file");
    }
    before += element.count * element.stride;
  }
  if (vertex == nullptr) {
    fail("PLY file has no vertex element");
  }
  if (vertex->hasList) {
    fail("PLY vertices with list properties are not supported");
  }
  for (int axis = 0; axis < 3; ++axis) {
    const char name[2] = {"xyz"[axis], '\0'};
    const auto property =
        std::find_if(vertex->properties.begin(), vertex->properties.end(),
                     [&](const PlyProperty& candidate) { return candidate.name == name; });
    if (property == vertex->properties.end()) {
      fail(std::string("PLY vertices have no ") + name + " property");
    }
    const bool isDouble = !property->isInteger && property->size == 8;
    if (property->isInteger) {
      fail("PLY coordinates must be float or double, not " + hostile(property->type));
    }
    if (axis > 0 && isDouble != mLayout.doubleCoordinates) {
      fail("PLY coordinates mix float and double");
    }
    mLayout.doubleCoordinates = isDouble;
    mLayout.coordinateAt[axis] = property->at;
  }

  mLayout.format = PointFormat::Ply;
  mLayout.count = vertex->count;
  mLayout.recordLength = static_cast<unsigned>(vertex->stride);
  mLayout.properties = vertex->properties;
  const unsigned long long available = static_cast<unsigned long long>(mSize) - dataStart;
  if (before > available) {
    fail("PLY data ahead of the vertices runs past the end of the file");
  }
  mLayout.dataOffset = static_cast<long long>(dataStart + before);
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
