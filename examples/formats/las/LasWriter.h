// SPDX-License-Identifier: Apache-2.0
#pragma once

// Writing selected points as a LAS file.

#include "common/io/OutputFile.h"
#include "formats/PointFile.h"
#include "formats/SpillFile.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace LumerisSample {

/// Points written without a LAS input: positions and the attributes LAS holds.
struct GeneratedPoints {
  std::vector<double> xyz;              ///< Packed x, y, z.
  std::vector<std::uint16_t> intensity; ///< Empty, or one per point.
  std::vector<std::uint8_t> classes;    ///< Empty, or one per point.
  std::vector<std::uint16_t> rgb;       ///< Empty, or red, green, blue per point.
  /// Per axis, the coarsest step the stored integers may take (the input's precision); 0 for
  /// as fine as 32-bit integers allow over the extent.
  double precision[3] = {0, 0, 0};
  /// The coordinate system as WKT; when not empty the file is LAS 1.4 (point format 6, or 7 with
  /// colour) with the WKT in its record and the global encoding's WKT bit set.
  std::string wkt;
};

/// Writes `points` as LAS to `out`: LAS 1.2 with point format 0 (2 with colour), or LAS 1.4
/// with format 6 (7) when a class does not fit 5 bits. Each axis gets the offset nearest its
/// centre on a grid of its scale, and the largest power-of-ten scale not coarser than its
/// precision that holds the extent; the header's bounds are those of the stored points.
/// `software` goes into the header with today's date. Throws OutputError, before writing, when
/// a coordinate is not finite or the WKT does not fit a record.
void writeLas(ByteSink& out, const GeneratedPoints& points, const std::string& software);

/// Hands every point to `visit`, in order, as consecutive blocks; called twice by the
/// `writeLas` below, and must give the same points each time.
using GeneratedBlocks =
    std::function<void(const std::function<void(const GeneratedPoints& block)>& visit)>;

/// The same as above for points too many to hold at once: read twice, a block at a time, with
/// `precision` (three values) and `wkt` for the whole (the blocks' own are not read). Point
/// numbers in messages count across blocks.
void writeLas(ByteSink& out, const GeneratedBlocks& blocks, const double* precision,
              const std::string& wkt, const std::string& software);

/// How the positions written differ from the input's.
struct ChangedPositions {
  /// The row-major 4x4 affine matrix applied to the input's positions; null when the change is
  /// not affine (a reprojection), whose stretch is not known.
  const double* matrix = nullptr;
  /// The output's coordinate system as WKT, replacing the input's; empty to keep the input's.
  std::string wkt;
};

/// Writes selected points to a LAS file as they come; `finish` completes it.
///
/// From LAS input the output keeps the input's header, point format, scale, offset, variable-
/// length and extended variable-length records, and copies each record as it came; point formats
/// 6 to 10 are written as LAS 1.4 whatever the input's version. Waveform packets stored in the
/// input are copied, for the selected points only, into a waveform packet record right after the
/// points, in the order the points name them, and the records' packet offsets rewritten; packets
/// beside the input stay where they are. A packet several selected points name is copied once
/// while it is among those placed recently (a table of 32768 entries by offset and size), else
/// again: either way each record points at its packet's bytes. The packets wait for `finish` as
/// offsets and sizes in a SpillFile, so memory stays flat whatever their number. Records after
/// the points are copied as `finish` walks them: none is held. From PLY input it keeps the
/// positions (at the input's precision) and the vertex properties LAS holds: intensity,
/// classification and 8- or 16-bit red, green, blue; the scale depends on every point, so the
/// points wait for `finish` in a SpillFile (memory stays flat however many are selected; `add` and
/// `finish` throw SpillError when its file fails).
///
/// With ChangedPositions, LAS input keeps all of the above and every record byte but X, Y and Z,
/// which hold the changed positions; since their grid depends on every point, the records wait
/// for `finish` in a SpillFile, as PLY points do. With s the input's scales and M the matrix, one
/// input step on every axis becomes d_i = sqrt(sum over j of (M_ij s_j)^2) on output axis i (0
/// for a change that is not affine). Per axis:
///  - when d_i >= s_i (the change does not shrink the axis): the input's scale, with the input's
///    offset when they hold the changed extent in 32 bits, else with an offset at its centre;
///  - otherwise, or when no offset lets the input's scale hold the extent: the largest power of
///    ten not coarser than d_i that holds it (the finest that does when d_i is 0), the offset
///    at the centre.
/// A new WKT replaces the input's coordinate system records (user "LASF_Projection": GeoTIFF
/// keys, doubles and text, WKT) with one WKT record (an extended one when too long for a plain
/// one) and sets the global encoding's WKT bit; the output is then LAS 1.4 whatever the input's
/// version, keeping the point format. PLY input with ChangedPositions is written at the finest
/// power-of-ten scale holding the extent, with the WKT as the points-only `writeLas` writes it.
class LasWriter {
public:
  /// For LAS input, read through `input` while writing; both outlive the writer. `changed`,
  /// when not null, is read here only. Throws OutputError when the input's header or records
  /// ahead of its points cannot be written as asked (they do not fit a LAS 1.4 header, or, for
  /// a new WKT, its variable-length records do not parse).
  LasWriter(ByteSink& out, PointFile& input, const std::string& software,
            const ChangedPositions* changed = nullptr);
  /// For PLY input of `layout`; `changed` as above.
  LasWriter(ByteSink& out, const PointLayout& layout, const std::string& software,
            const ChangedPositions* changed = nullptr);
  LasWriter(const LasWriter&) = delete;
  LasWriter& operator=(const LasWriter&) = delete;

