// SPDX-License-Identifier: Apache-2.0
#include "formats/laz/LazLayered.h"

#include "formats/laz/LazPrediction.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

namespace LumerisSample {
namespace Laz {

namespace {

constexpr unsigned kChannels = 4;
constexpr unsigned kPoint14Size = 30;

// ---- Bytes and integers --------------------------------------------------------------------

void append32(std::vector<unsigned char>& out, std::uint32_t v) {
  unsigned char bytes[4];
  store32(bytes, v);
  out.insert(out.end(), bytes, bytes + 4);
}

// Two's-complement wrap of a 64-bit value into 32 bits, as the format's 32-bit arithmetic does.
std::int32_t wrap32(std::int64_t v) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(v)));
}

// The symbol model in `slot`, made on first use: models begin uniform, so making them late codes
// the same as making them at the chunk's start.
SymbolModel& model(std::optional<SymbolModel>& slot, unsigned symbols, bool forDecoding) {
  if (!slot) {
    slot.emplace(symbols, forDecoding);
  }
  return *slot;
}

// ---- Layers --------------------------------------------------------------------------------

// One layer being written: its own stream, and whether any point changed its field (an
// unchanged layer is stored empty).
struct LayerOut {
  std::vector<unsigned char> bytes;
  ArithmeticEncoder encoder{bytes};
  bool changed = false;

  LayerOut() = default;
  LayerOut(const LayerOut&) = delete;
  LayerOut& operator=(const LayerOut&) = delete;

  // Ends the stream; `always` keeps it when no point changed the field.
  void finish(bool always) {
    if (changed || always) {
      encoder.done();
    } else {
      bytes.clear();
    }
  }
};

// One layer being read: absent when stored empty.
struct LayerIn {
  std::optional<ArithmeticDecoder> decoder;

  void begin(const unsigned char* data, std::size_t size) {
    decoder.reset();
    if (size != 0) {
      decoder.emplace(data, size);
      decoder->start();
    }
  }
  explicit operator bool() const { return decoder.has_value(); }
  ArithmeticDecoder& operator*() { return *decoder; }
};

// The layers of a chunk as stored: the byte count of each, then their bytes.
class LayerTable {
public:
  // Reads `layers` byte counts at `data` (`size` bytes) and checks their bytes follow.
  LayerTable(const unsigned char* data, std::size_t size, unsigned layers)
      : mData(data + 4 * std::size_t{layers}) {
    if (size / 4 < layers) {
      throw DecodeError("the layer sizes end early");
    }
    std::size_t total = 0;
    for (unsigned i = 0; i < layers; ++i) {
      mSizes.push_back(load32(data + 4 * std::size_t{i}));
      total += mSizes.back();
      if (total > size - 4 * std::size_t{layers}) {
        throw DecodeError("layer " + std::to_string(i) + " ends past the chunk");
      }
    }
  }

  // Starts `layer` over the next layer's bytes.
  void take(LayerIn& layer) {
    const std::size_t size = mSizes.at(mNext++);
    layer.begin(mData, size);
    mData += size;
  }

private:
  const unsigned char* mData;
  std::vector<std::uint32_t> mSizes;
  std::size_t mNext = 0;
};

// ---- POINT14 -------------------------------------------------------------------------------

// The context classes of a return (number of returns n, return number r, 0 to 15 each): six for
// X and Y, and the distance from the last return (at most 7) for Z.
constexpr std::uint8_t kReturnMap6[16][16] = {
    {0, 1, 2, 3, 4, 5, 3, 4, 4, 5, 5, 5, 5, 5, 5, 5},
    {1, 0, 1, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3},
    {2, 1, 2, 4, 4, 4, 4, 4, 4, 4, 4, 3, 3, 3, 3, 3},
    {3, 3, 4, 5, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4},
    {4, 3, 4, 4, 5, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4},
    {5, 3, 4, 4, 4, 5, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4},
    {3, 3, 4, 4, 4, 4, 5, 4, 4, 4, 4, 4, 4, 4, 4, 4},
    {4, 3, 4, 4, 4, 4, 4, 5, 4, 4, 4, 4, 4, 4, 4, 4},
    {4, 3, 4, 4, 4, 4, 4, 4, 5, 4, 4, 4, 4, 4, 4, 4},
    {5, 3, 4, 4, 4, 4, 4, 4, 4, 5, 4, 4, 4, 4, 4, 4},
    {5, 3, 4, 4, 4, 4, 4, 4, 4, 4, 5, 4, 4, 4, 4, 4},
    {5, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 4, 4, 4},
    {5, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 4, 4},
    {5, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 4},
    {5, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5},
    {5, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5},
};

unsigned returnLevel(unsigned n, unsigned r) {
  const unsigned distance = n > r ? n - r : r - n;
  return distance < 7 ? distance : 7;
}

// A LAS 1.4 point record (formats 6 to 10, first 30 bytes) as fields.
struct Point14 {
  std::int32_t x = 0, y = 0, z = 0;
  std::uint16_t intensity = 0;
  unsigned returnNumber = 0, numberOfReturns = 0;
  unsigned classFlags = 0, channel = 0, scanDirection = 0, edge = 0;
  unsigned classification = 0, userData = 0;
  std::uint16_t scanAngle = 0; // as stored: the signed value's bits
  std::uint16_t pointSource = 0;
  std::uint64_t gpsTime = 0; // the double's bits
  bool gpsTimeChanged = false;

  static Point14 parse(const unsigned char* p) {
    Point14 point;
    point.x = static_cast<std::int32_t>(load32(p));
    point.y = static_cast<std::int32_t>(load32(p + 4));
    point.z = static_cast<std::int32_t>(load32(p + 8));
    point.intensity = load16(p + 12);
    point.returnNumber = p[14] & 0x0Fu;
    point.numberOfReturns = p[14] >> 4;
    point.classFlags = p[15] & 0x0Fu;
    point.channel = (p[15] >> 4) & 0x03u;
    point.scanDirection = (p[15] >> 6) & 1u;
    point.edge = p[15] >> 7;
    point.classification = p[16];
    point.userData = p[17];
    point.scanAngle = load16(p + 18);
    point.pointSource = load16(p + 20);
    point.gpsTime = load32(p + 22) | static_cast<std::uint64_t>(load32(p + 26)) << 32;
    return point;
  }

