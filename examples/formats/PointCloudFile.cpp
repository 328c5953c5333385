// SPDX-License-Identifier: Apache-2.0
#include "formats/PointCloudFile.h"

#include "common/PointDataCodes.h"
#include "common/io/LittleEndian.h"
#include "formats/las/LasLayout.h"

#include <boost/filesystem/exception.hpp>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

namespace LumerisSample {
namespace {

using Norvane::Lumeris::SDK::Interface::ILxFileProtocol;

template <typename T> T little(const char* bytes) {
  return getLittle<T>(bytes);
}

constexpr std::size_t kDigestBytes = 1 << 20;
constexpr long long kDigestTailBytes = 1 << 16;
constexpr long long kMaxIndexBytes = 1LL << 26;
constexpr const char* kIdentityUnknown =
    "the file system gives no change time or file number for the file, or it changed while "
    "being opened";
constexpr unsigned long long kMaxRecordBytes = 1 << 20; // WKT and Extra Bytes records we read
constexpr std::size_t kMaxKeptRecords = 1024;           // of those, in one file

using Field = PointCloudFile::Field;

Field plain(const char* name, unsigned type, unsigned at) {
  Field field;
  field.name = name;
  field.valueType = type;
  field.at = at;
  return field;
}

Field bits(const char* name, unsigned at, unsigned shift, unsigned count) {
  Field field = plain(name, kUint8, at);
  field.bitShift = shift;
  field.bitCount = count;
  return field;
}

void addWavePacket(std::vector<Field>& fields, unsigned at) {
  fields.push_back(plain("wave_packet_descriptor_index", kUint8, at));
  fields.push_back(plain("wave_packet_offset", kUint64, at + 1));
  fields.push_back(plain("wave_packet_size", kUint32, at + 9));
  fields.push_back(plain("wave_return_point_location", kFloat32, at + 13));
  fields.push_back(plain("wave_x_t", kFloat32, at + 17));
  fields.push_back(plain("wave_y_t", kFloat32, at + 21));
  fields.push_back(plain("wave_z_t", kFloat32, at + 25));
}

void addRgb(std::vector<Field>& fields, unsigned at) {
  fields.push_back(plain("red", kUint16, at));
  fields.push_back(plain("green", kUint16, at + 2));
  fields.push_back(plain("blue", kUint16, at + 4));
}

/// The fields of a LAS point format's standard record, in record order.
std::vector<Field> lasFields(int format) {
  std::vector<Field> fields{plain("intensity", kUint16, 12)};
  if (format < 6) {
    fields.push_back(bits("return_number", 14, 0, 3));
    fields.push_back(bits("number_of_returns", 14, 3, 3));
    fields.push_back(bits("scan_direction_flag", 14, 6, 1));
    fields.push_back(bits("edge_of_flight_line", 14, 7, 1));
    fields.push_back(bits("classification", 15, 0, 5));
    fields.push_back(bits("synthetic", 15, 5, 1));
    fields.push_back(bits("key_point", 15, 6, 1));
    fields.push_back(bits("withheld", 15, 7, 1));
    fields.push_back(plain("scan_angle", kInt8, 16));
    fields.push_back(plain("user_data", kUint8, 17));
    fields.push_back(plain("point_source_id", kUint16, 18));
    if (format == 1 || format >= 3) {
      fields.push_back(plain("gps_time", kFloat64, 20));
    }
    if (format == 2) {
      addRgb(fields, 20);
    } else if (format == 3 || format == 5) {
      addRgb(fields, 28);
    }
    if (format == 4 || format == 5) {
      addWavePacket(fields, format == 4 ? 28 : 34);
    }
    return fields;
  }
  fields.push_back(bits("return_number", 14, 0, 4));
  fields.push_back(bits("number_of_returns", 14, 4, 4));
  fields.push_back(bits("synthetic", 15, 0, 1));
  fields.push_back(bits("key_point", 15, 1, 1));
  fields.push_back(bits("withheld", 15, 2, 1));
  fields.push_back(bits("overlap", 15, 3, 1));
  fields.push_back(bits("scanner_channel", 15, 4, 2));
  fields.push_back(bits("scan_direction_flag", 15, 6, 1));
  fields.push_back(bits("edge_of_flight_line", 15, 7, 1));
  fields.push_back(plain("classification", kUint8, 16));
  fields.push_back(plain("user_data", kUint8, 17));
  Field angle = plain("scan_angle", kInt16, 18);
  angle.scale[0] = 0.006; // degrees
  fields.push_back(angle);
  fields.push_back(plain("point_source_id", kUint16, 20));
  fields.push_back(plain("gps_time", kFloat64, 22));
  if (format == 7 || format == 8 || format == 10) {
    addRgb(fields, 30);
  }
  if (format == 8 || format == 10) {
    fields.push_back(plain("nir", kUint16, 36));
  }
  if (format == 9 || format == 10) {
    addWavePacket(fields, format == 9 ? 30 : 38);
  }
  return fields;
}

int fieldIndex(const std::vector<Field>& fields, const std::string& name) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name == name) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

/// Text of a fixed-size, zero-padded header field, without the padding.
std::string fixedText(const char* at, std::size_t size) {
  std::string text(at, strnlen(at, size));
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
  const std::size_t count = keys.size() >= 8 ? little<std::uint16_t>(keys.data() + 6) : 0;
  for (std::size_t k = 0; k < count && 8 + 8 * (k + 1) <= keys.size(); ++k) {
    const char* key = keys.data() + 8 + 8 * k;
    const unsigned id = little<std::uint16_t>(key);
    // A value in another record (location other than 0) is no code.
    const unsigned value =
        little<std::uint16_t>(key + 2) == 0 ? little<std::uint16_t>(key + 6) : kUserDefined;
    unsigned* slot = id == kModelTypeKey    ? &model
                     : id == kGeographicKey ? &geographic
                     : id == kProjectedKey  ? &projected
                                            : nullptr;
    if (slot != nullptr) {
      *slot = value;
      system.stated = true;
    }
  }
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
  if (year == 0 || day == 0) {
    return "";
  }
  unsigned month = 0;
  while (month < 12 && day > lengths[month]) {
    day -= lengths[month++];
  }
  if (month == 12) {
    return "";
  }
  char text[40];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u", year, month + 1, day);
  return text;
}

/// PLY comment lines as one text, a newline between each and the text before it.
std::string joinedLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    text += (text.empty() ? "" : "\n") + line;
  }
  return text;
}

} // namespace

