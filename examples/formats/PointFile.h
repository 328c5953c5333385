// SPDX-License-Identifier: Apache-2.0
#pragma once

// Point cloud files read through any file protocol: LAS 1.0 to 1.4 (uncompressed, any point data
// record format) and binary little-endian PLY with float or double x, y, z.

#include <SDK/Platform/ILxFileProtocol.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace LumerisSample {

/// A file that cannot be used: one clear sentence, naming the file.
class InputError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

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

/// LAS: one extended variable-length record, its 60-byte header included.
struct LasExtendedRecord {
  unsigned long long offset = 0;
  unsigned long long size = 0;
  bool waveform = false; ///< The record holding the file's own waveform packets.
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
  std::vector<LasExtendedRecord> extendedRecords; ///< LAS 1.4: in file order.
  std::vector<PlyProperty> properties;            ///< PLY: every vertex property, in order.
};

/// One open point file. Reads go through the protocol's PrepareRead and ReadFile at absolute
/// offsets; the handle is closed when the object goes.
class PointFile {
public:
  /// Opens and checks `path`; throws InputError naming `name` when the file cannot be read,
  /// is neither LAS nor PLY, or its header is inconsistent: it does not fit the file's size, a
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

private:
  void parseLas(const std::vector<char>& head);
  void parsePly(const std::vector<char>& head);
  [[noreturn]] void fail(const std::string& what) const;

  Norvane::Lumeris::SDK::Interface::ILxFileProtocol& mProtocol;
  Norvane::Lumeris::SDK::Interface::ALxFileHandle* mHandle = nullptr;
  std::string mName;
  long long mSize = 0;
  PointLayout mLayout;
  std::vector<std::string> mNotes;
};

} // namespace LumerisSample