  void store(unsigned char* p) const {
    store32(p, static_cast<std::uint32_t>(x));
    store32(p + 4, static_cast<std::uint32_t>(y));
    store32(p + 8, static_cast<std::uint32_t>(z));
    store16(p + 12, intensity);
    p[14] = static_cast<unsigned char>(returnNumber | numberOfReturns << 4);
    p[15] = static_cast<unsigned char>(classFlags | channel << 4 | scanDirection << 6 | edge << 7);
    p[16] = static_cast<unsigned char>(classification);
    p[17] = static_cast<unsigned char>(userData);
    store16(p + 18, scanAngle);
    store16(p + 20, pointSource);
    store32(p + 22, static_cast<std::uint32_t>(gpsTime));
    store32(p + 26, static_cast<std::uint32_t>(gpsTime >> 32));
  }

  // Edge of flight line, scan direction and the four classification flags: the flags symbol.
  unsigned flags() const { return edge << 5 | scanDirection << 4 | classFlags; }

  // Whether this point was a first (1) and/or last (2) return, and its GPS time changed (4).
  unsigned returnContext() const {
    return (returnNumber == 1 ? 1u : 0u) + (returnNumber >= numberOfReturns ? 2u : 0u) +
           (gpsTimeChanged ? 4u : 0u);
  }
};

// GPS time multipliers of the last difference coded directly, and the symbols past them: a new
// sequence, then a switch to one of the other three. A time is coded only when it changed, so
// no symbol says "unchanged". After a difference of zero: a 32-bit difference (0), a new
// sequence (1), a switch (2 to 4).
constexpr int kGpsMulti = 500;
constexpr int kGpsMultiMinus = -10;
constexpr unsigned kGpsCodeFull = kGpsMulti - kGpsMultiMinus + 1;
constexpr unsigned kGpsMultiSymbols = kGpsCodeFull + 4;
constexpr unsigned kGpsZeroDiffSymbols = 5;

// The multiplier between a time difference and the last one, rounded to the nearest integer in
// single precision, held to the range coded directly (kGpsMultiMinus to kGpsMulti).
int gpsMultiplier(std::int32_t difference, std::int32_t last) {
  const float ratio = static_cast<float>(difference) / static_cast<float>(last);
  const float rounded = ratio >= 0 ? ratio + 0.5f : ratio - 0.5f;
  if (rounded >= static_cast<float>(kGpsMulti)) {
    return kGpsMulti;
  }
  if (rounded <= static_cast<float>(kGpsMultiMinus)) {
    return kGpsMultiMinus;
  }
  return static_cast<int>(rounded);
}

// Whether a time difference fits 32 bits, as the 32-bit difference `out`.
bool smallDifference(std::uint64_t to, std::uint64_t from, std::int32_t& out) {
  const auto difference = static_cast<std::int64_t>(to - from);
  out = wrap32(difference);
  return difference == out;
}

// What one scanner channel codes its points against.
struct Point14Context {
  explicit Point14Context(const Point14& seed, bool forDecoding)
      : decoding(forDecoding)
      , last(seed)
      , dX(32, 2, forDecoding)
      , dY(32, 22, forDecoding)
      , z(32, 20, forDecoding)
      , intensity(16, 4, forDecoding)
      , scanAngle(16, 2, forDecoding)
      , pointSource(16, 1, forDecoding)
      , gps(32, 9, forDecoding) {
    last.gpsTimeChanged = false;
    lastIntensity.fill(seed.intensity);
    lastZ.fill(seed.z);
    lastGps[0] = seed.gpsTime;
  }

  bool decoding;
  Point14 last;
  std::array<std::optional<SymbolModel>, 8> changedValues;
  std::optional<SymbolModel> channel; // the step to the next channel, 1 to 3
  std::array<std::optional<SymbolModel>, 16> numberOfReturns, returnNumber;
  std::optional<SymbolModel> returnNumberGpsSame;
  IntegerCoder dX, dY, z;
  std::array<std::optional<SymbolModel>, 64> classification, flags, userData;
  IntegerCoder intensity, scanAngle, pointSource;
  std::optional<SymbolModel> gpsMulti, gpsZeroDiff;
  IntegerCoder gps;

  std::array<std::uint16_t, 8> lastIntensity{};
  std::array<Median5, 12> xDiff, yDiff;
  std::array<std::int32_t, 8> lastZ{};
  std::array<std::uint64_t, 4> lastGps{};
  std::array<std::int32_t, 4> lastGpsDiff{};
  std::array<int, 4> multiExtreme{};
  unsigned gpsLast = 0, gpsNext = 0;

  SymbolModel& symbols(std::optional<SymbolModel>& slot, unsigned count) {
    return model(slot, count, decoding);
  }

  // Contexts of the integer coders for Y and Z, from the bit lengths of the X (and Y) correctors.
  unsigned yContext(unsigned n) const {
    const unsigned k = dX.k();
    return (n == 1 ? 1u : 0u) + (k < 20 ? (k & ~1u) : 20u);
  }
  unsigned zContext(unsigned n) const {
    const unsigned k = (dX.k() + dY.k()) / 2;
    return (n == 1 ? 1u : 0u) + (k < 18 ? (k & ~1u) : 18u);
  }

  // A difference that replaces the last one after more than three extreme multipliers.
  void extreme(std::int32_t difference) {
    if (++multiExtreme[gpsLast] > 3) {
      lastGpsDiff[gpsLast] = difference;
      multiExtreme[gpsLast] = 0;
    }
  }
};

// Whether this point is a first (2) and/or last (1) return.
unsigned currentReturnContext(unsigned r, unsigned n) {
  return (r == 1 ? 2u : 0u) + (r >= n ? 1u : 0u);
}

// The four scanner channels' contexts; a channel's context is made when it first appears,
// begun from the last point of the channel before it.
class Point14Contexts {
public:
  explicit Point14Contexts(bool forDecoding)
      : mDecoding(forDecoding) {}

  void begin(const Point14& first) {
    for (std::optional<Point14Context>& context : mContexts) {
      context.reset();
    }
    mCurrent = first.channel;
    mContexts[mCurrent].emplace(first, mDecoding);
  }

  unsigned current() const { return mCurrent; }
  Point14Context& context() { return *mContexts[mCurrent]; }
  bool exists(unsigned channel) const { return mContexts[channel].has_value(); }
  Point14Context& at(unsigned channel) { return *mContexts[channel]; }

