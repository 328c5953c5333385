// SPDX-License-Identifier: Apache-2.0
#pragma once

// The LAS 1.0 to 1.4 layout the samples read and write: byte offsets in the public header block,
// header sizes by version, and record layouts by point data record format. Every offset is from
// the start of the block it names.

#include <cstdint>

namespace LumerisSample {
namespace Las {

constexpr char kSignature[4] = {'L', 'A', 'S', 'F'};

// Public header block.
constexpr unsigned kFileSourceId = 4;        ///< uint16
constexpr unsigned kGlobalEncoding = 6;      ///< uint16
constexpr unsigned kProjectId = 8;           ///< GUID: uint32, uint16, uint16, uint8[8]
constexpr unsigned kVersionMajor = 24;       ///< uint8
constexpr unsigned kVersionMinor = 25;       ///< uint8
constexpr unsigned kSystemIdentifier = 26;   ///< char[32]
constexpr unsigned kGeneratingSoftware = 58; ///< char[32]
constexpr unsigned kTextLength = 32;         ///< of the two text fields above
constexpr unsigned kCreationDay = 90;        ///< uint16, day of the year, 1 for 1 January
constexpr unsigned kCreationYear = 92;       ///< uint16
constexpr unsigned kHeaderSize = 94;         ///< uint16
constexpr unsigned kPointDataOffset = 96;    ///< uint32
constexpr unsigned kVlrCount = 100;          ///< uint32
constexpr unsigned kPointFormat = 104;       ///< uint8; kCompressedFormat bits mark compressed data
constexpr unsigned kRecordLength = 105;      ///< uint16
constexpr unsigned kLegacyCount = 107;       ///< uint32
constexpr unsigned kLegacyByReturn = 111;    ///< uint32[5]
constexpr unsigned kScale = 131;             ///< double[3], x y z
constexpr unsigned kOffset = 155;            ///< double[3]
constexpr unsigned kMaxX = 179;              ///< doubles max x, min x, max y, min y, max z, min z
constexpr unsigned kBoundsStride = 16;       ///< from an axis's max to the next axis's max
constexpr unsigned kMinOffsetFromMax = 8;
constexpr unsigned kWaveformStart = 227; ///< uint64, LAS 1.3 and 1.4
constexpr unsigned kEvlrStart = 235;     ///< uint64, LAS 1.4
constexpr unsigned kEvlrCount = 243;     ///< uint32, LAS 1.4
constexpr unsigned kCount = 247;         ///< uint64, LAS 1.4
constexpr unsigned kByReturn = 255;      ///< uint64[15], LAS 1.4

constexpr unsigned kLegacyReturns = 5;
constexpr unsigned kReturns = 15;

constexpr unsigned kCompressedFormat = 0xC0; ///< bits 6 and 7 of the point format byte

/// Global encoding bits.
constexpr std::uint16_t kInternalWaveforms = 0x02;
constexpr std::uint16_t kExternalWaveforms = 0x04;
constexpr std::uint16_t kWktEncoding = 0x10; ///< the coordinate system is the WKT record

/// Size of the public header block of LAS 1.<minor>.
constexpr unsigned headerSize(int minor) {
  return minor < 3 ? 227 : minor == 3 ? 235 : 375;
}
constexpr int kLatestMinor = 4;

constexpr int kLastPointFormat = 10;
/// Formats 6 to 10 need LAS 1.4.
constexpr int kFirstExtendedFormat = 6;

/// Where the fields of one point data record format lie: byte offsets from the start of a record.
/// X, Y, Z (int32 each) are at kRecordX for every format; -1 marks a field the format lacks.
struct PointFormatLayout {
  unsigned intensity; ///< uint16
  unsigned returns;   ///< uint8: return number, number of returns (3 + 3 bits, 4 + 4 from 6 on)
  unsigned flags;     ///< uint8: formats 0 to 5 class in bits 0-4 and three flags; 6 to 10 flags
  unsigned classification; ///< formats 0 to 5: bits 0-4 of the flags byte; 6 to 10: uint8
  unsigned scanAngle;      ///< int8 degrees (0 to 5); int16 of 0.006 degrees (6 to 10)
  unsigned userData;       ///< uint8
  unsigned pointSourceId;  ///< uint16
  int gpsTime;             ///< float64
  int colour;              ///< red, green, blue: uint16 each
  int nir;                 ///< uint16
  int waveform;            ///< the waveform packet fields (kWaveformFields bytes)
  unsigned extraBytesAt;   ///< the standard record's length: where extra bytes begin
};

constexpr unsigned kRecordX = 0; ///< int32 X, Y, Z
constexpr unsigned kCoordinateSize = 4;

/// Every point data record format, 0 to 10.
constexpr PointFormatLayout kPointFormats[] = {
    // intensity, returns, flags, class, angle, user, source, gps, colour, nir, waveform, extra
    {12, 14, 15, 15, 16, 17, 18, -1, -1, -1, -1, 20}, // 0
    {12, 14, 15, 15, 16, 17, 18, 20, -1, -1, -1, 28}, // 1
    {12, 14, 15, 15, 16, 17, 18, -1, 20, -1, -1, 26}, // 2
    {12, 14, 15, 15, 16, 17, 18, 20, 28, -1, -1, 34}, // 3
    {12, 14, 15, 15, 16, 17, 18, 20, -1, -1, 28, 57}, // 4
    {12, 14, 15, 15, 16, 17, 18, 20, 28, -1, 34, 63}, // 5
    {12, 14, 15, 16, 18, 17, 20, 22, -1, -1, -1, 30}, // 6
    {12, 14, 15, 16, 18, 17, 20, 22, 30, -1, -1, 36}, // 7
    {12, 14, 15, 16, 18, 17, 20, 22, 30, 36, -1, 38}, // 8
    {12, 14, 15, 16, 18, 17, 20, 22, -1, -1, 30, 59}, // 9
    {12, 14, 15, 16, 18, 17, 20, 22, 30, 36, 38, 67}, // 10
};

/// Shortest record of each point data record format.
constexpr unsigned kMinimumRecord[] = {
    kPointFormats[0].extraBytesAt, kPointFormats[1].extraBytesAt, kPointFormats[2].extraBytesAt,
    kPointFormats[3].extraBytesAt, kPointFormats[4].extraBytesAt, kPointFormats[5].extraBytesAt,
    kPointFormats[6].extraBytesAt, kPointFormats[7].extraBytesAt, kPointFormats[8].extraBytesAt,
    kPointFormats[9].extraBytesAt, kPointFormats[10].extraBytesAt};
constexpr bool hasWaveform(int format) {
  return kPointFormats[format].waveform >= 0;
}

// Point records, the same for every format.
constexpr unsigned kRecordIntensity = kPointFormats[0].intensity;
constexpr unsigned kRecordReturn = kPointFormats[0].returns;
constexpr unsigned kRecordClass = kPointFormats[0].classification;
constexpr unsigned kRecordExtendedClass = kPointFormats[kFirstExtendedFormat].classification;
/// Formats 0 to 5 hold the class in the low bits of their flags byte: classes 0 to 31.
constexpr unsigned kLegacyClassBits = 5;
constexpr std::uint8_t kLegacyClassMask = (1u << kLegacyClassBits) - 1;
/// Where the colour's red, green, blue (uint16 each) start in a record of `format`, which has
/// them.
constexpr unsigned colourAt(int format) {
  return static_cast<unsigned>(kPointFormats[format].colour);
}
/// Where the waveform packet fields start in a record of `format`, which has them.
constexpr unsigned waveformAt(int format) {
  return static_cast<unsigned>(kPointFormats[format].waveform);
}
/// The waveform packet fields, from waveformAt: descriptor index (uint8), byte offset of the
/// packet (uint64), packet size (uint32), return point location and x, y, z (float each).
constexpr unsigned kWaveformDescriptorField = 0;
constexpr unsigned kWaveformOffsetField = 1;
constexpr unsigned kWaveformSizeField = 9;
constexpr unsigned kWaveformLocationField = 13;
constexpr unsigned kWaveformXtField = 17;
constexpr unsigned kWaveformYtField = 21;
constexpr unsigned kWaveformZtField = 25;
constexpr unsigned kWaveformFields = 29;

// Variable-length records: a header, then the record's own bytes.
constexpr unsigned kVlrHeader = 54;
constexpr unsigned kVlrLength = 20; ///< uint16
constexpr unsigned kEvlrHeader = 60;
constexpr unsigned kEvlrUserId = 2;       ///< char[16]
constexpr unsigned kEvlrRecordId = 18;    ///< uint16
constexpr unsigned kEvlrLength = 20;      ///< uint64
constexpr unsigned kEvlrDescription = 28; ///< char[32]
/// The waveform data packet record: user "LASF_Spec", record 65535.
constexpr char kSpecUser[] = "LASF_Spec";
constexpr std::uint16_t kWaveformRecordId = 65535;
/// The Extra Bytes record (user "LASF_Spec"): 192-byte descriptors of the bytes that follow a
/// point format's standard record.
constexpr std::uint16_t kExtraBytesRecordId = 4;
constexpr unsigned kExtraBytesDescriptor = 192;
constexpr unsigned kExtraDataType = 2; ///< uint8: 0 raw bytes, 1 to 10 one value, to 30 three
constexpr unsigned kExtraOptions = 3;  ///< uint8: bits below; for data type 0, the byte count
constexpr unsigned kExtraName = 4;     ///< char[32]
constexpr unsigned kExtraNameLength = 32;
constexpr unsigned kExtraScale = 112;  ///< double[3]
constexpr unsigned kExtraOffset = 136; ///< double[3]
constexpr unsigned kExtraHasScale = 0x08;
constexpr unsigned kExtraHasOffset = 0x10;
constexpr unsigned kExtraLastDataType = 30;
constexpr unsigned kExtraTypesPerWidth = 10; ///< data types 1-10, 11-20, 21-30: 1, 2, 3 values
/// The GeoTIFF key directory (record kGeoKeysRecordId): a header of four uint16 (version,
/// revision, minor revision, key count), then one entry of four uint16 per key (key id, where
/// the value is: 0 for in the entry itself, value count, value).
constexpr unsigned kGeoKeyCount = 6;
constexpr unsigned kGeoKeyEntries = 8;
constexpr unsigned kGeoKeyEntry = 8;
constexpr unsigned kGeoKeyId = 0;
constexpr unsigned kGeoKeyLocation = 2;
constexpr unsigned kGeoKeyValue = 6;
/// Coordinate system records (user "LASF_Projection"): WKT text, GeoTIFF key directory.
constexpr char kProjectionUser[] = "LASF_Projection";
constexpr std::uint16_t kWktRecordId = 2112;
constexpr std::uint16_t kMathTransformWktRecordId = 2111;
constexpr std::uint16_t kGeoKeysRecordId = 34735;
constexpr std::uint16_t kGeoDoublesRecordId = 34736;
constexpr std::uint16_t kGeoAsciiRecordId = 34737;
/// Whether a record of `userId` (16 bytes, zero-padded) and `recordId` describes the coordinate
/// system: GeoTIFF keys, doubles and text, or WKT.
inline bool isCoordinateSystemRecord(const char* userId, std::uint16_t recordId) {
  for (unsigned i = 0; i < 16; ++i) {
    const char expected = i < sizeof kProjectionUser - 1 ? kProjectionUser[i] : '\0';
    if (userId[i] != expected) {
      return false;
    }
  }
  return recordId == kGeoKeysRecordId || recordId == kGeoDoublesRecordId ||
         recordId == kGeoAsciiRecordId || recordId == kWktRecordId ||
         recordId == kMathTransformWktRecordId;
}

} // namespace Las
} // namespace LumerisSample
