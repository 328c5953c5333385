// SPDX-License-Identifier: Apache-2.0
#include "formats/PointCloudFile.h"

#include "common/PointDataCodes.h"
#include "common/io/LittleEndian.h"
#include "formats/las/LasLayout.h"
#include "formats/laz/LazContainer.h"

#include <boost/filesystem/exception.hpp>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>

namespace LumerisSample {
namespace {

using Norvane::Lumeris::SDK::Interface::ILxFileProtocol;

template <typename T> T little(const char* bytes) {
  return getLittle<T>(bytes);
}

// At most the first 1 MiB and the last 64 KiB are digested, so opening a file of many gigabytes
// does not cost a pass over its points.
constexpr std::size_t kDigestBytes = 1 << 20;
constexpr long long kDigestTailBytes = 1 << 16;
// 64 MiB. loadIndex refuses a larger index before a buffer is made for it.
constexpr long long kMaxIndexBytes = 1LL << 26;
constexpr const char* kIdentityUnknown =
    "the file system gives no change time or file number for the file (a server: no ETag "
    "or Last-Modified), or it changed while being opened";
constexpr unsigned long long kMaxRecordBytes = 1 << 20; // WKT and Extra Bytes records we read
constexpr std::size_t kMaxKeptRecords = 1024;           // of those, in one file

using Field = PointCloudFile::Field;

/// FNV-1a 64 of the bytes ahead of the points (at most kDigestBytes), continued over the last
/// kDigestTailBytes of the file after them. The bytes kept at open are not read again.
std::uint64_t contentDigest(PointFile& file) {
  // The head ends at the point data or after 1 MiB, whichever comes first, so a header with very
  // long records does not make the digest expensive.
  const unsigned long long head = std::min<unsigned long long>(
      static_cast<unsigned long long>(file.layout().dataOffset), kDigestBytes);
  const std::vector<char>& kept = file.leadingBytes();
  const std::size_t fromKept =
      static_cast<std::size_t>(std::min<unsigned long long>(head, kept.size()));
  // The digest is chained: each call takes the result of the one before as its start value.
  // Splitting the head between kept and newly read bytes therefore gives the same digest as one
  // pass, however many bytes were kept at open.
  std::uint64_t digest = fnv1a64(kept.data(), fromKept);
  std::vector<char> bytes(static_cast<std::size_t>(head - fromKept));
  file.readRange(fromKept, bytes.size(), bytes.data());
  digest = fnv1a64(bytes.data(), bytes.size(), digest);
  // The tail never starts inside the head, so no byte is digested twice. In a file of 1000 bytes
  // with points at 400, the head is 400 bytes and the tail starts at max(400, 1000 - 65536) = 400,
  // which leaves 600 bytes. In a large file the bytes between head and tail are not covered; a
  // change there has to show in the size or the times of the identity.
  const long long tailAt =
      std::max<long long>(static_cast<long long>(head), file.size() - kDigestTailBytes);
  bytes.resize(static_cast<std::size_t>(file.size() - tailAt));
  file.readRange(static_cast<unsigned long long>(tailAt), bytes.size(), bytes.data());
  return fnv1a64(bytes.data(), bytes.size(), digest);
}

Field plain(const char* name, unsigned type, unsigned at) {
  Field field;
  field.name = name;
  field.valueType = type;
  field.at = at;
  return field;
}

// A field of `count` bits inside the byte at `at`, bit 0 being the lowest. `value` reads the byte
// first and then shifts and masks it, which it does just for fields whose bitCount is above 0.
Field bits(const char* name, unsigned at, unsigned shift, unsigned count) {
  Field field = plain(name, kUint8, at);
  field.bitShift = shift;
  field.bitCount = count;
  return field;
}

// `at` is where the wave packet starts in the record; the constants are offsets from there.
void addWavePacket(std::vector<Field>& fields, unsigned at) {
  fields.push_back(
      plain("wave_packet_descriptor_index", kUint8, at + Las::kWaveformDescriptorField));
  fields.push_back(plain("wave_packet_offset", kUint64, at + Las::kWaveformOffsetField));
  fields.push_back(plain("wave_packet_size", kUint32, at + Las::kWaveformSizeField));
  fields.push_back(plain("wave_return_point_location", kFloat32, at + Las::kWaveformLocationField));
  fields.push_back(plain("wave_x_t", kFloat32, at + Las::kWaveformXtField));
  fields.push_back(plain("wave_y_t", kFloat32, at + Las::kWaveformYtField));
  fields.push_back(plain("wave_z_t", kFloat32, at + Las::kWaveformZtField));
}

// Three 16-bit values in a row, so the colours take the six bytes from `at`.
void addRgb(std::vector<Field>& fields, unsigned at) {
  fields.push_back(plain("red", kUint16, at));
  fields.push_back(plain("green", kUint16, at + 2));
  fields.push_back(plain("blue", kUint16, at + 4));
}

/// Point formats 0 to 5: returns and flags in two bytes, then the angle, user data and source.
void addLegacyCore(std::vector<Field>& fields, const Las::PointFormatLayout& f) {
  fields.push_back(bits("return_number", f.returns, 0, 3));
  fields.push_back(bits("number_of_returns", f.returns, 3, 3));
  fields.push_back(bits("scan_direction_flag", f.returns, 6, 1));
  fields.push_back(bits("edge_of_flight_line", f.returns, 7, 1));
  // The class takes just the low bits of its byte, since the three flags below use bits 5 to 7.
  // Reading the whole byte would turn class 2 with the withheld flag into 130.
  fields.push_back(bits("classification", f.classification, 0, Las::kLegacyClassBits));
  fields.push_back(bits("synthetic", f.flags, 5, 1));
  fields.push_back(bits("key_point", f.flags, 6, 1));
  fields.push_back(bits("withheld", f.flags, 7, 1));
  fields.push_back(plain("scan_angle", kInt8, f.scanAngle));
  fields.push_back(plain("user_data", kUint8, f.userData));
  fields.push_back(plain("point_source_id", kUint16, f.pointSourceId));
}

/// Point formats 6 to 10: returns, flags and classification in a byte each.
void addExtendedCore(std::vector<Field>& fields, const Las::PointFormatLayout& f) {
  // Four bits each instead of three, so up to 15 returns can be told apart; the flags have moved
  // to a byte of their own.
  fields.push_back(bits("return_number", f.returns, 0, 4));
  fields.push_back(bits("number_of_returns", f.returns, 4, 4));
  fields.push_back(bits("synthetic", f.flags, 0, 1));
  fields.push_back(bits("key_point", f.flags, 1, 1));
  fields.push_back(bits("withheld", f.flags, 2, 1));
  fields.push_back(bits("overlap", f.flags, 3, 1));
  fields.push_back(bits("scanner_channel", f.flags, 4, 2));
  fields.push_back(bits("scan_direction_flag", f.flags, 6, 1));
  fields.push_back(bits("edge_of_flight_line", f.flags, 7, 1));
  // The class has a whole byte here, so it needs no mask and can reach 255.
  fields.push_back(plain("classification", kUint8, f.classification));
  fields.push_back(plain("user_data", kUint8, f.userData));
  // The raw angle counts steps of 0.006 degrees: a stored 5000 reads as 30 degrees. Formats 0 to 5
  // store an 8-bit angle without this scale, so the field has the same name but another type.
  Field angle = plain("scan_angle", kInt16, f.scanAngle);
  angle.scale[0] = 0.006; // degrees
  fields.push_back(angle);
  fields.push_back(plain("point_source_id", kUint16, f.pointSourceId));
}

/// The fields of a LAS point format's standard record, in record order.
std::vector<Field> lasFields(int format) {
  // `format` indexes the table unchecked, so it must be a point format the table holds.
  const Las::PointFormatLayout& f = Las::kPointFormats[format];
  std::vector<Field> fields{plain("intensity", kUint16, f.intensity)};
  if (format < Las::kFirstExtendedFormat) {
    addLegacyCore(fields, f);
  } else {
    addExtendedCore(fields, f);
  }
  // A negative offset in the table means that the point format has no such field. It must be
  // tested before the cast to unsigned, which would turn it into a huge offset.
  if (f.gpsTime >= 0) {
    fields.push_back(plain("gps_time", kFloat64, static_cast<unsigned>(f.gpsTime)));
  }
  if (f.colour >= 0) {
    addRgb(fields, static_cast<unsigned>(f.colour));
  }
  if (f.nir >= 0) {
    fields.push_back(plain("nir", kUint16, static_cast<unsigned>(f.nir)));
  }
  if (f.waveform >= 0) {
    addWavePacket(fields, static_cast<unsigned>(f.waveform));
  }
  return fields;
}

// Returns the first match, or -1. The constructor relies on getting the first one when it looks
// for repeated names.
int fieldIndex(const std::vector<Field>& fields, const std::string& name) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name == name) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

/// Text of a fixed-size, zero-padded header field, without the padding; `at` may be null when
/// `size` is 0 (an empty record).
std::string fixedText(const char* at, std::size_t size) {
  // Text ends at the first zero byte, whatever follows it, and then loses its trailing spaces:
  // "LAS", two spaces, a zero and more bytes give "LAS". A field filled to its last byte needs no
  // terminator, because the search stops at `size`.
  std::string text(at, std::find(at, at + size, '\0'));
  while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) {
    text.pop_back();
  }
  return text;
}