  void switchTo(unsigned channel) {
    if (!mContexts[channel]) {
      mContexts[channel].emplace(mContexts[mCurrent]->last, mDecoding);
    }
    mCurrent = channel;
  }

private:
  bool mDecoding;
  std::array<std::optional<Point14Context>, kChannels> mContexts;
  unsigned mCurrent = 0;
};

enum Point14Layer : unsigned {
  kReturnsXY,
  kZ,
  kClassification,
  kFlags,
  kIntensity,
  kScanAngle,
  kUserData,
  kPointSource,
  kGpsTime,
  kPoint14Layers
};

class Point14Decoder {
public:
  void begin(const unsigned char* first, LayerTable& layers) {
    mContexts.begin(Point14::parse(first));
    for (LayerIn& layer : mLayers) {
      layers.take(layer);
    }
    if (!mLayers[kReturnsXY]) {
      throw DecodeError("the layer of returns and X and Y is empty");
    }
  }

  unsigned channel() const { return mContexts.current(); }

  void decode(unsigned char* record) {
    ArithmeticDecoder& xy = *mLayers[kReturnsXY];
    const unsigned lpr = mContexts.context().last.returnContext();
    const unsigned changed =
        xy.decodeSymbol(mContexts.context().symbols(mContexts.context().changedValues[lpr], 128));
    if (changed & (1u << 6)) {
      const unsigned step =
          xy.decodeSymbol(mContexts.context().symbols(mContexts.context().channel, 3)) + 1;
      const unsigned channel = (mContexts.current() + step) % kChannels;
      mContexts.switchTo(channel);
      mContexts.context().last.channel = channel;
    }
    Point14Context& c = mContexts.context();
    Point14& p = c.last;
    const bool pointSourceChanged = (changed & (1u << 5)) != 0;
    const bool gpsChanged = (changed & (1u << 4)) != 0;
    const bool scanAngleChanged = (changed & (1u << 3)) != 0;

    const unsigned lastN = p.numberOfReturns;
    const unsigned lastR = p.returnNumber;
    const unsigned n =
        (changed & (1u << 2)) ? xy.decodeSymbol(c.symbols(c.numberOfReturns[lastN], 16)) : lastN;
    unsigned r = lastR;
    switch (changed & 3u) {
    case 1:
      r = (lastR + 1) % 16;
      break;
    case 2:
      r = (lastR + 15) % 16;
      break;
    case 3:
      r = gpsChanged ? xy.decodeSymbol(c.symbols(c.returnNumber[lastR], 16))
                     : (lastR + xy.decodeSymbol(c.symbols(c.returnNumberGpsSame, 13)) + 2) % 16;
      break;
    default:
      break;
    }
    p.numberOfReturns = n;
    p.returnNumber = r;
    const unsigned m = kReturnMap6[n][r];
    const unsigned l = returnLevel(n, r);
    const unsigned cpr = currentReturnContext(r, n);
    const unsigned medianIndex = m << 1 | (gpsChanged ? 1u : 0u);

    const std::int32_t dx = c.dX.decode(xy, c.xDiff[medianIndex].get(), n == 1 ? 1 : 0);
    p.x = wrap32(std::int64_t{p.x} + dx);
    c.xDiff[medianIndex].add(dx);
    const std::int32_t dy = c.dY.decode(xy, c.yDiff[medianIndex].get(), c.yContext(n));
    p.y = wrap32(std::int64_t{p.y} + dy);
    c.yDiff[medianIndex].add(dy);

    if (mLayers[kZ]) {
      p.z = c.z.decode(*mLayers[kZ], c.lastZ[l], c.zContext(n));
      c.lastZ[l] = p.z;
    }
    if (mLayers[kClassification]) {
      const unsigned index = (p.classification & 0x1Fu) << 1 | (cpr == 3 ? 1u : 0u);
      p.classification =
          mLayers[kClassification].decoder->decodeSymbol(c.symbols(c.classification[index], 256));
    }
    if (mLayers[kFlags]) {
      const unsigned flags =
          mLayers[kFlags].decoder->decodeSymbol(c.symbols(c.flags[p.flags()], 64));
      p.edge = flags >> 5 & 1u;
      p.scanDirection = flags >> 4 & 1u;
      p.classFlags = flags & 0x0Fu;
    }
    if (mLayers[kIntensity]) {
      const unsigned index = cpr << 1 | (gpsChanged ? 1u : 0u);
      p.intensity = static_cast<std::uint16_t>(
          c.intensity.decode(*mLayers[kIntensity], c.lastIntensity[index], cpr));
      c.lastIntensity[index] = p.intensity;
    }
    if (scanAngleChanged) {
      p.scanAngle = static_cast<std::uint16_t>(
          c.scanAngle.decode(required(kScanAngle, "scan angle"),
                             static_cast<std::int16_t>(p.scanAngle), gpsChanged ? 1 : 0));
    }
    if (mLayers[kUserData]) {
      p.userData =
          mLayers[kUserData].decoder->decodeSymbol(c.symbols(c.userData[p.userData / 4], 256));
    }
    if (pointSourceChanged) {
      p.pointSource = static_cast<std::uint16_t>(
          c.pointSource.decode(required(kPointSource, "point source"), p.pointSource));
    }
    if (gpsChanged) {
      decodeGpsTime(c, required(kGpsTime, "GPS time"));
      p.gpsTime = c.lastGps[c.gpsLast];
    }
    p.gpsTimeChanged = gpsChanged;
    p.store(record);
  }

private:
  ArithmeticDecoder& required(Point14Layer layer, const char* what) {
    if (!mLayers[layer]) {
      throw DecodeError(std::string("the ") + what + " changes but its layer is empty");
    }
    return *mLayers[layer];
  }