PointCloudFile::PointCloudFile(ILxFileProtocol& protocol, const std::wstring& path,
                               std::string name, const LocalFileIdentity& local, bool useIndex)
    : mProtocol(protocol)
    , mFile(std::make_unique<PointFile>(protocol, path, std::move(name))) {
  const PointLayout& layout = mFile->layout();
  if (layout.format == PointFormat::Las) {
    describeLas();
  } else {
    describePly();
  }
  for (std::size_t i = 1; i < mFields.size(); ++i) { // names stay unique
    const std::string base = mFields[i].name;
    for (int n = 2; fieldIndex(mFields, mFields[i].name) != static_cast<int>(i); ++n) {
      mFields[i].name = base + "_" + std::to_string(n);
    }
  }
  mMetadata.emplace_back("point_count", std::to_string(layout.count));
  mMetadata.emplace_back("record_length", std::to_string(layout.recordLength));

  std::vector<char> head(static_cast<std::size_t>(std::min<unsigned long long>(
      static_cast<unsigned long long>(layout.dataOffset), kDigestBytes)));
  mFile->readBytes(0, static_cast<int>(head.size()), head.data());
  mIdentity.size = static_cast<unsigned long long>(mFile->size());
  mIdentityKnown = local.complete() && local.size == mIdentity.size; // else not the file read
  if (mIdentityKnown) {
    mIdentity.modified = local.modified;
    mIdentity.changed = local.changed;
    mIdentity.device = local.device;
    mIdentity.inode = local.inode;
  }
  mIdentity.contentDigest = fnv1a64(head.data(), head.size());
  const long long tailAt =
      std::max<long long>(static_cast<long long>(head.size()), mFile->size() - kDigestTailBytes);
  std::vector<char> tail(static_cast<std::size_t>(mFile->size() - tailAt));
  if (!tail.empty()) {
    mFile->readBytes(tailAt, static_cast<int>(tail.size()), tail.data());
  }
  mIdentity.contentDigest = fnv1a64(tail.data(), tail.size(), mIdentity.contentDigest);
  mIdentity.pointCount = layout.count;
  mIdentity.chunkPoints = kChunkPoints;

  const std::size_t chunks = static_cast<std::size_t>(getChunkCount());
  mBoxes.assign(chunks, ChunkBox());
  mBoxKnown.assign(chunks, false);
  mAllFinite.assign(chunks, false);
  for (std::size_t c = 0; c < chunks; ++c) {
    mBoxes[c].first = c * kChunkPoints;
    mBoxes[c].count = std::min<unsigned long long>(kChunkPoints, layout.count - mBoxes[c].first);
  }
  if (useIndex) {
    readIndex(indexPathFor(path));
  }
}