// GeoTIFF keys that name the coordinate system, and the values that mean something to them.
constexpr unsigned kModelTypeKey = 1024;  // GTModelTypeGeoKey
constexpr unsigned kGeographicKey = 2048; // GeographicTypeGeoKey
constexpr unsigned kProjectedKey = 3072;  // ProjectedCSTypeGeoKey
constexpr unsigned kModelProjected = 1;
constexpr unsigned kModelGeographic = 2;
constexpr unsigned kUserDefined = 32767; // codes from here on are no EPSG codes

/// What a GeoTIFF key directory says of the coordinate system.
struct GeoKeySystem {
  bool stated = false; ///< The directory holds a model type or a system code.
  std::string code;    ///< `EPSG:CODE` when the keys define the system completely.
};

/// Only a projected code with the projected model type, or a geographic code with the
/// geographic model type, defines a system. A user-defined code, a missing model type or code,
/// a value stored outside the directory and the geocentric model type state one undefined.
GeoKeySystem geoKeySystem(const std::vector<char>& keys) {
  GeoKeySystem system;
  unsigned model = 0; // 0: undefined, for each of the three
  unsigned geographic = 0;
  unsigned projected = 0;
  // A directory too short for its own header counts as one without keys, so nothing is read from
  // it.
  const std::size_t count = keys.size() >= Las::kGeoKeyEntries
                                ? little<std::uint16_t>(keys.data() + Las::kGeoKeyCount)
                                : 0;
  // The count comes from the file and may promise more entries than the record holds. The second
  // condition asks that entry k lies wholly within the bytes, so a cut directory is read as far as
  // it goes.
  for (std::size_t k = 0;
       k < count && Las::kGeoKeyEntries + Las::kGeoKeyEntry * (k + 1) <= keys.size(); ++k) {
    const char* key = keys.data() + Las::kGeoKeyEntries + Las::kGeoKeyEntry * k;
    const unsigned id = little<std::uint16_t>(key + Las::kGeoKeyId);
    // A value in another record (location other than 0) is no code.
    const unsigned value = little<std::uint16_t>(key + Las::kGeoKeyLocation) == 0
                               ? little<std::uint16_t>(key + Las::kGeoKeyValue)
                               : kUserDefined;
    // Keys other than these three get a null slot and are passed over. When a key is repeated, the
    // last one counts.
    unsigned* slot = id == kModelTypeKey    ? &model
                     : id == kGeographicKey ? &geographic
                     : id == kProjectedKey  ? &projected
                                            : nullptr;
    if (slot != nullptr) {
      *slot = value;
      // Set even for a value that leads to no code, so that readLasRecords can tell a system
      // stated but not usable from no system at all.
      system.stated = true;
    }
  }
  // The model type chooses which code counts. Model 1 with projected code 25832 gives EPSG:25832;
  // model 2 with the same projected code and no geographic one gives code 0 and so no name.
  const unsigned code = model == kModelProjected    ? projected
                        : model == kModelGeographic ? geographic
                                                    : 0;
  if (code != 0 && code < kUserDefined) {
    system.code = "EPSG:" + std::to_string(code);
  }
  return system;
}

/// The shortest decimal text that reads back as `v`.
std::string shortest(double v) {
  char text[32];
  // 17 significant digits are enough to bring back any finite double, and fewer are tried first
  // for a shorter text. 0.1 is exact again at 15 digits and stays "0.1", while the sum 0.1 + 0.2
  // needs all 17: 0.30000000000000004. A NaN equals nothing, so it leaves the loop with the last
  // text.
  for (int precision = 15; precision <= 17; ++precision) {
    std::snprintf(text, sizeof text, "%.*g", precision, v);
    if (std::strtod(text, nullptr) == v) {
      break;
    }
  }
  return text;
}

std::string triple(const double* v) {
  return shortest(v[0]) + " " + shortest(v[1]) + " " + shortest(v[2]);
}

/// YYYY-MM-DD of day `day` (1 = 1 January) of `year`; empty when it is no such day.
std::string calendarDate(unsigned day, unsigned year) {
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const unsigned lengths[] = {31, leap ? 29u : 28u, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Zero in either field gives no date. The empty text makes describeLasHeader drop the entry.
  if (year == 0 || day == 0) {
    return "";
  }
  unsigned month = 0;
  // Takes off whole months until the day fits. Day 60 of 2024 becomes 29 after January and fits
  // the 29 days of February: 2024-02-29. In 2023 it passes the 28 days of February too and gives
  // 2023-03-01.
  while (month < 12 && day > lengths[month]) {
    day -= lengths[month++];
  }
  // The day lies past the end of the year, such as day 366 of 2023.
  if (month == 12) {
    return "";
  }
  char text[40];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u", year, month + 1, day);
  return text;
}

/// A GUID of 16 bytes (uint32, uint16, uint16, uint8[8]) as text.
std::string guidText(const char* id) {
  char guid[40];
  // The first three groups are little-endian numbers and the last eight bytes are printed as they
  // come, so a GUID starting with the bytes 01 02 03 04 is shown as 04030201. The text has 36
  // characters, which the buffer holds with its terminator.
  std::snprintf(guid, sizeof guid, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                little<std::uint32_t>(id), little<std::uint16_t>(id + 4),
                little<std::uint16_t>(id + 6), static_cast<unsigned char>(id[8]),
                static_cast<unsigned char>(id[9]), static_cast<unsigned char>(id[10]),
                static_cast<unsigned char>(id[11]), static_cast<unsigned char>(id[12]),
                static_cast<unsigned char>(id[13]), static_cast<unsigned char>(id[14]),
                static_cast<unsigned char>(id[15]));
  return guid;
}

/// PLY comment lines as one text, a newline between each and the text before it.
std::string joinedLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    text += (text.empty() ? "" : "\n") + line;
  }
  return text;
}

/// Points per chunk of the cloud: a compressed file's own chunks of fixed size (runs of them
/// when they are small), so that each is decoded whole and once; else kChunkPoints.
unsigned long long chunkPointsOf(const PointLayout& layout) {
  // Uncompressed points, and those compressed point by point, have no chunks to line up with.
  if (!layout.laz || layout.laz->record.compressor == Laz::Compressor::PointWise) {
    return PointCloudFile::kChunkPoints;
  }
  const unsigned long long size = layout.laz->record.chunkSize;
  // A chunk size of zero, one that varies, or one above kChunkPoints cannot set the cloud's
  // chunks, so the usual size is used and a compressed chunk may then span a border between two of
  // them.
  if (size == 0 || size == Laz::kVariableChunks || size > PointCloudFile::kChunkPoints) {
    return PointCloudFile::kChunkPoints;
  }
  // Small compressed chunks are joined, as many whole ones as fit into kLeastChunkPoints, and at
  // least one. A size of 3/8 of that least gives runs of two, 3/4 of it: the division rounds down,
  // so a run can stay below the least but never cuts a compressed chunk.
  return size * std::max<unsigned long long>(1, PointCloudFile::kLeastChunkPoints / size);
}