  // The next time of the context's current sequence, or of another it switches to.
  static void decodeGpsTime(Point14Context& c, ArithmeticDecoder& d) {
    for (unsigned switches = 0;; ++switches) {
      if (switches > 3) {
        throw DecodeError("the GPS time switches sequences in a loop");
      }
      unsigned& last = c.gpsLast;
      if (c.lastGpsDiff[last] == 0) {
        const unsigned symbol = d.decodeSymbol(c.symbols(c.gpsZeroDiff, kGpsZeroDiffSymbols));
        if (symbol == 0) {
          const std::int32_t difference = c.gps.decode(d, 0, 0);
          c.lastGpsDiff[last] = difference;
          c.lastGps[last] += static_cast<std::uint64_t>(std::int64_t{difference});
          c.multiExtreme[last] = 0;
        } else if (symbol == 1) {
          startSequence(c, d);
        } else {
          last = (last + symbol - 1) & 3u;
          continue;
        }
        return;
      }
      const unsigned symbol = d.decodeSymbol(c.symbols(c.gpsMulti, kGpsMultiSymbols));
      if (symbol < kGpsCodeFull) {
        c.lastGps[last] +=
            static_cast<std::uint64_t>(std::int64_t{multipliedDifference(c, d, symbol)});
      } else if (symbol == kGpsCodeFull) {
        startSequence(c, d);
      } else if (symbol > kGpsCodeFull) {
        last = (last + symbol - kGpsCodeFull) & 3u;
        continue;
      }
      return;
    }
  }

  static std::int32_t multipliedDifference(Point14Context& c, ArithmeticDecoder& d,
                                           unsigned symbol) {
    const std::int32_t lastDiff = c.lastGpsDiff[c.gpsLast];
    if (symbol == 1) {
      c.multiExtreme[c.gpsLast] = 0;
      return c.gps.decode(d, lastDiff, 1);
    }
    if (symbol == 0) {
      const std::int32_t difference = c.gps.decode(d, 0, 7);
      c.extreme(difference);
      return difference;
    }
    if (symbol < static_cast<unsigned>(kGpsMulti)) {
      const int multi = static_cast<int>(symbol);
      return c.gps.decode(d, wrap32(std::int64_t{multi} * lastDiff), multi < 10 ? 2 : 3);
    }
    if (symbol == static_cast<unsigned>(kGpsMulti)) {
      const std::int32_t difference =
          c.gps.decode(d, wrap32(std::int64_t{kGpsMulti} * lastDiff), 4);
      c.extreme(difference);
      return difference;
    }
    const int multi = kGpsMulti - static_cast<int>(symbol);
    if (multi > kGpsMultiMinus) {
      return c.gps.decode(d, wrap32(std::int64_t{multi} * lastDiff), 5);
    }
    const std::int32_t difference =
        c.gps.decode(d, wrap32(std::int64_t{kGpsMultiMinus} * lastDiff), 6);
    c.extreme(difference);
    return difference;
  }

  static void startSequence(Point14Context& c, ArithmeticDecoder& d) {
    c.gpsNext = (c.gpsNext + 1) & 3u;
    const auto high = static_cast<std::uint32_t>(
        c.gps.decode(d, static_cast<std::int32_t>(c.lastGps[c.gpsLast] >> 32), 8));
    const std::uint32_t low = d.readInt();
    c.lastGps[c.gpsNext] = std::uint64_t{high} << 32 | low;
    c.gpsLast = c.gpsNext;
    c.lastGpsDiff[c.gpsLast] = 0;
    c.multiExtreme[c.gpsLast] = 0;
  }

  Point14Contexts mContexts{true};
  std::array<LayerIn, kPoint14Layers> mLayers;
};

class Point14Encoder {
public:
  void begin(const unsigned char* first) {
    mContexts.begin(Point14::parse(first));
    for (auto& layer : mLayers) {
      layer = std::make_unique<LayerOut>();
    }
  }

  unsigned channel() const { return mContexts.current(); }

  void encode(const unsigned char* record) {
    const Point14 item = Point14::parse(record);
    const unsigned channel = item.channel;
    const unsigned oldChannel = mContexts.current();
    const Point14& before =
        mContexts.exists(channel) ? mContexts.at(channel).last : mContexts.context().last;
    const bool pointSourceChanged = before.pointSource != item.pointSource;
    const bool gpsChanged = before.gpsTime != item.gpsTime;
    const bool scanAngleChanged = before.scanAngle != item.scanAngle;
    const unsigned lastN = before.numberOfReturns;
    const unsigned lastR = before.returnNumber;
    const unsigned n = item.numberOfReturns;
    const unsigned r = item.returnNumber;
    unsigned changed = (channel != oldChannel ? 1u << 6 : 0u) |
                       (pointSourceChanged ? 1u << 5 : 0u) | (gpsChanged ? 1u << 4 : 0u) |
                       (scanAngleChanged ? 1u << 3 : 0u) | (n != lastN ? 1u << 2 : 0u);
    if (r != lastR) {
      changed |= r == (lastR + 1) % 16 ? 1u : (r == (lastR + 15) % 16 ? 2u : 3u);
    }

    ArithmeticEncoder& xy = mLayers[kReturnsXY]->encoder;
    Point14Context& old = mContexts.context();
    xy.encodeSymbol(old.symbols(old.changedValues[old.last.returnContext()], 128), changed);
    if (channel != oldChannel) {
      xy.encodeSymbol(old.symbols(old.channel, 3),
                      (channel + kChannels - oldChannel) % kChannels - 1);
      mContexts.switchTo(channel);
    }
    Point14Context& c = mContexts.context();
    const Point14 last = c.last;

    if (changed & (1u << 2)) {
      xy.encodeSymbol(c.symbols(c.numberOfReturns[lastN], 16), n);
    }
    if ((changed & 3u) == 3u) {
      if (gpsChanged) {
        xy.encodeSymbol(c.symbols(c.returnNumber[lastR], 16), r);
      } else {
        xy.encodeSymbol(c.symbols(c.returnNumberGpsSame, 13), (r + 16 - lastR) % 16 - 2);
      }
    }
    const unsigned m = kReturnMap6[n][r];
    const unsigned l = returnLevel(n, r);
    const unsigned cpr = currentReturnContext(r, n);
    const unsigned medianIndex = m << 1 | (gpsChanged ? 1u : 0u);

    const std::int32_t dx = wrap32(std::int64_t{item.x} - last.x);
    c.dX.encode(xy, c.xDiff[medianIndex].get(), dx, n == 1 ? 1 : 0);
    c.xDiff[medianIndex].add(dx);
    const std::int32_t dy = wrap32(std::int64_t{item.y} - last.y);
    c.dY.encode(xy, c.yDiff[medianIndex].get(), dy, c.yContext(n));
    c.yDiff[medianIndex].add(dy);

    LayerOut& z = *mLayers[kZ];
    c.z.encode(z.encoder, c.lastZ[l], item.z, c.zContext(n));
    c.lastZ[l] = item.z;
    z.changed |= item.z != last.z;

    LayerOut& classification = *mLayers[kClassification];
    const unsigned classIndex = (last.classification & 0x1Fu) << 1 | (cpr == 3 ? 1u : 0u);
    classification.encoder.encodeSymbol(c.symbols(c.classification[classIndex], 256),
                                        item.classification);
    classification.changed |= item.classification != last.classification;

    LayerOut& flags = *mLayers[kFlags];
    flags.encoder.encodeSymbol(c.symbols(c.flags[last.flags()], 64), item.flags());
    flags.changed |= item.flags() != last.flags();

    LayerOut& intensity = *mLayers[kIntensity];
    const unsigned intensityIndex = cpr << 1 | (gpsChanged ? 1u : 0u);
    c.intensity.encode(intensity.encoder, c.lastIntensity[intensityIndex], item.intensity, cpr);
    c.lastIntensity[intensityIndex] = item.intensity;
    intensity.changed |= item.intensity != last.intensity;

    if (scanAngleChanged) {
      LayerOut& scanAngle = *mLayers[kScanAngle];
      c.scanAngle.encode(scanAngle.encoder, static_cast<std::int16_t>(last.scanAngle),
                         static_cast<std::int16_t>(item.scanAngle), gpsChanged ? 1 : 0);
      scanAngle.changed = true;
    }

    LayerOut& userData = *mLayers[kUserData];
    userData.encoder.encodeSymbol(c.symbols(c.userData[last.userData / 4], 256), item.userData);
    userData.changed |= item.userData != last.userData;

    if (pointSourceChanged) {
      LayerOut& pointSource = *mLayers[kPointSource];
      c.pointSource.encode(pointSource.encoder, last.pointSource, item.pointSource);
      pointSource.changed = true;
    }
    if (gpsChanged) {
      LayerOut& gps = *mLayers[kGpsTime];
      encodeGpsTime(c, gps.encoder, item.gpsTime);
      gps.changed = true;
    }
    c.last = item;
    c.last.gpsTimeChanged = gpsChanged;
  }

