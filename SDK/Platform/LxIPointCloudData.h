// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <SDK/Platform/LxInterfaceExport.h>

namespace Norvane::Lumeris::SDK::Interface {

/// Read access to the data of one point cloud, implemented by clients. Points are numbered from
/// 0 to `getPointCount()` - 1; per-point fields are read in blocks into caller-owned buffers.
///
/// Block reads take the first point and a count and return how many points were written: fewer
/// than asked when the block runs past the last point or when the source cannot be read (a
/// caller tells the two apart by comparing with `getPointCount()`), 0 when the field is absent
/// or `first` is out of range. Text reads take a buffer and its capacity in bytes, return the
/// full length in bytes without the terminating zero, and write at most `capacity` - 1 bytes and
/// a zero (`capacity` 0: nothing is written, so it asks only for the length). Text is UTF-8.
///
/// All operations are const: they do not change the cloud, but an implementation that reads
/// through one file handle needs its calls serialised unless it says otherwise. Failure is
/// reported by the result. An implementation may also implement `ILxPointAttributes` for the
/// other per-point fields; a caller finds it with `dynamic_cast`. Whoever holds a pointer to
/// this interface may own the object and delete it through it.
class LX_INTERFACE_API LxIPointCloudData {
public:
  /// Special members: the constructors install this class's operation table and read nothing
  /// from `other`; assignment copies nothing and returns this object; the destructor does no
  /// work of its own, and deleting through this class destroys the whole object.
  ///@{
  LxIPointCloudData() noexcept;
  LxIPointCloudData(const LxIPointCloudData& other) noexcept;
  LxIPointCloudData& operator=(const LxIPointCloudData& other) noexcept;
  virtual ~LxIPointCloudData();
  ///@}

  /// Number of points in the cloud.
  virtual unsigned long long getPointCount() const = 0;

  /// Writes the axis-aligned box of the positions themselves (three values each), which may be
  /// tighter than a box that the source's header states. False, writing nothing, when the cloud
  /// is empty or its positions cannot be read.
  virtual bool getBounds(double* minCorner, double* maxCorner) const = 0;

  /// Positions of points `first`... as packed x, y, z (3 * count values), in the coordinate
  /// system that `getCoordinateSystem` names, any scale and offset of the source applied.
  virtual unsigned long long getPositions(unsigned long long first, unsigned long long count,
                                          double* xyz) const = 0;

  /// Colours as packed 16-bit red, green, blue (3 * count values; 8-bit sources scaled by 257).
  virtual unsigned long long getColors(unsigned long long first, unsigned long long count,
                                       unsigned short* rgb) const = 0;

  /// Intensities as 16-bit values (count values). Sources of another type are converted as the
  /// implementer documents; the stored values stay available as an attribute.
  virtual unsigned long long getIntensities(unsigned long long first, unsigned long long count,
                                            unsigned short* intensities) const = 0;

  /// Unit normals as packed x, y, z (3 * count values).
  virtual unsigned long long getNormals(unsigned long long first, unsigned long long count,
                                        float* xyz) const = 0;

  /// Classification codes (count values), as in the common airborne-scan class tables.
  virtual unsigned long long getClassifications(unsigned long long first, unsigned long long count,
                                                unsigned char* classes) const = 0;

  /// GPS times of acquisition in seconds (count values).
  virtual unsigned long long getGpsTimes(unsigned long long first, unsigned long long count,
                                         double* seconds) const = 0;

  /// The per-point fields present, one bit each: 1 positions, 2 colours, 4 intensities,
  /// 8 normals, 16 classifications, 32 GPS times. Bits from 64 up belong to the implementer.
  virtual unsigned long long getFieldMask() const = 0;

  /// Writes the scan's pose as 16 values, row-major, mapping the scanner's local space to world
  /// space. False, writing nothing, when the cloud is not a single scan.
  virtual bool getScanPose(double* localToWorld) const = 0;

  /// The coordinate reference system as the source states it: WKT text, or `AUTHORITY:CODE`
  /// (such as `EPSG:32633`) when the source names the system only by a code; length 0 when
  /// unknown. WKT always holds a bracket (`[` or `(`), a code never does.
  virtual unsigned long long getCoordinateSystem(char* buffer,
                                                 unsigned long long capacity) const = 0;

  /// The metadata entry called `name` (UTF-8, null-terminated) as text; length 0 when absent
  /// (an entry is never empty). The empty name asks for the names of all entries present, each
  /// followed by a newline, so that a caller can list them; the keys are the implementer's to
  /// document.
  virtual unsigned long long getMetadata(const char* name, char* buffer,
                                         unsigned long long capacity) const = 0;

  /// Number of chunks: non-empty runs of consecutive points (octree leaves, tiles, blocks of a
  /// file) that follow one another in chunk order and together hold every point once. A cloud
  /// without structure has one chunk; an empty cloud has none.
  virtual unsigned long long getChunkCount() const = 0;

  /// Writes an axis-aligned box that holds every position of chunk `chunk` (it may be looser
  /// than the tightest one), so that a caller can run a spatial filter's box test per chunk
  /// before reading the chunk's points. False, writing nothing, when `chunk` is out of range or
  /// its box cannot be known; the caller then tests the chunk's points one by one.
  virtual bool getChunkBounds(unsigned long long chunk, double* minCorner,
                              double* maxCorner) const = 0;

  /// Writes the points of chunk `chunk` as the range [`*first`, `*first` + `*count`). False,
  /// writing nothing, when `chunk` is out of range.
  virtual bool getChunkRange(unsigned long long chunk, unsigned long long* first,
                             unsigned long long* count) const = 0;
};

} // namespace Norvane::Lumeris::SDK::Interface
