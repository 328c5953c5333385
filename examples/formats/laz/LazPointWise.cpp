// SPDX-License-Identifier: Apache-2.0
// The point-wise codec: each record after a chunk's first (stored as it is) is coded item by item
// against the record before it, in one arithmetic stream for the chunk. Items POINT10 (the 20
// bytes every format 0 to 5 record starts with), GPSTIME11 (the GPS time), RGB12 (red, green,
// blue) and BYTE (extra bytes), each in version 1 (read only) and version 2.

#include "formats/laz/LazChunkCodec.h"
#include "formats/laz/LazPrediction.h"

#include <cstring>
#include <optional>
#include <string>

namespace LumerisSample {
namespace Laz {

namespace {

/// One item of a record, decoded against the same item of the record before.
class ItemDecoder {
public:
  virtual ~ItemDecoder() = default;
  /// Takes the chunk's first record's item (stored as it is) as the one before.
  virtual void init(const unsigned char* item) = 0;
  virtual void decode(ArithmeticDecoder& decoder, unsigned char* item) = 0;
};

/// An item both decoded and encoded (version 2).
class ItemCoder : public ItemDecoder {
public:
  virtual void encode(ArithmeticEncoder& encoder, const unsigned char* item) = 0;
};

// POINT10: bytes of the first 20 of a record.
constexpr unsigned kX = 0, kY = 4, kZ = 8, kIntensity = 12, kReturns = 14, kClass = 15,
                   kScanAngle = 16, kUserData = 17, kPointSource = 18, kPoint10Size = 20;

/// The number of returns and the return number of the returns byte.
unsigned returnsOf(unsigned char returns) {
  return (returns >> 3) & 7;
}
unsigned returnNumberOf(unsigned char returns) {
  return returns & 7;
}
/// The intensity and difference slot of a return (number of returns n, return r): the 16 pairs
/// a pulse of up to 5 returns has, the rest folded onto them.
constexpr unsigned char kReturnSlot[8][8] = {
    {15, 14, 13, 12, 11, 10, 9, 8},  {14, 0, 1, 3, 6, 10, 10, 9},
    {13, 1, 2, 4, 7, 11, 11, 10},    {12, 3, 4, 5, 8, 12, 12, 11},
    {11, 6, 7, 8, 9, 13, 13, 12},    {10, 10, 11, 12, 13, 14, 14, 13},
    {9, 10, 11, 12, 13, 14, 15, 14}, {8, 9, 10, 11, 12, 13, 14, 15}};
/// The height slot: how far the return is from the last of its pulse.
unsigned levelOf(unsigned n, unsigned r) {
  return n > r ? n - r : r - n;
}

/// A model per value of a byte, made when that value first needs it.
class ModelPerByte {
public:
  explicit ModelPerByte(bool forDecoding)
      : mForDecoding(forDecoding) {}
  SymbolModel& operator[](unsigned char context) {
    std::optional<SymbolModel>& model = mModels[context];
    if (!model) {
      model.emplace(256, mForDecoding);
    }
    return *model;
  }

private:
  bool mForDecoding;
  std::optional<SymbolModel> mModels[256];
};

std::uint32_t add32(std::uint32_t a, std::int32_t b) {
  return a + static_cast<std::uint32_t>(b);
}
std::int32_t difference32(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::int32_t>(a - b);
}

class Point10V2 final : public ItemCoder {
public:
  explicit Point10V2(bool forDecoding)
      : mChanged(64, forDecoding)
      , mIntensity(16, 4, forDecoding)
      , mScanAngle{SymbolModel(256, forDecoding), SymbolModel(256, forDecoding)}
      , mPointSource(16, 1, forDecoding)
      , mReturnsByte(forDecoding)
      , mClass(forDecoding)
      , mUserData(forDecoding)
      , mDx(32, 2, forDecoding)
      , mDy(32, 22, forDecoding)
      , mZ(32, 20, forDecoding) {}

  void init(const unsigned char* item) override {
    std::memcpy(mLast, item, kPoint10Size);
    store16(mLast + kIntensity, 0); // intensities are predicted from 0
  }

