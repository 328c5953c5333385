// SPDX-License-Identifier: Apache-2.0
#pragma once

// Writing LAS records made from positions and the attributes LAS holds: for generated points
// and for PLY input.

#include "formats/PointFile.h"
#include "formats/las/LasGrid.h"
#include "formats/las/LasPendingRecords.h"
#include "formats/las/LasWriter.h"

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

/// What a generated record holds besides its position.
struct LasAttributes {
  std::uint16_t intensity = 0;
  std::uint8_t classification = 0;
  std::uint16_t rgb[3] = {0, 0, 0}; ///< Written only in a point format with colour.
};

/// A LAS file of records made from positions and attributes, in two passes over the points:
/// `include` each, `start`, `write` each in the same order, `finish`. The file is LAS 1.2 with
/// point format 0 (2 with colour), or LAS 1.4 with format 6 (7) when a class does not fit 5 bits
/// or a WKT is given; each record states return 1 of 1. The grid is LasGrid's powers of ten; the
/// header's bounds are those of the stored points, and `software` goes into it with today's
/// date.
class LasGeneratedFile {
public:
  /// Writes to `out`, which outlives the object.
  LasGeneratedFile(ByteSink& out, std::string software);

  /// First pass: counts the position `xyz` of the next point into the grid's extent and notes
  /// its class. Throws OutputError, writing nothing, when a coordinate is not finite.
  void include(const double* xyz, std::uint8_t classification);
  /// The same for the `count` positions packed at `xyz`, each of class 0.
  void includeBlock(const double* xyz, std::size_t count);
  /// The grid: the extent of the points included, and after `start` the scale and offset.
  const LasGrid& grid() const { return mGrid; }
  /// Ends the first pass: chooses the point format (with colour when `colour`) and the grid
  /// (no coarser than `precision`, three values, 0 for any), then writes the header and the WKT
  /// record when `wkt` is not empty. Throws OutputError, before writing, when the WKT does not
  /// fit a record.
  void start(bool colour, const double* precision, const std::string& wkt);
  /// Second pass: writes the record of the next point. Throws OutputError when the position lies
  /// beyond the grid's 32-bit integers.
  void write(const double* xyz, const LasAttributes& attributes);
  /// The records of the next `count` points, their positions packed at `xyz`, the attributes of
  /// the i-th `attributes(i)` (none without the function), as `count` writes would make them and
  /// fail, written at once.
  void writeRun(const double* xyz, std::size_t count,
                const std::function<LasAttributes(std::size_t)>& attributes);
  /// Completes the header: the point count, every point counted as return 1, and the bounds.
  void finish();

private:
  std::vector<char> header(unsigned wktBytes) const;
  /// Makes the record of the next point at `record`, which holds zeros.
  void fill(const double* xyz, const LasAttributes& attributes, char* record);

  ByteSink& mOut;
  std::string mSoftware;
  LasGrid mGrid;
  bool mWideClasses = false;
  int mFormat = 0;
  int mMinor = 2;
  std::vector<char> mHeader;
  std::vector<char> mRecord;
  std::vector<char> mRun; // records of writeRun
};

/// Writes `points` as LasGeneratedFile writes them, with their precision and WKT. Throws
/// OutputError, before writing, when a coordinate is not finite or the WKT does not fit a
/// record.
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

/// Writes selected points of PLY input as LAS as they come, through LasGeneratedFile; `finish`
/// completes the file. It keeps the positions (at the input's precision: a float's step at the
/// largest magnitude on each axis, for float x, y, z) and the vertex properties LAS holds:
/// integer intensity and classification, and 8- or 16-bit red, green and blue (all three, 8 bits
/// spread over 16). The grid depends on every point, so the records wait for `finish` in
/// LasPendingRecords (memory stays flat however many are selected; `add` and `finish` throw
/// SpillError when its file fails). With ChangedPositions the positions go on the finest power-
/// of-ten grid holding them, with the WKT, when not empty, as LasGeneratedFile writes it; they
/// wait with the records, or alone when no vertex property is one LAS holds.
class LasGeneratingWriter : public LasWriter {
public:
  /// For PLY input of `layout`; `changed`, when not null, is read here only.
  LasGeneratingWriter(ByteSink& out, const PointLayout& layout, const std::string& software,
                      const ChangedPositions* changed = nullptr);

  /// Adds one point: its PLY record and its position. Throws OutputError when a property LAS
  /// holds has a value LAS cannot store, or a coordinate is not finite.
  void add(const char* record, const double* xyz) override;
  void addBlock(const char* records, const double* xyz, std::size_t count) override;
  /// Writes the file. Throws OutputError when the WKT does not fit a record or a position lies
  /// beyond what the grid holds.
  void finish() override;

private:
  struct PlyAttribute {
    const PlyProperty* property = nullptr;
    long long most = 0; ///< Largest value LAS holds.
  };
  void findAttributes();
  /// Whether the input has an attribute LAS holds besides the position.
  bool holdsAttributes() const;
  LasAttributes attributesOf(const char* record, unsigned long long point) const;
  long long valueOf(const PlyAttribute& attribute, const char* record, const char* what,
                    unsigned long long point) const;

  ByteSink& mOut;
  PointLayout mLayout;
  bool mChanged = false;
  std::string mWkt;
  LasGeneratedFile mFile;
  std::unique_ptr<LasPendingRecords> mPending;
  PlyAttribute mIntensity;
  PlyAttribute mClass;
  PlyAttribute mColour[3]; ///< All three, or none.
};

} // namespace LumerisSample