  /// Adds one point: its record as the input stores it, and its position. Throws OutputError
  /// when a value of it cannot be stored in LAS, InputError when its waveform packet lies
  /// outside the input's packet record.
  void add(const char* record, const double* xyz);
  /// Completes the file: counts, counts by return, bounds, packets and extended records (and,
  /// with changed positions, the records themselves). Throws OutputError when the selection
  /// cannot be stored (more points than LAS 1.0 to 1.3 counts, or a changed extent no 32-bit
  /// grid holds).
  void finish();
  /// The scale of x, y and z in the file written.
  const double* scale() const { return mScale; }

private:
  struct PlyAttribute {
    const PlyProperty* property = nullptr;
    long long most = 0; ///< Largest value LAS holds.
  };
  void addFromLas(const char* record, const double* xyz);
  void addFromPly(const char* record, const double* xyz);
  void writeVariableRecords(PointFile& input, std::uint32_t inputCount);
  void chooseChangedGrid();
  void writeChangedRecords(double* storedMin, double* storedMax);

  ByteSink& mOut;
  PointFile* mInput = nullptr;
  PointLayout mLayout;
  std::string mSoftware;
  std::vector<char> mHeader;
  int mMinor = 2;
  std::vector<char> mRecord;
  unsigned long long mCount = 0;
  unsigned long long mByReturn[15] = {};
  double mMin[3];
  double mMax[3];
  double mScale[3] = {1, 1, 1};
  // Waveform packets to copy, in output order: offset and size in the input's packet record,
  // kept until `finish` (beyond one block, in a temporary file). And a table of packets placed
  // recently, by a hash of offset and size, with where each went relative to the output's
  // packet record; size 0 marks an empty entry.
  struct RecentPacket {
    unsigned long long offset = 0;
    std::uint32_t size = 0;
    unsigned long long placedAt = 0;
  };
  std::unique_ptr<SpillFile> mPackets;
  std::vector<RecentPacket> mRecentPackets;
  unsigned long long mPacketBytes = 0;
  // PLY input: the selected points, kept until `finish` (beyond one block, in a temporary file).
  std::unique_ptr<SpillFile> mGenerated;
  PlyAttribute mIntensity;
  PlyAttribute mClass;
  PlyAttribute mColour[3];
  // Changed positions: the step one input step becomes per axis (0 when not known), the WKT
  // going into an extended record at `finish`, and, for LAS input, each selected record with
  // its changed position until `finish`.
  bool mChanged = false;
  double mStep[3] = {0, 0, 0};
  std::string mWkt;
  std::string mWktExtended;
  double mOffset[3] = {0, 0, 0};
  std::unique_ptr<SpillFile> mChangedRecords;
  std::vector<char> mItem;
};

/// Today's date as LAS stores it: day of the year (1 for 1 January) and year, in UTC.
void lasCreationDate(std::uint16_t& day, std::uint16_t& year);

} // namespace LumerisSample