  void decode(ArithmeticDecoder& d, unsigned char* item) override {
    const unsigned changed = d.decodeSymbol(mChanged);
    unsigned slot;
    unsigned n;
    unsigned level;
    if (changed != 0) {
      if (changed & 32) {
        mLast[kReturns] = static_cast<unsigned char>(d.decodeSymbol(mReturnsByte[mLast[kReturns]]));
      }
      slots(mLast[kReturns], slot, n, level);
      if (changed & 16) {
        const std::int32_t intensity =
            mIntensity.decode(d, mLastIntensity[slot], slot < 3 ? slot : 3);
        mLastIntensity[slot] = static_cast<std::uint16_t>(intensity);
      }
      store16(mLast + kIntensity, mLastIntensity[slot]);
      if (changed & 8) {
        mLast[kClass] = static_cast<unsigned char>(d.decodeSymbol(mClass[mLast[kClass]]));
      }
      if (changed & 4) {
        const unsigned direction = (mLast[kReturns] >> 6) & 1;
        mLast[kScanAngle] =
            static_cast<unsigned char>(d.decodeSymbol(mScanAngle[direction]) + mLast[kScanAngle]);
      }
      if (changed & 2) {
        mLast[kUserData] = static_cast<unsigned char>(d.decodeSymbol(mUserData[mLast[kUserData]]));
      }
      if (changed & 1) {
        store16(mLast + kPointSource,
                static_cast<std::uint32_t>(mPointSource.decode(d, load16(mLast + kPointSource))));
      }
    } else {
      slots(mLast[kReturns], slot, n, level);
    }
    const std::int32_t dx = mDx.decode(d, mXDiff[slot].get(), n == 1);
    store32(mLast + kX, add32(load32(mLast + kX), dx));
    mXDiff[slot].add(dx);
    const std::int32_t dy = mDy.decode(d, mYDiff[slot].get(), yContext(n));
    store32(mLast + kY, add32(load32(mLast + kY), dy));
    mYDiff[slot].add(dy);
    const std::int32_t z = mZ.decode(d, mLastHeight[level], zContext(n));
    store32(mLast + kZ, static_cast<std::uint32_t>(z));
    mLastHeight[level] = z;
    std::memcpy(item, mLast, kPoint10Size);
  }

  void encode(ArithmeticEncoder& e, const unsigned char* item) override {
    unsigned slot;
    unsigned n;
    unsigned level;
    slots(item[kReturns], slot, n, level);
    const std::uint16_t intensity = load16(item + kIntensity);
    const unsigned changed = (unsigned{mLast[kReturns] != item[kReturns]} << 5) |
                             (unsigned{mLastIntensity[slot] != intensity} << 4) |
                             (unsigned{mLast[kClass] != item[kClass]} << 3) |
                             (unsigned{mLast[kScanAngle] != item[kScanAngle]} << 2) |
                             (unsigned{mLast[kUserData] != item[kUserData]} << 1) |
                             unsigned{load16(mLast + kPointSource) != load16(item + kPointSource)};
    e.encodeSymbol(mChanged, changed);
    if (changed & 32) {
      e.encodeSymbol(mReturnsByte[mLast[kReturns]], item[kReturns]);
    }
    if (changed & 16) {
      mIntensity.encode(e, mLastIntensity[slot], intensity, slot < 3 ? slot : 3);
      mLastIntensity[slot] = intensity;
    }
    if (changed & 8) {
      e.encodeSymbol(mClass[mLast[kClass]], item[kClass]);
    }
    if (changed & 4) {
      e.encodeSymbol(mScanAngle[(item[kReturns] >> 6) & 1],
                     fold8(item[kScanAngle] - mLast[kScanAngle]));
    }
    if (changed & 2) {
      e.encodeSymbol(mUserData[mLast[kUserData]], item[kUserData]);
    }
    if (changed & 1) {
      mPointSource.encode(e, load16(mLast + kPointSource), load16(item + kPointSource));
    }
    const std::int32_t dx = difference32(load32(item + kX), load32(mLast + kX));
    mDx.encode(e, mXDiff[slot].get(), dx, n == 1);
    mXDiff[slot].add(dx);
    const std::int32_t dy = difference32(load32(item + kY), load32(mLast + kY));
    mDy.encode(e, mYDiff[slot].get(), dy, yContext(n));
    mYDiff[slot].add(dy);
    const std::int32_t z = static_cast<std::int32_t>(load32(item + kZ));
    mZ.encode(e, mLastHeight[level], z, zContext(n));
    mLastHeight[level] = z;
    std::memcpy(mLast, item, kPoint10Size);
  }

private:
  static void slots(unsigned char returns, unsigned& slot, unsigned& n, unsigned& level) {
    n = returnsOf(returns);
    const unsigned r = returnNumberOf(returns);
    slot = kReturnSlot[n][r];
    level = levelOf(n, r);
  }
  unsigned yContext(unsigned n) const {
    const unsigned k = mDx.k();
    return (n == 1) + (k < 20 ? k & ~1u : 20);
  }
  unsigned zContext(unsigned n) const {
    const unsigned k = (mDx.k() + mDy.k()) / 2;
    return (n == 1) + (k < 18 ? k & ~1u : 18);
  }

