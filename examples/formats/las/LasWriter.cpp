// SPDX-License-Identifier: Apache-2.0
#include "formats/las/LasWriter.h"

#include "common/io/LittleEndian.h"
#include "common/text/WidePath.h"
#include "formats/las/LasLayout.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace LumerisSample {
namespace {

constexpr std::size_t kCopyPiece = 1 << 20;
constexpr double kMostUnits = 2147483000.0; // 32-bit integers, with room for rounding
constexpr std::size_t kPointsPerBlock = 1 << 16;
constexpr double kLoneScale = 0.001; // for an axis on which every point has one position
constexpr std::size_t kSpillBlockBytes = 1 << 23; // records held in memory while spilling
// A waveform packet to copy, as the writer keeps it until `finish`: its offset in the input's
// packet record (uint64), then its size (uint32).
constexpr std::size_t kPacketItem = 12;
constexpr std::size_t kPacketsPerBlock = 1 << 16;
constexpr unsigned kRecentPacketBits = 15; // of the table of packets placed recently

// A point of PLY input as the writer keeps it until `finish`: x, y, z, then intensity,
// classification and red, green, blue as LAS stores them.
constexpr std::size_t kItemIntensity = 24;
constexpr std::size_t kItemClass = 26;
constexpr std::size_t kItemRgb = 27;
constexpr std::size_t kGeneratedItem = 33;

/// Return number of a LAS record: 3 bits in formats 0 to 5, 4 bits in 6 to 10.
unsigned returnNumber(const char* record, int pointFormat) {
  const auto flags = static_cast<unsigned char>(record[Las::kRecordReturn]);
  return pointFormat < Las::kFirstExtendedFormat ? flags & 0x07u : flags & 0x0Fu;
}

void putText(char* header, unsigned at, const std::string& text) {
  std::memset(header + at, 0, Las::kTextLength);
  std::memcpy(header + at, text.data(), std::min<std::size_t>(text.size(), Las::kTextLength));
}

void stamp(char* header, const std::string& software) {
  putText(header, Las::kGeneratingSoftware, software);
  std::uint16_t day = 0;
  std::uint16_t year = 0;
  lasCreationDate(day, year);
  putLittle<std::uint16_t>(header + Las::kCreationDay, day);
  putLittle<std::uint16_t>(header + Las::kCreationYear, year);
}

/// Writes counts and bounds into the public header at the front of `header`.
void patchCounts(char* header, int minor, int pointFormat, unsigned long long count,
                 const unsigned long long (&byReturn)[15], const double* min, const double* max) {
  const bool legacyFits = pointFormat < Las::kFirstExtendedFormat && count <= UINT32_MAX;
  putLittle<std::uint32_t>(header + Las::kLegacyCount,
                           legacyFits ? static_cast<std::uint32_t>(count) : 0);
  for (unsigned r = 0; r < Las::kLegacyReturns; ++r) {
    putLittle<std::uint32_t>(header + Las::kLegacyByReturn + 4 * r,
                             legacyFits ? static_cast<std::uint32_t>(byReturn[r]) : 0);
  }
  for (unsigned axis = 0; axis < 3; ++axis) {
    const unsigned at = Las::kMaxX + Las::kBoundsStride * axis;
    putLittle<double>(header + at, count > 0 ? max[axis] : 0.0);
    putLittle<double>(header + at + Las::kMinOffsetFromMax, count > 0 ? min[axis] : 0.0);
  }
  if (minor >= 4) {
    putLittle<std::uint64_t>(header + Las::kCount, count);
    for (unsigned r = 0; r < Las::kReturns; ++r) {
      putLittle<std::uint64_t>(header + Las::kByReturn + 8 * r, byReturn[r]);
    }
  }
}

/// Copies ranges of `input` to `out` in the order given, each joined to the one before when it
/// follows it in the input, through one buffer of at most kCopyPiece bytes.
class RangeCopy {
public:
  RangeCopy(PointFile& input, ByteSink& out)
      : mInput(input)
      , mOut(out) {}
  /// Copies `size` bytes at `offset` after the ranges given before, by the next `flush` at the
  /// latest. Throws as `flush` does.
  void add(unsigned long long offset, unsigned long long size) {
    if (mSize > 0 && offset == mOffset + mSize) {
      mSize += size;
      return;
    }
    flush();
    mOffset = offset;
    mSize = size;
  }
  /// Copies what is pending. Throws InputError when the input cannot be read, OutputError when
  /// the output cannot be written.
  void flush() {
    while (mSize > 0) {
      mPiece.resize(static_cast<std::size_t>(std::min<unsigned long long>(mSize, kCopyPiece)));
      mInput.readRange(mOffset, mPiece.size(), mPiece.data());
      mOut.write(mPiece.data(), mPiece.size());
      mOffset += mPiece.size();
      mSize -= mPiece.size();
    }
  }

private:
  PointFile& mInput;
  ByteSink& mOut;
  unsigned long long mOffset = 0;
  unsigned long long mSize = 0;
  std::vector<char> mPiece;
};

/// Copies `size` bytes of `input` at `offset` to `out`, in pieces.
void copyRange(PointFile& input, unsigned long long offset, unsigned long long size,
               ByteSink& out) {
  RangeCopy copy(input, out);
  copy.add(offset, size);
  copy.flush();
}

/// Where a packet of `offset` and `size` goes in a table of 2^kRecentPacketBits entries.
std::size_t recentPacketSlot(unsigned long long offset, std::uint32_t size) {
  const unsigned long long mixed = (offset ^ (static_cast<unsigned long long>(size) << 40)) *
                                   0x9E3779B97F4A7C15ull; // Fibonacci hashing
  return static_cast<std::size_t>(mixed >> (64 - kRecentPacketBits));
}

/// The header of an extended variable-length record holding the waveform packets.
std::vector<char> waveformRecordHeader(unsigned long long length) {
  std::vector<char> header(Las::kEvlrHeader, '\0');
  std::memcpy(header.data() + Las::kEvlrUserId, Las::kSpecUser, sizeof Las::kSpecUser - 1);
  putLittle<std::uint16_t>(header.data() + Las::kEvlrRecordId, Las::kWaveformRecordId);
  putLittle<std::uint64_t>(header.data() + Las::kEvlrLength, length);
  const char description[] = "Waveform packets";
  std::memcpy(header.data() + Las::kEvlrDescription, description, sizeof description - 1);
  return header;
}

/// 10 to the power `exponent`, the double nearest to it: parsed from its decimal form, which is
/// correctly rounded, where products of inexact powers such as 1e-4 * 10 are not.
double exactPowerOfTen(int exponent) {
  return std::strtod(("1e" + std::to_string(exponent)).c_str(), nullptr);
}

/// The largest power of ten at most `most` and at least `least` (both positive); the smallest
/// one at least `least` when none lies between.
double powerOfTen(double least, double most) {
  most = std::min(most, DBL_MAX);
  int exponent = static_cast<int>(std::floor(std::log10(most)));
  while (exponent > -330 && exactPowerOfTen(exponent) > most) {
    --exponent;
  }
  while (exactPowerOfTen(exponent + 1) <= most) {
    ++exponent;
  }
  while (exactPowerOfTen(exponent) < least) {
    ++exponent;
  }
  return exactPowerOfTen(exponent);
}

/// One axis's grid for positions from `low` to `high`: the largest power of ten not coarser
/// than `precision` (0: any) that holds the extent in 32-bit integers and that a double
/// resolves, and the offset nearest the centre on it.
void powerOfTenGrid(double low, double high, double precision, double& scale, double& offset) {
  const double centre = low / 2 + high / 2; // halves first: no overflow
  const double half = high / 2 - low / 2;
  if (!(half > 0)) {
    // One position on the axis, or none: the offset holds it exactly, at any scale.
    scale = precision > 0 ? powerOfTen(precision, precision) : kLoneScale;
    offset = centre;
    return;
  }
  const double largest = std::max(std::abs(low), std::abs(high));
  const double least = std::max({half / kMostUnits, largest * 0x1p-52, DBL_MIN});
  const double most = precision > 0 ? precision : least;
  scale = powerOfTen(least, std::max(most, least));
  const double steps = centre / scale;
  offset = std::abs(steps) < 0x1p52 ? std::round(steps) * scale : centre;
}

/// A WKT record ("LASF_Projection" 2112): header of `headerBytes`, the text, a terminating zero.
std::vector<char> makeWktRecord(const std::string& wkt, unsigned headerBytes) {
  std::vector<char> record(headerBytes, '\0');
  std::memcpy(record.data() + Las::kEvlrUserId, Las::kProjectionUser,
              sizeof Las::kProjectionUser - 1);
  putLittle<std::uint16_t>(record.data() + Las::kEvlrRecordId, Las::kWktRecordId);
  if (headerBytes == Las::kVlrHeader) {
    putLittle<std::uint16_t>(record.data() + Las::kVlrLength,
                             static_cast<std::uint16_t>(wkt.size() + 1));
  } else {
    putLittle<std::uint64_t>(record.data() + Las::kEvlrLength, wkt.size() + 1);
  }
  record.insert(record.end(), wkt.begin(), wkt.end());
  record.push_back('\0');
  return record;
}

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

const char* const kAxes[] = {"x", "y", "z"};

} // namespace

