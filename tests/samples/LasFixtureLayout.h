// SPDX-License-Identifier: Apache-2.0
#pragma once

// The LAS 1.0 to 1.4 layout the tests build and check their files by, written from the published
// tables of the format (public header block, variable-length record headers, point data record
// formats 0 to 10), not taken from the samples' LasLayout.h: a wrong offset there then shows as a
// failing test instead of cancelling out. Every offset is from the start of the block it names.

#include <cstdint>

namespace LumerisTest {
namespace LasFixture {

// Public header block: field, offset, type.
constexpr char kSignature[4] = {'L', 'A', 'S', 'F'}; ///< at 0
constexpr unsigned kGlobalEncoding = 6;              ///< after file source id (uint16 at 4)
constexpr unsigned kVersionMajor = 24;               ///< uint8, after the 16-byte project GUID
constexpr unsigned kVersionMinor = 25;               ///< uint8
constexpr unsigned kGeneratingSoftware = 58;         ///< char[32], after system identifier
constexpr unsigned kCreationDay = 90;                ///< uint16, day of the year
constexpr unsigned kCreationYear = 92;               ///< uint16
constexpr unsigned kHeaderSize = 94;                 ///< uint16
constexpr unsigned kPointDataOffset = 96;            ///< uint32
constexpr unsigned kVlrCount = 100;                  ///< uint32
constexpr unsigned kPointFormat = 104;               ///< uint8
constexpr unsigned kRecordLength = 105;              ///< uint16
constexpr unsigned kLegacyCount = 107;               ///< uint32
constexpr unsigned kLegacyByReturn = 111;            ///< uint32[5]
constexpr unsigned kScale = 131;                     ///< double x, y, z
constexpr unsigned kOffset = 155;                    ///< double x, y, z
constexpr unsigned kMaxX = 179;          ///< double max x, min x, max y, min y, max z, min z
constexpr unsigned kBoundsStride = 16;   ///< from one axis's maximum to the next axis's
constexpr unsigned kWaveformStart = 227; ///< uint64, LAS 1.3 on
constexpr unsigned kEvlrStart = 235;     ///< uint64, LAS 1.4
constexpr unsigned kEvlrCount = 243;     ///< uint32, LAS 1.4
constexpr unsigned kCount = 247;         ///< uint64, LAS 1.4
constexpr unsigned kByReturn = 255;      ///< uint64[15], LAS 1.4

/// Size of the public header block of LAS 1.<minor>: 1.0 to 1.2 end after the bounds, 1.3
/// after the waveform start, 1.4 after the 15 counts by return.
constexpr unsigned headerSize(int minor) {
  return minor <= 2 ? 227 : minor == 3 ? 235 : 375;
}

// Global encoding bits.
constexpr std::uint16_t kInternalWaveforms = 1u << 1;
constexpr std::uint16_t kExternalWaveforms = 1u << 2;
constexpr std::uint16_t kWktEncoding = 1u << 4;

// Variable-length record header (54 bytes): reserved uint16, user id char[16] at 2, record id
// uint16 at 18, length after the header uint16 at 20, description char[32] at 22.
constexpr unsigned kVlrHeader = 54;
constexpr unsigned kVlrUserId = 2;
constexpr unsigned kVlrRecordId = 18;
constexpr unsigned kVlrLength = 20;
// Extended variable-length record header (60 bytes): as above, the length a uint64 at 20 and
// the description at 28.
constexpr unsigned kEvlrHeader = 60;
constexpr unsigned kEvlrUserId = 2;
constexpr unsigned kEvlrRecordId = 18;
constexpr unsigned kEvlrLength = 20;

// Records of user "LASF_Spec" and "LASF_Projection" the tests write.
constexpr char kSpecUser[] = "LASF_Spec";
constexpr std::uint16_t kExtraBytesRecordId = 4;
constexpr std::uint16_t kWaveformRecordId = 65535; ///< waveform data packets, an EVLR
constexpr std::uint16_t kWktRecordId = 2112;       ///< OGC coordinate system WKT
constexpr std::uint16_t kGeoKeysRecordId = 34735;  ///< GeoKeyDirectoryTag
// One Extra Bytes descriptor (192 bytes): data type uint8 at 2, options uint8 at 3, name
// char[32] at 4, then no data, min, max as 3 x 8 bytes each from 40, scale double[3] at 112 and
// offset double[3] at 136.
constexpr unsigned kExtraBytesDescriptor = 192;
constexpr unsigned kExtraBytesType = 2;
constexpr unsigned kExtraBytesOptions = 3;
constexpr unsigned kExtraBytesName = 4;
constexpr unsigned kExtraBytesScale = 112;
constexpr unsigned kExtraBytesOffset = 136;

// Point data records. Formats 0 to 5: x, y, z int32, intensity uint16 at 12, return byte at 14,
// classification at 15, scan angle rank at 16, user data 17, point source id 18, then GPS time
// (double, formats 1, 3, 4, 5) at 20 and colour. Formats 6 to 10: return byte at 14, flags at
// 15, classification at 16, user data 17, scan angle int16 at 18, point source id 20, GPS time
// 22, then colour (7, 8, 10) at 30 and NIR (8, 10).
constexpr int kFirstExtendedFormat = 6;
/// Standard record length of each point data record format.
constexpr unsigned kRecordLengths[] = {20, 28, 26, 34, 57, 63, 30, 36, 38, 59, 67};
constexpr unsigned kRecordIntensity = 12;
constexpr unsigned kRecordReturn = 14;
constexpr unsigned kRecordClass = 15;             ///< formats 0 to 5
constexpr unsigned kRecordFlags = 15;             ///< formats 6 to 10
constexpr unsigned kRecordExtendedClass = 16;     ///< formats 6 to 10
constexpr unsigned kRecordSourceId = 18;          ///< formats 0 to 5
constexpr unsigned kRecordExtendedScanAngle = 18; ///< formats 6 to 10, int16
constexpr unsigned kRecordExtendedSourceId = 20;  ///< formats 6 to 10
constexpr unsigned kRecordGpsTime = 20;           ///< formats 1, 3, 4, 5
constexpr unsigned kRecordExtendedGpsTime = 22;   ///< formats 6 to 10
/// Whether records of `format` carry red, green and blue.
constexpr bool hasColour(int format) {
  return format == 2 || format == 3 || format == 5 || format == 7 || format == 8 || format == 10;
}
/// Whether records of `format` carry a GPS time.
constexpr bool hasGpsTime(int format) {
  return format != 0 && format != 2;
}

/// Where red, green, blue (uint16 each) start in a record of `format` (2, 3, 5, 7, 8 or 10).
constexpr unsigned colourAt(int format) {
  return format == 2 ? 20 : format < 6 ? 28 : 30;
}
/// Whether records of `format` carry a waveform packet descriptor.
constexpr bool hasWaveform(int format) {
  return format == 4 || format == 5 || format == 9 || format == 10;
}
/// Where the waveform packet descriptor starts in a record of `format`: after the GPS time
/// (format 4, at 28; 9, at 30), the colour (5, at 34) or the NIR (10, at 38).
constexpr unsigned waveformAt(int format) {
  return format == 4 ? 28 : format == 5 ? 34 : format == 9 ? 30 : 38;
}
// In the descriptor: descriptor index uint8 at 0, byte offset of the packet uint64 at 1, packet
// size uint32 at 9, then the return point location and x(t), y(t), z(t) as floats.
constexpr unsigned kWaveformOffsetField = 1;
constexpr unsigned kWaveformSizeField = 9;

} // namespace LasFixture
} // namespace LumerisTest
