// SPDX-License-Identifier: Apache-2.0
#include "formats/laz/LazContainer.h"

#include "common/io/LittleEndian.h"
#include "formats/las/LasLayout.h"

#include <string>

namespace LumerisSample {
namespace Laz {

namespace {

constexpr std::size_t kRecordFixedBytes = 34; // before the items
constexpr std::size_t kItemBytes = 6;

/// The item types of a record of `pointFormat`, in order, without the extra bytes.
std::vector<ItemType> standardItems(int pointFormat) {
  const Las::PointFormatLayout& f = Las::kPointFormats[pointFormat];
  std::vector<ItemType> types;
  if (pointFormat < Las::kFirstExtendedFormat) {
    types.push_back(ItemType::Point10);
    if (f.gpsTime >= 0) {
      types.push_back(ItemType::GpsTime11);
    }
    if (f.colour >= 0) {
      types.push_back(ItemType::Rgb12);
    }
    if (f.waveform >= 0) {
      types.push_back(ItemType::Wavepacket13);
    }
  } else {
    types.push_back(ItemType::Point14);
    if (f.colour >= 0) {
      types.push_back(f.nir >= 0 ? ItemType::RgbNir14 : ItemType::Rgb14);
    }
    if (f.waveform >= 0) {
      types.push_back(ItemType::Wavepacket14);
    }
  }
  return types;
}

std::uint16_t standardSize(ItemType type) {
  switch (type) {
  case ItemType::Point10:
    return 20;
  case ItemType::GpsTime11:
    return 8;
  case ItemType::Rgb12:
  case ItemType::Rgb14:
    return 6;
  case ItemType::Wavepacket13:
  case ItemType::Wavepacket14:
    return 29;
  case ItemType::Point14:
    return 30;
  case ItemType::RgbNir14:
    return 8;
  default:
    return 0;
  }
}

} // namespace

CompressorRecord CompressorRecord::parse(const char* data, std::size_t size) {
  if (size < kRecordFixedBytes) {
    throw DecodeError("compressor record of " + std::to_string(size) + " bytes is too short");
  }
  CompressorRecord r;
  const auto compressor = getLittle<std::uint16_t>(data);
  r.coder = getLittle<std::uint16_t>(data + 2);
  r.versionMajor = static_cast<unsigned char>(data[4]);
  r.versionMinor = static_cast<unsigned char>(data[5]);
  r.versionRevision = getLittle<std::uint16_t>(data + 6);
  r.options = getLittle<std::uint32_t>(data + 8);
  r.chunkSize = getLittle<std::uint32_t>(data + 12);
  r.specialEvlrCount = getLittle<std::int64_t>(data + 16);
  r.specialEvlrOffset = getLittle<std::int64_t>(data + 24);
  const auto items = getLittle<std::uint16_t>(data + 32);
  if (compressor < 1 || compressor > 3) {
    throw DecodeError("compressor " + std::to_string(compressor) + " is not one this reader knows");
  }
  r.compressor = static_cast<Compressor>(compressor);
  if (r.coder != 0) {
    throw DecodeError("coder " + std::to_string(r.coder) + " is not the arithmetic coder");
  }
  if (items == 0 || size < kRecordFixedBytes + kItemBytes * items) {
    throw DecodeError("compressor record of " + std::to_string(size) + " bytes cannot hold its " +
                      std::to_string(items) + " items");
  }
  if (r.chunkSize == 0 && r.compressor != Compressor::PointWise) { // one stream: no chunks
    throw DecodeError("compressor record gives chunks of 0 points");
  }
  for (unsigned i = 0; i < items; ++i) {
    const char* at = data + kRecordFixedBytes + kItemBytes * i;
    Item item;
    item.type = static_cast<ItemType>(getLittle<std::uint16_t>(at));
    item.size = getLittle<std::uint16_t>(at + 2);
    item.version = getLittle<std::uint16_t>(at + 4);
    r.items.push_back(item);
  }
  return r;
}

std::vector<char> CompressorRecord::bytes() const {
  std::vector<char> out(kRecordFixedBytes + kItemBytes * items.size());
  putLittle<std::uint16_t>(out.data(), static_cast<std::uint16_t>(compressor));
  putLittle<std::uint16_t>(out.data() + 2, coder);
  out[4] = static_cast<char>(versionMajor);
  out[5] = static_cast<char>(versionMinor);
  putLittle<std::uint16_t>(out.data() + 6, versionRevision);
  putLittle<std::uint32_t>(out.data() + 8, options);
  putLittle<std::uint32_t>(out.data() + 12, chunkSize);
  putLittle<std::int64_t>(out.data() + 16, specialEvlrCount);
  putLittle<std::int64_t>(out.data() + 24, specialEvlrOffset);
  putLittle<std::uint16_t>(out.data() + 32, static_cast<std::uint16_t>(items.size()));
  for (std::size_t i = 0; i < items.size(); ++i) {
    char* at = out.data() + kRecordFixedBytes + kItemBytes * i;
    putLittle<std::uint16_t>(at, static_cast<std::uint16_t>(items[i].type));
    putLittle<std::uint16_t>(at + 2, items[i].size);
    putLittle<std::uint16_t>(at + 4, items[i].version);
  }
  return out;
}

ItemList itemsForWriting(int pointFormat, unsigned recordLength) {
  if (Las::hasWaveform(pointFormat)) {
    throw DecodeError("point format " + std::to_string(pointFormat) +
                      " holds waveform packets, which are not compressed here");
  }
  const std::uint16_t version = pointFormat < Las::kFirstExtendedFormat ? 2 : 3;
  ItemList items;
  for (ItemType type : standardItems(pointFormat)) {
    items.push_back({type, standardSize(type), version});
  }
  const unsigned extra = recordLength - Las::kPointFormats[pointFormat].extraBytesAt;
  if (extra > 0) {
    items.push_back({version == 2 ? ItemType::Byte : ItemType::Byte14,
                     static_cast<std::uint16_t>(extra), version});
  }
  return items;
}

void checkItemsFit(const ItemList& items, int pointFormat, unsigned length) {
  const std::vector<ItemType> types = standardItems(pointFormat);
  const ItemType extraType =
      pointFormat < Las::kFirstExtendedFormat ? ItemType::Byte : ItemType::Byte14;
  bool fit = items.size() == types.size() || items.size() == types.size() + 1;
  for (std::size_t i = 0; fit && i < items.size(); ++i) {
    fit = items[i].type == (i < types.size() ? types[i] : extraType);
  }
  if (!fit || recordLength(items) != length) {
    throw DecodeError("the compressor record's items do not make records of point format " +
                      std::to_string(pointFormat) + " and " + std::to_string(length) + " bytes");
  }
}

void decodeChunkTable(const unsigned char* data, std::size_t size, std::uint32_t chunkCount,
                      bool variable, std::vector<std::uint32_t>& counts,
                      std::vector<std::uint32_t>& sizes) {
  counts.clear();
  sizes.clear();
  ArithmeticDecoder decoder(data, size);
  decoder.start();
  IntegerCoder coder(32, 2, true);
  for (std::uint32_t i = 0; i < chunkCount; ++i) {
    if (variable) {
      counts.push_back(static_cast<std::uint32_t>(
          coder.decode(decoder, i ? static_cast<std::int32_t>(counts.back()) : 0, 0)));
    }
    sizes.push_back(static_cast<std::uint32_t>(
        coder.decode(decoder, i ? static_cast<std::int32_t>(sizes.back()) : 0, 1)));
  }
}

std::vector<unsigned char> encodeChunkTable(const std::vector<std::uint32_t>& counts,
                                            const std::vector<std::uint32_t>& sizes,
                                            bool variable) {
  std::vector<unsigned char> out(8, 0);
  putLittle<std::uint32_t>(reinterpret_cast<char*>(out.data()) + 4,
                           static_cast<std::uint32_t>(sizes.size()));
  if (sizes.empty()) {
    return out;
  }
  ArithmeticEncoder encoder(out);
  IntegerCoder coder(32, 2, false);
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    if (variable) {
      coder.encode(encoder, i ? static_cast<std::int32_t>(counts[i - 1]) : 0,
                   static_cast<std::int32_t>(counts[i]), 0);
    }
    coder.encode(encoder, i ? static_cast<std::int32_t>(sizes[i - 1]) : 0,
                 static_cast<std::int32_t>(sizes[i]), 1);
  }
  encoder.done();
  return out;
}

} // namespace Laz
} // namespace LumerisSample
