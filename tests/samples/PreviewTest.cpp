// SPDX-License-Identifier: Apache-2.0
// Previews decoded back: the image size and scale bar follow the extents, points show where
// they project and nowhere else, colours follow the class table or the height ramp, points
// outside the view change nothing, and views that cannot be drawn and failing outputs are
// refused in one sentence. A build without libpng refuses every preview.

#include "PngDecode.h"

#include "common/io/MemorySink.h"
#include "preview/PreviewCanvas.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace LumerisSample;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

PreviewView box(double dx, double dy, double dz) {
  const double minimum[3] = {0, 0, 0};
  const double maximum[3] = {dx, dy, dz};
  return PreviewView::alignedBox(minimum, maximum);
}

void expectRefused(const PreviewView& view, int width, const std::string& message) {
  try {
    PreviewCanvas canvas(view, width);
    ADD_FAILURE() << "accepted";
  } catch (const std::invalid_argument& error) {
    EXPECT_NE(std::string(error.what()).find(message), std::string::npos) << error.what();
  }
}

TEST(PreviewCanvas, RefusesAViewItCannotDraw) {
  struct Case {
    const char* name;
    void (*change)(PreviewView&);
    int width;
    const char* message; // null: accepted
  };
  const Case cases[] = {
      {"narrowest", [](PreviewView&) {}, 64, nullptr},
      {"widest", [](PreviewView&) {}, 4096, nullptr},
      {"too narrow", [](PreviewView&) {}, 63, "64 to 4096 pixels wide, not 63"},
      {"too wide", [](PreviewView&) {}, 4097, "64 to 4096 pixels wide, not 4097"},
      {"origin not a number", [](PreviewView& v) { v.origin[1] = kNaN; }, 216,
       "origin is not finite"},
      {"infinite extent", [](PreviewView& v) { v.maximum[2] = kInf; }, 216, "not finite"},
      {"extent past the doubles",
       [](PreviewView& v) {
         v.minimum[0] = -1e308;
         v.maximum[0] = 1e308;
       },
       216, "extents are not finite"},
      {"backwards", [](PreviewView& v) { v.minimum[1] = 2; }, 216, "along axis 2 end below"},
      {"axis not of unit length", [](PreviewView& v) { v.axes[0][0] = 2; }, 216, "not orthonormal"},
      {"axes not at right angles",
       [](PreviewView& v) {
         v.axes[1][0] = 0.6;
         v.axes[1][1] = 0.8;
       },
       216, "not orthonormal"},
      {"axis not a number", [](PreviewView& v) { v.axes[2][2] = kNaN; }, 216, "not orthonormal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PreviewView view = box(10, 1, 1);
    c.change(view);
    if (c.message == nullptr) {
      EXPECT_EQ(PreviewCanvas(view, c.width).width(), c.width);
    } else {
      expectRefused(view, c.width, c.message);
    }
  }
}

#if defined(LUMERIS_SAMPLE_HAVE_PNG)

// The 10 m cube drawn 216 pixels wide: drawings of 200 x 200 pixels, 20 to the metre, the top
// view's from row 8, its strip from row 208, the separator at rows 224 and 225, the side view's
// drawing from row 234 and its strip from row 434; 450 rows in all.
constexpr int kWidth = 216;
constexpr int kHeight = 450;
constexpr int kLeft = 8;
constexpr int kCells = 200;
constexpr double kPerMetre = 20;
constexpr int kTopRow = 8;
constexpr int kTopStrip = 208;
constexpr int kSeparator = 224;
constexpr int kSideRow = 234;
constexpr int kSideStrip = 434;

constexpr Rgb kInk = {235, 235, 235};

int cell(double metres) {
  return std::min(kCells - 1, static_cast<int>(std::floor(metres * kPerMetre)));
}
Pixel topPixel(double x, double y) {
  return {kLeft + cell(x), kTopRow + kCells - 1 - cell(y)};
}
Pixel sidePixel(double x, double z) {
  return {kLeft + cell(x), kSideRow + kCells - 1 - cell(z)};
}

struct Point {
  double x, y, z;
  unsigned char cls;
};

// The PNG of `points` in the 10 m cube, with their classes or without.
std::vector<char> png(const std::vector<Point>& points, bool withClasses) {
  std::vector<double> xyz;
  std::vector<unsigned char> classes;
  for (const Point& p : points) {
    xyz.insert(xyz.end(), {p.x, p.y, p.z});
    classes.push_back(p.cls);
  }
  PreviewCanvas canvas(box(10, 10, 10), kWidth);
  canvas.add(xyz.data(), withClasses ? classes.data() : nullptr, points.size());
  MemorySink sink;
  canvas.writePng(sink);
  return sink.bytes();
}

Decoded render(const std::vector<Point>& points, bool withClasses = false) {
  return decode(png(points, withClasses));
}

// Expects the drawings of `canvas` to show one point, at topPixel(x, y) and sidePixel(x, z),
// and nothing else.
void expectOnePointAt(const PreviewCanvas& canvas, double x, double y, double z) {
  MemorySink sink;
  canvas.writePng(sink);
  const Decoded image = decode(sink.bytes());
  EXPECT_NE(image.at(topPixel(x, y)), kBackground);
  EXPECT_NE(image.at(sidePixel(x, z)), kBackground);
  EXPECT_EQ(image.marked({kLeft, kTopRow}, kCells, kCells), 1);
  EXPECT_EQ(image.marked({kLeft, kSideRow}, kCells, kCells), 1);
}

TEST(PreviewCanvas, SizeAndScaleBarFollowTheExtents) {
  struct Case {
    const char* name;
    double dx, dy, dz;
    int width;
    int height;
    double bar;
  };
  // Scale: axis 1 fills width - 16, or both drawings together twice that; drawings at least 16
  // rows; the bar at most a quarter of the drawing width.
  const Case cases[] = {
      {"cube", 10, 10, 10, 216, 450, 2},
      {"larger cube", 20, 20, 20, 216, 450, 5},
      {"tile", 100, 50, 5, 1024, 604, 20},  // 10.08 px/m: 504 + 50 rows
      {"flat", 10, 10, 0, 216, 266, 2},     // side view 16 rows
      {"tall", 10, 10, 100, 216, 450, 10},  // 400/110 px/m: 36 + 364 rows
      {"one point", 0, 0, 0, 216, 82, 0.2}, // one unit across
      {"millimetres", 0.1, 0.1, 0.1, 216, 450, 0.02},
      {"kilometres", 5000, 5000, 100, 1024, 1078, 1000}, // 0.2016 px/m: 1008 + 20 rows
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PreviewCanvas canvas(box(c.dx, c.dy, c.dz), c.width);
    EXPECT_EQ(canvas.width(), c.width);
    EXPECT_EQ(canvas.height(), c.height);
    EXPECT_NEAR(canvas.scaleBarLength(), c.bar, c.bar * 1e-12);
    MemorySink sink;
    canvas.writePng(sink);
    const Decoded image = decode(sink.bytes());
    EXPECT_EQ(image.width, c.width);
    EXPECT_EQ(image.height, c.height);
  }
}

TEST(PreviewCanvas, PointsShowWhereTheyProjectAndNowhereElse) {
  // A cluster of nine in one corner at 1 m, a line of 160 along x at 2 m, each point in the
  // middle of a pixel of its own.
  std::vector<Point> points;
  for (double x : {0.125, 0.275, 0.425}) {
    for (double y : {0.125, 0.275, 0.425}) {
      points.push_back({x, y, 1.025, 0});
    }
  }
  for (int i = 0; i < 160; ++i) {
    points.push_back({1.025 + 0.05 * i, 5.025, 2.025, 0});
  }
  const Decoded image = render(points);
  ASSERT_EQ(image.width, kWidth);
  ASSERT_EQ(image.height, kHeight);
  for (const Point& p : points) {
    EXPECT_NE(image.at(topPixel(p.x, p.y)), kBackground) << p.x << ", " << p.y;
    EXPECT_NE(image.at(sidePixel(p.x, p.z)), kBackground) << p.x << ", " << p.z;
  }
  // Nothing else in the drawings: the cluster falls on three side pixels.
  EXPECT_EQ(image.marked({kLeft, kTopRow}, kCells, kCells), 9 + 160);
  EXPECT_EQ(image.marked({kLeft, kSideRow}, kCells, kCells), 3 + 160);

  struct Case {
    const char* name;
    Pixel pixel;
  };
  const Case far[] = {
      {"top view, far corner", topPixel(9.8, 9.8)},
      {"top view, above the line", topPixel(5, 8)},
      {"side view, above the line", sidePixel(5, 8)},
      {"side view, below the cluster", sidePixel(0.2, 0.2)},
      {"left margin", {0, 100}},
      {"right margin", {kWidth - 1, 300}},
      {"top margin", {100, 0}},
  };
  for (const Case& c : far) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(image.at(c.pixel), kBackground);
  }
}