/// Runs `read(cloud, k)` for k from 0 to `count` - 1 in turn, each by the first of `clouds` to be
/// free: the first cloud on the calling thread, each other on a thread of its own. Once every
/// thread stopped, rethrows the failure of the lowest k, the one a read in order meets first.
template <typename Cloud, typename Read>
void readInTurn(const std::vector<const Cloud*>& clouds, std::size_t count, Read read) {
  // The next k to hand out. Each `next++` gives its k to one thread alone, so a cloud that reads
  // quickly takes more of them than a slow one.
  std::atomic<std::size_t> next{0};
  std::mutex failed; // guards what follows
  std::size_t failedAt = count;
  std::exception_ptr failure;
  // Exceptions must not leave this function on a pool thread, since that would end the program;
  // they are kept in `failure` and rethrown by the caller's thread after the joins.
  const auto work = [&](const Cloud* cloud) {
    for (std::size_t k = next++; k < count; k = next++) {
      try {
        read(*cloud, k);
      } catch (...) {
        const std::lock_guard<std::mutex> lock(failed);
        // Threads may fail in another order than they took their k. If 7 fails first and 4, taken
        // earlier, fails later, the failure of 4 replaces that of 7, so the error does not depend
        // on timing.
        if (k < failedAt) {
          failedAt = k;
          failure = std::current_exception();
        }
        next = count; // those before k were taken already: they end their reads
      }
    }
  };
  std::vector<std::thread> pool;
  // Starting a thread can throw. The threads already running use this function's locals by
  // reference, and destroying a joinable std::thread ends the program, so they are stopped and
  // joined before the exception goes on.
  try {
    for (std::size_t i = 1; i < clouds.size(); ++i) {
      pool.emplace_back(work, clouds[i]);
    }
  } catch (...) { // no thread to be had: those started stop
    next = count;
    for (std::thread& thread : pool) {
      thread.join();
    }
    throw;
  }
  // The calling thread works too, so a single cloud needs no other thread.
  work(clouds[0]);
  for (std::thread& thread : pool) {
    thread.join();
  }
  // Looked at after the joins, when no other thread can still write it, so no lock is needed.
  if (failure) {
    std::rethrow_exception(failure);
  }
}

} // namespace

// Opens the file and builds what the getters read: fields, metadata, identity and one box per
// chunk. The order matters: identify needs the chunk size, findTextPoints compares the identity,
// and the boxes need the final point count. No chunk is decoded for its box here; loadChunk does
// that at the first read of the chunk, unless the index supplies the box. `sameFile` is a cloud
// already open on the same file, whose PointFile is passed on to the new one.
PointCloudFile::PointCloudFile(ILxFileProtocol& protocol, const std::wstring& path,
                               std::string name, const LocalFileIdentity& local, bool useIndex,
                               const std::vector<std::string>& columns,
                               const PointCloudFile* sameFile)
    : mProtocol(protocol)
    , mFile(std::make_unique<PointFile>(
          protocol, path, std::move(name),
          PointFileOptions{columns, true, sameFile != nullptr ? sameFile->mFile.get() : nullptr})) {
  const PointLayout& layout = mFile->layout();
  // Set before identify, which copies it into the identity that an index has to match.
  mChunkPoints = chunkPointsOf(layout);
  identify(local);
  std::optional<ChunkIndex> index;
  // The index is loaded early because it can spare the search for line starts in a text file.
  // Whether it is accepted is decided at the end, by useIndex.
  if (useIndex) {
    index = loadIndex(indexPathFor(path));
  }
  // Has to come before anything that uses layout.count, since for files of lines the points are
  // found here. With `sameFile` the search is left out.
  if (mFile->storesLines() && sameFile == nullptr) {
    findTextPoints(index ? &*index : nullptr);
  }
  if (layout.format == PointFormat::Las) {
    describeLas();
  } else if (layout.format == PointFormat::Text) {
    describeText();
  } else if (layout.format == PointFormat::Pcd) {
    describePcd();
  } else {
    describePly();
  }
  // Starting at the second field, a name that an earlier field already has gets the first free
  // number: three fields "a" become a, a_2 and a_3. Just the later ones are renamed, so the field
  // numbers that the describe methods stored stay right, as do the names they were looked up by.
  for (std::size_t i = 1; i < mFields.size(); ++i) { // names stay unique
    const std::string base = mFields[i].name;
    for (int n = 2; fieldIndex(mFields, mFields[i].name) != static_cast<int>(i); ++n) {
      mFields[i].name = base + "_" + std::to_string(n);
    }
  }
  mMetadata.emplace_back("point_count", std::to_string(layout.count));
  mMetadata.emplace_back("record_length", std::to_string(layout.recordLength));

  mIdentity.pointCount = layout.count;

  const std::size_t chunks = static_cast<std::size_t>(getChunkCount());
  // Until a chunk's flag in mBoxKnown is set, its corners mean nothing; `first` and `count` are
  // valid from here on.
  mBoxes.assign(chunks, ChunkBox());
  mBoxKnown.assign(chunks, false);
  mAllFinite.assign(chunks, false);
  for (std::size_t c = 0; c < chunks; ++c) {
    mBoxes[c].first = c * mChunkPoints;
    // The last chunk may be short: 250 points in chunks of 100 give counts of 100, 100 and 50.
    mBoxes[c].count = std::min<unsigned long long>(mChunkPoints, layout.count - mBoxes[c].first);
  }
  // Last, because useIndex compares the index with the finished identity and with the ranges in
  // mBoxes.
  if (index) {
    this->useIndex(*index);
  }
}

PointCloudFile::~PointCloudFile() = default;

void PointCloudFile::identify(const LocalFileIdentity& local) {
  mIdentity.size = static_cast<unsigned long long>(mFile->size());
  // `local` was taken apart from opening the file. If its size differs from the size of the open
  // file, it may describe another one, so its times and file number are not used and an index can
  // then be neither checked nor built.
  mIdentityKnown = local.complete() && local.size == mIdentity.size; // else not the file read
  if (mIdentityKnown) {
    mIdentity.modified = local.modified;
    mIdentity.changed = local.changed;
    mIdentity.device = local.device;
    mIdentity.inode = local.inode;
  }
  // Computed even when the local identity is unknown: it is what useIndex looks at first to tell
  // an index of another file.
  mIdentity.contentDigest = contentDigest(*mFile);
  mIdentity.chunkPoints = mChunkPoints;
}

void PointCloudFile::findTextPoints(const ChunkIndex* index) {
  static_assert(kChunkPoints == kTextChunkPoints, "text files record every chunk's start");
  // The point count is not known before the lines are searched, so the index's own count is filled
  // in and the comparison covers the other parts of the identity.
  FileIdentity counted = mIdentity;
  if (index != nullptr) {
    counted.pointCount = index->identity.pointCount;
  }
  // An index that useIndex would take gives the line starts; any other is judged there.
  if (index != nullptr && index->offsetsKnown && mIdentityKnown && index->identity == counted) {
    // The starts come from the index, so the file's lines need not be searched. useIndex later
    // compares them with the chunk starts again before it accepts the boxes.
    TextPoints points;
    points.count = index->identity.pointCount;
    for (const ChunkBox& chunk : index->chunks) {
      points.starts.push_back({chunk.first, chunk.offset, chunk.line});
    }
    mFile->takePoints(std::move(points));
  } else {
    mFile->findPoints();
  }
}

void PointCloudFile::describeText() {
  describeProperties();
  mMetadata.emplace_back("format", "text");
  mMetadata.emplace_back("columns", mFile->text()->columnNames());
}

void PointCloudFile::describePcd() {
  describeProperties();
  const int nx = fieldIndex(mFields, "normal_x"); // as PCD names them
  const int ny = fieldIndex(mFields, "normal_y");
  const int nz = fieldIndex(mFields, "normal_z");
  // The fields nx, ny and nz, which describeProperties has already looked for, come first; these
  // names serve when one of those is missing. The three numbers are set together, so testing the
  // first one tells whether there are normals.
  if (mNormal[0] < 0 && nx >= 0 && ny >= 0 && nz >= 0) {
    mNormal[0] = nx;
    mNormal[1] = ny;
    mNormal[2] = nz;
  }
  const PcdHeader& header = *mFile->pcd();
  mMetadata.emplace_back("format", "PCD");
  if (!header.version().empty()) {
    mMetadata.emplace_back("version", header.version());
  }
  mMetadata.emplace_back("data", header.encodingName());
  mMetadata.emplace_back("width", std::to_string(header.width()));
  mMetadata.emplace_back("height", std::to_string(header.height()));
  std::string viewpoint;
  for (int i = 0; i < 7; ++i) {
    viewpoint += (i == 0 ? "" : " ") + shortest(header.viewpoint()[i]);
  }
  mMetadata.emplace_back("viewpoint", viewpoint);
}

