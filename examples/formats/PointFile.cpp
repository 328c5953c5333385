#include "formats/PointFile.h"

#include <boost/filesystem/exception.hpp>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <sstream>

namespace LumerisSample {
namespace {

using Norvane::Lumeris::SDK::Interface::ILxFileProtocol;

// Both formats store little-endian values, as the hosts these samples run on do.
template <typename T> T little(const char* bytes) {
  T value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

// Sizes of the LAS public header block by minor version, and shortest records by point format.
constexpr unsigned kLasHeaderSize[] = {227, 227, 227, 235, 375};
constexpr unsigned kLasMinimumRecord[] = {20, 28, 26, 34, 57, 63, 30, 36, 38, 59, 67};
constexpr long long kProbeBytes = 1 << 16; // enough for any PLY header we accept

std::string plural(unsigned long long n, const std::string& unit, const std::string& units = "") {
  return std::to_string(n) + " " + (n == 1 ? unit : units.empty() ? unit + "s" : units);
}

/// Byte size of a PLY scalar type; 0 for a name that is none.
unsigned plyTypeSize(const std::string& type) {
  static const struct {
    const char* name;
    unsigned size;
  } kTypes[] = {{"char", 1},  {"int8", 1},    {"uchar", 1},  {"uint8", 1},
                {"short", 2}, {"int16", 2},   {"ushort", 2}, {"uint16", 2},
                {"int", 4},   {"int32", 4},   {"uint", 4},   {"uint32", 4},
                {"float", 4}, {"float32", 4}, {"double", 8}, {"float64", 8}};
  for (const auto& known : kTypes) {
    if (type == known.name) {
      return known.size;
    }
  }
  return 0;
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
  mHandle = mProtocol.OpenFile(path.c_str());
  if (mHandle == nullptr) {
    fail("cannot be opened");
  }
  try {
    std::vector<char> head(static_cast<std::size_t>(std::min(mSize, kProbeBytes)));
    readBytes(0, static_cast<int>(head.size()), head.data());
    if (head.size() >= 4 && std::memcmp(head.data(), "LASF", 4) == 0) {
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
  throw InputError(mName + ": " + what);
}

void PointFile::parseLas(const std::vector<char>& head) {
  if (head.size() < kLasHeaderSize[0]) {
    fail("LAS header is truncated (" + plural(head.size(), "byte") + ")");
  }
  const char* h = head.data();
  const int major = static_cast<unsigned char>(h[24]);
  const int minor = static_cast<unsigned char>(h[25]);
  if (major != 1 || minor > 4) {
    fail("LAS version " + std::to_string(major) + "." + std::to_string(minor) +
         " is not supported (1.0 to 1.4 are)");
  }
  const unsigned headerSize = little<std::uint16_t>(h + 94);
  const unsigned dataOffset = little<std::uint32_t>(h + 96);
  const unsigned rawFormat = static_cast<unsigned char>(h[104]);
  const unsigned recordLength = little<std::uint16_t>(h + 105);
  unsigned long long count = little<std::uint32_t>(h + 107);

  if (headerSize < kLasHeaderSize[minor] || headerSize > head.size()) {
    fail("LAS header size " + std::to_string(headerSize) + " does not fit LAS 1." +
         std::to_string(minor) + " and a file of " + plural(mSize, "byte"));
  }
  if ((rawFormat & 0xC0) != 0) {
    fail("compressed point data is not supported");
  }
  if (rawFormat > 10) {
    fail("point data format " + std::to_string(rawFormat) + " is not a LAS format");
  }
  if (recordLength < kLasMinimumRecord[rawFormat]) {
    fail("record length " + std::to_string(recordLength) + " is too short for point format " +
         std::to_string(rawFormat));
  }
  if (minor >= 4 && little<std::uint64_t>(h + 247) != 0) {
    count = little<std::uint64_t>(h + 247);
  }
  if (dataOffset < headerSize) {
    fail("point data offset " + std::to_string(dataOffset) + " lies inside the header");
  }
  if (dataOffset > mSize) {
    fail("point data offset " + std::to_string(dataOffset) + " lies beyond the end of the file (" +
         plural(mSize, "byte") + ")");
  }
  const unsigned long long available = static_cast<unsigned long long>(mSize) - dataOffset;
  if (count > available / recordLength) {
    fail("header declares " + plural(count, "point") + " of " + plural(recordLength, "byte") +
         " but only " + plural(available, "byte") + " of point data follow: truncated file?");
  }
  for (int axis = 0; axis < 3; ++axis) {
    mLayout.scale[axis] = little<double>(h + 131 + 8 * axis);
    mLayout.offset[axis] = little<double>(h + 155 + 8 * axis);
    if (!(mLayout.scale[axis] != 0.0) || mLayout.scale[axis] != mLayout.scale[axis]) {
      fail("scale factor of axis " + std::to_string(axis) + " is not usable");
    }
  }
  mLayout.format = PointFormat::Las;
  mLayout.count = count;
  mLayout.dataOffset = dataOffset;
  mLayout.recordLength = recordLength;
  mLayout.versionMinor = minor;
  mLayout.pointFormat = static_cast<int>(rawFormat);
}

void PointFile::parsePly(const std::vector<char>& head) {
  const std::string text(head.begin(), head.end());
  const std::string endMark = "end_header";
  const std::size_t end = text.find(endMark);
  if (end == std::string::npos) {
    fail("PLY header has no end_header within its first " + plural(head.size(), "byte"));
  }
  std::size_t dataStart = end + endMark.size();
  if (text.compare(dataStart, 2, "\r\n") == 0) {
    dataStart += 2;
  } else if (dataStart < text.size() && text[dataStart] == '\n') {
    dataStart += 1;
  } else {
    fail("PLY header does not end with a line break");
  }

  struct Property {
    std::string type;
    std::string name;
    unsigned at;
  };
  struct Element {
    std::string name;
    unsigned long long count = 0;
    unsigned stride = 0;
    bool hasList = false;
    std::vector<Property> properties;
  };
  std::vector<Element> elements;
  bool formatSeen = false;
  std::istringstream lines(text.substr(0, end));
  std::string line;
  std::getline(lines, line); // "ply"
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    std::istringstream words(line);
    std::string keyword;
    words >> keyword;
    if (keyword == "format") {
      std::string kind;
      words >> kind;
      if (kind != "binary_little_endian") {
        fail("PLY format " + kind + " is not supported (binary_little_endian is)");
      }
      formatSeen = true;
    } else if (keyword == "element") {
      Element element;
      if (!(words >> element.name >> element.count)) {
        fail("PLY element line is malformed: " + line);
      }
      elements.push_back(element);
    } else if (keyword == "property") {
      std::string type;
      std::string name;
      words >> type >> name;
      if (elements.empty()) {
        fail("PLY property before any element: " + line);
      }
      Element& element = elements.back();
      if (type == "list") {
        element.hasList = true;
      } else if (plyTypeSize(type) == 0 || name.empty()) {
        fail("PLY property line is malformed: " + line);
      } else {
        element.properties.push_back({type, name, element.stride});
        element.stride += plyTypeSize(type);
      }
    } else if (keyword != "comment" && keyword != "obj_info" && !keyword.empty()) {
      fail("PLY header line is not understood: " + line);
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
                     [&](const Property& candidate) { return candidate.name == name; });
    if (property == vertex->properties.end()) {
      fail(std::string("PLY vertices have no ") + name + " property");
    }
    const bool isDouble = property->type == "double" || property->type == "float64";
    if (!isDouble && property->type != "float" && property->type != "float32") {
      fail("PLY coordinates must be float or double, not " + property->type);
    }
    if (axis > 0 && isDouble != mLayout.doubleCoordinates) {
      fail("PLY coordinates mix float and double");
    }
    mLayout.doubleCoordinates = isDouble;
    mLayout.coordinateAt[axis] = property->at;
  }

  mLayout.format = PointFormat::Ply;
  mLayout.count = vertex->count;
  mLayout.recordLength = vertex->stride;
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
            little<std::int32_t>(record + 4 * axis) * mLayout.scale[axis] + mLayout.offset[axis];
      } else if (mLayout.doubleCoordinates) {
        xyz[axis] = little<double>(record + mLayout.coordinateAt[axis]);
      } else {
        xyz[axis] = static_cast<double>(little<float>(record + mLayout.coordinateAt[axis]));
      }
    }
  }
}

} // namespace LumerisSample