TEST(PreviewCanvas, ClassesColourThePointsByTheTable) {
  struct Case {
    const char* name;
    unsigned char cls;
    Rgb colour;
  };
  const Case cases[] = {
      {"ground", 2, {150, 105, 60}},
      {"low vegetation", 3, {160, 210, 110}},
      {"medium vegetation", 4, {80, 170, 70}},
      {"high vegetation", 5, {30, 115, 45}},
      {"building", 6, {230, 100, 40}},
      {"water", 9, {50, 120, 220}},
      {"never classified", 0, {150, 150, 150}},
      {"unclassified", 1, {150, 150, 150}},
      {"low noise", 7, {150, 150, 150}},
      {"bridge deck", 17, {150, 150, 150}},
  };
  std::vector<Point> points;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    points.push_back({0.525 + i, 5.025, 3.025 + 0.5 * i, cases[i].cls});
  }
  const Decoded image = render(points, true);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(image.at(topPixel(points[i].x, points[i].y)), cases[i].colour);
    EXPECT_EQ(image.at(sidePixel(points[i].x, points[i].z)), cases[i].colour);
  }
}

TEST(PreviewCanvas, PointsWithNoClassOfTheTableAreColouredByHeight) {
  const std::vector<Point> points = {{2.025, 2.025, 1.025, 0}, {5.025, 5.025, 6.025, 0}};
  const std::vector<char> classless = png(points, false);
  for (int cls : {0, 1, 7, 18}) {
    SCOPED_TRACE(cls);
    std::vector<Point> classed = points;
    for (Point& p : classed) {
      p.cls = static_cast<unsigned char>(cls);
    }
    EXPECT_EQ(png(classed, true), classless);
  }
}