void PointCloudFile::describeLas() {
  const PointLayout& layout = mFile->layout();
  // The standard fields come first, so the lookups below find them even if an Extra Bytes field,
  // added later by readLasRecords, has the same name.
  mFields = lasFields(layout.pointFormat);
  mIntensity = fieldIndex(mFields, "intensity");
  mClass = fieldIndex(mFields, "classification");
  mGpsTime = fieldIndex(mFields, "gps_time");
  // The colour fields exist together or not at all, so finding red is enough. Without them mColor
  // keeps its start value and getColors returns 0.
  if (fieldIndex(mFields, "red") >= 0) {
    mColor[0] = fieldIndex(mFields, "red");
    mColor[1] = fieldIndex(mFields, "green");
    mColor[2] = fieldIndex(mFields, "blue");
  }
  readLasRecords();
  describeLasHeader();
}

std::vector<PointCloudFile::KeptRecord> PointCloudFile::keptRecords() const {
  // Variable-length records, then (LAS 1.4) extended ones: PointFile checks that each lies in
  // its area, and only those used here are kept, at most kMaxKeptRecords of them.
  std::vector<KeptRecord> records;
  const auto keep = [&](const LasRecord& record) {
    const RecordKind kind =
        record.matches(Las::kProjectionUser, Las::kWktRecordId)       ? RecordKind::Wkt
        : record.matches(Las::kProjectionUser, Las::kGeoKeysRecordId) ? RecordKind::GeoKeys
        : record.matches(Las::kSpecUser, Las::kExtraBytesRecordId)    ? RecordKind::ExtraBytes
                                                                      : RecordKind::Other;
    // Records of other kinds are not counted, so a file may hold more of them than the limit.
    if (kind == RecordKind::Other) {
      return;
    }
    // Tested before adding: 1024 records are accepted and the next one of these kinds is refused,
    // which bounds the list for a file made of tiny records.
    if (records.size() == kMaxKeptRecords) {
      throw InputError(name() + ": more than " + std::to_string(kMaxKeptRecords) +
                       " coordinate system and Extra Bytes records");
    }
    // The stored offset points past the record's header, straight at its payload. Nothing of the
    // payload is read yet; `payload` does that for the records that are used.
    records.push_back({kind, record.userId(), record.recordId(), record.offset + record.headerSize,
                       record.length});
  };
  mFile->forEachVariableRecord(keep);
  mFile->forEachExtendedRecord(keep);
  return records;
}

std::vector<char> PointCloudFile::payload(const KeptRecord& record) const {
  // Checked before the buffer is made, so a length field with a huge value leads to an error and
  // not to a huge allocation.
  if (record.length > kMaxRecordBytes) {
    throw InputError(name() + ": record " + record.user + "/" + std::to_string(record.id) + " of " +
                     std::to_string(record.length) + " bytes is too large");
  }
  std::vector<char> bytes(static_cast<std::size_t>(record.length));
  mFile->readRange(record.payload, bytes.size(), bytes.data());
  return bytes;
}

void PointCloudFile::readLasRecords() {
  GeoKeySystem geoKeys;
  // Where the next extra byte field starts: just behind the standard fields of the point format at
  // first, then moved on by addExtraBytes through all of the Extra Bytes records.
  unsigned extraAt = Las::kPointFormats[mFile->layout().pointFormat].extraBytesAt;
  for (const KeptRecord& record : keptRecords()) {
    // The first WKT record with text in it wins; an empty one lets a later one be tried. Payloads
    // of records passed over are not read, so their size does not matter.
    if (record.kind == RecordKind::Wkt && mCoordinateSystem.empty()) {
      const std::vector<char> wkt = payload(record);
      mCoordinateSystem = fixedText(wkt.data(), wkt.size());
    } else if (record.kind == RecordKind::GeoKeys && !geoKeys.stated) {
      geoKeys = geoKeySystem(payload(record));
    } else if (record.kind == RecordKind::ExtraBytes) {
      addExtraBytes(payload(record), extraAt);
    }
  }
  const unsigned recordLength = mFile->layout().recordLength;
  // Bytes at the end of the record that no descriptor covers are offered as one field with a
  // component for each byte. Records of 34 bytes with standard fields up to 28 and a described
  // field of 4 bytes leave 2 components at offset 32.
  if (extraAt < recordLength) {
    Field rest = plain("extra_bytes", kUint8, extraAt);
    rest.components = recordLength - extraAt;
    mFields.push_back(rest);
  }
  // WKT holds a bracket; text without one states a system that cannot be named.
  if (mCoordinateSystem.empty()) {
    mCoordinateSystem = geoKeys.code;
    mCoordinateSystemUserDefined = geoKeys.stated && geoKeys.code.empty();
  } else if (mCoordinateSystem.find_first_of("[(") == std::string::npos) {
    // The text is dropped and the system marked as user-defined; the GeoTIFF keys are not used in
    // its place, since the file has stated a system in WKT.
    mCoordinateSystem.clear();
    mCoordinateSystemUserDefined = true;
  }
}

// Adds one field for each descriptor, laid out one after another from `extraAt`, which is moved
// past them. The descriptors give no offsets, so their order alone decides where a field lies and
// none may be skipped.
void PointCloudFile::addExtraBytes(const std::vector<char>& descriptors, unsigned& extraAt) {
  const unsigned recordLength = mFile->layout().recordLength;
  // A piece too short for a descriptor at the end of the record is ignored.
  for (std::size_t d = 0; d + Las::kExtraBytesDescriptor <= descriptors.size();
       d += Las::kExtraBytesDescriptor) {
    Field field = extraBytesField(descriptors.data() + d, extraAt);
    const unsigned size = kValueTypeSize[field.valueType] * field.components;
    // Keeps later reads by `value` inside the record. A size of 0, from undocumented bytes with a
    // length of 0, is refused as well.
    if (size == 0 || extraAt + size > recordLength) {
      throw InputError(name() + ": extra bytes \"" + field.name + "\" do not fit records of " +
                       std::to_string(recordLength) + " bytes");
    }
    // Fields without a name all get this one; the constructor then numbers the repeated names.
    if (field.name.empty()) {
      field.name = "extra_bytes";
    }
    extraAt += size;
    mFields.push_back(field);
  }
}

Field PointCloudFile::extraBytesField(const char* e, unsigned at) const {
  // Indexed by LAS data type 1 to 10. Entry 0 is a filler, as type 0 is handled before the table
  // is used.
  static const unsigned kLasToValue[] = {0,      kUint8,  kInt8,  kUint16,  kInt16,  kUint32,
                                         kInt32, kUint64, kInt64, kFloat32, kFloat64};
  const unsigned dataType = static_cast<unsigned char>(e[Las::kExtraDataType]);
  const unsigned options = static_cast<unsigned char>(e[Las::kExtraOptions]);
  Field field;
  field.name = fixedText(e + Las::kExtraName, Las::kExtraNameLength);
  field.at = at;
  // Type 0 means undocumented bytes, and the options byte then holds their number, not flags.
  // Returning here keeps that number from being read as flags for scale and offset.
  if (dataType == 0) {
    field.valueType = kUint8;
    field.components = options;
    return field;
  }
  if (dataType > Las::kExtraLastDataType) {
    throw InputError(name() + ": extra bytes \"" + field.name + "\" have unknown data type " +
                     std::to_string(dataType));
  }
  // Types past the first ten repeat them with two and then three components. Type 13 gives (13 -
  // 1) % 10 + 1 = 3, a uint16, and (13 - 1) / 10 + 1 = 2 components.
  field.valueType = kLasToValue[(dataType - 1) % Las::kExtraTypesPerWidth + 1];
  field.components = (dataType - 1) / Las::kExtraTypesPerWidth + 1;
  for (unsigned c = 0; c < field.components; ++c) {
    // Scale and offset count just when their flag is set; otherwise the bytes in the descriptor
    // are ignored and the field keeps its start values. Each component has its own 8-byte double.
    if ((options & Las::kExtraHasScale) != 0) {
      field.scale[c] = little<double>(e + Las::kExtraScale + 8 * c);
    }
    if ((options & Las::kExtraHasOffset) != 0) {
      field.offset[c] = little<double>(e + Las::kExtraOffset + 8 * c);
    }
  }
  return field;
}