  unsigned char mLast[kPoint10Size] = {};
  std::uint16_t mLastIntensity[16] = {};
  Median5 mXDiff[16];
  Median5 mYDiff[16];
  std::int32_t mLastHeight[8] = {};
  SymbolModel mChanged;
  IntegerCoder mIntensity;
  SymbolModel mScanAngle[2];
  IntegerCoder mPointSource;
  ModelPerByte mReturnsByte;
  ModelPerByte mClass;
  ModelPerByte mUserData;
  IntegerCoder mDx;
  IntegerCoder mDy;
  IntegerCoder mZ;
};

class Point10V1 final : public ItemDecoder {
public:
  Point10V1()
      : mDx(32, 1, true)
      , mDy(32, 20, true)
      , mZ(32, 20, true)
      , mIntensity(16, 1, true)
      , mScanAngle(8, 2, true)
      , mPointSource(16, 1, true)
      , mChanged(64, true)
      , mReturnsByte(true)
      , mClass(true)
      , mUserData(true) {}

  void init(const unsigned char* item) override { std::memcpy(mLast, item, kPoint10Size); }

  void decode(ArithmeticDecoder& d, unsigned char* item) override {
    const std::int32_t dx = mDx.decode(d, median3(mXDiff));
    store32(mLast + kX, add32(load32(mLast + kX), dx));
    unsigned k = mDx.k();
    const std::int32_t dy = mDy.decode(d, median3(mYDiff), k < 19 ? k : 19);
    store32(mLast + kY, add32(load32(mLast + kY), dy));
    k = (k + mDy.k()) / 2;
    store32(mLast + kZ, static_cast<std::uint32_t>(mZ.decode(
                            d, static_cast<std::int32_t>(load32(mLast + kZ)), k < 19 ? k : 19)));
    const unsigned changed = d.decodeSymbol(mChanged);
    if (changed & 32) {
      store16(mLast + kIntensity,
              static_cast<std::uint32_t>(mIntensity.decode(d, load16(mLast + kIntensity))));
    }
    if (changed & 16) {
      mLast[kReturns] = static_cast<unsigned char>(d.decodeSymbol(mReturnsByte[mLast[kReturns]]));
    }
    if (changed & 8) {
      mLast[kClass] = static_cast<unsigned char>(d.decodeSymbol(mClass[mLast[kClass]]));
    }
    if (changed & 4) {
      mLast[kScanAngle] =
          static_cast<unsigned char>(mScanAngle.decode(d, mLast[kScanAngle], k < 3));
    }
    if (changed & 2) {
      mLast[kUserData] = static_cast<unsigned char>(d.decodeSymbol(mUserData[mLast[kUserData]]));
    }
    if (changed & 1) {
      store16(mLast + kPointSource,
              static_cast<std::uint32_t>(mPointSource.decode(d, load16(mLast + kPointSource))));
    }
    mXDiff[mNext] = dx;
    mYDiff[mNext] = dy;
    mNext = mNext == 2 ? 0 : mNext + 1;
    std::memcpy(item, mLast, kPoint10Size);
  }

private:
  static std::int32_t median3(const std::int32_t* v) {
    if (v[0] < v[1]) {
      return v[1] < v[2] ? v[1] : v[0] < v[2] ? v[2] : v[0];
    }
    return v[0] < v[2] ? v[0] : v[1] < v[2] ? v[2] : v[1];
  }

  unsigned char mLast[kPoint10Size] = {};
  std::int32_t mXDiff[3] = {};
  std::int32_t mYDiff[3] = {};
  unsigned mNext = 0;
  IntegerCoder mDx;
  IntegerCoder mDy;
  IntegerCoder mZ;
  IntegerCoder mIntensity;
  IntegerCoder mScanAngle;
  IntegerCoder mPointSource;
  SymbolModel mChanged;
  ModelPerByte mReturnsByte;
  ModelPerByte mClass;
  ModelPerByte mUserData;
};

// GPSTIME11 version 2: up to four interleaved time sequences, each with its last value and its
// last difference (of the doubles' bits read as integers); a difference coded as a multiple of
// the last one, or its 64 bits anew.
constexpr unsigned kMulti = 500;
constexpr int kMultiMinus = -10;
constexpr unsigned kMultiUnchanged = kMulti - kMultiMinus + 1; // 511
constexpr unsigned kMultiFull = kMulti - kMultiMinus + 2;      // 512: the high 32 bits anew
constexpr unsigned kMultiSymbols = kMulti - kMultiMinus + 6;   // 516: and 3 other sequences

class GpsTimeV2 final : public ItemCoder {
public:
  explicit GpsTimeV2(bool forDecoding)
      : mMulti(kMultiSymbols, forDecoding)
      , mZeroDiff(6, forDecoding)
      , mTime(32, 9, forDecoding) {}

