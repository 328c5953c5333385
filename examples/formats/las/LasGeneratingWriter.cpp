// SPDX-License-Identifier: Apache-2.0
#include "formats/las/LasGeneratingWriter.h"

#include "common/io/LittleEndian.h"
#include "formats/las/LasLayout.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <initializer_list>

namespace LumerisSample {
namespace {

constexpr char kFirstOfOne = 0x09;         // formats 0 to 5: return 1 of 1
constexpr char kExtendedFirstOfOne = 0x11; // formats 6 to 10

long long integerProperty(const char* record, const PlyProperty& property) {
  const char* at = record + property.at;
  switch (property.size) {
  case 1:
    return property.isSigned ? static_cast<long long>(getLittle<std::int8_t>(at))
                             : static_cast<long long>(getLittle<std::uint8_t>(at));
  case 2:
    return property.isSigned ? static_cast<long long>(getLittle<std::int16_t>(at))
                             : static_cast<long long>(getLittle<std::uint16_t>(at));
  default:
    return property.isSigned ? static_cast<long long>(getLittle<std::int32_t>(at))
                             : static_cast<long long>(getLittle<std::uint32_t>(at));
  }
}

/// Per axis, the step of a float at the largest magnitude of the grid's extent: the precision
/// of float positions. Left at 0 where that magnitude is 0 or no float.
void floatPrecision(const LasGrid& grid, double* precision) {
  for (int axis = 0; axis < 3 && grid.count() > 0; ++axis) {
    // A float holds 24 significant bits: its step at the largest magnitude on the axis.
    const auto largest =
        static_cast<float>(std::max(std::abs(grid.low(axis)), std::abs(grid.high(axis))));
    if (std::isfinite(largest) && largest > 0) {
      // The step down, which stays finite at the largest float.
      precision[axis] =
          static_cast<double>(largest) - static_cast<double>(std::nextafter(largest, 0.0f));
    }
  }
}

/// The attributes of point `i` of `block`: those it holds, 0 for the others.
LasAttributes attributesOf(const GeneratedPoints& block, std::size_t i) {
  LasAttributes attributes;
  if (!block.intensity.empty()) {
    attributes.intensity = block.intensity[i];
  }
  if (!block.classes.empty()) {
    attributes.classification = block.classes[i];
  }
  if (!block.rgb.empty()) {
    std::copy_n(block.rgb.begin() + static_cast<std::ptrdiff_t>(3 * i), 3, attributes.rgb);
  }
  return attributes;
}

} // namespace

LasGeneratedFile::LasGeneratedFile(ByteSink& out, std::string software)
    : mOut(out)
    , mSoftware(std::move(software))
    , mGrid(out.name()) {}

void LasGeneratedFile::include(const double* xyz, std::uint8_t classification) {
  mGrid.include(xyz);
  mWideClasses = mWideClasses || classification > Las::kLegacyClassMask;
}

void LasGeneratedFile::includeBlock(const double* xyz, std::size_t count) {
  mGrid.include(xyz, count);
}

void LasGeneratedFile::start(bool colour, const double* precision, const std::string& wkt) {
  mGrid.choosePowersOfTen(precision);
  mFormat = colour ? 2 : 0;
  if (mWideClasses || !wkt.empty()) {
    mFormat = colour ? 7 : 6;
  }
  std::vector<char> wktRecord;
  if (!wkt.empty()) {
    if (wkt.size() + 1 > UINT16_MAX) {
      throw OutputError(mOut.name() + ": the coordinate system's WKT is too long for a record");
    }
    wktRecord = lasWktRecord(wkt, false);
  }
  mMinor = mFormat >= Las::kFirstExtendedFormat ? Las::kLatestMinor : 2;
  mHeader = header(static_cast<unsigned>(wktRecord.size()));
  mRecord.resize(Las::kMinimumRecord[mFormat]);
  mOut.write(mHeader.data(), mHeader.size());
  mOut.write(wktRecord.data(), wktRecord.size());
}

std::vector<char> LasGeneratedFile::header(unsigned wktBytes) const {
  const unsigned size = Las::headerSize(mMinor);
  std::vector<char> header(size, '\0');
  std::memcpy(header.data(), Las::kSignature, sizeof Las::kSignature);
  header[Las::kVersionMajor] = 1;
  header[Las::kVersionMinor] = static_cast<char>(mMinor);
  putLasText(header.data(), Las::kSystemIdentifier, "EXTRACTION");
  stampLasHeader(header.data(), mSoftware);
  putLittle<std::uint16_t>(header.data() + Las::kHeaderSize, static_cast<std::uint16_t>(size));
  putLittle<std::uint32_t>(header.data() + Las::kPointDataOffset, size + wktBytes);
  if (wktBytes > 0) {
    putLittle<std::uint32_t>(header.data() + Las::kVlrCount, 1);
    putLittle<std::uint16_t>(header.data() + Las::kGlobalEncoding, Las::kWktEncoding);
  }
  header[Las::kPointFormat] = static_cast<char>(mFormat);
  putLittle<std::uint16_t>(header.data() + Las::kRecordLength,
                           static_cast<std::uint16_t>(Las::kMinimumRecord[mFormat]));
  mGrid.putGrid(header.data());
  return header;
}

void LasGeneratedFile::write(const double* xyz, const LasAttributes& attributes) {
  std::fill(mRecord.begin(), mRecord.end(), '\0');
  fill(xyz, attributes, mRecord.data());
  mOut.write(mRecord.data(), mRecord.size());
}

void LasGeneratedFile::writeRun(const double* xyz, std::size_t count,
                                const std::function<LasAttributes(std::size_t)>& attributes) {
  const std::size_t length = mRecord.size();
  mRun.assign(count * length, '\0');
  for (std::size_t i = 0; i < count; ++i) {
    fill(xyz + 3 * i, attributes ? attributes(i) : LasAttributes(), mRun.data() + i * length);
  }
  mOut.write(mRun.data(), mRun.size());
}

void LasGeneratedFile::fill(const double* xyz, const LasAttributes& attributes, char* record) {
  mGrid.store(xyz, record);
  putLittle<std::uint16_t>(record + Las::kRecordIntensity, attributes.intensity);
  const auto classification = static_cast<char>(attributes.classification);
  if (mFormat < Las::kFirstExtendedFormat) {
    record[Las::kRecordReturn] = kFirstOfOne;
    record[Las::kRecordClass] = classification;
  } else {
    record[Las::kRecordReturn] = kExtendedFirstOfOne;
    record[Las::kRecordExtendedClass] = classification;
  }
  for (unsigned c = 0; c < 3 && Las::kPointFormats[mFormat].colour >= 0; ++c) {
    putLittle<std::uint16_t>(record + Las::colourAt(mFormat) + 2 * c, attributes.rgb[c]);
  }
}

void LasGeneratedFile::finish() {
  const unsigned long long byReturn[15] = {mGrid.count()};
  putLasCounts(mHeader.data(), mMinor, mFormat, mGrid.count(), byReturn);
  mGrid.putStoredBounds(mHeader.data());
  mOut.writeAt(0, mHeader.data(), mHeader.size());
}

void writeLas(ByteSink& out, const GeneratedPoints& points, const std::string& software) {
  writeLas(
      out, [&](const std::function<void(const GeneratedPoints&)>& visit) { visit(points); },
      points.precision, points.wkt, software);
}

void writeLas(ByteSink& out, const GeneratedBlocks& blocks, const double* precision,
              const std::string& wkt, const std::string& software) {
  LasGeneratedFile file(out, software);
  bool colour = false;
  blocks([&](const GeneratedPoints& block) {
    for (std::size_t i = 0; i < block.xyz.size() / 3; ++i) {
      file.include(block.xyz.data() + 3 * i, block.classes.empty() ? 0 : block.classes[i]);
    }
    colour = colour || !block.rgb.empty();
  });
  file.start(colour, precision, wkt);
  blocks([&](const GeneratedPoints& block) {
    for (std::size_t i = 0; i < block.xyz.size() / 3; ++i) {
      file.write(block.xyz.data() + 3 * i, attributesOf(block, i));
    }
  });
  file.finish();
}

LasGeneratingWriter::LasGeneratingWriter(ByteSink& out, const PointLayout& layout,
                                         const std::string& software,
                                         const ChangedPositions* changed)
    : mOut(out)
    , mLayout(layout)
    , mChanged(changed != nullptr)
    , mWkt(changed != nullptr ? changed->wkt : std::string())
    , mFile(out, software) {
  findAttributes();
  // Changed positions leave nothing of a record to keep but the attributes LAS holds.
  const std::size_t kept = mChanged && !holdsAttributes() ? 0 : mLayout.recordLength;
  mPending = std::make_unique<LasPendingRecords>(kept, "the points of " + out.name(), mChanged);
}

bool LasGeneratingWriter::holdsAttributes() const {
  return mIntensity.property != nullptr || mClass.property != nullptr ||
         mColour[0].property != nullptr;
}

void LasGeneratingWriter::findAttributes() {
  auto find = [&](std::initializer_list<const char*> names, unsigned maxSize, long long most,
                  PlyAttribute& attribute) {
    for (const PlyProperty& property : mLayout.properties) {
      for (const char* name : names) {
        if (property.name == name && property.isInteger && property.size <= maxSize) {
          attribute.property = &property;
          attribute.most = most;
          return;
        }
      }
    }
  };
  find({"intensity"}, 4, UINT16_MAX, mIntensity);
  find({"classification"}, 4, UINT8_MAX, mClass);
  find({"red"}, 2, UINT16_MAX, mColour[0]);
  find({"green"}, 2, UINT16_MAX, mColour[1]);
  find({"blue"}, 2, UINT16_MAX, mColour[2]);
  const bool colour = mColour[0].property != nullptr && mColour[1].property != nullptr &&
                      mColour[2].property != nullptr;
  if (!colour) {
    for (PlyAttribute& channel : mColour) {
      channel.property = nullptr;
    }
  }
}

void LasGeneratingWriter::add(const char* record, const double* xyz) {
  const LasAttributes attributes = attributesOf(record, mFile.grid().count() + 1);
  mFile.include(xyz, attributes.classification);
  mPending->append(record, xyz);
}

void LasGeneratingWriter::addBlock(const char* records, const double* xyz, std::size_t count) {
  const bool attributes = holdsAttributes();
  if (!attributes) { // nothing to check but the positions
    mFile.includeBlock(xyz, count);
  }
  for (std::size_t i = 0; attributes && i < count; ++i) {
    const LasAttributes checked =
        attributesOf(records + i * mLayout.recordLength, mFile.grid().count() + 1);
    mFile.include(xyz + 3 * i, checked.classification);
  }
  mPending->append(records, xyz, count);
}

void LasGeneratingWriter::finish() {
  double precision[3] = {0, 0, 0};
  // Changed positions keep no float's step: the finest grid holding them.
  if (!mLayout.doubleCoordinates && !mChanged) {
    floatPrecision(mFile.grid(), precision);
  }
  mFile.start(mColour[0].property != nullptr && mFile.grid().count() > 0, precision, mWkt);
  unsigned long long point = 0;
  const bool attributes = holdsAttributes();
  std::vector<double> decoded;
  mPending->replayRuns([&](const char* records, const double* kept, std::size_t count) {
    if (kept == nullptr) { // unchanged: as the records hold them
      decoded.resize(3 * count);
      decodePositions(mLayout, records, count, decoded.data());
    }
    std::function<LasAttributes(std::size_t)> of;
    if (attributes) {
      of = [&](std::size_t i) {
        return attributesOf(records + i * mLayout.recordLength, point + i + 1);
      };
    }
    mFile.writeRun(kept != nullptr ? kept : decoded.data(), count, of);
    point += count;
  });
  mFile.finish();
}

LasAttributes LasGeneratingWriter::attributesOf(const char* record,
                                                unsigned long long point) const {
  LasAttributes attributes;
  if (mIntensity.property != nullptr) {
    attributes.intensity =
        static_cast<std::uint16_t>(valueOf(mIntensity, record, "intensity", point));
  }
  if (mClass.property != nullptr) {
    attributes.classification =
        static_cast<std::uint8_t>(valueOf(mClass, record, "classification", point));
  }
  for (unsigned c = 0; c < 3 && mColour[0].property != nullptr; ++c) {
    const long long v = valueOf(mColour[c], record, "colour", point);
    // 8-bit channels spread over 16 bits: 255 becomes 65535.
    attributes.rgb[c] = static_cast<std::uint16_t>(mColour[c].property->size == 1 ? v * 257 : v);
  }
  return attributes;
}

long long LasGeneratingWriter::valueOf(const PlyAttribute& attribute, const char* record,
                                       const char* what, unsigned long long point) const {
  const long long v = integerProperty(record, *attribute.property);
  if (v < 0 || v > attribute.most) {
    throw OutputError(mOut.name() + ": point " + std::to_string(point) + " of the selection has " +
                      what + " " + std::to_string(v) + ", which LAS cannot store (0 to " +
                      std::to_string(attribute.most) + ")");
  }
  return v;
}

} // namespace LumerisSample