void PointCloudFile::describeLasHeader() {
  const PointLayout& layout = mFile->layout();
  const LasHeader& h = mFile->lasHeader();
  mMetadata.emplace_back("format", "LAS");
  mMetadata.emplace_back("version", "1." + std::to_string(layout.versionMinor));
  mMetadata.emplace_back("point_format", std::to_string(layout.pointFormat));
  mMetadata.emplace_back("system_identifier", fixedText(h.systemIdentifier(), Las::kTextLength));
  mMetadata.emplace_back("generating_software",
                         fixedText(h.generatingSoftware(), Las::kTextLength));
  mMetadata.emplace_back("creation_date", calendarDate(h.creationDay, h.creationYear));
  mMetadata.emplace_back("file_source_id", std::to_string(h.fileSourceId));
  mMetadata.emplace_back("global_encoding", std::to_string(layout.globalEncoding));
  mMetadata.emplace_back("project_id", guidText(h.projectId()));
  mMetadata.emplace_back("scale", triple(layout.scale));
  mMetadata.emplace_back("offset", triple(layout.offset));
  mMetadata.emplace_back("header_bounds", triple(h.min) + " " + triple(h.max));
  mMetadata.emplace_back("variable_length_records",
                         std::to_string(layout.vlrCount + layout.evlrCount));
  // Empty values are removed, so a key listed by getMetadata has a text here. A header without a
  // valid creation day, for example, shows no creation_date.
  mMetadata.erase(std::remove_if(mMetadata.begin(), mMetadata.end(),
                                 [](const auto& entry) { return entry.second.empty(); }),
                  mMetadata.end());
}

void PointCloudFile::describeProperties() {
  // PointFile has checked the header; every scalar vertex property but x, y, z is a field.
  for (const PlyProperty& property : mFile->layout().properties) {
    if (property.name != "x" && property.name != "y" && property.name != "z") {
      mFields.push_back(plain(property.name.c_str(), property.valueType, property.at));
    }
  }
  const int red = fieldIndex(mFields, "red");
  const int green = fieldIndex(mFields, "green");
  const int blue = fieldIndex(mFields, "blue");
  // Colours need all three channels in one type, 8 or 16 bits, because getColors takes the type of
  // red to decide on scaling for all three. Channels of other types stay readable as plain
  // attributes.
  if (red >= 0 && green >= 0 && blue >= 0) {
    const unsigned type = mFields[static_cast<std::size_t>(red)].valueType;
    if ((type == kUint8 || type == kUint16) &&
        mFields[static_cast<std::size_t>(green)].valueType == type &&
        mFields[static_cast<std::size_t>(blue)].valueType == type) {
      mColor[0] = red;
      mColor[1] = green;
      mColor[2] = blue;
    }
  }
  const int nx = fieldIndex(mFields, "nx");
  const int ny = fieldIndex(mFields, "ny");
  const int nz = fieldIndex(mFields, "nz");
  // Normals need all three components; with one missing they are left as plain attributes.
  if (nx >= 0 && ny >= 0 && nz >= 0) {
    mNormal[0] = nx;
    mNormal[1] = ny;
    mNormal[2] = nz;
  }
  mIntensity = fieldIndex(mFields, "intensity");
  // A second name, tried when there is no field "intensity".
  if (mIntensity < 0) {
    mIntensity = fieldIndex(mFields, "scalar_intensity");
  }
}

void PointCloudFile::describePly() {
  describeProperties();
  mMetadata.emplace_back("format", "PLY");
  const PlyHeader& header = *mFile->ply();
  const std::string comments = joinedLines(header.comments());
  const std::string objectInfo = joinedLines(header.objectInfo());
  if (!header.version().empty()) {
    mMetadata.emplace_back("version", header.version());
  }
  if (!comments.empty()) {
    mMetadata.emplace_back("comment", comments);
  }
  if (!objectInfo.empty()) {
    mMetadata.emplace_back("obj_info", objectInfo);
  }
}

// Returns the bytes, or sets `why` and returns none. The caller must test `why`, as an empty index
// file gives no bytes either. Opening and reading are tried apart so that the message tells which
// of them failed.
std::vector<char> PointCloudFile::indexBytes(const std::wstring& path, unsigned long long size,
                                             std::string& why) const {
  std::unique_ptr<ProtocolFile> index;
  try {
    index = std::make_unique<ProtocolFile>(mProtocol, path, name() + ".lxi");
  } catch (const InputError&) {
    why = "index cannot be opened";
    return {};
  }
  try {
    return index->readAll(size);
  } catch (const InputError&) {
    why = "index cannot be read";
    return {};
  }
}

// An index that cannot be used does not stop the file from opening: the state and message are kept
// for the caller, and the boxes are computed from the points instead.
void PointCloudFile::refuseIndex(IndexState state, const std::string& why) {
  mIndexState = state;
  mIndexMessage = name() + ".lxi: " + why + ": ignored; run lx-index " + name() + " again";
}

std::optional<ChunkIndex> PointCloudFile::loadIndex(const std::wstring& path) {
  try {
    // Having no index is normal, so the state is left alone and no message is written.
    if (!mProtocol.FileExists(path.c_str())) {
      return std::nullopt;
    }
    const long long size = mProtocol.GetFileSize(path.c_str());
    if (size > kMaxIndexBytes) {
      refuseIndex(IndexState::Damaged, "index is damaged: " + std::to_string(size) +
                                           " bytes is more than any index of this file holds");
      return std::nullopt;
    }
    std::string why;
    const std::vector<char> bytes = indexBytes(path, static_cast<unsigned long long>(size), why);
    if (!why.empty()) {
      refuseIndex(IndexState::Damaged, why);
      return std::nullopt;
    }
    // An index that decodes is not yet accepted: useIndex must still compare it with this file.
    return ChunkIndex::decode(bytes);
  } catch (const OutdatedIndexError& error) {
    refuseIndex(IndexState::Stale, error.what());
  } catch (const IndexError& error) {
    refuseIndex(IndexState::Damaged, error.what());
  } catch (const boost::filesystem::filesystem_error& error) {
    refuseIndex(IndexState::Damaged, "index cannot be read (" + error.code().message() + ")");
  }
  return std::nullopt;
}

// The checks go from the broadest to the narrowest, so that the state and message name the first
// cause: another file, no way to check, other chunks, a changed file, missing line starts, wrong
// chunk ranges. Boxes are taken after all of them have passed.
void PointCloudFile::useIndex(const ChunkIndex& index) {
  if (index.identity.contentDigest != mIdentity.contentDigest) {
    refuseIndex(IndexState::Foreign, "index was written for another file");
    return;
  }
  if (!mIdentityKnown) {
    refuseIndex(IndexState::Unverifiable,
                std::string("index cannot be checked: ") + kIdentityUnknown);
    return;
  }
  // The chunk size is part of the identity as well; testing it by itself first gives a message
  // that names both sizes instead of saying the file was changed.
  if (index.identity.chunkPoints != mIdentity.chunkPoints) {
    refuseIndex(IndexState::Stale,
                "index is stale (its chunks hold " + std::to_string(index.identity.chunkPoints) +
                    " points, this file's " + std::to_string(mChunkPoints) + ")");
    return;
  }
  if (index.identity != mIdentity) {
    refuseIndex(IndexState::Stale,
                "index is stale (the file was changed or replaced after it was written)");
    return;
  }
  if (mFile->storesLines() && !index.offsetsKnown) {
    refuseIndex(IndexState::Stale, "index of version 2 holds no line starts");
    return;
  }
  // All chunks are checked before the first box is copied, so a damaged index leaves no mix of its
  // boxes and empty ones behind.
  for (std::size_t c = 0; c < mBoxes.size(); ++c) {
    const ChunkBox& box = index.chunks[c];
    if (box.first != mBoxes[c].first || box.count != mBoxes[c].count ||
        (mFile->storesLines() && box.offset != chunkStart(c).offset)) {
      refuseIndex(IndexState::Damaged, "index is damaged: chunk " + std::to_string(c) +
                                           " does not hold the points it should");
      return;
    }
  }
  for (std::size_t c = 0; c < mBoxes.size(); ++c) {
    mBoxes[c] = index.chunks[c];
    // buildIndex stores NaN corners for a chunk with a position that is not finite. Such a box
    // stays unknown here and loadChunk computes it when the chunk is read.
    mBoxKnown[c] = !std::isnan(mBoxes[c].min[0]);
    // A box is stored just when all positions of its chunk are finite, so a known box from an
    // index implies that flag.
    mAllFinite[c] = mBoxKnown[c];
  }
  mIndexState = IndexState::Used;
}