  void init(const unsigned char* item) override {
    mTimes[0] = load64(item);
    mTimes[1] = mTimes[2] = mTimes[3] = 0;
  }

  void decode(ArithmeticDecoder& d, unsigned char* item) override {
    // A symbol may switch to another sequence, then the time is decoded against that one.
    for (;;) {
      if (mLastDiff[mLast] == 0) {
        const unsigned multi = d.decodeSymbol(mZeroDiff);
        if (multi == 1) {
          mLastDiff[mLast] = mTime.decode(d, 0, 0);
          mTimes[mLast] += static_cast<std::uint64_t>(std::int64_t{mLastDiff[mLast]});
          mExtremes[mLast] = 0;
        } else if (multi == 2) {
          decodeFull(d);
        } else if (multi > 2) {
          mLast = (mLast + multi - 2) & 3;
          continue;
        }
      } else {
        const unsigned multi = d.decodeSymbol(mMulti);
        if (multi == 1) {
          mTimes[mLast] +=
              static_cast<std::uint64_t>(std::int64_t{mTime.decode(d, mLastDiff[mLast], 1)});
          mExtremes[mLast] = 0;
        } else if (multi < kMultiUnchanged) {
          mTimes[mLast] += static_cast<std::uint64_t>(std::int64_t{decodeMultiple(d, multi)});
        } else if (multi == kMultiFull) {
          decodeFull(d);
        } else if (multi > kMultiFull) {
          mLast = (mLast + multi - kMultiFull) & 3;
          continue;
        }
      }
      break;
    }
    store64(item, mTimes[mLast]);
  }

  void encode(ArithmeticEncoder& e, const unsigned char* item) override {
    const std::uint64_t time = load64(item);
    for (;;) {
      const bool zero = mLastDiff[mLast] == 0;
      if (time == mTimes[mLast]) {
        e.encodeSymbol(zero ? mZeroDiff : mMulti, zero ? 0 : kMultiUnchanged);
        return;
      }
      std::int32_t diff;
      if (fits32(time - mTimes[mLast], diff)) {
        if (zero) {
          e.encodeSymbol(mZeroDiff, 1);
          mTime.encode(e, 0, diff, 0);
          mLastDiff[mLast] = diff;
          mExtremes[mLast] = 0;
        } else {
          encodeMultiple(e, diff);
        }
        mTimes[mLast] = time;
        return;
      }
      const unsigned other = otherSequence(time);
      if (other != 0) {
        e.encodeSymbol(zero ? mZeroDiff : mMulti, (zero ? 2 : kMultiFull) + other);
        mLast = (mLast + other) & 3;
        continue;
      }
      e.encodeSymbol(zero ? mZeroDiff : mMulti, zero ? 2 : kMultiFull);
      mTime.encode(e, static_cast<std::int32_t>(mTimes[mLast] >> 32),
                   static_cast<std::int32_t>(time >> 32), 8);
      e.writeInt(static_cast<std::uint32_t>(time));
      mNext = (mNext + 1) & 3;
      mLast = mNext;
      mLastDiff[mLast] = 0;
      mExtremes[mLast] = 0;
      mTimes[mLast] = time;
      return;
    }
  }

private:
  static bool fits32(std::uint64_t difference, std::int32_t& diff) {
    const std::int64_t wide = static_cast<std::int64_t>(difference);
    if (wide < INT32_MIN || wide > INT32_MAX) {
      return false;
    }
    diff = static_cast<std::int32_t>(wide);
    return true;
  }

  /// The first of the other sequences (1 to 3 on from the current) the time lies near, or 0.
  unsigned otherSequence(std::uint64_t time) const {
    for (unsigned i = 1; i < 4; ++i) {
      std::int32_t ignored;
      if (fits32(time - mTimes[(mLast + i) & 3], ignored)) {
        return i;
      }
    }
    return 0;
  }