PointCloudFile::~PointCloudFile() = default;

void PointCloudFile::describeLas() {
  const PointLayout& layout = mFile->layout();
  std::vector<char> header(layout.headerSize);
  mFile->readBytes(0, static_cast<int>(header.size()), header.data());
  const char* h = header.data();
  const int format = layout.pointFormat;

  mFields = lasFields(format);
  mIntensity = fieldIndex(mFields, "intensity");
  mClass = fieldIndex(mFields, "classification");
  mGpsTime = fieldIndex(mFields, "gps_time");
  if (fieldIndex(mFields, "red") >= 0) {
    mColor[0] = fieldIndex(mFields, "red");
    mColor[1] = fieldIndex(mFields, "green");
    mColor[2] = fieldIndex(mFields, "blue");
  }

  // Variable-length records, then (LAS 1.4) extended ones: PointFile checks that each lies in
  // its area, and only those used here are kept, at most kMaxKeptRecords of them.
  struct Record {
    std::string user;
    unsigned id;
    long long payload;
    unsigned long long length;
  };
  std::vector<Record> records;
  const auto keep = [&](const LasRecord& record) {
    std::string user = fixedText(record.header + Las::kEvlrUserId, 16);
    const unsigned id = little<std::uint16_t>(record.header + Las::kEvlrRecordId);
    const bool used = user == Las::kProjectionUser
                          ? id == Las::kWktRecordId || id == Las::kGeoKeysRecordId
                          : user == Las::kSpecUser && id == Las::kExtraBytesRecordId;
    if (!used) {
      return;
    }
    if (records.size() == kMaxKeptRecords) {
      throw InputError(name() + ": more than " + std::to_string(kMaxKeptRecords) +
                       " coordinate system and Extra Bytes records");
    }
    records.push_back({std::move(user), id,
                       static_cast<long long>(record.offset + record.headerSize), record.length});
  };
  mFile->forEachVariableRecord(keep);
  mFile->forEachExtendedRecord(keep);
  const unsigned long long vlrCount = layout.vlrCount;
  const unsigned long long evlrCount = layout.evlrCount;
  auto payload = [&](const Record& record) {
    if (record.length > kMaxRecordBytes) {
      throw InputError(name() + ": record " + record.user + "/" + std::to_string(record.id) +
                       " of " + std::to_string(record.length) + " bytes is too large");
    }
    std::vector<char> bytes(static_cast<std::size_t>(record.length));
    mFile->readBytes(record.payload, static_cast<int>(bytes.size()), bytes.data());
    return bytes;
  };

  GeoKeySystem geoKeys;
  unsigned extraAt = Las::kMinimumRecord[format];
  for (const Record& record : records) {
    if (record.user == Las::kProjectionUser && record.id == Las::kWktRecordId &&
        mCoordinateSystem.empty()) {
      const std::vector<char> wkt = payload(record);
      mCoordinateSystem = fixedText(wkt.data(), wkt.size());
    } else if (record.user == Las::kProjectionUser && record.id == Las::kGeoKeysRecordId &&
               !geoKeys.stated) {
      geoKeys = geoKeySystem(payload(record));
    } else if (record.user == Las::kSpecUser && record.id == Las::kExtraBytesRecordId) {
      const std::vector<char> descriptors = payload(record);
      for (std::size_t d = 0; d + Las::kExtraBytesDescriptor <= descriptors.size();
           d += Las::kExtraBytesDescriptor) {
        const char* e = descriptors.data() + d;
        const unsigned dataType = static_cast<unsigned char>(e[2]);
        const unsigned options = static_cast<unsigned char>(e[3]);
        static const unsigned kLasToValue[] = {0,      kUint8,  kInt8,  kUint16,  kInt16,  kUint32,
                                               kInt32, kUint64, kInt64, kFloat32, kFloat64};
        Field field;
        field.name = fixedText(e + 4, 32);
        field.at = extraAt;
        if (dataType == 0) {
          field.valueType = kUint8;
          field.components = options;
        } else if (dataType <= 30) {
          field.valueType = kLasToValue[(dataType - 1) % 10 + 1];
          field.components = (dataType - 1) / 10 + 1;
          for (unsigned c = 0; c < field.components; ++c) {
            if ((options & 0x08) != 0) {
              field.scale[c] = little<double>(e + 112 + 8 * c);
            }
            if ((options & 0x10) != 0) {
              field.offset[c] = little<double>(e + 136 + 8 * c);
            }
          }
        } else {
          throw InputError(name() + ": extra bytes \"" + field.name + "\" have unknown data type " +
                           std::to_string(dataType));
        }
        const unsigned size = kValueTypeSize[field.valueType] * field.components;
        if (size == 0 || extraAt + size > layout.recordLength) {
          throw InputError(name() + ": extra bytes \"" + field.name + "\" do not fit records of " +
                           std::to_string(layout.recordLength) + " bytes");
        }
        if (field.name.empty()) {
          field.name = "extra_bytes";
        }
        extraAt += size;
        mFields.push_back(field);
      }
    }
  }
  if (extraAt < layout.recordLength) {
    Field rest = plain("extra_bytes", kUint8, extraAt);
    rest.components = layout.recordLength - extraAt;
    mFields.push_back(rest);
  }
  // WKT holds a bracket; text without one states a system that cannot be named.
  if (mCoordinateSystem.empty()) {
    mCoordinateSystem = geoKeys.code;
    mCoordinateSystemUserDefined = geoKeys.stated && geoKeys.code.empty();
  } else if (mCoordinateSystem.find_first_of("[(") == std::string::npos) {
    mCoordinateSystem.clear();
    mCoordinateSystemUserDefined = true;
  }

  const unsigned minor = static_cast<unsigned>(layout.versionMinor);
  mMetadata.emplace_back("format", "LAS");
  mMetadata.emplace_back("version", "1." + std::to_string(minor));
  mMetadata.emplace_back("point_format", std::to_string(format));
  mMetadata.emplace_back("system_identifier",
                         fixedText(h + Las::kSystemIdentifier, Las::kTextLength));
  mMetadata.emplace_back("generating_software",
                         fixedText(h + Las::kGeneratingSoftware, Las::kTextLength));
  mMetadata.emplace_back("creation_date",
                         calendarDate(little<std::uint16_t>(h + Las::kCreationDay),
                                      little<std::uint16_t>(h + Las::kCreationYear)));
  mMetadata.emplace_back("file_source_id",
                         std::to_string(little<std::uint16_t>(h + Las::kFileSourceId)));
  mMetadata.emplace_back("global_encoding", std::to_string(layout.globalEncoding));
  const char* id = h + Las::kProjectId;
  char guid[40];
  std::snprintf(guid, sizeof guid, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                little<std::uint32_t>(id), little<std::uint16_t>(id + 4),
                little<std::uint16_t>(id + 6), static_cast<unsigned char>(id[8]),
                static_cast<unsigned char>(id[9]), static_cast<unsigned char>(id[10]),
                static_cast<unsigned char>(id[11]), static_cast<unsigned char>(id[12]),
                static_cast<unsigned char>(id[13]), static_cast<unsigned char>(id[14]),
                static_cast<unsigned char>(id[15]));
  mMetadata.emplace_back("project_id", guid);
  mMetadata.emplace_back("scale", triple(layout.scale));
  mMetadata.emplace_back("offset", triple(layout.offset));
  double low[3];
  double high[3];
  for (unsigned axis = 0; axis < 3; ++axis) {
    const char* max = h + Las::kMaxX + Las::kBoundsStride * axis;
    high[axis] = little<double>(max);
    low[axis] = little<double>(max + Las::kMinOffsetFromMax);
  }
  mMetadata.emplace_back("header_bounds", triple(low) + " " + triple(high));
  mMetadata.emplace_back("variable_length_records", std::to_string(vlrCount + evlrCount));
  mMetadata.erase(std::remove_if(mMetadata.begin(), mMetadata.end(),
                                 [](const auto& entry) { return entry.second.empty(); }),
                  mMetadata.end());
}

