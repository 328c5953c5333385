// SPDX-License-Identifier: Apache-2.0
#pragma once

// A LAS or PLY file as the kit's point cloud data and point attributes, read through any file
// protocol.

#include "formats/ChunkIndex.h"
#include "formats/LocalFileIdentity.h"
#include "formats/PointFile.h"
#include "formats/text/ChunkBatch.h"

#include <SDK/Platform/ILxFileProtocol.h>
#include <SDK/Platform/ILxPointAttributes.h>
#include <SDK/Platform/LxIPointCloudData.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace LumerisSample {

/// One LAS (1.0 to 1.4, every point format), binary PLY (either byte order) or PCD file, read
/// through the protocol it was opened with. PCD is read as PLY-style properties
/// (formats/pcd/PcdHeader.h): what is said of PLY below holds for it, its packed `rgb` giving
/// `red`, `green`, `blue`, and `normal_x`, `normal_y`, `normal_z` also counting as normals.
///
/// - Fields: positions; colours (LAS formats 2, 3, 5, 7, 8, 10; PLY `red`, `green`, `blue` of 8
///   or 16 bits, 8 bits scaled by 257), intensities (LAS; PLY `intensity` or `scalar_intensity`
///   of any type, rounded and clamped to 0..65535), normals (PLY `nx`, `ny`, `nz`),
///   classifications (LAS) and GPS times (LAS formats 1, 3 to 10).
/// - Attributes: every per-point field but x, y, z: LAS by their usual names (`intensity`,
///   `return_number`, `number_of_returns`, `classification`, `scan_angle` in degrees, `user_data`,
///   `point_source_id`, `gps_time`, `red`..., the flag bits, the wave packet fields), the extra
///   bytes under the names their Extra Bytes record gives (scale and offset applied; bytes it
///   does not describe as `extra_bytes`); PLY each vertex property under its own name.
/// - Coordinate system: the WKT record verbatim, else `EPSG:CODE` from GeoTIFF keys that define
///   the system completely (the projected model type with a projected code, or the geographic
///   model type with a geographic code); PLY states none. A system the records state but do
///   not define is reported as none, and `coordinateSystemUserDefined` says so.
/// - Metadata keys: `format` (LAS, PLY, PCD), `version`, `point_count`, `record_length`; LAS also
///   `point_format`, `system_identifier`, `generating_software`, `creation_date` (YYYY-MM-DD),
///   `file_source_id`, `global_encoding`, `project_id`, `scale` and `offset` (x y z),
///   `header_bounds` (min x y z, max x y z, as the header states them),
///   `variable_length_records`; PLY also `comment` and `obj_info` (lines joined by newlines);
///   text `format` (text) and `columns` (their names, spaced); PCD also `data` (ascii, binary,
///   binary_compressed), `width`, `height` and `viewpoint` (tx ty tz qw qx qy qz as the header
///   gives them: the positions are read as stored, not moved by it).
/// - Text, ASCII PLY and ascii PCD (points stored as lines): the records are PLY-style
/// (TextFormat.h says
///   which types text columns take), fields and attributes as for PLY; the lines are found by
///   the index when it is used (version 3, which records each chunk's first line), else by a
///   pass over the file at open; chunks read one after another are decoded ahead, several at
///   once (ChunkBatch.h). A line that does not decode fails the read of its chunk.
/// - Chunks: runs of `chunkPoints()` consecutive records (the last one shorter): `kChunkPoints`,
///   or in compressed LAS the file's own chunks when they hold a fixed count of at most
///   `kChunkPoints` (runs of them reaching `kLeastChunkPoints` when smaller). Their boxes come
///   from the index beside the file (`indexPathFor`, read through the same protocol) when its
///   identity matches the file's (ChunkIndex.h says what that detects), else they are computed
///   by reading the chunk, once; a stale, outdated, foreign or damaged index is never trusted,
///   nor any index when the file's local identity is incomplete (`indexMessage` says why). A
///   chunk holding a position that is not finite has no box. `getBounds` is the box of the
///   finite positions.
///
/// Not safe for concurrent calls: reads go through one handle and one chunk cache. The `read...`
/// methods throw InputError saying why a read failed; the interface overrides are built on them
/// and turn only that into their short result (see the interfaces). std::bad_alloc propagates.
class PointCloudFile : public Norvane::Lumeris::SDK::Interface::LxIPointCloudData,
                       public Norvane::Lumeris::SDK::Interface::ILxPointAttributes {
public:
  static constexpr unsigned int kChunkPoints = 100000;
  static constexpr unsigned int kLeastChunkPoints = 10000;

  /// What became of the index beside the file.
  /// Stale covers an outdated index (an older version); Unverifiable, an index beside a file
  /// whose local identity is incomplete.
  enum class IndexState { Absent, Used, Stale, Foreign, Damaged, Unverifiable };

  /// Opens and checks `path` (see PointFile), then, when `useIndex`, reads its index if there is
  /// one. `local` is the identity of the local file the protocol serves, as `localFileIdentity`
  /// gave it before the file was read (for a copy in memory: before it was loaded); it counts as
  /// unknown when its size is not the size the protocol gives. Throws InputError naming `name`
  /// when the file is unusable.
  /// A text file's columns are named by `columns` where the file does not name them; its lines
  /// are found by the index when it is used, else by a pass over the file. With `sameFile` (an
  /// open cloud of this same file, outliving this one: a second reader on another thread), the
  /// points it found are taken rather than found again (PointFileOptions::sameFile).
  PointCloudFile(Norvane::Lumeris::SDK::Interface::ILxFileProtocol& protocol,
                 const std::wstring& path, std::string name, const LocalFileIdentity& local,
                 bool useIndex = true, const std::vector<std::string>& columns = {},
                 const PointCloudFile* sameFile = nullptr);
  ~PointCloudFile() override;

  const PointFile& file() const { return *mFile; }
  /// The file, for writers that copy from it; reads through it move no cached state.
  PointFile& file() { return *mFile; }
  const std::string& name() const { return mFile->name(); }
  /// Points per chunk (see the class comment); the last chunk may hold fewer.
  unsigned long long chunkPoints() const { return mChunkPoints; }
  /// The most bytes its chunk cache holds: a chunk's records and positions.
  std::size_t cacheBytes() const {
    return static_cast<std::size_t>(mChunkPoints) *
           (mFile->layout().recordLength + 3 * sizeof(double));
  }
  IndexState indexState() const { return mIndexState; }
  /// For every state but Absent and Used: one sentence naming the index and the reason.
  const std::string& indexMessage() const { return mIndexMessage; }
  /// Whether chunk boxes are known without reading the points (from the index).
  bool chunkBoxesKnown() const { return mIndexState == IndexState::Used; }

  /// Opens another cloud of this same file, as this one was opened: the reader of another thread.
  using SameFileOpener = std::function<std::unique_ptr<const PointCloudFile>()>;

  /// The file's index: every chunk's box, read or computed now (see readChunkBoxes). Throws
  /// InputError, also when the file's local identity is incomplete (no index of it could ever be
  /// trusted).
  ChunkIndex buildIndex(unsigned threads = 1, const SameFileOpener& open = {}) const;

  /// The raw records [first, first + count), which lie in one chunk, from the chunk cache: valid
  /// until the next read of another chunk. Throws InputError.
  const char* cachedRecords(unsigned long long first, unsigned long long count) const;
  /// The raw records [first, first + count) into `records`. Throws InputError.
  void readRecords(unsigned long long first, unsigned long long count,
                   std::vector<char>& records) const;
  /// Positions of points [first, first + count) into `xyz` (3 values each), cut at the last
  /// point; returns how many were read. Throws InputError when a read fails.
  unsigned long long readPositions(unsigned long long first, unsigned long long count,
                                   double* xyz) const;
  /// The values of `attribute` (its components for each point) of points [first, first + count)
  /// into `values`, cut at the last point; returns how many points were read. Throws InputError
  /// when there is no such attribute or a read fails.
  unsigned long long readAttribute(unsigned long long attribute, unsigned long long first,
                                   unsigned long long count, double* values) const;
  /// Computes the box of every chunk the index did not give, reading those chunks: with `open`,
  /// on `threads` threads, this cloud read on the calling thread and a cloud `open` makes there
  /// on each other (points stored as lines are read on one: their chunks are decoded ahead on
  /// several already). Throws what the read of the first chunk that failed threw, InputError
  /// when it could not be read, once every thread stopped.
  void readChunkBoxes(unsigned threads = 1, const SameFileOpener& open = {}) const;
  /// Attribute number of `name`; -1 when the file has none of that name.
  long long findAttribute(const std::string& name) const;
  /// Whether the file states a coordinate system its records do not define: GeoTIFF keys
  /// without a complete EPSG code (a user-defined or geocentric system, a model type or code
  /// missing or stored outside the directory), or a WKT record whose text holds no bracket.
  /// getCoordinateSystem is then empty.
  bool coordinateSystemUserDefined() const { return mCoordinateSystemUserDefined; }

  unsigned long long getPointCount() const override;
  bool getBounds(double* minCorner, double* maxCorner) const override;
  unsigned long long getPositions(unsigned long long first, unsigned long long count,
                                  double* xyz) const override;
  unsigned long long getColors(unsigned long long first, unsigned long long count,
                               unsigned short* rgb) const override;
  unsigned long long getIntensities(unsigned long long first, unsigned long long count,
                                    unsigned short* intensities) const override;
  unsigned long long getNormals(unsigned long long first, unsigned long long count,
                                float* xyz) const override;
  unsigned long long getClassifications(unsigned long long first, unsigned long long count,
                                        unsigned char* classes) const override;
  unsigned long long getGpsTimes(unsigned long long first, unsigned long long count,
                                 double* seconds) const override;
  unsigned long long getFieldMask() const override;
  bool getScanPose(double* localToWorld) const override;
  unsigned long long getCoordinateSystem(char* buffer, unsigned long long capacity) const override;
  unsigned long long getMetadata(const char* name, char* buffer,
                                 unsigned long long capacity) const override;
  unsigned long long getChunkCount() const override;
  bool getChunkBounds(unsigned long long chunk, double* minCorner,
                      double* maxCorner) const override;
  bool getChunkRange(unsigned long long chunk, unsigned long long* first,
                     unsigned long long* count) const override;

  unsigned long long getAttributeCount() const override;
  unsigned long long getAttributeName(unsigned long long attribute, char* buffer,
                                      unsigned long long capacity) const override;
  bool getAttributeLayout(unsigned long long attribute, unsigned int* valueType,
                          unsigned long long* componentCount) const override;
  unsigned long long getAttributeValues(unsigned long long attribute, unsigned long long first,
                                        unsigned long long count, double* values) const override;

  /// One per-point field inside a record.
  struct Field {
    std::string name;
    unsigned int valueType = 0; ///< As ILxPointAttributes numbers them.
    unsigned int components = 1;
    unsigned int at = 0;         ///< Byte offset of the first component in a record.
    unsigned int bitShift = 0;   ///< Bit fields: the value is (byte >> bitShift) & mask.
    unsigned int bitCount = 0;   ///< 0: the whole value.
    double scale[3] = {1, 1, 1}; ///< Per component: value = stored * scale + offset.
    double offset[3] = {0, 0, 0};
  };

private:
  /// The records of a LAS file this reads: where their bytes lie, and what they are.
  enum class RecordKind { Wkt, GeoKeys, ExtraBytes, Other };
  struct KeptRecord {
    RecordKind kind;
    std::string user;
    unsigned id;
    unsigned long long payload; ///< Offset of the record's bytes after its header.
    unsigned long long length;
  };

  void describeLas();
  /// The WKT, GeoKeys and Extra Bytes records, in file order. Throws InputError.
  std::vector<KeptRecord> keptRecords() const;
  /// The bytes of `record`. Throws InputError when they cannot be read or are too many.
  std::vector<char> payload(const KeptRecord& record) const;
  /// The coordinate system and the extra bytes' fields, from the records.
  void readLasRecords();
  /// Appends the fields of an Extra Bytes record's descriptors, from `extraAt` on, moving it.
  void addExtraBytes(const std::vector<char>& descriptors, unsigned& extraAt);
  /// The field of one Extra Bytes descriptor at `e`, starting at `at` in a record.
  Field extraBytesField(const char* e, unsigned at) const;
  /// The metadata of the LAS header.
  void describeLasHeader();
  /// The fields of the PLY-style records' properties, but x, y, z.
  void describeProperties();
  void describePly();
  void describeText();
  /// PCD: the properties' fields, normals under PCD's names, and the header's metadata.
  void describePcd();
  /// The file's identity but its point count.
  void identify(const LocalFileIdentity& local);
  /// The index's bytes decoded; none when there is no index or it breaks the layout (the state
  /// then says why).
  std::optional<ChunkIndex> loadIndex(const std::wstring& path);
  /// Text: the lines of the points, from `index` (may be null) when it is trusted, else found.
  void findTextPoints(const ChunkIndex* index);
  /// Where chunk `chunk`'s first point lies in the file.
  TextLineStart chunkStart(unsigned long long chunk) const;
  /// Takes the chunk boxes of `index` when it is of this file, else says why not.
  void useIndex(const ChunkIndex& index);
  /// Sets the index state and its message (`why` and what to do).
  void refuseIndex(IndexState state, const std::string& why);
  /// The index's `size` bytes; when they cannot be read, none, and `why` says so.
  std::vector<char> indexBytes(const std::wstring& path, unsigned long long size,
                               std::string& why) const;
  /// Loads chunk `chunk`'s records and positions into the cache. Throws InputError.
  void loadChunk(unsigned long long chunk) const;
  /// Takes the chunk boxes `other`, a cloud of the same file, knows and this one does not.
  void takeBoxes(const PointCloudFile& other) const;
  /// The records of chunk `chunk` into `records`; lines decoded ahead (ChunkBatch) when the
  /// chunks are read one after another. Throws InputError.
  void readChunkRecords(unsigned long long chunk, std::vector<char>& records) const;
  /// Calls `take(records, xyz, done, n)` for runs of cached points from `first` on, in order,
  /// until `count` are done or the file ends; `done` counts them. Throws InputError.
  template <typename Take>
  void forEachRun(unsigned long long first, unsigned long long count, unsigned long long& done,
                  Take take) const;
  /// forEachRun, returning how many points were done when it threw InputError.
  template <typename Take>
  unsigned long long shortOnError(unsigned long long first, unsigned long long count,
                                  Take take) const;
  /// A `take` copying the values of `field` into `values`.
  auto copyValues(const Field& field, double* values) const;
  double value(const Field& field, unsigned int component, const char* record) const;
  unsigned long long copyText(const std::string& text, char* buffer,
                              unsigned long long capacity) const;

  Norvane::Lumeris::SDK::Interface::ILxFileProtocol& mProtocol;
  std::unique_ptr<PointFile> mFile;
  std::vector<Field> mFields;
  int mColor[3] = {-1, -1, -1}; ///< Fields of red, green, blue; -1 when absent.
  int mNormal[3] = {-1, -1, -1};
  int mIntensity = -1;
  int mClass = -1;
  int mGpsTime = -1;
  std::string mCoordinateSystem;
  bool mCoordinateSystemUserDefined = false;
  std::vector<std::pair<std::string, std::string>> mMetadata;
  FileIdentity mIdentity;
  bool mIdentityKnown = false; ///< The local identity was complete and of the file read.
  unsigned long long mChunkPoints = kChunkPoints; ///< Points per chunk, the last one fewer.
  IndexState mIndexState = IndexState::Absent;
  std::string mIndexMessage;

  mutable std::vector<ChunkBox> mBoxes; ///< Per chunk: the box of its finite positions,
  mutable std::vector<bool> mBoxKnown;  ///< when known,
  mutable std::vector<bool> mAllFinite; ///< and whether it holds every position.
  mutable long long mCachedChunk = -1;
  mutable std::vector<char> mCacheRecords;
  mutable std::vector<double> mCacheXyz;
  mutable long long mLastChunk = -1;          ///< Read last through readChunkRecords.
  mutable std::unique_ptr<ChunkBatch> mAhead; ///< Lines: chunks decoded ahead.
};

} // namespace LumerisSample