  void decodeFull(ArithmeticDecoder& d) {
    mNext = (mNext + 1) & 3;
    const std::uint32_t high = static_cast<std::uint32_t>(
        mTime.decode(d, static_cast<std::int32_t>(mTimes[mLast] >> 32), 8));
    mTimes[mNext] = (std::uint64_t{high} << 32) | d.readInt();
    mLast = mNext;
    mLastDiff[mLast] = 0;
    mExtremes[mLast] = 0;
  }

  std::int32_t times(int multi) const {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(multi) *
                                     static_cast<std::uint32_t>(mLastDiff[mLast]));
  }

  /// After an extreme multiple four times running, its difference becomes the last one.
  void countExtreme(std::int32_t diff) {
    if (++mExtremes[mLast] > 3) {
      mLastDiff[mLast] = diff;
      mExtremes[mLast] = 0;
    }
  }

  std::int32_t decodeMultiple(ArithmeticDecoder& d, unsigned multi) {
    std::int32_t diff;
    if (multi == 0) {
      diff = mTime.decode(d, 0, 7);
      countExtreme(diff);
    } else if (multi < kMulti) {
      diff = mTime.decode(d, times(static_cast<int>(multi)), multi < 10 ? 2 : 3);
    } else if (multi == kMulti) {
      diff = mTime.decode(d, times(kMulti), 4);
      countExtreme(diff);
    } else {
      const int negative = static_cast<int>(kMulti) - static_cast<int>(multi);
      if (negative > kMultiMinus) {
        diff = mTime.decode(d, times(negative), 5);
      } else {
        diff = mTime.decode(d, times(kMultiMinus), 6);
        countExtreme(diff);
      }
    }
    return diff;
  }

  void encodeMultiple(ArithmeticEncoder& e, std::int32_t diff) {
    const float ratio = static_cast<float>(diff) / static_cast<float>(mLastDiff[mLast]);
    // Rounded to the nearest whole number, held inside the range any branch below takes.
    const float held = ratio > 1000.0f ? 1000.0f : ratio < -1000.0f ? -1000.0f : ratio;
    const int multi = static_cast<int>(held >= 0 ? held + 0.5f : held - 0.5f);
    if (multi == 1) {
      e.encodeSymbol(mMulti, 1);
      mTime.encode(e, mLastDiff[mLast], diff, 1);
      mExtremes[mLast] = 0;
    } else if (multi > 0 && multi < static_cast<int>(kMulti)) {
      e.encodeSymbol(mMulti, static_cast<unsigned>(multi));
      mTime.encode(e, times(multi), diff, multi < 10 ? 2 : 3);
    } else if (multi > 0) {
      e.encodeSymbol(mMulti, kMulti);
      mTime.encode(e, times(kMulti), diff, 4);
      countExtreme(diff);
    } else if (multi < 0 && multi > kMultiMinus) {
      e.encodeSymbol(mMulti, static_cast<unsigned>(static_cast<int>(kMulti) - multi));
      mTime.encode(e, times(multi), diff, 5);
    } else if (multi < 0) {
      e.encodeSymbol(mMulti, static_cast<unsigned>(static_cast<int>(kMulti) - kMultiMinus));
      mTime.encode(e, times(kMultiMinus), diff, 6);
      countExtreme(diff);
    } else {
      e.encodeSymbol(mMulti, 0);
      mTime.encode(e, 0, diff, 7);
      countExtreme(diff);
    }
  }

  unsigned mLast = 0;
  unsigned mNext = 0;
  std::uint64_t mTimes[4] = {};
  std::int32_t mLastDiff[4] = {};
  std::int32_t mExtremes[4] = {};
  SymbolModel mMulti;
  SymbolModel mZeroDiff;
  IntegerCoder mTime;
};

class GpsTimeV1 final : public ItemDecoder {
public:
  GpsTimeV1()
      : mMulti(kMultiMax, true)
      , mZeroDiff(3, true)
      , mTime(32, 6, true) {}

  void init(const unsigned char* item) override { mTime64 = load64(item); }

  void decode(ArithmeticDecoder& d, unsigned char* item) override {
    if (mLastDiff == 0) {
      const unsigned multi = d.decodeSymbol(mZeroDiff);
      if (multi == 1) {
        mLastDiff = mTime.decode(d, 0, 0);
        mTime64 += static_cast<std::uint64_t>(std::int64_t{mLastDiff});
      } else if (multi == 2) {
        mTime64 = d.readInt64();
      }
    } else {
      const unsigned multi = d.decodeSymbol(mMulti);
      if (multi < kMultiMax - 2) {
        mTime64 += static_cast<std::uint64_t>(std::int64_t{decodeMultiple(d, multi)});
      } else if (multi < kMultiMax - 1) {
        mTime64 = d.readInt64();
      }
    }
    store64(item, mTime64);
  }

private:
  static constexpr unsigned kMultiMax = 512;

