// SPDX-License-Identifier: Apache-2.0
#pragma once

// Point cloud files read through any file protocol: LAS 1.0 to 1.4 (uncompressed, any point data
// record format) and binary little-endian PLY with float or double x, y, z.

#include "common/io/ProtocolFile.h"

#include <SDK/Platform/ILxFileProtocol.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace LumerisSample {

enum class PointFormat { Las, Ply };

/// PLY: one scalar property of a vertex record.
struct PlyProperty {
  std::string name;
  std::string type;  ///< As the header names it: "uchar", "float32", ...
  unsigned at = 0;   ///< Byte position in the record.
  unsigned size = 0; ///< Bytes.
  bool isInteger = false;
  bool isSigned = false;
};

/// LAS: one variable-length or extended variable-length record, as a walk over them meets it.
struct LasRecord {
  unsigned long long offset = 0; ///< Of its header.
  unsigned int headerSize = 0;   ///< 54, or 60 for an extended record.
  unsigned long long length = 0; ///< Of what follows the header.
  const char* header = nullptr;  ///< The header's bytes, valid during the visit only.
  bool waveform = false;         ///< The extended record holding the file's own waveform packets.
  unsigned long long size() const { return headerSize + length; }
};

/// Where the points of a file lie and how one record is laid out.
struct PointLayout {
  PointFormat format = PointFormat::Las;
  unsigned long long count = 0;             ///< Points in the file.
  long long dataOffset = 0;                 ///< Byte offset of the first record.
  unsigned int recordLength = 0;            ///< Bytes per record.
  int versionMinor = 0;                     ///< LAS: 1.<minor>.
  int pointFormat = 0;                      ///< LAS: point data record format, 0 to 10.
  double scale[3] = {1, 1, 1};              ///< LAS: coordinate = integer * scale + offset.
  double offset[3] = {0, 0, 0};             ///< LAS.
  bool doubleCoordinates = false;           ///< PLY: x, y, z are double rather than float.
  unsigned int coordinateAt[3] = {0, 4, 8}; ///< PLY: byte position of x, y, z in a record.
  unsigned int headerSize = 0;              ///< LAS: bytes of the public header block.
  unsigned int globalEncoding = 0;          ///< LAS: the header's global encoding bits.
  /// LAS 1.3 and 1.4 with waveform packets in the file: where their record (60-byte header,
  /// then the packets) starts, and its length after the header; both 0 otherwise.
  unsigned long long waveformStart = 0;
  unsigned long long waveformLength = 0;
  /// LAS: variable-length records the header counts; at 54 bytes each at least, they fit
  /// between the header and the points.
  unsigned long long vlrCount = 0;
  /// LAS 1.4: where the extended variable-length records start and how many there are; each
  /// was found to lie between the points and the end of the file (0 and 0 when there are none).
  unsigned long long evlrStart = 0;
  unsigned long long evlrCount = 0;
  std::vector<PlyProperty> properties; ///< PLY: every vertex property, in order.
};

/// One open point file. Reads go through the protocol's PrepareRead and ReadFile at absolute
/// offsets; the handle is closed when the object goes.
class PointFile {
public:
  /// Opens and checks `path`; throws InputError naming `name` when the file cannot be read,
  /// is neither LAS nor PLY, or its header is inconsistent: it does not fit the file's size, the
  /// LAS variable-length records counted cannot fit ahead of the points or the extended ones
  /// after them (checked before any is read), an extended record runs past the end, a
  /// LAS scale is zero or not finite, a LAS offset is not finite, a PLY count is not a whole
  /// decimal number or its data size does not fit 64 bits. Bytes of the file quoted in a message
  /// are escaped.
  PointFile(Norvane::Lumeris::SDK::Interface::ILxFileProtocol& protocol, const std::wstring& path,
            std::string name);
  PointFile(const PointFile&) = delete;
  PointFile& operator=(const PointFile&) = delete;
  ~PointFile();

  const PointLayout& layout() const { return mLayout; }
  const std::string& name() const { return mName; }
  /// LAS: the public header block as read at open (`layout().headerSize` bytes); empty for PLY.
  const std::vector<char>& headerBytes() const { return mHeaderBytes; }
  long long size() const { return mSize; }
  /// "LAS 1.2, point format 3" or "PLY, float x y z".
  std::string description() const;
  /// What the header says that is odd but readable, one sentence each (the file not named).
  const std::vector<std::string>& notes() const { return mNotes; }

  /// Most points one `readBlock` takes: one read moves at most INT_MAX bytes.
  unsigned int maxBlockPoints() const;

  /// Reads records [first, first + count) into `records` and their positions into `xyz`
  /// (3 * count values). Throws InputError when the read fails.
  void readBlock(unsigned long long first, unsigned int count, std::vector<char>& records,
                 double* xyz);

  /// Reads `size` bytes at `offset`; throws InputError when they cannot all be read.
  void readBytes(long long offset, int size, char* buffer);
  /// The same for a range of any length, read in pieces.
  void readRange(unsigned long long offset, unsigned long long size, char* buffer);

  /// LAS: hands each variable-length record to `visit`, in file order, its header read through
  /// a buffer of fixed size (the walk holds no record but the one visited). Throws InputError
  /// when a record runs into the point data or a read fails, and passes on what `visit` throws.
  void forEachVariableRecord(const std::function<void(const LasRecord&)>& visit);
  /// LAS 1.4: the same for the extended records, which the constructor has checked; throws
  /// InputError when one now runs past the end of the file or a read fails.
  void forEachExtendedRecord(const std::function<void(const LasRecord&)>& visit);

private:
  void parseLas(const std::vector<char>& head);
  void parsePly(const std::vector<char>& head);
  void walkRecords(bool extended, const std::function<void(const LasRecord&)>& visit);
  [[noreturn]] void fail(const std::string& what) const;

  Norvane::Lumeris::SDK::Interface::ILxFileProtocol& mProtocol;
  Norvane::Lumeris::SDK::Interface::ALxFileHandle* mHandle = nullptr;
  std::string mName;
  long long mSize = 0;
  PointLayout mLayout;
  std::vector<char> mHeaderBytes;
  std::vector<std::string> mNotes;
};

} // namespace LumerisSample