TEST(PreviewCanvas, HeightColoursRiseAlongTheRamp) {
  // Heights 0 to 10 m at x = 1, 3, ... 9: the ends and the middle of the ramp from above.
  std::vector<Point> points;
  for (int i = 0; i < 5; ++i) {
    points.push_back({1.025 + 2 * i, 5.025, 2.5 * i, 0});
  }
  const Decoded image = render(points);
  EXPECT_EQ(image.at(topPixel(points[0].x, points[0].y)), (Rgb{68, 1, 84}));
  EXPECT_EQ(image.at(topPixel(points[2].x, points[2].y)), (Rgb{33, 144, 141}));
  EXPECT_EQ(image.at(topPixel(points[4].x, points[4].y)), (Rgb{253, 231, 37}));
  for (int i = 1; i < 5; ++i) {
    SCOPED_TRACE(points[i].z);
    const Point& lower = points[i - 1];
    const Point& higher = points[i];
    EXPECT_GT(image.at(topPixel(higher.x, higher.y)).lightness(),
              image.at(topPixel(lower.x, lower.y)).lightness() + 10);
    EXPECT_GT(image.at(sidePixel(higher.x, higher.z)).lightness(),
              image.at(sidePixel(lower.x, lower.z)).lightness() + 10);
  }
}

