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
constexpr unsigned kPointFormat = 104;       ///< uint8; bits 6 and 7 mark compressed data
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
/// Shortest record of each point data record format.
constexpr unsigned kMinimumRecord[] = {20, 28, 26, 34, 57, 63, 30, 36, 38, 59, 67};
/// Formats 6 to 10 need LAS 1.4.
constexpr int kFirstExtendedFormat = 6;
constexpr bool hasColour(int format) {
  return format == 2 || format == 3 || format == 5 || format == 7 || format == 8 || format == 10;
}
constexpr bool hasWaveform(int format) {
  return format == 4 || format == 5 || format == 9 || format == 10;
}

// Point records.
constexpr unsigned kRecordIntensity = 12;     ///< uint16
constexpr unsigned kRecordReturn = 14;        ///< uint8; return number in bits 0-2 (0-3 from 6 on)
constexpr unsigned kRecordClass = 15;         ///< formats 0 to 5: uint8, class in bits 0-4
constexpr unsigned kRecordExtendedClass = 16; ///< formats 6 to 10: uint8
/// Where the colour's red, green, blue (uint16 each) start in a record of `format`.
constexpr unsigned colourAt(int format) {
  return format == 2 ? 20 : format == 3 || format == 5 ? 28 : 30;
}
/// Where the waveform packet fields start in a record of `format`: descriptor index (uint8),
/// byte offset of the packet (uint64), packet size (uint32), then four floats.
constexpr unsigned waveformAt(int format) {
  return format == 4 ? 28 : format == 5 ? 34 : format == 9 ? 30 : 38;
}
constexpr unsigned kWaveformOffsetField = 1;
constexpr unsigned kWaveformSizeField = 9;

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