void lasCreationDate(std::uint16_t& day, std::uint16_t& year) {
  const std::time_t now = std::time(nullptr);
  const std::tm* utc = std::gmtime(&now);
  day = utc != nullptr ? static_cast<std::uint16_t>(utc->tm_yday + 1) : 0;
  year = utc != nullptr ? static_cast<std::uint16_t>(utc->tm_year + 1900) : 0;
}

void writeLas(ByteSink& out, const GeneratedPoints& points, const std::string& software) {
  writeLas(
      out, [&](const std::function<void(const GeneratedPoints&)>& visit) { visit(points); },
      points.precision, points.wkt, software);
}

void writeLas(ByteSink& out, const GeneratedBlocks& blocks, const double* precision,
              const std::string& wkt, const std::string& software) {
  std::size_t count = 0;
  double low[3] = {0, 0, 0};
  double high[3] = {0, 0, 0};
  bool wideClasses = false;
  bool colour = false;
  blocks([&](const GeneratedPoints& block) {
    for (std::size_t i = 0; i < block.xyz.size() / 3; ++i, ++count) {
      for (int axis = 0; axis < 3; ++axis) {
        const double v = block.xyz[3 * i + static_cast<std::size_t>(axis)];
        if (!std::isfinite(v)) {
          throw OutputError(out.name() + ": point " + std::to_string(count + 1) +
                            " of the selection has " + kAxes[axis] + " = " + std::to_string(v) +
                            ", which LAS cannot store");
        }
        low[axis] = count == 0 ? v : std::min(low[axis], v);
        high[axis] = count == 0 ? v : std::max(high[axis], v);
      }
    }
    wideClasses = wideClasses || std::any_of(block.classes.begin(), block.classes.end(),
                                             [](std::uint8_t c) { return c > 31; });
    colour = colour || !block.rgb.empty();
  });
  double scale[3];
  double offset[3];
  for (int axis = 0; axis < 3; ++axis) {
    powerOfTenGrid(low[axis], high[axis], precision[axis], scale[axis], offset[axis]);
  }

  int format = colour ? 2 : 0;
  if (wideClasses || !wkt.empty()) {
    format = colour ? 7 : 6;
  }
  // The WKT record: "LASF_Projection" 2112, the text and its terminating zero.
  std::vector<char> wktRecord;
  if (!wkt.empty()) {
    if (wkt.size() + 1 > UINT16_MAX) {
      throw OutputError(out.name() + ": the coordinate system's WKT is too long for a record");
    }
    wktRecord = makeWktRecord(wkt, Las::kVlrHeader);
  }
  const int minor = format >= Las::kFirstExtendedFormat ? 4 : 2;
  const unsigned recordLength = format == 7 ? 36 : Las::kMinimumRecord[format];
  const unsigned headerSize = Las::headerSize(minor);
  std::vector<char> header(headerSize, '\0');
  std::memcpy(header.data(), Las::kSignature, 4);
  header[Las::kVersionMajor] = 1;
  header[Las::kVersionMinor] = static_cast<char>(minor);
  putText(header.data(), Las::kSystemIdentifier, "EXTRACTION");
  stamp(header.data(), software);
  putLittle<std::uint16_t>(header.data() + Las::kHeaderSize,
                           static_cast<std::uint16_t>(headerSize));
  putLittle<std::uint32_t>(header.data() + Las::kPointDataOffset,
                           static_cast<std::uint32_t>(headerSize + wktRecord.size()));
  if (!wktRecord.empty()) {
    putLittle<std::uint32_t>(header.data() + Las::kVlrCount, 1);
    putLittle<std::uint16_t>(header.data() + Las::kGlobalEncoding, Las::kWktEncoding);
  }
  header[Las::kPointFormat] = static_cast<char>(format);
  putLittle<std::uint16_t>(header.data() + Las::kRecordLength,
                           static_cast<std::uint16_t>(recordLength));
  for (int axis = 0; axis < 3; ++axis) {
    putLittle<double>(header.data() + Las::kScale + 8 * axis, scale[axis]);
    putLittle<double>(header.data() + Las::kOffset + 8 * axis, offset[axis]);
  }

  double storedMin[3] = {HUGE_VAL, HUGE_VAL, HUGE_VAL};
  double storedMax[3] = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
  out.write(header.data(), header.size());
  if (!wktRecord.empty()) {
    out.write(wktRecord.data(), wktRecord.size());
  }
  std::vector<char> block;
  std::size_t before = 0; // points of the blocks already written
  blocks([&](const GeneratedPoints& points) {
    const std::size_t total = points.xyz.size() / 3;
    for (std::size_t first = 0; first < total; first += kPointsPerBlock) {
      const std::size_t n = std::min(kPointsPerBlock, total - first);
      block.assign(n * recordLength, '\0');
      for (std::size_t i = 0; i < n; ++i) {
        const std::size_t point = first + i;
        char* record = block.data() + i * recordLength;
        for (int axis = 0; axis < 3; ++axis) {
          const double v = points.xyz[3 * point + static_cast<std::size_t>(axis)];
          const double units = std::round((v - offset[axis]) / scale[axis]);
          if (!(std::abs(units) <= INT32_MAX)) {
            throw OutputError(out.name() + ": point " + std::to_string(before + point + 1) +
                              " of the selection lies " + "beyond what a LAS scale of " +
                              std::to_string(scale[axis]) + " holds on " + kAxes[axis]);
          }
          putLittle<std::int32_t>(record + 4 * axis, static_cast<std::int32_t>(units));
          const double stored = units * scale[axis] + offset[axis];
          storedMin[axis] = std::min(storedMin[axis], stored);
          storedMax[axis] = std::max(storedMax[axis], stored);
        }
        if (!points.intensity.empty()) {
          putLittle<std::uint16_t>(record + Las::kRecordIntensity, points.intensity[point]);
        }
        const std::uint8_t cls = points.classes.empty() ? 0 : points.classes[point];
        if (format < Las::kFirstExtendedFormat) {
          record[Las::kRecordReturn] = 0x09; // return 1 of 1
          record[Las::kRecordClass] = static_cast<char>(cls);
        } else {
          record[Las::kRecordReturn] = 0x11; // return 1 of 1
          record[Las::kRecordExtendedClass] = static_cast<char>(cls);
        }
        if (!points.rgb.empty()) {
          for (unsigned c = 0; c < 3; ++c) {
            putLittle<std::uint16_t>(record + Las::colourAt(format) + 2 * c,
                                     points.rgb[3 * point + c]);
          }
        }
      }
      out.write(block.data(), block.size());
    }
    before += total;
  });
  unsigned long long byReturn[15] = {count};
  patchCounts(header.data(), minor, format, count, byReturn, storedMin, storedMax);
  out.writeAt(0, header.data(), header.size());
}

