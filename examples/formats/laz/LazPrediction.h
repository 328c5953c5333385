// SPDX-License-Identifier: Apache-2.0
#pragma once

// What the point-wise and the layered items share: little-endian fields of a record, byte
// differences folded and predictions clamped into a byte, a colour's green and blue bytes coded
// against red's change, and the median of the last five coordinate differences that predicts
// the next.

#include <cstdint>

namespace LumerisSample {
namespace Laz {

inline std::uint16_t load16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t load32(const unsigned char* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}
inline std::uint64_t load64(const unsigned char* p) {
  return std::uint64_t{load32(p)} | (std::uint64_t{load32(p + 4)} << 32);
}
/// The low 16 bits of `v`.
inline void store16(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
inline void store32(unsigned char* p, std::uint32_t v) {
  store16(p, v);
  store16(p + 2, v >> 16);
}
inline void store64(unsigned char* p, std::uint64_t v) {
  store32(p, static_cast<std::uint32_t>(v));
  store32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

/// A byte difference, or a byte plus a difference (-256 to 511), folded into 0 to 255.
inline unsigned fold8(int value) {
  return static_cast<unsigned>(value) & 0xFFu;
}
/// A prediction clamped into 0 to 255.
inline int clamp8(int value) {
  return value < 0 ? 0 : value > 255 ? 255 : value;
}

/// One byte, the low or the high, of a colour's red, green and blue.
struct ColourByte {
  int red = 0;
  int green = 0;
  int blue = 0;
};

/// Green predicted from `last` and red's change since it.
inline int greenPrediction(const ColourByte& last, int redChange) {
  return clamp8(redChange + last.green);
}
/// Blue predicted from `last` and the mean of red's and green's changes since it.
inline int bluePrediction(const ColourByte& last, int redChange, int greenChange) {
  return clamp8((redChange + greenChange) / 2 + last.blue);
}

/// Codes the green and the blue of `now` (one byte of a colour) against their predictions from
/// `last`: `code(0, symbol)` for green when `greenChanged`, then `code(1, symbol)` for blue when
/// `blueChanged`. The caller codes red.
template <typename Code>
void encodeColourByte(const ColourByte& now, const ColourByte& last, bool greenChanged,
                      bool blueChanged, Code&& code) {
  const int redChange = now.red - last.red;
  if (greenChanged) {
    code(0u, fold8(now.green - greenPrediction(last, redChange)));
  }
  if (blueChanged) {
    code(1u, fold8(now.blue - bluePrediction(last, redChange, now.green - last.green)));
  }
}

/// The byte of a colour whose red is `red`, the green and the blue encodeColourByte coded:
/// `decode(0)` gives green's symbol when `greenChanged`, then `decode(1)` blue's when
/// `blueChanged`; a byte not changed is the one of `last`.
template <typename Decode>
ColourByte decodeColourByte(int red, const ColourByte& last, bool greenChanged, bool blueChanged,
                            Decode&& decode) {
  ColourByte now{red, last.green, last.blue};
  const int redChange = red - last.red;
  if (greenChanged) {
    now.green =
        static_cast<int>(fold8(static_cast<int>(decode(0u)) + greenPrediction(last, redChange)));
  }
  if (blueChanged) {
    now.blue = static_cast<int>(fold8(static_cast<int>(decode(1u)) +
                                      bluePrediction(last, redChange, now.green - last.green)));
  }
  return now;
}

/// The median of the last five values added (zeros at first), kept sorted with a hint of which
/// end the next value replaces.
class Median5 {
public:
  std::int32_t get() const { return mValues[2]; }

  void add(std::int32_t v) {
    std::int32_t* a = mValues;
    if (mHigh) {
      if (v < a[2]) {
        a[4] = a[3];
        a[3] = a[2];
        if (v < a[0]) {
          a[2] = a[1];
          a[1] = a[0];
          a[0] = v;
        } else if (v < a[1]) {
          a[2] = a[1];
          a[1] = v;
        } else {
          a[2] = v;
        }
      } else {
        if (v < a[3]) {
          a[4] = a[3];
          a[3] = v;
        } else {
          a[4] = v;
        }
        mHigh = false;
      }
    } else {
      if (a[2] < v) {
        a[0] = a[1];
        a[1] = a[2];
        if (a[4] < v) {
          a[2] = a[3];
          a[3] = a[4];
          a[4] = v;
        } else if (a[3] < v) {
          a[2] = a[3];
          a[3] = v;
        } else {
          a[2] = v;
        }
      } else {
        if (a[1] < v) {
          a[0] = a[1];
          a[1] = v;
        } else {
          a[0] = v;
        }
        mHigh = true;
      }
    }
  }

private:
  std::int32_t mValues[5] = {0, 0, 0, 0, 0};
  bool mHigh = true;
};

} // namespace Laz
} // namespace LumerisSample