  // Ends the layers; the first always holds a stream.
  void finish(std::vector<std::unique_ptr<LayerOut>>& layers) {
    for (unsigned i = 0; i < kPoint14Layers; ++i) {
      mLayers[i]->finish(i == kReturnsXY);
      layers.push_back(std::move(mLayers[i]));
    }
  }

private:
  static void encodeGpsTime(Point14Context& c, ArithmeticEncoder& e, std::uint64_t time) {
    for (;;) {
      unsigned& last = c.gpsLast;
      std::int32_t difference = 0;
      const bool small = smallDifference(time, c.lastGps[last], difference);
      if (c.lastGpsDiff[last] == 0) {
        SymbolModel& zeroDiff = c.symbols(c.gpsZeroDiff, kGpsZeroDiffSymbols);
        if (small) {
          e.encodeSymbol(zeroDiff, 0);
          c.gps.encode(e, 0, difference, 0);
          c.lastGpsDiff[last] = difference;
          c.multiExtreme[last] = 0;
          c.lastGps[last] = time;
          return;
        }
        const unsigned other = otherSequence(c, time);
        if (other != 0) {
          e.encodeSymbol(zeroDiff, other + 1);
          last = (last + other) & 3u;
          continue;
        }
        e.encodeSymbol(zeroDiff, 1);
        startSequence(c, e, time);
        return;
      }
      SymbolModel& multi = c.symbols(c.gpsMulti, kGpsMultiSymbols);
      if (small) {
        encodeMultiplied(c, e, multi, difference);
        c.lastGps[last] = time;
        return;
      }
      const unsigned other = otherSequence(c, time);
      if (other != 0) {
        e.encodeSymbol(multi, kGpsCodeFull + other);
        last = (last + other) & 3u;
        continue;
      }
      e.encodeSymbol(multi, kGpsCodeFull);
      startSequence(c, e, time);
      return;
    }
  }

  // The first of the other three sequences (1 to 3 after the current one) whose last time is
  // within 32 bits of `time`, or 0.
  static unsigned otherSequence(const Point14Context& c, std::uint64_t time) {
    for (unsigned i = 1; i < 4; ++i) {
      std::int32_t ignored = 0;
      if (smallDifference(time, c.lastGps[(c.gpsLast + i) & 3u], ignored)) {
        return i;
      }
    }
    return 0;
  }

  static void encodeMultiplied(Point14Context& c, ArithmeticEncoder& e, SymbolModel& symbols,
                               std::int32_t difference) {
    const std::int32_t lastDiff = c.lastGpsDiff[c.gpsLast];
    const int multi = gpsMultiplier(difference, lastDiff);
    if (multi == 1) {
      e.encodeSymbol(symbols, 1);
      c.gps.encode(e, lastDiff, difference, 1);
      c.multiExtreme[c.gpsLast] = 0;
    } else if (multi > 0 && multi < kGpsMulti) {
      e.encodeSymbol(symbols, static_cast<unsigned>(multi));
      c.gps.encode(e, wrap32(std::int64_t{multi} * lastDiff), difference, multi < 10 ? 2 : 3);
    } else if (multi == kGpsMulti) {
      e.encodeSymbol(symbols, static_cast<unsigned>(kGpsMulti));
      c.gps.encode(e, wrap32(std::int64_t{kGpsMulti} * lastDiff), difference, 4);
      c.extreme(difference);
    } else if (multi < 0 && multi > kGpsMultiMinus) {
      e.encodeSymbol(symbols, static_cast<unsigned>(kGpsMulti - multi));
      c.gps.encode(e, wrap32(std::int64_t{multi} * lastDiff), difference, 5);
    } else if (multi == kGpsMultiMinus) {
      e.encodeSymbol(symbols, static_cast<unsigned>(kGpsMulti - kGpsMultiMinus));
      c.gps.encode(e, wrap32(std::int64_t{kGpsMultiMinus} * lastDiff), difference, 6);
      c.extreme(difference);
    } else {
      e.encodeSymbol(symbols, 0);
      c.gps.encode(e, 0, difference, 7);
      c.extreme(difference);
    }
  }

