// SPDX-License-Identifier: Apache-2.0
#pragma once

// A picture of points: a view from above over one from the side in one PNG, accumulated from
// blocks of points in memory that depends on the picture's size alone.

#include "common/io/OutputFile.h"

#include <cstddef>
#include <string>
#include <vector>

namespace LumerisSample {

/// The frame a preview is drawn in. A position p is seen at the coordinates
/// u_i = (p - origin) . axes[i - 1] along axes i = 1, 2, 3, and drawn when
/// minimum[i - 1] <= u_i <= maximum[i - 1] for each. The axes are orthonormal and axis 3 is up.
/// For an oriented box: its centre, its axes and minus and plus its half sizes; for bounds in
/// x, y and z: alignedBox.
struct PreviewView {
  double origin[3] = {0, 0, 0};
  double axes[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  double minimum[3] = {0, 0, 0};
  double maximum[3] = {0, 0, 0};

  /// The axis-aligned box from `minimum` to `maximum` (three coordinates each), as a file's
  /// header bounds give it.
  static PreviewView alignedBox(const double minimum[3], const double maximum[3]);
};

/// A preview of points fed in blocks, then written once complete:
/// ```
/// PreviewCanvas canvas(PreviewView::alignedBox(headerMin, headerMax));
/// for (each block) canvas.add(xyz, classesOrNull, count);
/// OutputFile out = OutputFile::replacing(path);
/// canvas.writePng(out);
/// out.commit();
/// ```
/// Two panels, one above the other, both with axis 1 to the right at the same scale:
///  - the top view: axis 2 up the image, each pixel the highest point (largest u_3) on it;
///  - the side view: axis 3 up the image, each pixel the nearest point (smallest u_2) on it,
///    that is, seen from the side of the smaller axis-2 values.
/// Of points equal there, the first drawn stays.
///
/// Layout, top to bottom: for each panel an 8-pixel margin, its drawing, then a 16-pixel strip
/// with the scale bar; a 2-pixel separator between the panels. The drawings are `width` - 16
/// pixels wide with 8-pixel margins left and right; one scale (pixels per unit) serves both,
/// the largest at which axis 1 fits the drawing width and both drawings together are at most
/// twice that width high; a drawing is at least 16 pixels high, and is centred where its
/// extents fill less. Points are one pixel each.
///
/// Colours (RGB): background (16, 16, 20). When some point drawn has a class the table below
/// colours, points are coloured by class (LAS standard classes): 2 ground (150, 105, 60),
/// 3 low vegetation (160, 210, 110), 4 medium vegetation (80, 170, 70), 5 high vegetation
/// (30, 115, 45), 6 building (230, 100, 40), 9 water (50, 120, 220), every other class and
/// points given without classes grey (150, 150, 150). Otherwise they are coloured by height
/// u_3, from minimum[2] to maximum[2], through a viridis ramp from (68, 1, 84) to
/// (253, 231, 37) whose lightness rises with height (a flat view is drawn at mid-ramp).
///
/// The scale bar, in each strip, starts 8 pixels in: a bar of 1, 2 or 5 times a power of ten
/// units, the longest that spans at most a quarter of the drawing width, with ticks at its ends
/// and middle and its length in digits after it, in (235, 235, 235), as is the separator.
///
/// Memory: 5 bytes a pixel of the drawings, whatever the number of points; writePng briefly
/// adds 3 bytes a pixel of the image. Not safe for concurrent calls on one object.
class PreviewCanvas {
public:
  static constexpr int kDefaultWidth = 1024;
  static constexpr int kMinWidth = 64;
  static constexpr int kMaxWidth = 4096;

  /// Throws OutputError "<destination>: this build writes no PNG previews (no libpng)" in a
  /// build without libpng (LUMERIS_SAMPLE_HAVE_PNG undefined); returns otherwise. For a tool to
  /// refuse a preview before it reads anything.
  static void requirePng(const std::string& destination);

  /// An empty picture of `view`, `width` pixels wide (kMinWidth to kMaxWidth), its height
  /// following from the extents. Throws std::invalid_argument, one sentence, when the origin or
  /// an extent is not finite, a minimum exceeds its maximum, the axes are not orthonormal
  /// (within 1e-6) or the width is out of range.
  explicit PreviewCanvas(const PreviewView& view, int width = kDefaultWidth);

  /// Draws `count` points: `xyz` holds x, y, z of each (3 * count doubles), `classes` their
  /// classes (count bytes) or is null when they have none. Both stay the caller's. Points
  /// outside the view or with a coordinate that is not finite are left out. O(count) time;
  /// never throws.
  void add(const double* xyz, const unsigned char* classes, std::size_t count) noexcept;

  /// Writes the picture as an 8-bit RGB PNG to `sink`. Throws OutputError: the sink's own, or
  /// one naming the sink when encoding fails or this build has no libpng. May be called again.
  void writePng(ByteSink& sink) const;

  /// The image size in pixels.
  int width() const { return mWidth; }
  int height() const { return mHeight; }
  /// The length the scale bars stand for, in the frame's units.
  double scaleBarLength() const { return mBarLength; }

private:
  struct Panel {
    int top = 0;       // first row of the drawing in the image
    int rows = 0;      // rows of the drawing
    int axis = 0;      // u index up the drawing: 1 (axis 2, top view) or 2 (axis 3, side)
    double offset = 0; // pixels left blank below the extents, centring them
    // Per pixel: the kept point's u_3 (top view) or u_2 (side view) as a fraction of the way
    // from its minimum to its maximum, infinite while empty; and its class.
    std::vector<float> key;
    std::vector<unsigned char> cls;
  };
  class Image;

  double extent(int axis) const;
  std::size_t pixel(const Panel& panel, const double* u) const noexcept;
  float fraction(const double* u, int axis) const noexcept;
  void draw(const double* u, unsigned char cls) noexcept;
  void renderPanel(const Panel& panel, Image& image) const;
  void renderScaleBar(int stripTop, Image& image) const;

  PreviewView mView;
  int mWidth = 0;
  int mHeight = 0;
  int mColumns = 0;   // of each drawing
  double mScale = 0;  // pixels per unit
  double mOffset = 0; // pixels left blank left of the extents, centring them
  double mBarLength = 0;
  int mBarDigit = 0;
  int mBarExponent = 0;
  bool mClassified = false; // some point drawn has a class of the table
  Panel mTop;
  Panel mSide;
};

} // namespace LumerisSample