  std::int32_t times(unsigned multi) const {
    return static_cast<std::int32_t>(multi * static_cast<std::uint32_t>(mLastDiff));
  }

  std::int32_t decodeMultiple(ArithmeticDecoder& d, unsigned multi) {
    if (multi == 1) {
      const std::int32_t diff = mTime.decode(d, mLastDiff, 1);
      mLastDiff = diff;
      mExtremes = 0;
      return diff;
    }
    std::int32_t diff;
    if (multi == 0) {
      diff = mTime.decode(d, mLastDiff / 4, 2);
      countExtreme(diff);
    } else if (multi < 10) {
      diff = mTime.decode(d, times(multi), 3);
    } else if (multi < 50) {
      diff = mTime.decode(d, times(multi), 4);
    } else {
      diff = mTime.decode(d, times(multi), 5);
      if (multi == kMultiMax - 3) {
        countExtreme(diff);
      }
    }
    return diff;
  }

  void countExtreme(std::int32_t diff) {
    if (++mExtremes > 3) {
      mLastDiff = diff;
      mExtremes = 0;
    }
  }

  std::uint64_t mTime64 = 0;
  std::int32_t mLastDiff = 0;
  std::int32_t mExtremes = 0;
  SymbolModel mMulti;
  SymbolModel mZeroDiff;
  IntegerCoder mTime;
};

// RGB12 version 2: which of the six colour bytes changed, then each changed byte against the
// last one, green and blue predicted from red's change; grey (all three equal) in one symbol.
class RgbV2 final : public ItemCoder {
public:
  explicit RgbV2(bool forDecoding)
      : mUsed(128, forDecoding)
      , mDiff{{256, forDecoding}, {256, forDecoding}, {256, forDecoding},
              {256, forDecoding}, {256, forDecoding}, {256, forDecoding}} {}

  void init(const unsigned char* item) override { std::memcpy(mLast, item, 6); }

  void decode(ArithmeticDecoder& d, unsigned char* item) override {
    // Bytes: red low, red high, green low, green high, blue low, blue high.
    const unsigned used = d.decodeSymbol(mUsed);
    item[0] = (used & 1) ? byteAfter(d, 0, mLast[0]) : mLast[0];
    item[1] = (used & 2) ? byteAfter(d, 1, mLast[1]) : mLast[1];
    if (used & 64) {
      decodeGreenBlue(d, used, 0, item);
      decodeGreenBlue(d, used, 1, item);
    } else {
      item[2] = item[4] = item[0];
      item[3] = item[5] = item[1];
    }
    std::memcpy(mLast, item, 6);
  }

  void encode(ArithmeticEncoder& e, const unsigned char* v) override {
    unsigned used = 0;
    for (unsigned i = 0; i < 6; ++i) {
      used |= unsigned{mLast[i] != v[i]} << i;
    }
    used |= unsigned{v[0] != v[2] || v[0] != v[4] || v[1] != v[3] || v[1] != v[5]} << 6;
    e.encodeSymbol(mUsed, used);
    for (unsigned b = 0; b < 2; ++b) {
      if (used & (1u << b)) {
        e.encodeSymbol(mDiff[b], fold8(v[b] - mLast[b]));
      }
    }
    if (used & 64) {
      for (unsigned b = 0; b < 2; ++b) {
        encodeColourByte(
            colourByte(v, b), colourByte(mLast, b), used & (4u << b), used & (16u << b),
            [&](unsigned k, unsigned symbol) { e.encodeSymbol(mDiff[2 + b + 2 * k], symbol); });
      }
    }
    std::memcpy(mLast, v, 6);
  }

private:
  /// Byte `b` (0 low, 1 high) of the colour `rgb`.
  static ColourByte colourByte(const unsigned char* rgb, unsigned b) {
    return {rgb[b], rgb[2 + b], rgb[4 + b]};
  }
  /// Green's and blue's byte `b` (0 low, 1 high) of `item`, whose red is decoded.
  void decodeGreenBlue(ArithmeticDecoder& d, unsigned used, unsigned b, unsigned char* item) {
    const ColourByte now =
        decodeColourByte(item[b], colourByte(mLast, b), used & (4u << b), used & (16u << b),
                         [&](unsigned k) { return d.decodeSymbol(mDiff[2 + b + 2 * k]); });
    item[2 + b] = static_cast<unsigned char>(now.green);
    item[4 + b] = static_cast<unsigned char>(now.blue);
  }
  unsigned char byteAfter(ArithmeticDecoder& d, unsigned i, int prediction) {
    return static_cast<unsigned char>(d.decodeSymbol(mDiff[i]) + static_cast<unsigned>(prediction));
  }