  static void startSequence(Point14Context& c, ArithmeticEncoder& e, std::uint64_t time) {
    c.gps.encode(e, static_cast<std::int32_t>(c.lastGps[c.gpsLast] >> 32),
                 static_cast<std::int32_t>(time >> 32), 8);
    e.writeInt(static_cast<std::uint32_t>(time));
    c.gpsNext = (c.gpsNext + 1) & 3u;
    c.gpsLast = c.gpsNext;
    c.lastGps[c.gpsLast] = time;
    c.lastGpsDiff[c.gpsLast] = 0;
    c.multiExtreme[c.gpsLast] = 0;
  }

  Point14Contexts mContexts{false};
  std::array<std::unique_ptr<LayerOut>, kPoint14Layers> mLayers;
};

// ---- RGB14, RGBNIR14, BYTE14 ---------------------------------------------------------------

// The number the items after POINT14 switch contexts on, point by point: the point's scanner
// channel where it differs from the point before's, else 0 (so a chunk that changes channel
// brings those items back to context 0 on every point that keeps its channel).
class ItemChannel {
public:
  void begin(unsigned firstChannel) { mPrevious = firstChannel; }

  unsigned next(unsigned channel) {
    const unsigned switched = channel != mPrevious ? channel : 0u;
    mPrevious = channel;
    return switched;
  }

private:
  unsigned mPrevious = 0;
};

// The contexts of an item after POINT14 in a chunk, one a channel number (ItemChannel), each
// with its models and last bytes; the chunk's first point begins the context of its scanner
// channel. On a switch to a context not yet used in the chunk, the context is begun from the
// last bytes of the context before, and the point is coded against and into its own last bytes.
// On a switch to a context used before, the point is coded with that context's models but
// against, and into, the last bytes of the context before the switch; the context's own last
// bytes stay as they were for its next point.
template <typename Models> class ChannelContexts {
public:
  struct Selected {
    Models& models;
    std::vector<unsigned char>& last;
  };

  explicit ChannelContexts(unsigned size)
      : mSize(size) {}

  void begin(const unsigned char* first, unsigned channel) {
    for (std::optional<Models>& context : mContexts) {
      context.reset();
    }
    mCurrent = channel;
    mContexts[channel].emplace();
    mContexts[channel]->last.assign(first, first + mSize);
  }

  // The models and the last bytes of a point on channel number `channel` (below kChannels).
  Selected select(unsigned channel) {
    Models* lastOwner = &*mContexts[mCurrent];
    if (channel != mCurrent) {
      mCurrent = channel;
      if (!mContexts[channel]) {
        mContexts[channel].emplace();
        mContexts[channel]->last = lastOwner->last;
        lastOwner = &*mContexts[channel];
      }
    }
    return {*mContexts[mCurrent], lastOwner->last};
  }

private:
  unsigned mSize;
  std::array<std::optional<Models>, kChannels> mContexts;
  unsigned mCurrent = 0;
};

struct RgbModels {
  std::vector<unsigned char> last;
  std::optional<SymbolModel> used;
  std::array<std::optional<SymbolModel>, 6> diff;
  std::optional<SymbolModel> nirUsed;
  std::array<std::optional<SymbolModel>, 2> nirDiff;
};

struct Rgb {
  std::array<unsigned, 3> c{};
  static Rgb load(const unsigned char* p) { return {{load16(p), load16(p + 2), load16(p + 4)}}; }
  void store(unsigned char* p) const {
    for (unsigned i = 0; i < 3; ++i) {
      store16(p + 2 * i, c[i]);
    }
  }
  unsigned low(unsigned i) const { return c[i] & 0xFFu; }
  unsigned high(unsigned i) const { return c[i] >> 8; }
  /// Byte `b` (0 low, 1 high) of red, green and blue.
  ColourByte byte(unsigned b) const {
    return {static_cast<int>((c[0] >> (8 * b)) & 0xFFu),
            static_cast<int>((c[1] >> (8 * b)) & 0xFFu),
            static_cast<int>((c[2] >> (8 * b)) & 0xFFu)};
  }
};

// Which bytes of the colour changed from `last` (bits 0 to 5: low and high byte of red, green
// and blue) and whether green and blue differ from red (bit 6).
unsigned rgbChanges(const Rgb& item, const Rgb& last) {
  unsigned sym = 0;
  for (unsigned i = 0; i < 3; ++i) {
    sym |= (item.low(i) != last.low(i) ? 1u : 0u) << (2 * i);
    sym |= (item.high(i) != last.high(i) ? 1u : 0u) << (2 * i + 1);
  }
  const bool grey = item.low(0) == item.low(1) && item.low(0) == item.low(2) &&
                    item.high(0) == item.high(1) && item.high(0) == item.high(2);
  return sym | (grey ? 0u : 1u << 6);
}

void encodeRgb(ArithmeticEncoder& e, RgbModels& m, const Rgb& item, const Rgb& last) {
  const unsigned sym = rgbChanges(item, last);
  e.encodeSymbol(model(m.used, 128, false), sym);
  for (unsigned b = 0; b < 2; ++b) {
    if (sym & (1u << b)) {
      e.encodeSymbol(model(m.diff[b], 256, false), fold8(item.byte(b).red - last.byte(b).red));
    }
  }
  if (!(sym & (1u << 6))) {
    return;
  }
  for (unsigned b = 0; b < 2; ++b) {
    encodeColourByte(item.byte(b), last.byte(b), sym & (4u << b), sym & (16u << b),
                     [&](unsigned k, unsigned symbol) {
                       e.encodeSymbol(model(m.diff[2 + b + 2 * k], 256, false), symbol);
                     });
  }
}

Rgb decodeRgb(ArithmeticDecoder& d, RgbModels& m, const Rgb& last) {
  const unsigned sym = d.decodeSymbol(model(m.used, 128, true));
  const auto red = [&](unsigned b, unsigned kept) {
    return (sym & (1u << b)) ? fold8(static_cast<int>(d.decodeSymbol(model(m.diff[b], 256, true))) +
                                     static_cast<int>(kept))
                             : kept;
  };
  const unsigned low0 = red(0, last.low(0));
  const unsigned high0 = red(1, last.high(0));
  Rgb item;
  item.c[0] = low0 | high0 << 8;
  if (!(sym & (1u << 6))) {
    item.c[1] = item.c[2] = item.c[0];
    return item;
  }
  const auto symbol = [&](unsigned slot) { return d.decodeSymbol(model(m.diff[slot], 256, true)); };
  const ColourByte low = decodeColourByte(static_cast<int>(low0), last.byte(0), sym & 4u, sym & 16u,
                                          [&](unsigned k) { return symbol(2 + 2 * k); });
  const ColourByte high =
      decodeColourByte(static_cast<int>(high0), last.byte(1), sym & 8u, sym & 32u,
                       [&](unsigned k) { return symbol(3 + 2 * k); });
  item.c[1] = static_cast<unsigned>(low.green | high.green << 8);
  item.c[2] = static_cast<unsigned>(low.blue | high.blue << 8);
  return item;
}