void PointCloudFile::readRecords(unsigned long long first, unsigned long long count,
                                 std::vector<char>& records) const {
  mFile->readRecords(first, static_cast<unsigned>(count), records);
}

// Gives a pointer into the cache, good until another chunk is loaded. The range must lie within
// one chunk: with chunks of 100 points, 20 points from 90 on are refused, as the chunk has 10
// left.
const char* PointCloudFile::cachedRecords(unsigned long long first,
                                          unsigned long long count) const {
  const unsigned long long chunk = first / mChunkPoints;
  if (chunk >= mBoxes.size() ||
      count > mBoxes[static_cast<std::size_t>(chunk)].count - (first - chunk * mChunkPoints)) {
    throw InputError(name() + ": points " + std::to_string(first) + " to " +
                     std::to_string(first + count - 1) + " do not lie in one chunk");
  }
  loadChunk(chunk);
  return mCacheRecords.data() + (first - chunk * mChunkPoints) * mFile->layout().recordLength;
}

// Brings a chunk into the cache and computes its box if that is still unknown. Though const, it
// changes the cache and the boxes without a lock, so one cloud must not be read by two threads at
// once; readChunkBoxes gives each thread a cloud of its own.
void PointCloudFile::loadChunk(unsigned long long chunk) const {
  if (mCachedChunk == static_cast<long long>(chunk)) {
    return;
  }
  // Cleared before the buffers are touched. If reading or decoding throws, the half-filled cache
  // is then not taken for the chunk it held before.
  mCachedChunk = -1;
  ChunkBox& box = mBoxes[static_cast<std::size_t>(chunk)];
  readChunkRecords(chunk, mCacheRecords);
  mCacheXyz.resize(3 * static_cast<std::size_t>(box.count));
  decodePositions(mFile->layout(), mCacheRecords.data(), static_cast<std::size_t>(box.count),
                  mCacheXyz.data());
  double low[3] = {HUGE_VAL, HUGE_VAL, HUGE_VAL};
  double high[3] = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
  bool allFinite = true;
  for (std::size_t i = 0; i < mCacheXyz.size(); ++i) {
    const double v = mCacheXyz[i];
    // Skipped by coordinate, not by point: a point (NaN, 5, 7) still widens the box in y and z.
    // The box may then not hold every point, which mAllFinite records.
    if (!std::isfinite(v)) {
      allFinite = false;
      continue;
    }
    // Positions lie as x, y, z in turn, so i % 3 is the axis.
    low[i % 3] = std::min(low[i % 3], v);
    high[i % 3] = std::max(high[i % 3], v);
  }
  const auto c = static_cast<std::size_t>(chunk);
  // A box already known, from an index or an earlier load, is kept. An axis without a finite value
  // keeps its start values, a low above its high, which getBounds relies on.
  if (!mBoxKnown[c]) {
    std::copy(low, low + 3, box.min);
    std::copy(high, high + 3, box.max);
    mBoxKnown[c] = true;
    mAllFinite[c] = allFinite;
  }
  // Set last, when records, positions and box all belong to this chunk.
  mCachedChunk = static_cast<long long>(chunk);
}

void PointCloudFile::readChunkRecords(unsigned long long chunk, std::vector<char>& records) const {
  const ChunkBox& box = mBoxes[static_cast<std::size_t>(chunk)];
  if (!mFile->storesLines()) {
    readRecords(box.first, box.count, records);
    return;
  }
  // Lines take long to decode: read one chunk after another, the next ones are decoded at once,
  // each on a thread of its own.
  const bool next = mLastChunk >= 0 && chunk == static_cast<unsigned long long>(mLastChunk) + 1;
  mLastChunk = static_cast<long long>(chunk);
  if (!mAhead) {
    mAhead = std::make_unique<ChunkBatch>(*mFile);
  }
  if (next && !mAhead->holds(chunk)) {
    const std::size_t run = ChunkBatch::runLength(mChunkPoints * mFile->layout().recordLength);
    std::vector<ChunkBatch::Range> ranges;
    // The run starts at the wanted chunk and stops at the last chunk of the cloud or after `run`
    // chunks.
    for (std::size_t c = static_cast<std::size_t>(chunk); c < mBoxes.size() && ranges.size() < run;
         ++c) {
      ranges.push_back({c, mBoxes[c].first, mBoxes[c].count});
    }
    mAhead->decode(ranges);
  }
  if (mAhead->holds(chunk)) {
    mAhead->take(chunk, records);
  } else {
    readRecords(box.first, box.count, records);
  }
}

// Calls `take` with the records, the positions, the number of points already handed out and the
// number in this run, one call for each chunk touched. `done` is an output that grows after each
// call, so when a read throws it still says how many points were delivered.
template <typename Take>
void PointCloudFile::forEachRun(unsigned long long first, unsigned long long count,
                                unsigned long long& done, Take take) const {
  const unsigned long long total = mFile->layout().count;
  done = 0;
  if (first >= total) {
    return;
  }
  // Trimmed by subtraction, so a huge `count` meaning "all the rest" cannot overflow first +
  // count.
  count = std::min(count, total - first);
  const std::size_t length = mFile->layout().recordLength;
  while (done < count) {
    const unsigned long long point = first + done;
    const unsigned long long chunk = point / mChunkPoints;
    loadChunk(chunk);
    const unsigned long long within = point - chunk * mChunkPoints;
    // With 250 points in chunks of 100, asking for 200 from 80 on is trimmed to 170 and gives runs
    // of 20, 100 and 50.
    const unsigned long long n =
        std::min(count - done, mBoxes[static_cast<std::size_t>(chunk)].count - within);
    // Both pointers lead into the cache, which the next loadChunk may overwrite, so `take` has to
    // copy what it needs.
    take(mCacheRecords.data() + within * length, mCacheXyz.data() + 3 * within, done, n);
    done += n;
  }
}

template <typename Take>
unsigned long long PointCloudFile::shortOnError(unsigned long long first, unsigned long long count,
                                                Take take) const {
  unsigned long long done = 0;
  try {
    forEachRun(first, count, done, take);
  } catch (const InputError&) { // a short read, as the interfaces say; out of memory propagates
  }
  return done;
}

double PointCloudFile::value(const Field& field, unsigned int component, const char* record) const {
  // Components lie next to each other, each as wide as the value type.
  const char* at = record + field.at + component * kValueTypeSize[field.valueType];
  double v = 0;
  switch (field.valueType) {
  case kInt8:
    v = little<std::int8_t>(at);
    break;
  case kUint8:
    v = little<std::uint8_t>(at);
    break;
  case kInt16:
    v = little<std::int16_t>(at);
    break;
  case kUint16:
    v = little<std::uint16_t>(at);
    break;
  case kInt32:
    v = little<std::int32_t>(at);
    break;
  case kUint32:
    v = little<std::uint32_t>(at);
    break;
  case kInt64:
    // A double holds whole numbers exactly up to 2^53; larger 64-bit values are rounded.
    v = static_cast<double>(little<std::int64_t>(at));
    break;
  case kUint64:
    v = static_cast<double>(little<std::uint64_t>(at));
    break;
  case kFloat32:
    v = static_cast<double>(little<float>(at));
    break;
  case kFloat64:
    v = little<double>(at);
    break;
  default:
    break;
  }
  // Shift first, then mask. For the number of returns in formats 0 to 5, the byte 81 gives 81 >> 3
  // = 10 and 10 & 7 = 2.
  if (field.bitCount > 0) {
    v = static_cast<double>((static_cast<unsigned>(v) >> field.bitShift) &
                            ((1u << field.bitCount) - 1));
  }
  // Scale and offset are kept for three components. A field of undocumented bytes can have more;
  // those past the third are returned as stored.
  return component < 3 ? v * field.scale[component] + field.offset[component] : v;
}