  unsigned char mLast[6] = {};
  SymbolModel mUsed;
  SymbolModel mDiff[6];
};

class RgbV1 final : public ItemDecoder {
public:
  RgbV1()
      : mUsed(64, true)
      , mBytes(8, 6, true) {}

  void init(const unsigned char* item) override { std::memcpy(mLast, item, 6); }

  void decode(ArithmeticDecoder& d, unsigned char* item) override {
    const unsigned used = d.decodeSymbol(mUsed);
    for (unsigned i = 0; i < 6; ++i) {
      if (used & (1u << i)) {
        mLast[i] = static_cast<unsigned char>(mBytes.decode(d, mLast[i], i));
      }
    }
    std::memcpy(item, mLast, 6);
  }

private:
  unsigned char mLast[6] = {};
  SymbolModel mUsed;
  IntegerCoder mBytes;
};

/// BYTE version 2: each extra byte as its difference from the last, a model per byte.
class BytesV2 final : public ItemCoder {
public:
  BytesV2(unsigned size, bool forDecoding)
      : mLast(size) {
    mModels.reserve(size);
    for (unsigned i = 0; i < size; ++i) {
      mModels.emplace_back(256, forDecoding);
    }
  }

  void init(const unsigned char* item) override { std::memcpy(mLast.data(), item, mLast.size()); }

  void decode(ArithmeticDecoder& d, unsigned char* item) override {
    for (std::size_t i = 0; i < mLast.size(); ++i) {
      mLast[i] = static_cast<unsigned char>(mLast[i] + d.decodeSymbol(mModels[i]));
    }
    std::memcpy(item, mLast.data(), mLast.size());
  }

  void encode(ArithmeticEncoder& e, const unsigned char* item) override {
    for (std::size_t i = 0; i < mLast.size(); ++i) {
      e.encodeSymbol(mModels[i], fold8(item[i] - mLast[i]));
    }
    std::memcpy(mLast.data(), item, mLast.size());
  }

private:
  std::vector<unsigned char> mLast;
  std::vector<SymbolModel> mModels;
};

class BytesV1 final : public ItemDecoder {
public:
  explicit BytesV1(unsigned size)
      : mLast(size)
      , mBytes(8, size, true) {}

  void init(const unsigned char* item) override { std::memcpy(mLast.data(), item, mLast.size()); }

  void decode(ArithmeticDecoder& d, unsigned char* item) override {
    for (unsigned i = 0; i < mLast.size(); ++i) {
      mLast[i] = static_cast<unsigned char>(mBytes.decode(d, mLast[i], i));
    }
    std::memcpy(item, mLast.data(), mLast.size());
  }

private:
  std::vector<unsigned char> mLast;
  IntegerCoder mBytes;
};

std::string describe(const Item& item) {
  return "item type " + std::to_string(static_cast<unsigned>(item.type)) + " of " +
         std::to_string(item.size) + " bytes, version " + std::to_string(item.version);
}

/// Checks that the point-wise codec codes `item` (`encoding`: also writes it).
void checkItem(const Item& item, bool encoding) {
  if (item.type == ItemType::Wavepacket13) {
    throw DecodeError("waveform packet items are not supported");
  }
  const bool sizeOk = item.type == ItemType::Point10     ? item.size == kPoint10Size
                      : item.type == ItemType::GpsTime11 ? item.size == 8
                      : item.type == ItemType::Rgb12     ? item.size == 6
                      : item.type == ItemType::Byte      ? item.size > 0
                                                         : false;
  if (!sizeOk || item.version < 1 || item.version > 2) {
    throw DecodeError(describe(item) + " is not one this reader decodes");
  }
  if (encoding && item.version != 2) {
    throw DecodeError(describe(item) + " is read, never written");
  }
}

std::unique_ptr<ItemCoder> makeCoder(const Item& item, bool forDecoding) {
  switch (item.type) {
  case ItemType::Point10:
    return std::make_unique<Point10V2>(forDecoding);
  case ItemType::GpsTime11:
    return std::make_unique<GpsTimeV2>(forDecoding);
  case ItemType::Rgb12:
    return std::make_unique<RgbV2>(forDecoding);
  default:
    return std::make_unique<BytesV2>(item.size, forDecoding);
  }
}

std::unique_ptr<ItemDecoder> makeDecoder(const Item& item) {
  if (item.version == 2) {
    return makeCoder(item, true);
  }
  switch (item.type) {
  case ItemType::Point10:
    return std::make_unique<Point10V1>();
  case ItemType::GpsTime11:
    return std::make_unique<GpsTimeV1>();
  case ItemType::Rgb12:
    return std::make_unique<RgbV1>();
  default:
    return std::make_unique<BytesV1>(item.size);
  }
}

class PointWiseDecoder final : public ChunkDecoder {
public:
  explicit PointWiseDecoder(const ItemList& items)
      : mItems(items)
      , mLength(recordLength(items)) {
    for (const Item& item : items) {
      checkItem(item, false);
    }
  }