LasWriter::LasWriter(ByteSink& out, PointFile& input, const std::string& software,
                     const ChangedPositions* changed)
    : mOut(out)
    , mInput(&input)
    , mLayout(input.layout())
    , mSoftware(software)
    , mMin{HUGE_VAL, HUGE_VAL, HUGE_VAL}
    , mMax{-HUGE_VAL, -HUGE_VAL, -HUGE_VAL}
    , mChanged(changed != nullptr) {
  const bool newWkt = changed != nullptr && !changed->wkt.empty();
  const int inputMinor = mLayout.versionMinor;
  mMinor =
      mLayout.pointFormat >= Las::kFirstExtendedFormat || newWkt ? Las::kLatestMinor : inputMinor;
  std::copy(mLayout.scale, mLayout.scale + 3, mScale);
  std::copy(mLayout.offset, mLayout.offset + 3, mOffset);
  if (mChanged) {
    for (int axis = 0; axis < 3; ++axis) {
      double squares = 0;
      for (int j = 0; j < 3 && changed->matrix != nullptr; ++j) {
        const double step = changed->matrix[4 * axis + j] * mLayout.scale[j];
        squares += step * step;
      }
      mStep[axis] = std::sqrt(squares);
    }
    const std::size_t itemBytes = mLayout.recordLength + 3 * sizeof(double);
    mItem.resize(itemBytes);
    mChangedRecords = std::make_unique<SpillFile>(
        itemBytes, std::max<std::size_t>(1, kSpillBlockBytes / itemBytes),
        "the points of " + out.name());
  }

  if (mLayout.waveformStart != 0 && Las::hasWaveform(mLayout.pointFormat)) {
    mPackets = std::make_unique<SpillFile>(kPacketItem, kPacketsPerBlock,
                                           "the waveform packets of " + out.name());
    mRecentPackets.resize(std::size_t{1} << kRecentPacketBits);
  }

  std::vector<char> inputHeader(mLayout.headerSize);
  input.readRange(0, inputHeader.size(), inputHeader.data());
  if (mMinor == inputMinor) {
    mHeader = inputHeader;
  } else {
    // The standard part grows to LAS 1.4's; bytes past the input's standard part follow it.
    const unsigned standard = Las::headerSize(inputMinor);
    mHeader.assign(inputHeader.begin(), inputHeader.begin() + standard);
    mHeader.resize(Las::headerSize(mMinor), '\0');
    mHeader.insert(mHeader.end(), inputHeader.begin() + standard, inputHeader.end());
    if (mHeader.size() > UINT16_MAX) {
      throw OutputError(mOut.name() + ": the input's header of " +
                        std::to_string(inputHeader.size()) +
                        " bytes does not fit a LAS 1.4 header");
    }
    // Global encoding bits the input's version does not define say nothing yet; in LAS 1.4
    // they would.
    const unsigned defined = inputMinor < 2 ? 0x00 : inputMinor == 2 ? 0x01 : 0x0F;
    putLittle<std::uint16_t>(mHeader.data() + Las::kGlobalEncoding,
                             static_cast<std::uint16_t>(mLayout.globalEncoding & defined));
    mHeader[Las::kVersionMinor] = static_cast<char>(mMinor);
    putLittle<std::uint16_t>(mHeader.data() + Las::kHeaderSize,
                             static_cast<std::uint16_t>(mHeader.size()));
  }
  if (newWkt) {
    mWkt = changed->wkt;
    const auto encoding = getLittle<std::uint16_t>(mHeader.data() + Las::kGlobalEncoding);
    putLittle<std::uint16_t>(mHeader.data() + Las::kGlobalEncoding,
                             static_cast<std::uint16_t>(encoding | Las::kWktEncoding));
  }
  stamp(mHeader.data(), software);
  if (mMinor >= 3 && mLayout.waveformStart != 0) {
    putLittle<std::uint64_t>(mHeader.data() + Las::kWaveformStart, 0); // set by `finish`
  }
  if (mMinor >= 4) {
    putLittle<std::uint64_t>(mHeader.data() + Las::kEvlrStart, 0);
    putLittle<std::uint32_t>(mHeader.data() + Las::kEvlrCount, 0);
  }
  if (newWkt) {
    writeVariableRecords(input, getLittle<std::uint32_t>(inputHeader.data() + Las::kVlrCount));
    return;
  }
  const unsigned long long vlrBytes =
      static_cast<unsigned long long>(mLayout.dataOffset) - mLayout.headerSize;
  const unsigned long long dataOffset = mHeader.size() + vlrBytes;
  if (dataOffset > UINT32_MAX) {
    throw OutputError(mOut.name() +
                      ": the input's records ahead of its points do not fit a LAS 1.4 header");
  }
  putLittle<std::uint32_t>(mHeader.data() + Las::kPointDataOffset,
                           static_cast<std::uint32_t>(dataOffset));
  mOut.write(mHeader.data(), mHeader.size());
  copyRange(input, mLayout.headerSize, vlrBytes, mOut);
}