// Returns the full length without the terminator, even when the text was cut, so a caller can ask
// with a null buffer first and then provide length + 1. "hello" with a capacity of 5 writes "hell"
// and returns 5.
unsigned long long PointCloudFile::copyText(const std::string& text, char* buffer,
                                            unsigned long long capacity) const {
  if (buffer != nullptr && capacity > 0) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<unsigned long long>(text.size(), capacity - 1));
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
  }
  return text.size();
}

ChunkIndex PointCloudFile::buildIndex(unsigned threads, const SameFileOpener& open) const {
  // Refused up front: without the change time and file number, useIndex would turn down the index
  // in any case.
  if (!mIdentityKnown) {
    throw InputError(name() + ": no index can be checked: " + kIdentityUnknown);
  }
  // Completes the boxes that are still missing, so the flags read below are set for all chunks.
  readChunkBoxes(threads, open);
  ChunkIndex index;
  index.identity = mIdentity;
  for (unsigned long long c = 0; c < getChunkCount(); ++c) {
    const auto i = static_cast<std::size_t>(c);
    // A copy, so that the NaN corners written for the index do not replace the box this cloud goes
    // on using.
    ChunkBox box = mBoxes[i];
    box.offset = chunkStart(c).offset;
    box.line = chunkStart(c).line;
    if (!mAllFinite[i]) { // a box that cannot hold every point is not stored
      const double nan = std::numeric_limits<double>::quiet_NaN();
      std::fill(box.min, box.min + 3, nan);
      std::fill(box.max, box.max + 3, nan);
    }
    index.chunks.push_back(box);
  }
  return index;
}

TextLineStart PointCloudFile::chunkStart(unsigned long long chunk) const {
  const PointLayout& layout = mFile->layout();
  const unsigned long long first = chunk * mChunkPoints;
  if (mFile->storesLines()) {
    return mFile->textPoints().startBefore(first);
  }
  // Compressed LAS: where the compressed chunk holding the first point starts.
  if (layout.laz) {
    const std::vector<Laz::ChunkSpan>& spans = layout.laz->chunks;
    // Finds the first compressed chunk that starts after the point; the one before it holds the
    // point. With chunks starting at 0, 50 and 100, point 50 finds the one at 100 and steps back
    // to 50.
    const auto after = std::upper_bound(
        spans.begin(), spans.end(), first,
        [](unsigned long long point, const Laz::ChunkSpan& span) { return point < span.first; });
    // Without a chunk at or before the point, the start of the point data stands in, and std::prev
    // is not called on the first element.
    const unsigned long long at = after == spans.begin()
                                      ? static_cast<unsigned long long>(layout.dataOffset)
                                      : std::prev(after)->offset;
    return {first, at, 0};
  }
  // binary_compressed PCD points lie nowhere of their own: every chunk starts with the data.
  if (mFile->pcd() != nullptr && mFile->pcd()->encoding() == PcdEncoding::BinaryCompressed) {
    return {first, static_cast<unsigned long long>(layout.dataOffset), 0};
  }
  // Records of fixed length, so the place follows by multiplying: data at 227 and records of 20
  // bytes put point 1000 at 20227.
  return {first, static_cast<unsigned long long>(layout.dataOffset) + first * layout.recordLength,
          0};
}

long long PointCloudFile::findAttribute(const std::string& attribute) const {
  return fieldIndex(mFields, attribute);
}

unsigned long long PointCloudFile::getPointCount() const {
  return mFile->layout().count;
}

// Computes the missing boxes. With one thread this cloud loads the chunks itself; with more,
// further clouds on the same file share the work and their boxes are merged at the end.
void PointCloudFile::readChunkBoxes(unsigned threads, const SameFileOpener& open) const {
  std::vector<std::size_t> wanted;
  for (std::size_t c = 0; c < mBoxes.size(); ++c) {
    if (!mBoxKnown[c]) {
      wanted.push_back(c);
    }
  }
  // Without `open` there is no second cloud to read with. Files of lines stay on one thread here
  // because readChunkRecords already decodes their chunks ahead on threads of its own.
  if (!open || mFile->storesLines()) {
    threads = 1;
  }
  // No more threads than chunks: 8 threads for 3 missing boxes become 3. With nothing missing this
  // is 0, and the plain loop below does nothing.
  threads = static_cast<unsigned>(std::min<std::size_t>(threads, wanted.size()));
  if (threads <= 1) {
    for (const std::size_t c : wanted) {
      loadChunk(c);
    }
    return;
  }
  // Owns the extra clouds; `clouds` holds bare pointers to them, so `others` must live until the
  // boxes are taken over.
  std::vector<std::unique_ptr<const PointCloudFile>> others;
  std::vector<const PointCloudFile*> clouds = {this};
  for (unsigned i = 1; i < threads; ++i) {
    others.push_back(open());
    clouds.push_back(others.back().get());
  }
  readInTurn(clouds, wanted.size(),
             [&](const PointCloudFile& cloud, std::size_t k) { cloud.loadChunk(wanted[k]); });
  // Reached when all reads succeeded. Boxes this cloud computed itself are in place already.
  for (const auto& other : others) {
    takeBoxes(*other);
  }
}

// Takes the boxes this cloud lacks. Both must be clouds of the same file with the same chunks,
// since they are matched by number alone.
void PointCloudFile::takeBoxes(const PointCloudFile& other) const {
  for (std::size_t c = 0; c < mBoxes.size(); ++c) {
    if (!mBoxKnown[c] && other.mBoxKnown[c]) {
      std::copy(other.mBoxes[c].min, other.mBoxes[c].min + 3, mBoxes[c].min);
      std::copy(other.mBoxes[c].max, other.mBoxes[c].max + 3, mBoxes[c].max);
      mBoxKnown[c] = true;
      mAllFinite[c] = other.mAllFinite[c];
    }
  }
}

bool PointCloudFile::getBounds(double* minCorner, double* maxCorner) const {
  double low[3] = {HUGE_VAL, HUGE_VAL, HUGE_VAL};
  double high[3] = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
  try {
    // The first call may have to read the whole file; later ones find the boxes known.
    readChunkBoxes();
  } catch (const InputError&) {
    return false;
  }
  for (std::size_t c = 0; c < mBoxes.size(); ++c) {
    for (int axis = 0; axis < 3; ++axis) {
      // A chunk without a finite value on an axis has the infinities the other way round there, so
      // it changes neither the low nor the high.
      low[axis] = std::min(low[axis], mBoxes[c].min[axis]);
      high[axis] = std::max(high[axis], mBoxes[c].max[axis]);
    }
  }
  if (!(low[0] <= high[0] && low[1] <= high[1] && low[2] <= high[2])) {
    return false; // empty, or no finite position
  }
  std::copy(low, low + 3, minCorner);
  std::copy(high, high + 3, maxCorner);
  return true;
}

namespace {

/// Copies positions from the cache into `xyz`.
auto copyPositions(double* xyz) {
  // The return type is deduced, so this must stay defined ahead of the methods that call it.
  return [xyz](const char*, const double* from, unsigned long long done, unsigned long long n) {
    std::copy(from, from + 3 * n, xyz + 3 * done);
  };
}

} // namespace

// Throws InputError when a read fails, where getPositions returns the number of points read up to
// then. Both return fewer points than asked at the end of the cloud.
unsigned long long PointCloudFile::readPositions(unsigned long long first, unsigned long long count,
                                                 double* xyz) const {
  unsigned long long done = 0;
  forEachRun(first, count, done, copyPositions(xyz));
  return done;
}

unsigned long long PointCloudFile::getPositions(unsigned long long first, unsigned long long count,
                                                double* xyz) const {
  return shortOnError(first, count, copyPositions(xyz));
}

unsigned long long PointCloudFile::getColors(unsigned long long first, unsigned long long count,
                                             unsigned short* rgb) const {
  if (mColor[0] < 0) {
    return 0;
  }
  const std::size_t length = mFile->layout().recordLength;
  // 8-bit colours are widened to the full 16-bit range by 257: 255 becomes 65535 and 128 becomes
  // 32896. 16-bit ones pass unchanged.
  const bool scaled = mFields[static_cast<std::size_t>(mColor[0])].valueType == kUint8;
  return shortOnError(
      first, count,
      [&](const char* records, const double*, unsigned long long done, unsigned long long n) {
        for (unsigned long long i = 0; i < n; ++i) {
          for (int c = 0; c < 3; ++c) {
            const double v =
                value(mFields[static_cast<std::size_t>(mColor[c])], 0, records + i * length);
            rgb[3 * (done + i) + static_cast<unsigned>(c)] =
                static_cast<unsigned short>(scaled ? v * 257 : v);
          }
        }
      });
}