void PointCloudFile::describePly() {
  // PointFile has checked the header; every vertex property but x, y, z is a field.
  for (const PlyProperty& property : mFile->ply()->vertex().properties) {
    if (property.name != "x" && property.name != "y" && property.name != "z") {
      mFields.push_back(plain(property.name.c_str(), property.valueType, property.at));
    }
  }
  const int red = fieldIndex(mFields, "red");
  const int green = fieldIndex(mFields, "green");
  const int blue = fieldIndex(mFields, "blue");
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
  if (nx >= 0 && ny >= 0 && nz >= 0) {
    mNormal[0] = nx;
    mNormal[1] = ny;
    mNormal[2] = nz;
  }
  mIntensity = fieldIndex(mFields, "intensity");
  if (mIntensity < 0) {
    mIntensity = fieldIndex(mFields, "scalar_intensity");
  }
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

void PointCloudFile::readIndex(const std::wstring& path) {
  const std::string indexName = name() + ".lxi";
  auto refuse = [&](IndexState state, const std::string& why) {
    mIndexState = state;
    mIndexMessage = indexName + ": " + why + ": ignored; run lx-index " + name() + " again";
  };
  try {
    if (!mProtocol.FileExists(path.c_str())) {
      return;
    }
    const long long size = mProtocol.GetFileSize(path.c_str());
    if (size > kMaxIndexBytes) {
      refuse(IndexState::Damaged, "index is damaged: " + std::to_string(size) +
                                      " bytes is more than any index of this file holds");
      return;
    }
    std::vector<char> bytes(static_cast<std::size_t>(size));
    Norvane::Lumeris::SDK::Interface::ALxFileHandle* handle = mProtocol.OpenFile(path.c_str());
    if (handle == nullptr) {
      refuse(IndexState::Damaged, "index cannot be opened");
      return;
    }
    const bool complete =
        bytes.empty() ||
        mProtocol.ReadFile(handle, 0, static_cast<int>(bytes.size()), bytes.data());
    mProtocol.CloseFile(handle);
    if (!complete) {
      refuse(IndexState::Damaged, "index cannot be read");
      return;
    }
    const ChunkIndex index = ChunkIndex::decode(bytes);
    if (index.identity.contentDigest != mIdentity.contentDigest) {
      refuse(IndexState::Foreign, "index was written for another file");
      return;
    }
    if (!mIdentityKnown) {
      refuse(IndexState::Unverifiable, std::string("index cannot be checked: ") + kIdentityUnknown);
      return;
    }
    if (index.identity != mIdentity) {
      refuse(IndexState::Stale,
             "index is stale (the file was changed or replaced after it was written)");
      return;
    }
    for (std::size_t c = 0; c < mBoxes.size(); ++c) {
      const ChunkBox& box = index.chunks[c];
      if (box.first != mBoxes[c].first || box.count != mBoxes[c].count) {
        refuse(IndexState::Damaged, "index is damaged: chunk " + std::to_string(c) +
                                        " does not hold the points it should");
        return;
      }
    }
    for (std::size_t c = 0; c < mBoxes.size(); ++c) {
      mBoxes[c] = index.chunks[c];
      mBoxKnown[c] = !std::isnan(mBoxes[c].min[0]);
      mAllFinite[c] = mBoxKnown[c];
    }
    mIndexState = IndexState::Used;
  } catch (const OutdatedIndexError& error) {
    refuse(IndexState::Stale, error.what());
  } catch (const IndexError& error) {
    refuse(IndexState::Damaged, error.what());
  } catch (const boost::filesystem::filesystem_error& error) {
    refuse(IndexState::Damaged, "index cannot be read (" + error.code().message() + ")");
  }
}

void PointCloudFile::readRecords(unsigned long long first, unsigned long long count,
                                 std::vector<char>& records) const {
  const PointLayout& layout = mFile->layout();
  const std::size_t length = layout.recordLength;
  records.resize(static_cast<std::size_t>(count) * length);
  const unsigned long long piece = std::max<unsigned long long>(1, INT_MAX / length);
  for (unsigned long long done = 0; done < count; done += piece) {
    const unsigned long long n = std::min(piece, count - done);
    mFile->readBytes(layout.dataOffset + static_cast<long long>((first + done) * length),
                     static_cast<int>(n * length), records.data() + done * length);
  }
}

const char* PointCloudFile::cachedRecords(unsigned long long first,
                                          unsigned long long count) const {
  const unsigned long long chunk = first / kChunkPoints;
  if (chunk >= mBoxes.size() ||
      count > mBoxes[static_cast<std::size_t>(chunk)].count - (first - chunk * kChunkPoints)) {
    throw InputError(name() + ": points " + std::to_string(first) + " to " +
                     std::to_string(first + count - 1) + " do not lie in one chunk");
  }
  loadChunk(chunk);
  return mCacheRecords.data() + (first - chunk * kChunkPoints) * mFile->layout().recordLength;
}

void PointCloudFile::loadChunk(unsigned long long chunk) const {
  if (mCachedChunk == static_cast<long long>(chunk)) {
    return;
  }
  mCachedChunk = -1;
  ChunkBox& box = mBoxes[static_cast<std::size_t>(chunk)];
  readRecords(box.first, box.count, mCacheRecords);
  const PointLayout& layout = mFile->layout();
  const std::size_t length = layout.recordLength;
  mCacheXyz.resize(3 * static_cast<std::size_t>(box.count));
  double low[3] = {HUGE_VAL, HUGE_VAL, HUGE_VAL};
  double high[3] = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
  bool allFinite = true;
  const char* record = mCacheRecords.data();
  double* xyz = mCacheXyz.data();
  for (unsigned long long i = 0; i < box.count; ++i, record += length, xyz += 3) {
    for (int axis = 0; axis < 3; ++axis) {
      double v;
      if (layout.format == PointFormat::Las) {
        v = little<std::int32_t>(record + 4 * axis) * layout.scale[axis] + layout.offset[axis];
      } else if (layout.doubleCoordinates) {
        v = little<double>(record + layout.coordinateAt[axis]);
      } else {
        v = static_cast<double>(little<float>(record + layout.coordinateAt[axis]));
      }
      xyz[axis] = v;
      if (!std::isfinite(v)) {
        allFinite = false;
        continue;
      }
      low[axis] = std::min(low[axis], v);
      high[axis] = std::max(high[axis], v);
    }
  }
  const auto c = static_cast<std::size_t>(chunk);
  if (!mBoxKnown[c]) {
    std::copy(low, low + 3, box.min);
    std::copy(high, high + 3, box.max);
    mBoxKnown[c] = true;
    mAllFinite[c] = allFinite;
  }
  mCachedChunk = static_cast<long long>(chunk);
}

template <typename Take>
unsigned long long PointCloudFile::forEachRun(unsigned long long first, unsigned long long count,
                                              Take take) const {
  const unsigned long long total = mFile->layout().count;
  if (first >= total) {
    return 0;
  }
  count = std::min(count, total - first);
  const std::size_t length = mFile->layout().recordLength;
  unsigned long long done = 0;
  try {
    while (done < count) {
      const unsigned long long point = first + done;
      const unsigned long long chunk = point / kChunkPoints;
      loadChunk(chunk);
      const unsigned long long within = point - chunk * kChunkPoints;
      const unsigned long long n =
          std::min(count - done, mBoxes[static_cast<std::size_t>(chunk)].count - within);
      take(mCacheRecords.data() + within * length, mCacheXyz.data() + 3 * within, done, n);
      done += n;
    }
  } catch (const std::exception& error) { // InputError, or out of memory
    mLastError = error.what();
  }
  return done;
}

double PointCloudFile::value(const Field& field, unsigned int component, const char* record) const {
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
  if (field.bitCount > 0) {
    v = static_cast<double>((static_cast<unsigned>(v) >> field.bitShift) &
                            ((1u << field.bitCount) - 1));
  }
  return component < 3 ? v * field.scale[component] + field.offset[component] : v;
}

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

ChunkIndex PointCloudFile::buildIndex() const {
  if (!mIdentityKnown) {
    throw InputError(name() + ": no index can be checked: " + kIdentityUnknown);
  }
  ChunkIndex index;
  index.identity = mIdentity;
  for (unsigned long long c = 0; c < getChunkCount(); ++c) {
    const auto i = static_cast<std::size_t>(c);
    if (!mBoxKnown[i]) {
      loadChunk(c);
    }
    ChunkBox box = mBoxes[i];
    if (!mAllFinite[i]) { // a box that cannot hold every point is not stored
      const double nan = std::numeric_limits<double>::quiet_NaN();
      std::fill(box.min, box.min + 3, nan);
      std::fill(box.max, box.max + 3, nan);
    }
    index.chunks.push_back(box);
  }
  return index;
}

long long PointCloudFile::findAttribute(const std::string& attribute) const {
  return fieldIndex(mFields, attribute);
}

unsigned long long PointCloudFile::getPointCount() const {
  return mFile->layout().count;
}

bool PointCloudFile::getBounds(double* minCorner, double* maxCorner) const {
  double low[3] = {HUGE_VAL, HUGE_VAL, HUGE_VAL};
  double high[3] = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
  try {
    for (std::size_t c = 0; c < mBoxes.size(); ++c) {
      if (!mBoxKnown[c]) {
        loadChunk(c);
      }
      for (int axis = 0; axis < 3; ++axis) {
        low[axis] = std::min(low[axis], mBoxes[c].min[axis]);
        high[axis] = std::max(high[axis], mBoxes[c].max[axis]);
      }
    }
  } catch (const std::exception& error) {
    mLastError = error.what();
    return false;
  }
  if (!(low[0] <= high[0] && low[1] <= high[1] && low[2] <= high[2])) {
    return false; // empty, or no finite position
  }
  std::copy(low, low + 3, minCorner);
  std::copy(high, high + 3, maxCorner);
  return true;
}

unsigned long long PointCloudFile::getPositions(unsigned long long first, unsigned long long count,
                                                double* xyz) const {
  return forEachRun(first, count,
                    [&](const char*, const double* from, unsigned long long done,
                        unsigned long long n) { std::copy(from, from + 3 * n, xyz + 3 * done); });
}

unsigned long long PointCloudFile::getColors(unsigned long long first, unsigned long long count,
                                             unsigned short* rgb) const {
  if (mColor[0] < 0) {
    return 0;
  }
  const std::size_t length = mFile->layout().recordLength;
  const bool scaled = mFields[static_cast<std::size_t>(mColor[0])].valueType == kUint8;
  return forEachRun(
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
  return forEachRun(
      first, count,
      [&](const char* records, const double*, unsigned long long done, unsigned long long n) {
        for (unsigned long long i = 0; i < n; ++i) {
          const double v = value(field, 0, records + i * length);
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
  return forEachRun(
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
  if (mClass < 0) {
    return 0;
  }
  const Field& field = mFields[static_cast<std::size_t>(mClass)];
  const std::size_t length = mFile->layout().recordLength;
  return forEachRun(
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
  return forEachRun(
      first, count,
      [&](const char* records, const double*, unsigned long long done, unsigned long long n) {
        for (unsigned long long i = 0; i < n; ++i) {
          seconds[done + i] = value(field, 0, records + i * length);
        }
      });
}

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
  return 0;
}

unsigned long long PointCloudFile::getChunkCount() const {
  return (mFile->layout().count + kChunkPoints - 1) / kChunkPoints;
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
    } catch (const std::exception& error) {
      mLastError = error.what();
      return false;
    }
  }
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

unsigned long long PointCloudFile::getAttributeValues(unsigned long long attribute,
                                                      unsigned long long first,
                                                      unsigned long long count,
                                                      double* values) const {
  if (attribute >= mFields.size()) {
    return 0;
  }
  const Field& field = mFields[static_cast<std::size_t>(attribute)];
  const std::size_t length = mFile->layout().recordLength;
  return forEachRun(
      first, count,
      [&](const char* records, const double*, unsigned long long done, unsigned long long n) {
        double* out = values + done * field.components;
        for (unsigned long long i = 0; i < n; ++i) {
          for (unsigned c = 0; c < field.components; ++c) {
            *out++ = value(field, c, records + i * length);
          }
        }
      });
}

} // namespace LumerisSample