void LasWriter::writeVariableRecords(PointFile& input, std::uint32_t inputCount) {
  // Walks the input's records twice: to size the output's, then to copy all but the
  // coordinate system's; bytes after the last record are kept as they are.
  const unsigned long long end = static_cast<unsigned long long>(mLayout.dataOffset);
  const auto walk = [&](const std::function<void(unsigned long long at, unsigned long long size,
                                                 bool keep)>& visit) {
    unsigned long long at = mLayout.headerSize;
    char header[Las::kVlrHeader];
    for (std::uint32_t i = 0; i < inputCount; ++i) {
      if (end < at || end - at < Las::kVlrHeader) {
        throw OutputError(mOut.name() + ": the input's variable-length records run past its " +
                          "points, so its coordinate system cannot be replaced");
      }
      input.readRange(at, sizeof header, header);
      const auto length = getLittle<std::uint16_t>(header + Las::kVlrLength);
      if (end - at - Las::kVlrHeader < length) {
        throw OutputError(mOut.name() + ": the input's variable-length records run past its " +
                          "points, so its coordinate system cannot be replaced");
      }
      const bool keep = !Las::isCoordinateSystemRecord(
          header + Las::kEvlrUserId, getLittle<std::uint16_t>(header + Las::kEvlrRecordId));
      visit(at, Las::kVlrHeader + length, keep);
      at += Las::kVlrHeader + length;
    }
    return at;
  };
  std::vector<char> wkt;
  if (mWkt.size() + 1 <= UINT16_MAX) {
    wkt = makeWktRecord(mWkt, Las::kVlrHeader);
  } else {
    mWktExtended = mWkt; // written after the points
  }
  unsigned long long keptBytes = 0;
  std::uint32_t keptCount = 0;
  const unsigned long long last = walk([&](unsigned long long, unsigned long long size, bool keep) {
    if (keep) {
      keptBytes += size;
      ++keptCount;
    }
  });
  const unsigned long long dataOffset = mHeader.size() + keptBytes + wkt.size() + (end - last);
  if (dataOffset > UINT32_MAX) {
    throw OutputError(mOut.name() +
                      ": the input's records ahead of its points do not fit a LAS 1.4 header");
  }
  putLittle<std::uint32_t>(mHeader.data() + Las::kPointDataOffset,
                           static_cast<std::uint32_t>(dataOffset));
  putLittle<std::uint32_t>(mHeader.data() + Las::kVlrCount, keptCount + (wkt.empty() ? 0 : 1));
  mOut.write(mHeader.data(), mHeader.size());
  walk([&](unsigned long long at, unsigned long long size, bool keep) {
    if (keep) {
      copyRange(input, at, size, mOut);
    }
  });
  mOut.write(wkt.data(), wkt.size());
  copyRange(input, last, end - last, mOut);
}