unsigned long long PointCloudFile::getIntensities(unsigned long long first,
                                                  unsigned long long count,
                                                  unsigned short* intensities) const {
  if (mIntensity < 0) {
    return 0;
  }
  const Field& field = mFields[static_cast<std::size_t>(mIntensity)];
  const std::size_t length = mFile->layout().recordLength;
  return shortOnError(
      first, count,
      [&](const char* records, const double*, unsigned long long done, unsigned long long n) {
        for (unsigned long long i = 0; i < n; ++i) {
          const double v = value(field, 0, records + i * length);
          // Intensities can be of any value type, floats included. NaN is tested first because
          // clamping would let it through and converting it to an integer is undefined. -5 gives
          // 0, 300.6 gives 301 and 70000 gives 65535.
          intensities[done + i] = static_cast<unsigned short>(
              std::isnan(v) ? 0.0 : std::round(std::clamp(v, 0.0, 65535.0)));
        }
      });
}

unsigned long long PointCloudFile::getNormals(unsigned long long first, unsigned long long count,
                                              float* xyz) const {
  if (mNormal[0] < 0) {
    return 0;
  }
  const std::size_t length = mFile->layout().recordLength;
  return shortOnError(
      first, count,
      [&](const char* records, const double*, unsigned long long done, unsigned long long n) {
        for (unsigned long long i = 0; i < n; ++i) {
          for (int c = 0; c < 3; ++c) {
            xyz[3 * (done + i) + static_cast<unsigned>(c)] = static_cast<float>(
                value(mFields[static_cast<std::size_t>(mNormal[c])], 0, records + i * length));
          }
        }
      });
}

unsigned long long PointCloudFile::getClassifications(unsigned long long first,
                                                      unsigned long long count,
                                                      unsigned char* classes) const {
  // Among the describe methods just describeLas sets this, so other formats return 0 here; a
  // classification they carry can be read as an attribute.
  if (mClass < 0) {
    return 0;
  }
  const Field& field = mFields[static_cast<std::size_t>(mClass)];
  const std::size_t length = mFile->layout().recordLength;
  return shortOnError(
      first, count,
      [&](const char* records, const double*, unsigned long long done, unsigned long long n) {
        for (unsigned long long i = 0; i < n; ++i) {
          classes[done + i] = static_cast<unsigned char>(value(field, 0, records + i * length));
        }
      });
}

unsigned long long PointCloudFile::getGpsTimes(unsigned long long first, unsigned long long count,
                                               double* seconds) const {
  if (mGpsTime < 0) {
    return 0;
  }
  const Field& field = mFields[static_cast<std::size_t>(mGpsTime)];
  const std::size_t length = mFile->layout().recordLength;
  return shortOnError(
      first, count,
      [&](const char* records, const double*, unsigned long long done, unsigned long long n) {
        for (unsigned long long i = 0; i < n; ++i) {
          seconds[done + i] = value(field, 0, records + i * length);
        }
      });
}

// Uses the same tests as the getters, so a bit that is not set goes with a getter that returns 0.
unsigned long long PointCloudFile::getFieldMask() const {
  return kPositionsBit | (mColor[0] >= 0 ? kColoursBit : 0) |
         (mIntensity >= 0 ? kIntensitiesBit : 0) | (mNormal[0] >= 0 ? kNormalsBit : 0) |
         (mClass >= 0 ? kClassificationsBit : 0) | (mGpsTime >= 0 ? kGpsTimesBit : 0);
}

bool PointCloudFile::getScanPose(double*) const {
  return false; // neither format records a single scanner pose
}

unsigned long long PointCloudFile::getCoordinateSystem(char* buffer,
                                                       unsigned long long capacity) const {
  return copyText(mCoordinateSystem, buffer, capacity);
}

unsigned long long PointCloudFile::getMetadata(const char* key, char* buffer,
                                               unsigned long long capacity) const {
  if (key == nullptr) {
    return 0;
  }
  // An empty key asks for the list of keys, one to a line, each ended by a newline.
  if (*key == '\0') {
    std::string names;
    for (const auto& entry : mMetadata) {
      names += entry.first + "\n";
    }
    return copyText(names, buffer, capacity);
  }
  for (const auto& entry : mMetadata) {
    if (entry.first == key) {
      return copyText(entry.second, buffer, capacity);
    }
  }
  // An unknown key leaves the buffer as it was.
  return 0;
}

unsigned long long PointCloudFile::getChunkCount() const {
  // Rounds up: 250 points in chunks of 100 give (250 + 99) / 100 = 3. A cloud without points has
  // no chunks.
  return (mFile->layout().count + mChunkPoints - 1) / mChunkPoints;
}

bool PointCloudFile::getChunkBounds(unsigned long long chunk, double* minCorner,
                                    double* maxCorner) const {
  if (chunk >= mBoxes.size()) {
    return false;
  }
  const auto c = static_cast<std::size_t>(chunk);
  if (!mBoxKnown[c]) {
    try {
      loadChunk(chunk);
    } catch (const InputError&) {
      return false;
    }
  }
  // A box is given just when it holds every point of the chunk, as a caller may leave out the
  // chunk by it. getBounds is less strict and spans the finite coordinates.
  if (!mAllFinite[c]) {
    return false;
  }
  std::copy(mBoxes[c].min, mBoxes[c].min + 3, minCorner);
  std::copy(mBoxes[c].max, mBoxes[c].max + 3, maxCorner);
  return true;
}

bool PointCloudFile::getChunkRange(unsigned long long chunk, unsigned long long* first,
                                   unsigned long long* count) const {
  if (chunk >= mBoxes.size()) {
    return false;
  }
  *first = mBoxes[static_cast<std::size_t>(chunk)].first;
  *count = mBoxes[static_cast<std::size_t>(chunk)].count;
  return true;
}

unsigned long long PointCloudFile::getAttributeCount() const {
  return mFields.size();
}

unsigned long long PointCloudFile::getAttributeName(unsigned long long attribute, char* buffer,
                                                    unsigned long long capacity) const {
  if (attribute >= mFields.size()) {
    return 0;
  }
  return copyText(mFields[static_cast<std::size_t>(attribute)].name, buffer, capacity);
}

bool PointCloudFile::getAttributeLayout(unsigned long long attribute, unsigned int* valueType,
                                        unsigned long long* componentCount) const {
  if (attribute >= mFields.size()) {
    return false;
  }
  *valueType = mFields[static_cast<std::size_t>(attribute)].valueType;
  *componentCount = mFields[static_cast<std::size_t>(attribute)].components;
  return true;
}

// Writes the components of a point next to each other: with 3 components and 10 points done,
// output goes on at values + 30. The lambda refers to the field itself, so pass one that outlives
// the read, such as an element of mFields. Its type is deduced, so the definition must stay ahead
// of its callers.
auto PointCloudFile::copyValues(const Field& field, double* values) const {
  const std::size_t length = mFile->layout().recordLength;
  return [this, &field, length, values](const char* records, const double*, unsigned long long done,
                                        unsigned long long n) {
    double* out = values + done * field.components;
    for (unsigned long long i = 0; i < n; ++i) {
      for (unsigned c = 0; c < field.components; ++c) {
        *out++ = value(field, c, records + i * length);
      }
    }
  };
}

unsigned long long PointCloudFile::readAttribute(unsigned long long attribute,
                                                 unsigned long long first, unsigned long long count,
                                                 double* values) const {
  // An unknown attribute is an error here; getAttributeValues returns 0 for it, as it does for a
  // read that fails at once.
  if (attribute >= mFields.size()) {
    throw InputError(name() + ": has no attribute " + std::to_string(attribute));
  }
  unsigned long long done = 0;
  forEachRun(first, count, done, copyValues(mFields[static_cast<std::size_t>(attribute)], values));
  return done;
}

unsigned long long PointCloudFile::getAttributeValues(unsigned long long attribute,
                                                      unsigned long long first,
                                                      unsigned long long count,
                                                      double* values) const {
  if (attribute >= mFields.size()) {
    return 0;
  }
  return shortOnError(first, count,
                      copyValues(mFields[static_cast<std::size_t>(attribute)], values));
}

} // namespace LumerisSample
