// SPDX-License-Identifier: Apache-2.0
#pragma once

// PNG files decoded back with libpng, for tests of the previews: pixels as RGB and counts of
// the pixels that are not the background.

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#if defined(LUMERIS_SAMPLE_HAVE_PNG)
#include <png.h>
#endif

struct Rgb {
  int r, g, b;
  bool operator==(const Rgb& o) const { return r == o.r && g == o.g && b == o.b; }
  bool operator!=(const Rgb& o) const { return !(*this == o); }
  double lightness() const { return 0.2126 * r + 0.7152 * g + 0.0722 * b; }
};
inline std::ostream& operator<<(std::ostream& out, const Rgb& c) {
  return out << "(" << c.r << ", " << c.g << ", " << c.b << ")";
}

/// The previews' background, as the preview's header documents it.
constexpr Rgb kBackground = {16, 16, 20};

struct Pixel {
  int x, y;
};

struct Decoded {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgb;
  Rgb at(Pixel p) const {
    const unsigned char* v = &rgb[(static_cast<std::size_t>(p.y) * width + p.x) * 3];
    return {v[0], v[1], v[2]};
  }
  // Pixels other than the background in the rectangle from `from`, `columns` x `rows`.
  int marked(Pixel from, int columns, int rows) const {
    int count = 0;
    for (int y = from.y; y < from.y + rows; ++y) {
      for (int x = from.x; x < from.x + columns; ++x) {
        count += at({x, y}) != kBackground;
      }
    }
    return count;
  }
};

#if defined(LUMERIS_SAMPLE_HAVE_PNG)
inline Decoded decode(const std::vector<char>& bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  Decoded decoded;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
    ADD_FAILURE() << "not a PNG: " << image.message;
    return decoded;
  }
  image.format = PNG_FORMAT_RGB;
  decoded.rgb.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, decoded.rgb.data(), 0, nullptr)) {
    ADD_FAILURE() << "PNG not decoded: " << image.message;
    return decoded;
  }
  decoded.width = static_cast<int>(image.width);
  decoded.height = static_cast<int>(image.height);
  return decoded;
}
#endif