LasWriter::LasWriter(ByteSink& out, const PointLayout& layout, const std::string& software,
                     const ChangedPositions* changed)
    : mOut(out)
    , mLayout(layout)
    , mSoftware(software)
    , mMin{HUGE_VAL, HUGE_VAL, HUGE_VAL}
    , mMax{-HUGE_VAL, -HUGE_VAL, -HUGE_VAL}
    , mGenerated(std::make_unique<SpillFile>(kGeneratedItem, kPointsPerBlock,
                                             "the points of " + out.name()))
    , mChanged(changed != nullptr)
    , mWkt(changed != nullptr ? changed->wkt : std::string()) {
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

void LasWriter::add(const char* record, const double* xyz) {
  ++mCount;
  for (int axis = 0; axis < 3; ++axis) {
    mMin[axis] = std::min(mMin[axis], xyz[axis]);
    mMax[axis] = std::max(mMax[axis], xyz[axis]);
  }
  if (mInput != nullptr) {
    addFromLas(record, xyz);
  } else {
    addFromPly(record, xyz);
  }
}

void LasWriter::addFromLas(const char* record, const double* xyz) {
  for (int axis = 0; axis < 3; ++axis) {
    if (!std::isfinite(xyz[axis])) {
      throw OutputError(mOut.name() + ": point " + std::to_string(mCount) +
                        " of the selection has " + kAxes[axis] + " = " + std::to_string(xyz[axis]) +
                        ", which LAS cannot store");
    }
  }
  const unsigned r = returnNumber(record, mLayout.pointFormat);
  if (r >= 1 && r <= Las::kReturns) {
    ++mByReturn[r - 1];
  }
  const auto emit = [&](const char* bytes) {
    if (!mChanged) {
      mOut.write(bytes, mLayout.recordLength);
      return;
    }
    std::memcpy(mItem.data(), bytes, mLayout.recordLength);
    std::memcpy(mItem.data() + mLayout.recordLength, xyz, 3 * sizeof(double));
    mChangedRecords->append(mItem.data());
  };
  if (mLayout.waveformStart == 0 || !Las::hasWaveform(mLayout.pointFormat)) {
    emit(record);
    return;
  }
  mRecord.assign(record, record + mLayout.recordLength);
  char* fields = mRecord.data() + Las::waveformAt(mLayout.pointFormat);
  const auto offset = getLittle<std::uint64_t>(fields + Las::kWaveformOffsetField);
  const auto size = getLittle<std::uint32_t>(fields + Las::kWaveformSizeField);
  if (size > 0) {
    const unsigned long long recordEnd = Las::kEvlrHeader + mLayout.waveformLength;
    if (offset < Las::kEvlrHeader || offset > recordEnd || size > recordEnd - offset) {
      throw InputError(printable(mInput->name()) + ": the waveform packet of a selected point (" +
                       std::to_string(size) + " bytes at " + std::to_string(offset) +
                       ") lies outside the file's waveform packet record");
    }
    RecentPacket& recent = mRecentPackets[recentPacketSlot(offset, size)];
    if (recent.size != size || recent.offset != offset) {
      char item[kPacketItem];
      putLittle<std::uint64_t>(item, offset);
      putLittle<std::uint32_t>(item + 8, size);
      mPackets->append(item);
      recent.offset = offset;
      recent.size = size;
      recent.placedAt = Las::kEvlrHeader + mPacketBytes;
      mPacketBytes += size;
    }
    putLittle<std::uint64_t>(fields + Las::kWaveformOffsetField, recent.placedAt);
  }
  emit(mRecord.data());
}

void LasWriter::addFromPly(const char* record, const double* xyz) {
  char item[kGeneratedItem] = {};
  std::memcpy(item, xyz, 3 * sizeof(double));
  auto value = [&](const PlyAttribute& attribute, const char* what) {
    const long long v = integerProperty(record, *attribute.property);
    if (v < 0 || v > attribute.most) {
      throw OutputError(mOut.name() + ": point " + std::to_string(mCount) +
                        " of the selection has " + what + " " + std::to_string(v) +
                        ", which LAS cannot store (0 to " + std::to_string(attribute.most) + ")");
    }
    return v;
  };
  if (mIntensity.property != nullptr) {
    putLittle<std::uint16_t>(item + kItemIntensity,
                             static_cast<std::uint16_t>(value(mIntensity, "intensity")));
  }
  if (mClass.property != nullptr) {
    item[kItemClass] = static_cast<char>(value(mClass, "classification"));
  }
  if (mColour[0].property != nullptr) {
    for (unsigned c = 0; c < 3; ++c) {
      const long long v = value(mColour[c], "colour");
      // 8-bit channels spread over 16 bits: 255 becomes 65535.
      putLittle<std::uint16_t>(
          item + kItemRgb + 2 * c,
          static_cast<std::uint16_t>(mColour[c].property->size == 1 ? v * 257 : v));
    }
  }
  mGenerated->append(item);
}

void LasWriter::finish() {
  if (mInput == nullptr) {
    double precision[3] = {0, 0, 0};
    // Changed positions keep no float's step: the finest grid holding them.
    for (int axis = 0; axis < 3 && !mLayout.doubleCoordinates && !mChanged && mCount > 0; ++axis) {
      // A float holds 24 significant bits: its step at the largest magnitude on the axis.
      const auto largest = static_cast<float>(std::max(std::abs(mMin[axis]), std::abs(mMax[axis])));
      if (std::isfinite(largest) && largest > 0) {
        // The step down, which stays finite at the largest float.
        precision[axis] =
            static_cast<double>(largest) - static_cast<double>(std::nextafter(largest, 0.0f));
      }
    }
    GeneratedPoints block;
    auto replay = [&](const std::function<void(const GeneratedPoints&)>& visit) {
      mGenerated->replay([&](const char* items, std::size_t count) {
        block.xyz.resize(3 * count);
        block.intensity.resize(mIntensity.property != nullptr ? count : 0);
        block.classes.resize(mClass.property != nullptr ? count : 0);
        block.rgb.resize(mColour[0].property != nullptr ? 3 * count : 0);
        for (std::size_t i = 0; i < count; ++i) {
          const char* item = items + i * kGeneratedItem;
          std::memcpy(block.xyz.data() + 3 * i, item, 3 * sizeof(double));
          if (!block.intensity.empty()) {
            block.intensity[i] = getLittle<std::uint16_t>(item + kItemIntensity);
          }
          if (!block.classes.empty()) {
            block.classes[i] = static_cast<std::uint8_t>(item[kItemClass]);
          }
          for (std::size_t c = 0; c < 3 && !block.rgb.empty(); ++c) {
            block.rgb[3 * i + c] = getLittle<std::uint16_t>(item + kItemRgb + 2 * c);
          }
        }
        visit(block);
      });
    };
    writeLas(mOut, replay, precision, mWkt, mSoftware);
    return;
  }
  if (mMinor < 4 && mCount > UINT32_MAX) {
    throw OutputError(mOut.name() + ": LAS 1." + std::to_string(mMinor) +
                      " cannot count more than 4294967295 points");
  }
  char* header = mHeader.data();
  double storedMin[3];
  double storedMax[3];
  std::copy(mMin, mMin + 3, storedMin);
  std::copy(mMax, mMax + 3, storedMax);
  if (mChanged) {
    chooseChangedGrid();
    writeChangedRecords(storedMin, storedMax);
  }
  const bool internal = mLayout.waveformStart != 0;
  unsigned long long evlrCount = 0;
  unsigned long long evlrStart = 0;
  if (internal) {
    const unsigned long long start = mOut.size();
    const std::vector<char> record = waveformRecordHeader(mPacketBytes);
    mOut.write(record.data(), record.size());
    if (mPackets) {
      RangeCopy packets(*mInput, mOut);
      mPackets->replay([&](const char* items, std::size_t count) {
        for (const char* item = items; item < items + count * kPacketItem; item += kPacketItem) {
          packets.add(mLayout.waveformStart + getLittle<std::uint64_t>(item),
                      getLittle<std::uint32_t>(item + 8));
        }
      });
      packets.flush();
    }
    putLittle<std::uint64_t>(header + Las::kWaveformStart, start);
    evlrStart = start;
    evlrCount = 1;
  }
  RangeCopy records(*mInput, mOut);
  mInput->forEachExtendedRecord([&](const LasRecord& record) {
    if (record.waveform) {
      return; // written above, holding the selected points' packets only
    }
    if (!mWkt.empty() && Las::isCoordinateSystemRecord(
                             record.header + Las::kEvlrUserId,
                             getLittle<std::uint16_t>(record.header + Las::kEvlrRecordId))) {
      return; // replaced by the new WKT
    }
    if (evlrCount == 0) {
      evlrStart = mOut.size(); // nothing is pending yet
    }
    records.add(record.offset, record.size());
    ++evlrCount;
  });
  records.flush();
  if (!mWktExtended.empty()) {
    if (evlrCount == 0) {
      evlrStart = mOut.size();
    }
    const std::vector<char> record = makeWktRecord(mWktExtended, Las::kEvlrHeader);
    mOut.write(record.data(), record.size());
    ++evlrCount;
  }
  if (mMinor >= 4) {
    putLittle<std::uint64_t>(header + Las::kEvlrStart, evlrStart);
    putLittle<std::uint32_t>(header + Las::kEvlrCount, static_cast<std::uint32_t>(evlrCount));
  }
  patchCounts(header, mMinor, mLayout.pointFormat, mCount, mByReturn, storedMin, storedMax);
  mOut.writeAt(0, mHeader.data(), mHeader.size());
}

void LasWriter::chooseChangedGrid() {
  for (int axis = 0; axis < 3 && mCount > 0; ++axis) {
    const double inputScale = mLayout.scale[axis];
    const auto holds = [&](double offset) {
      return std::abs((mMin[axis] - offset) / inputScale) <= kMostUnits &&
             std::abs((mMax[axis] - offset) / inputScale) <= kMostUnits;
    };
    // Rounding may make a rotation's row a little shorter than 1.
    if (mStep[axis] >= std::abs(inputScale) * (1 - 1e-9)) {
      if (holds(mLayout.offset[axis])) {
        mScale[axis] = inputScale;
        mOffset[axis] = mLayout.offset[axis];
        continue;
      }
      const double centre = mMin[axis] / 2 + mMax[axis] / 2;
      const double steps = centre / inputScale;
      const double offset = std::abs(steps) < 0x1p52 ? std::round(steps) * inputScale : centre;
      if (holds(offset)) {
        mScale[axis] = inputScale;
        mOffset[axis] = offset;
        continue;
      }
    }
    powerOfTenGrid(mMin[axis], mMax[axis], mStep[axis], mScale[axis], mOffset[axis]);
  }
  for (int axis = 0; axis < 3; ++axis) {
    putLittle<double>(mHeader.data() + Las::kScale + 8 * axis, mScale[axis]);
    putLittle<double>(mHeader.data() + Las::kOffset + 8 * axis, mOffset[axis]);
  }
}

void LasWriter::writeChangedRecords(double* storedMin, double* storedMax) {
  std::fill(storedMin, storedMin + 3, HUGE_VAL);
  std::fill(storedMax, storedMax + 3, -HUGE_VAL);
  const std::size_t length = mLayout.recordLength;
  const std::size_t itemBytes = mItem.size();
  unsigned long long point = 0;
  std::vector<char> block;
  mChangedRecords->replay([&](const char* items, std::size_t count) {
    block.resize(count * length);
    for (std::size_t i = 0; i < count; ++i, ++point) {
      const char* item = items + i * itemBytes;
      char* record = block.data() + i * length;
      std::memcpy(record, item, length);
      double xyz[3];
      std::memcpy(xyz, item + length, sizeof xyz);
      for (int axis = 0; axis < 3; ++axis) {
        const double units = std::round((xyz[axis] - mOffset[axis]) / mScale[axis]);
        if (!(std::abs(units) <= INT32_MAX)) {
          throw OutputError(mOut.name() + ": point " + std::to_string(point + 1) +
                            " of the selection lies beyond what a LAS scale of " +
                            std::to_string(mScale[axis]) + " holds on " + kAxes[axis]);
        }
        putLittle<std::int32_t>(record + 4 * axis, static_cast<std::int32_t>(units));
        const double stored = units * mScale[axis] + mOffset[axis];
        storedMin[axis] = std::min(storedMin[axis], stored);
        storedMax[axis] = std::max(storedMax[axis], stored);
      }
    }
    mOut.write(block.data(), block.size());
  });
}

} // namespace LumerisSample