TEST(PreviewCanvas, TheHighestShowsFromAboveAndTheNearestFromTheSide) {
  // Over one top pixel: ground at 2 m, a building at 8 m. Before one side pixel: water at
  // y = 1 m, a building behind it at y = 9 m.
  const Point ground = {5.025, 5.025, 2.025, 2};
  const Point roof = {5.025, 5.025, 8.025, 6};
  const Point water = {2.025, 1.025, 5.025, 9};
  const Point wall = {2.025, 9.025, 5.025, 6};
  struct Case {
    const char* name;
    std::vector<Point> points;
  };
  const Case cases[] = {
      {"lower and farther first", {ground, water, roof, wall}},
      {"higher and nearer first", {roof, wall, ground, water}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Decoded image = render(c.points, true);
    EXPECT_EQ(image.at(topPixel(roof.x, roof.y)), (Rgb{230, 100, 40}));
    EXPECT_EQ(image.at(sidePixel(water.x, water.z)), (Rgb{50, 120, 220}));
  }
}

TEST(PreviewCanvas, AnEmptyCanvasIsBackgroundWithScaleBarsAndTheSeparator) {
  const Decoded image = render({});
  ASSERT_EQ(image.width, kWidth);
  ASSERT_EQ(image.height, kHeight);
  // The bar stands for 2 m, 40 pixels, at rows 5 and 6 of each strip, its ticks at rows 2 to 9,
  // its digit beyond it; nothing further right.
  for (int strip : {kTopStrip, kSideStrip}) {
    SCOPED_TRACE(strip);
    EXPECT_EQ(image.marked({kLeft, strip + 5}, 41, 2), 2 * 41);
    for (int tick : {0, 20, 40}) {
      EXPECT_EQ(image.marked({kLeft + tick, strip + 2}, 1, 8), 8) << tick;
    }
    EXPECT_GT(image.marked({kLeft + 46, strip}, 8, 16), 10);
    EXPECT_EQ(image.marked({kLeft + 41, strip}, 5, 16), 0);
    EXPECT_EQ(image.marked({kLeft + 54, strip}, kWidth - kLeft - 54, 16), 0);
    EXPECT_EQ(image.at({kLeft + 10, strip + 5}), kInk);
  }
  EXPECT_EQ(image.marked({0, kSeparator}, kWidth, 2), 2 * kWidth);
  EXPECT_EQ(image.marked({0, 0}, kWidth, kTopStrip), 0);
  EXPECT_EQ(image.marked({0, kSeparator + 2}, kWidth, kSideStrip - kSeparator - 2), 0);
}

TEST(PreviewCanvas, PointsOutsideTheViewOrNotFiniteChangeNothing) {
  struct Case {
    const char* name;
    double x, y, z;
    bool drawn;
  };
  const Case cases[] = {
      {"nearest corner", 0, 0, 0, true},     {"farthest corner", 10, 10, 10, true},
      {"before x", -0.001, 5, 5, false},     {"past x", 10.001, 5, 5, false},
      {"past y", 5, 10.001, 5, false},       {"below z", 5, 5, -0.001, false},
      {"above z", 5, 5, 10.001, false},      {"x not a number", kNaN, 5, 5, false},
      {"z not a number", 5, 5, kNaN, false}, {"infinite y", 5, kInf, 5, false},
      {"huge x", 1e308, 5, 5, false},
  };
  const std::vector<char> empty = png({}, true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<char> drawn = png({{c.x, c.y, c.z, 6}}, true);
    EXPECT_EQ(drawn != empty, c.drawn);
  }
}

TEST(PreviewCanvas, AnOrientedFrameDrawsAlongItsOwnAxes) {
  // Turned a quarter about z around (100, 200, 0): axis 1 is +y, axis 2 is -x.
  PreviewView view = box(10, 10, 10);
  const double origin[3] = {100, 200, 0};
  const double axes[3][3] = {{0, 1, 0}, {-1, 0, 0}, {0, 0, 1}};
  std::copy(origin, origin + 3, view.origin);
  std::copy(&axes[0][0], &axes[0][0] + 9, &view.axes[0][0]);
  // At 7.025, 3.025, 4.025 in the frame; the second point, mirrored across axis 1, lies outside.
  const double xyz[6] = {100 - 3.025, 200 + 7.025, 4.025, 100 + 3.025, 200 + 7.025, 4.025};
  PreviewCanvas canvas(view, kWidth);
  canvas.add(xyz, nullptr, 2);
  expectOnePointAt(canvas, 7.025, 3.025, 4.025);
}

TEST(PreviewCanvas, ExtentsPastTheFloatsStillShowTheirPoints) {
  // 1e300 m across, as a hostile header may state: 20 pixels to 1e299 m.
  PreviewCanvas canvas(box(1e300, 1e300, 1e300), kWidth);
  const double xyz[3] = {5.025e299, 5.025e299, 5.025e299};
  canvas.add(xyz, nullptr, 1);
  expectOnePointAt(canvas, 5.025, 5.025, 5.025);
}

/// Fails with "failing: no space left" from write number `failAt` (0 the first).
class FailingSink : public MemorySink {
public:
  explicit FailingSink(int failAt)
      : MemorySink("failing")
      , mLeft(failAt) {}
  void write(const char* data, std::size_t size) override {
    if (mLeft-- == 0) {
      throw OutputError("failing: no space left");
    }
    MemorySink::write(data, size);
  }

private:
  int mLeft;
};

TEST(PreviewCanvas, AFailingOutputGivesItsOwnError) {
  const PreviewCanvas canvas(box(10, 10, 10), kWidth);
  for (int failAt : {0, 3}) {
    SCOPED_TRACE(failAt);
    FailingSink sink(failAt);
    try {
      canvas.writePng(sink);
      ADD_FAILURE() << "written";
    } catch (const OutputError& error) {
      EXPECT_STREQ(error.what(), "failing: no space left");
    }
  }
  EXPECT_NO_THROW(PreviewCanvas::requirePng("preview.png"));
}

#else

TEST(PreviewCanvas, ABuildWithoutLibpngRefusesEveryPreview) {
  const std::string refusal = "this build writes no PNG previews (no libpng)";
  try {
    PreviewCanvas::requirePng("preview.png");
    ADD_FAILURE() << "accepted";
  } catch (const OutputError& error) {
    EXPECT_EQ(std::string(error.what()), "preview.png: " + refusal);
  }
  const PreviewCanvas canvas(box(10, 10, 10), 216);
  MemorySink sink("out.png");
  try {
    canvas.writePng(sink);
    ADD_FAILURE() << "written";
  } catch (const OutputError& error) {
    EXPECT_EQ(std::string(error.what()), "out.png: " + refusal);
  }
  EXPECT_EQ(sink.size(), 0u);
}

#endif

} // namespace