void encodeNir(ArithmeticEncoder& e, RgbModels& m, unsigned item, unsigned last) {
  const unsigned sym =
      ((item & 0xFFu) != (last & 0xFFu) ? 1u : 0u) | ((item >> 8) != (last >> 8) ? 2u : 0u);
  e.encodeSymbol(model(m.nirUsed, 4, false), sym);
  if (sym & 1u) {
    e.encodeSymbol(model(m.nirDiff[0], 256, false),
                   fold8(static_cast<int>(item & 0xFFu) - static_cast<int>(last & 0xFFu)));
  }
  if (sym & 2u) {
    e.encodeSymbol(model(m.nirDiff[1], 256, false),
                   fold8(static_cast<int>(item >> 8) - static_cast<int>(last >> 8)));
  }
}

unsigned decodeNir(ArithmeticDecoder& d, RgbModels& m, unsigned last) {
  const unsigned sym = d.decodeSymbol(model(m.nirUsed, 4, true));
  unsigned low = last & 0xFFu;
  unsigned high = last >> 8;
  if (sym & 1u) {
    low = fold8(static_cast<int>(d.decodeSymbol(model(m.nirDiff[0], 256, true))) +
                static_cast<int>(low));
  }
  if (sym & 2u) {
    high = fold8(static_cast<int>(d.decodeSymbol(model(m.nirDiff[1], 256, true))) +
                 static_cast<int>(high));
  }
  return low | high << 8;
}

struct ByteModels {
  std::vector<unsigned char> last;
  std::vector<std::optional<SymbolModel>> bytes;
};

// The item after POINT14: colour (6 bytes), colour and near infrared (8) or extra bytes.
class ItemCodec {
public:
  ItemCodec(ItemType type, unsigned size)
      : mType(type)
      , mSize(size)
      , mRgb(size)
      , mBytes(size) {}

  unsigned size() const { return mSize; }
  unsigned layers() const {
    return mType == ItemType::Byte14 ? mSize : (mType == ItemType::RgbNir14 ? 2u : 1u);
  }

  // Begins a chunk whose first point holds `first` and is on scanner channel `channel`.
  void begin(const unsigned char* first, unsigned channel) {
    if (mType == ItemType::Byte14) {
      mBytes.begin(first, channel);
    } else {
      mRgb.begin(first, channel);
    }
  }

  // The item of the next point, whose channel number is `itemChannel` (ItemChannel).
  void decode(unsigned char* item, unsigned itemChannel, std::vector<LayerIn>& layers) {
    if (mType == ItemType::Byte14) {
      const std::vector<unsigned char>& last =
          codeBytes(itemChannel, [&](unsigned i, unsigned char& byte, auto& byteModel) {
            if (layers[i]) {
              byte = static_cast<unsigned char>(
                  byte + (*layers[i]).decodeSymbol(model(byteModel, 256, true)));
            }
          });
      std::memcpy(item, last.data(), mSize);
      return;
    }
    const ChannelContexts<RgbModels>::Selected selected = mRgb.select(itemChannel);
    unsigned char* last = selected.last.data();
    if (layers[0]) {
      decodeRgb(*layers[0], selected.models, Rgb::load(last)).store(last);
    }
    if (mType == ItemType::RgbNir14 && layers[1]) {
      store16(last + 6, decodeNir(*layers[1], selected.models, load16(last + 6)));
    }
    std::memcpy(item, last, mSize);
  }

  void encode(const unsigned char* item, unsigned itemChannel,
              std::vector<std::unique_ptr<LayerOut>>& layers) {
    if (mType == ItemType::Byte14) {
      codeBytes(itemChannel, [&](unsigned i, unsigned char& byte, auto& byteModel) {
        layers[i]->encoder.encodeSymbol(model(byteModel, 256, false),
                                        fold8(static_cast<int>(item[i]) - byte));
        layers[i]->changed |= item[i] != byte;
        byte = item[i];
      });
      return;
    }
    const ChannelContexts<RgbModels>::Selected selected = mRgb.select(itemChannel);
    const Rgb colour = Rgb::load(item);
    const Rgb last = Rgb::load(selected.last.data());
    encodeRgb(layers[0]->encoder, selected.models, colour, last);
    layers[0]->changed |= colour.c != last.c;
    if (mType == ItemType::RgbNir14) {
      const unsigned nir = load16(item + 6);
      const unsigned lastNir = load16(selected.last.data() + 6);
      encodeNir(layers[1]->encoder, selected.models, nir, lastNir);
      layers[1]->changed |= nir != lastNir;
    }
    std::memcpy(selected.last.data(), item, mSize);
  }

private:
  // Calls `code(i, byte, byteModel)` for each extra byte of channel `itemChannel`: its last value
  // (updated in place) and its model. Returns the channel's last values.
  template <typename Code>
  const std::vector<unsigned char>& codeBytes(unsigned itemChannel, Code code) {
    const ChannelContexts<ByteModels>::Selected selected = mBytes.select(itemChannel);
    std::vector<std::optional<SymbolModel>>& models = selected.models.bytes;
    models.resize(mSize);
    for (unsigned i = 0; i < mSize; ++i) {
      code(i, selected.last[i], models[i]);
    }
    return selected.last;
  }

  ItemType mType;
  unsigned mSize;
  ChannelContexts<RgbModels> mRgb;
  ChannelContexts<ByteModels> mBytes;
};

// ---- The item list and the chunk -----------------------------------------------------------