  void begin(const unsigned char* data, std::size_t size, unsigned long long count) override {
    mLeft = 0;
    if (size < mLength) {
      throw DecodeError("the compressed points end early");
    }
    mFirst = data;
    mDecoders.clear();
    for (const Item& item : mItems) {
      mDecoders.push_back(makeDecoder(item));
    }
    unsigned at = 0;
    for (std::size_t i = 0; i < mItems.size(); ++i) {
      mDecoders[i]->init(data + at);
      at += mItems[i].size;
    }
    mDecoder.emplace(data + mLength, size - mLength);
    mDecoder->start();
    mLeft = count;
    mAtFirst = true;
  }

  void next(unsigned count, char* records) override {
    if (count > mLeft) {
      mLeft = 0;
      throw DecodeError("more points asked than the chunk holds");
    }
    unsigned char* out = reinterpret_cast<unsigned char*>(records);
    unsigned from = 0;
    if (count > 0 && mAtFirst) {
      std::memcpy(out, mFirst, mLength);
      mAtFirst = false;
      from = 1;
    }
    try {
      for (unsigned p = from; p < count; ++p) {
        unsigned char* record = out + std::size_t{p} * mLength;
        unsigned at = 0;
        for (std::size_t i = 0; i < mDecoders.size(); ++i) {
          mDecoders[i]->decode(*mDecoder, record + at);
          at += mItems[i].size;
        }
      }
    } catch (...) {
      mLeft = 0;
      throw;
    }
    mLeft -= count;
  }

  std::size_t consumed() const override { return mDecoder ? mLength + mDecoder->consumed() : 0; }

private:
  ItemList mItems;
  unsigned mLength;
  std::vector<std::unique_ptr<ItemDecoder>> mDecoders;
  std::optional<ArithmeticDecoder> mDecoder;
  const unsigned char* mFirst = nullptr;
  unsigned long long mLeft = 0;
  bool mAtFirst = false;
};

class PointWiseEncoder final : public ChunkEncoder {
public:
  explicit PointWiseEncoder(const ItemList& items)
      : mItems(items)
      , mLength(recordLength(items)) {
    for (const Item& item : items) {
      checkItem(item, true);
    }
  }

  void encode(const char* records, unsigned count, std::vector<unsigned char>& out) override {
    const unsigned char* in = reinterpret_cast<const unsigned char*>(records);
    std::vector<std::unique_ptr<ItemCoder>> coders;
    unsigned at = 0;
    for (const Item& item : mItems) {
      coders.push_back(makeCoder(item, false));
      coders.back()->init(in + at);
      at += item.size;
    }
    out.insert(out.end(), in, in + mLength);
    ArithmeticEncoder encoder(out);
    for (unsigned p = 1; p < count; ++p) {
      const unsigned char* record = in + std::size_t{p} * mLength;
      at = 0;
      for (std::size_t i = 0; i < coders.size(); ++i) {
        coders[i]->encode(encoder, record + at);
        at += mItems[i].size;
      }
    }
    encoder.done();
  }

private:
  ItemList mItems;
  unsigned mLength;
};

} // namespace

std::unique_ptr<ChunkDecoder> makePointWiseDecoder(const ItemList& items) {
  return std::make_unique<PointWiseDecoder>(items);
}

std::unique_ptr<ChunkEncoder> makePointWiseEncoder(const ItemList& items) {
  return std::make_unique<PointWiseEncoder>(items);
}

} // namespace Laz
} // namespace LumerisSample
