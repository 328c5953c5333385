// SPDX-License-Identifier: Apache-2.0
#include "preview/PreviewCanvas.h"

#include "preview/PngImage.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <stdexcept>

namespace LumerisSample {
namespace {

constexpr int kMargin = 8;
constexpr int kStrip = 16;
constexpr int kSeparator = 2;
constexpr int kMinRows = 16;

struct Rgb {
  unsigned char r, g, b;
};

constexpr Rgb kBackground = {16, 16, 20};
constexpr Rgb kInk = {235, 235, 235};
constexpr Rgb kGrey = {150, 150, 150};

// Viridis at nine even steps: perceptually even, its lightness rising throughout.
constexpr Rgb kRamp[] = {{68, 1, 84},    {71, 44, 122},  {59, 81, 139},
                         {44, 113, 142}, {33, 144, 141}, {39, 173, 129},
                         {92, 200, 99},  {170, 220, 50}, {253, 231, 37}};

struct ClassColour {
  unsigned char cls;
  Rgb colour;
};
constexpr ClassColour kClassColours[] = {{2, {150, 105, 60}}, {3, {160, 210, 110}},
                                         {4, {80, 170, 70}},  {5, {30, 115, 45}},
                                         {6, {230, 100, 40}}, {9, {50, 120, 220}}};

// Digits 0 to 9 and the point, 3 x 5 pixels, a row a byte (bit 2 the left pixel).
constexpr unsigned char kGlyphs[11][5] = {{7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7},
                                          {7, 1, 7, 1, 7}, {5, 5, 7, 1, 1}, {7, 4, 7, 1, 7},
                                          {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1}, {7, 5, 7, 5, 7},
                                          {7, 5, 7, 1, 7}, {0, 0, 0, 0, 2}};
constexpr int kGlyphScale = 2;

const Rgb* tableColour(unsigned char cls) {
  for (const ClassColour& entry : kClassColours) {
    if (entry.cls == cls) {
      return &entry.colour;
    }
  }
  return nullptr;
}

Rgb classColour(unsigned char cls) {
  const Rgb* colour = tableColour(cls);
  return colour != nullptr ? *colour : kGrey;
}

// `t` from 0 (lowest) to 1 (highest).
Rgb rampColour(double t) {
  const double position = std::clamp(t, 0.0, 1.0) * (std::size(kRamp) - 1);
  const std::size_t low = std::min(static_cast<std::size_t>(position), std::size(kRamp) - 2);
  const double f = position - static_cast<double>(low);
  const auto mix = [f](unsigned char a, unsigned char b) {
    return static_cast<unsigned char>(std::lround(a + (b - a) * f));
  };
  const Rgb& a = kRamp[low];
  const Rgb& b = kRamp[low + 1];
  return {mix(a.r, b.r), mix(a.g, b.g), mix(a.b, b.b)};
}

bool finite3(const double* v) {
  return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

double dot(const double* a, const double* b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

void checkView(const PreviewView& view, int width) {
  if (width < PreviewCanvas::kMinWidth || width > PreviewCanvas::kMaxWidth) {
    throw std::invalid_argument("a preview is " + std::to_string(PreviewCanvas::kMinWidth) +
                                " to " + std::to_string(PreviewCanvas::kMaxWidth) +
                                " pixels wide, not " + std::to_string(width));
  }
  if (!finite3(view.origin)) {
    throw std::invalid_argument("the preview's origin is not finite");
  }
  for (int i = 0; i < 3; ++i) {
    if (!std::isfinite(view.maximum[i] - view.minimum[i])) {
      throw std::invalid_argument("the preview's extents are not finite");
    }
    if (view.minimum[i] > view.maximum[i]) {
      throw std::invalid_argument("the preview's extents along axis " + std::to_string(i + 1) +
                                  " end below where they start");
    }
    for (int j = 0; j < 3; ++j) {
      const double expected = i == j ? 1 : 0;
      if (!(std::fabs(dot(view.axes[i], view.axes[j]) - expected) <= 1e-6)) {
        throw std::invalid_argument("the preview's axes are not orthonormal");
      }
    }
  }
}

// Pixels per unit: axis 1 fits `columns`, both drawings together twice that.
double scaleOf(const PreviewView& view, int columns) {
  const double e[3] = {view.maximum[0] - view.minimum[0], view.maximum[1] - view.minimum[1],
                       view.maximum[2] - view.minimum[2]};
  const double infinity = std::numeric_limits<double>::infinity();
  const double across = e[0] > 0 ? columns / e[0] : infinity;
  const double down = e[1] + e[2] > 0 ? 2.0 * columns / (e[1] + e[2]) : infinity;
  const double scale = std::min(across, down);
  return std::isfinite(scale) ? scale : columns; // a point: one unit across
}

// The longest 1, 2 or 5 times 10^k not above `limit` (> 0), with its digit and exponent.
double roundLength(double limit, int& digit, int& exponent) {
  exponent = static_cast<int>(std::floor(std::log10(limit)));
  const double power = std::pow(10.0, exponent);
  for (int d : {5, 2, 1}) {
    if (d * power <= limit * (1 + 1e-12)) {
      digit = d;
      return d * power;
    }
  }
  // log10 rounded up across a power of ten: the digit below.
  --exponent;
  digit = 5;
  return 5 * power / 10;
}

// "20", "0.05": the digit and its exponent written out.
std::string lengthText(int digit, int exponent) {
  if (exponent >= 0) {
    return std::to_string(digit) + std::string(static_cast<std::size_t>(exponent), '0');
  }
  return "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + std::to_string(digit);
}

} // namespace

class PreviewCanvas::Image {
public:
  Image(int width, int height)
      : mWidth(width)
      , mHeight(height)
      , mRgb(static_cast<std::size_t>(width) * height * 3) {
    fill(0, 0, width, height, kBackground);
  }
  void set(int x, int y, Rgb c) {
    if (x < 0 || y < 0 || x >= mWidth || y >= mHeight) {
      return;
    }
    unsigned char* p = &mRgb[(static_cast<std::size_t>(y) * mWidth + x) * 3];
    p[0] = c.r;
    p[1] = c.g;
    p[2] = c.b;
  }
  void fill(int x, int y, int width, int height, Rgb c) {
    for (int row = y; row < y + height; ++row) {
      for (int column = x; column < x + width; ++column) {
        set(column, row, c);
      }
    }
  }
  void text(int x, int y, const std::string& digits, Rgb c) {
    for (char ch : digits) {
      const auto& glyph = kGlyphs[ch == '.' ? 10 : ch - '0'];
      for (int row = 0; row < 5; ++row) {
        for (int column = 0; column < 3; ++column) {
          if ((glyph[row] >> (2 - column)) & 1) {
            fill(x + column * kGlyphScale, y + row * kGlyphScale, kGlyphScale, kGlyphScale, c);
          }
        }
      }
      x += 4 * kGlyphScale;
    }
  }
  const unsigned char* data() const { return mRgb.data(); }

private:
  int mWidth;
  int mHeight;
  std::vector<unsigned char> mRgb;
};

PreviewView PreviewView::alignedBox(const double minimum[3], const double maximum[3]) {
  PreviewView view;
  std::copy(minimum, minimum + 3, view.minimum);
  std::copy(maximum, maximum + 3, view.maximum);
  return view;
}

void PreviewCanvas::requirePng(const std::string& destination) {
  requirePngSupport(destination);
}

PreviewCanvas::PreviewCanvas(const PreviewView& view, int width)
    : mView(view)
    , mWidth(width) {
  checkView(view, width);
  mColumns = width - 2 * kMargin;
  mScale = scaleOf(view, mColumns);
  mOffset = std::max(0.0, (mColumns - extent(0) * mScale) / 2);
  const auto layOut = [this](Panel& panel, int axis, int top, float empty) {
    const double drawn = extent(axis) * mScale;
    panel.axis = axis;
    panel.top = top;
    panel.rows = std::max(kMinRows, static_cast<int>(std::lround(drawn)));
    panel.offset = std::max(0.0, (panel.rows - drawn) / 2);
    panel.key.assign(static_cast<std::size_t>(panel.rows) * mColumns, empty);
    panel.cls.assign(panel.key.size(), 0);
  };
  const float infinity = std::numeric_limits<float>::infinity();
  layOut(mTop, 1, kMargin, -infinity);
  const int sideTop = mTop.top + mTop.rows + kStrip + kSeparator + kMargin;
  layOut(mSide, 2, sideTop, infinity);
  mHeight = mSide.top + mSide.rows + kStrip;
  mBarLength = roundLength(mColumns / 4.0 / mScale, mBarDigit, mBarExponent);
}

double PreviewCanvas::extent(int axis) const {
  return mView.maximum[axis] - mView.minimum[axis];
}

void PreviewCanvas::add(const double* xyz, const unsigned char* classes,
                        std::size_t count) noexcept {
  for (std::size_t i = 0; i < count; ++i) {
    const double* p = xyz + 3 * i;
    if (!finite3(p)) {
      continue;
    }
    const double d[3] = {p[0] - mView.origin[0], p[1] - mView.origin[1], p[2] - mView.origin[2]};
    double u[3];
    bool inside = true;
    for (int a = 0; a < 3; ++a) {
      u[a] = dot(d, mView.axes[a]) - mView.minimum[a];
      inside = inside && u[a] >= 0 && u[a] <= extent(a);
    }
    if (inside) {
      const unsigned char cls = classes != nullptr ? classes[i] : 0;
      mClassified = mClassified || tableColour(cls) != nullptr;
      draw(u, cls);
    }
  }
}

std::size_t PreviewCanvas::pixel(const Panel& panel, const double* u) const noexcept {
  const auto cell = [this](double offset, double at, int cells) {
    const double f = std::floor(offset + at * mScale);
    return static_cast<std::size_t>(std::clamp(f, 0.0, cells - 1.0));
  };
  const std::size_t column = cell(mOffset, u[0], mColumns);
  const std::size_t up = cell(panel.offset, u[panel.axis], panel.rows);
  return (panel.rows - 1 - up) * static_cast<std::size_t>(mColumns) + column;
}

float PreviewCanvas::fraction(const double* u, int axis) const noexcept {
  const double e = extent(axis);
  return e > 0 ? static_cast<float>(u[axis] / e) : 0.0f;
}

void PreviewCanvas::draw(const double* u, unsigned char cls) noexcept {
  const std::size_t top = pixel(mTop, u);
  const float height = fraction(u, 2);
  if (height > mTop.key[top]) {
    mTop.key[top] = height;
    mTop.cls[top] = cls;
  }
  const std::size_t side = pixel(mSide, u);
  const float depth = fraction(u, 1);
  if (depth < mSide.key[side]) {
    mSide.key[side] = depth;
    mSide.cls[side] = cls;
  }
}

void PreviewCanvas::writePng(ByteSink& sink) const {
  Image image(mWidth, mHeight);
  renderPanel(mTop, image);
  renderPanel(mSide, image);
  const int separator = mTop.top + mTop.rows + kStrip;
  image.fill(0, separator, mWidth, kSeparator, kInk);
  renderScaleBar(mTop.top + mTop.rows, image);
  renderScaleBar(mSide.top + mSide.rows, image);
  writePngImage(sink, mWidth, mHeight, image.data());
}

void PreviewCanvas::renderPanel(const Panel& panel, Image& image) const {
  const double heights = extent(2);
  for (int row = 0; row < panel.rows; ++row) {
    for (int column = 0; column < mColumns; ++column) {
      const std::size_t at = static_cast<std::size_t>(row) * mColumns + column;
      const float key = panel.key[at];
      if (std::isinf(key)) {
        continue;
      }
      // The side view's height is its row's, at the row's middle.
      const double height = panel.axis == 1
                                ? static_cast<double>(key)
                                : (panel.rows - row - 0.5 - panel.offset) / mScale / heights;
      const Rgb colour = mClassified   ? classColour(panel.cls[at])
                         : heights > 0 ? rampColour(height)
                                       : rampColour(0.5);
      image.set(kMargin + column, panel.top + row, colour);
    }
  }
}

void PreviewCanvas::renderScaleBar(int stripTop, Image& image) const {
  const int length = static_cast<int>(std::lround(mBarLength * mScale));
  image.fill(kMargin, stripTop + 5, length + 1, 2, kInk);
  for (int tick : {0, length / 2, length}) {
    image.fill(kMargin + tick, stripTop + 2, 1, 8, kInk);
  }
  image.text(kMargin + length + 6, stripTop + 3, lengthText(mBarDigit, mBarExponent), kInk);
}

} // namespace LumerisSample