// POINT14 first, then at most one RGB14 or RGBNIR14, then at most one BYTE14, all of version 3.
std::vector<ItemCodec> itemCodecs(const ItemList& items) {
  if (items.empty() || items[0].type != ItemType::Point14 || items[0].size != kPoint14Size ||
      items[0].version != 3) {
    throw DecodeError("layered items start with POINT14 of 30 bytes, version 3");
  }
  std::vector<ItemCodec> codecs;
  for (std::size_t i = 1; i < items.size(); ++i) {
    const Item& item = items[i];
    if (item.type == ItemType::Wavepacket14) {
      throw DecodeError("WAVEPACKET14 items (point formats 9 and 10) are not supported");
    }
    const bool colour = (item.type == ItemType::Rgb14 && item.size == 6) ||
                        (item.type == ItemType::RgbNir14 && item.size == 8);
    const bool bytes = item.type == ItemType::Byte14 && item.size > 0;
    const bool allowed =
        item.version == 3 &&
        ((i == 1 && (colour || bytes)) || (i == 2 && bytes && items[1].type != ItemType::Byte14));
    if (!allowed) {
      throw DecodeError("layered item " + std::to_string(i) + " (type " +
                        std::to_string(static_cast<unsigned>(item.type)) + ", " +
                        std::to_string(item.size) + " bytes, version " +
                        std::to_string(item.version) + ") is not supported");
    }
    codecs.emplace_back(item.type, item.size);
  }
  return codecs;
}

unsigned recordLength(const std::vector<ItemCodec>& codecs) {
  unsigned length = kPoint14Size;
  for (const ItemCodec& codec : codecs) {
    length += codec.size();
  }
  return length;
}

class LayeredDecoder : public ChunkDecoder {
public:
  explicit LayeredDecoder(const ItemList& items)
      : mCodecs(itemCodecs(items))
      , mRecordLength(recordLength(mCodecs)) {
    for (const ItemCodec& codec : mCodecs) {
      mItemLayers.emplace_back(codec.layers());
    }
  }

  void begin(const unsigned char* data, std::size_t size, unsigned long long count) override {
    mLeft = 0;
    if (size < mRecordLength + 4u) {
      throw DecodeError("the chunk ends in its first point");
    }
    mFirst.assign(data, data + mRecordLength);
    const std::uint32_t stored = load32(data + mRecordLength);
    if (stored != count) {
      throw DecodeError("the chunk holds " + std::to_string(stored) + " points, not " +
                        std::to_string(count));
    }
    unsigned layers = kPoint14Layers;
    for (const ItemCodec& codec : mCodecs) {
      layers += codec.layers();
    }
    const std::size_t start = mRecordLength + 4u;
    LayerTable table(data + start, size - start, layers);
    mPoint.begin(mFirst.data(), table);
    mItemChannel.begin(mPoint.channel());
    unsigned offset = kPoint14Size;
    for (std::size_t i = 0; i < mCodecs.size(); ++i) {
      mCodecs[i].begin(mFirst.data() + offset, mPoint.channel());
      for (LayerIn& layer : mItemLayers[i]) {
        table.take(layer);
      }
      offset += mCodecs[i].size();
    }
    mFirstPending = true;
    mLeft = count;
  }

  void next(unsigned count, char* records) override {
    if (count > mLeft) {
      mLeft = 0;
      throw DecodeError("more points asked than the chunk holds");
    }
    auto* out = reinterpret_cast<unsigned char*>(records);
    for (unsigned i = 0; i < count; ++i, out += mRecordLength) {
      --mLeft;
      if (mFirstPending) {
        std::memcpy(out, mFirst.data(), mRecordLength);
        mFirstPending = false;
        continue;
      }
      mPoint.decode(out);
      const unsigned itemChannel = mItemChannel.next(mPoint.channel());
      unsigned offset = kPoint14Size;
      for (std::size_t c = 0; c < mCodecs.size(); ++c) {
        mCodecs[c].decode(out + offset, itemChannel, mItemLayers[c]);
        offset += mCodecs[c].size();
      }
    }
  }

private:
  std::vector<ItemCodec> mCodecs;
  std::vector<std::vector<LayerIn>> mItemLayers;
  unsigned mRecordLength;
  Point14Decoder mPoint;
  ItemChannel mItemChannel;
  std::vector<unsigned char> mFirst;
  bool mFirstPending = false;
  unsigned long long mLeft = 0;
};

class LayeredEncoder : public ChunkEncoder {
public:
  explicit LayeredEncoder(const ItemList& items)
      : mCodecs(itemCodecs(items))
      , mRecordLength(recordLength(mCodecs)) {}

  void encode(const char* records, unsigned count, std::vector<unsigned char>& out) override {
    const auto* first = reinterpret_cast<const unsigned char*>(records);
    mPoint.begin(first);
    mItemChannel.begin(mPoint.channel());
    std::vector<std::vector<std::unique_ptr<LayerOut>>> itemLayers(mCodecs.size());
    unsigned offset = kPoint14Size;
    for (std::size_t c = 0; c < mCodecs.size(); ++c) {
      mCodecs[c].begin(first + offset, mPoint.channel());
      for (unsigned l = 0; l < mCodecs[c].layers(); ++l) {
        itemLayers[c].push_back(std::make_unique<LayerOut>());
      }
      offset += mCodecs[c].size();
    }
    for (unsigned i = 1; i < count; ++i) {
      const unsigned char* record = first + std::size_t{i} * mRecordLength;
      mPoint.encode(record);
      const unsigned itemChannel = mItemChannel.next(mPoint.channel());
      offset = kPoint14Size;
      for (std::size_t c = 0; c < mCodecs.size(); ++c) {
        mCodecs[c].encode(record + offset, itemChannel, itemLayers[c]);
        offset += mCodecs[c].size();
      }
    }
    std::vector<std::unique_ptr<LayerOut>> layers;
    mPoint.finish(layers);
    for (auto& item : itemLayers) {
      for (auto& layer : item) {
        layer->finish(false);
        layers.push_back(std::move(layer));
      }
    }
    out.insert(out.end(), first, first + mRecordLength);
    append32(out, count);
    for (const auto& layer : layers) {
      append32(out, static_cast<std::uint32_t>(layer->bytes.size()));
    }
    for (const auto& layer : layers) {
      out.insert(out.end(), layer->bytes.begin(), layer->bytes.end());
    }
  }

private:
  std::vector<ItemCodec> mCodecs;
  unsigned mRecordLength;
  Point14Encoder mPoint;
  ItemChannel mItemChannel;
};

} // namespace

std::unique_ptr<ChunkDecoder> makeLayeredDecoder(const ItemList& items) {
  return std::make_unique<LayeredDecoder>(items);
}

std::unique_ptr<ChunkEncoder> makeLayeredEncoder(const ItemList& items) {
  return std::make_unique<LayeredEncoder>(items);
}

} // namespace Laz
} // namespace LumerisSample
