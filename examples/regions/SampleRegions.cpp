// SPDX-License-Identifier: Apache-2.0
#include "regions/SampleRegions.h"

#include "common/CpuFeatures.h"
#if defined(LUMERIS_SAMPLE_AVX2)
#include "regions/OrientedBoxAvx2.h"
#endif

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace LumerisSample {
namespace {

constexpr double kPi = 3.14159265358979323846;

std::string format(const char* pattern, const double* values, int count) {
  std::string text = pattern;
  for (int i = 0; i < count; ++i) {
    char number[32];
    std::snprintf(number, sizeof number, "%.9g", values[i]);
    const std::size_t at = text.find('@');
    text.replace(at, 1, number);
  }
  return text;
}

/// The eight corners of the box [minCorner, maxCorner], corner i taking axis a's maximum when
/// bit a of i is set.
void corners(const double* minCorner, const double* maxCorner, double (&out)[8][3]) {
  for (int i = 0; i < 8; ++i) {
    for (int axis = 0; axis < 3; ++axis) {
      out[i][axis] = (i >> axis & 1) ? maxCorner[axis] : minCorner[axis];
    }
  }
}

bool finiteBox(const double* minCorner, const double* maxCorner) {
  for (int axis = 0; axis < 3; ++axis) {
    if (!std::isfinite(minCorner[axis]) || !std::isfinite(maxCorner[axis])) {
      return false;
    }
  }
  return true;
}

} // namespace

unsigned int describeInto(const std::string& text, char* buffer, unsigned int capacity) {
  if (capacity > 0) {
    const std::size_t copied = std::min<std::size_t>(text.size(), capacity - 1);
    std::memcpy(buffer, text.data(), copied);
    buffer[copied] = '\0';
  }
  return static_cast<unsigned int>(text.size());
}

OrientedBoxRegion::OrientedBoxRegion(const double* centre, const double* size, double yawDegrees) {
  const double yaw = yawDegrees * kPi / 180.0;
  const double c = std::cos(yaw);
  const double s = std::sin(yaw) + 0.0; // no negative zero in the pose
  const double pose[16] = {c, 0.0 - s, 0, centre[0], s, c, 0, centre[1],
                           0, 0,       1, centre[2], 0, 0, 0, 1};
  for (int axis = 0; axis < 3; ++axis) {
    mHalfSize[axis] = size[axis] / 2;
  }
  ALxSelectionFilter::setTransform(pose);
  updateInverse();
}

void OrientedBoxRegion::setTransform(const double* transform) {
  ALxSelectionFilter::setTransform(transform);
  updateInverse();
}

void OrientedBoxRegion::updateInverse() {
  // Rigid pose [R t]: its inverse is [R^T, -R^T t].
  for (int row = 0; row < 3; ++row) {
    double translation = 0;
    for (int column = 0; column < 3; ++column) {
      const double r = mTransform[4 * column + row];
      mWorldToLocal[4 * row + column] = r;
      translation -= r * mTransform[4 * column + 3];
    }
    mWorldToLocal[4 * row + 3] = translation;
  }
}

ALxSpatialFilter::FilterResult OrientedBoxRegion::checkBox(const double* minCorner,
                                                           const double* maxCorner) const {
  if (!finiteBox(minCorner, maxCorner)) {
    return Partial; // nothing is proved about a box with a NaN or infinite bound
  }
  double world[8][3];
  corners(minCorner, maxCorner, world);
  // The world box's corners in the box's local space bound its whole image there.
  double low[3] = {HUGE_VAL, HUGE_VAL, HUGE_VAL};
  double high[3] = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
  bool allInside = true;
  for (const auto& corner : world) {
    for (int row = 0; row < 3; ++row) {
      const double* m = mWorldToLocal + 4 * row;
      const double local = m[0] * corner[0] + m[1] * corner[1] + m[2] * corner[2] + m[3];
      allInside = allInside && local >= -mHalfSize[row] && local <= mHalfSize[row];
      low[row] = std::min(low[row], local);
      high[row] = std::max(high[row], local);
    }
  }
  if (allInside) {
    return Inside; // the filter's box is convex
  }
  for (int row = 0; row < 3; ++row) {
    if (high[row] < -mHalfSize[row] || low[row] > mHalfSize[row]) {
      return Outside;
    }
  }
  double boundsMin[3];
  double boundsMax[3];
  getBounds(boundsMin, boundsMax);
  for (int axis = 0; axis < 3; ++axis) {
    if (maxCorner[axis] < boundsMin[axis] || minCorner[axis] > boundsMax[axis]) {
      return Outside;
    }
  }
  return Partial;
}

void OrientedBoxRegion::checkPointList(const double* minCorner, const double* maxCorner,
                                       const double* points, unsigned int count,
                                       FilterResult* results) const {
  if (points == nullptr || results == nullptr || count == 0) {
    return;
  }
  if (minCorner != nullptr && maxCorner != nullptr) {
    const FilterResult whole = checkBox(minCorner, maxCorner);
    if (whole != Partial) {
      std::fill(results, results + count, whole);
      return;
    }
  }
  // The test of `test`, without a branch per point, so that the compiler can vectorise it.
  const double* m = mWorldToLocal;
  const double m0 = m[0], m1 = m[1], m2 = m[2], m3 = m[3];
  const double m4 = m[4], m5 = m[5], m6 = m[6], m7 = m[7];
  const double m8 = m[8], m9 = m[9], m10 = m[10], m11 = m[11];
  const double h0 = mHalfSize[0], h1 = mHalfSize[1], h2 = mHalfSize[2];
  const bool turnedAboutZ = m2 == 0 && m6 == 0 && m8 == 0 && m9 == 0 && m10 == 1;
#if defined(LUMERIS_SAMPLE_AVX2)
  if (cpuRunsAvx2()) {
    testOrientedBoxAvx2(m, mHalfSize, turnedAboutZ, points, count, results);
    return;
  }
#endif
  if (turnedAboutZ) {
    // Turned about z only: the terms dropped here are exact zeros, and every point they would
    // have turned into NaN has a coordinate that is not finite, which the other rows reject.
    for (std::size_t i = 0; i < count; ++i) {
      const double x = points[3 * i], y = points[3 * i + 1], z = points[3 * i + 2];
      const double u = m0 * x + m1 * y + m3;
      const double v = m4 * x + m5 * y + m7;
      const double w = z + m11;
      const bool inside = (u >= -h0) & (u <= h0) & (v >= -h1) & (v <= h1) & (w >= -h2) & (w <= h2);
      results[i] = inside ? Inside : Outside;
    }
    return;
  }
  for (std::size_t i = 0; i < count; ++i) {
    const double x = points[3 * i], y = points[3 * i + 1], z = points[3 * i + 2];
    const double u = m0 * x + m1 * y + m2 * z + m3;
    const double v = m4 * x + m5 * y + m6 * z + m7;
    const double w = m8 * x + m9 * y + m10 * z + m11;
    const bool inside = (u >= -h0) & (u <= h0) & (v >= -h1) & (v <= h1) & (w >= -h2) & (w <= h2);
    results[i] = inside ? Inside : Outside;
  }
}

bool OrientedBoxRegion::getBounds(double* minCorner, double* maxCorner) const {
  const double localMin[3] = {-mHalfSize[0], -mHalfSize[1], -mHalfSize[2]};
  double local[8][3];
  corners(localMin, mHalfSize, local);
  for (int axis = 0; axis < 3; ++axis) {
    minCorner[axis] = HUGE_VAL;
    maxCorner[axis] = -HUGE_VAL;
  }
  for (const auto& corner : local) {
    for (int row = 0; row < 3; ++row) {
      const double* m = mTransform + 4 * row;
      const double world = m[0] * corner[0] + m[1] * corner[1] + m[2] * corner[2] + m[3];
      minCorner[row] = std::min(minCorner[row], world);
      maxCorner[row] = std::max(maxCorner[row], world);
    }
  }
  return true;
}

unsigned int OrientedBoxRegion::describe(char* buffer, unsigned int capacity) const {
  const double size[3] = {2 * mHalfSize[0], 2 * mHalfSize[1], 2 * mHalfSize[2]};
  std::string text = format("oriented box size=(@, @, @) pose=[", size, 3);
  for (int i = 0; i < 16; ++i) {
    text += format(i == 0 ? "@" : " @", mTransform + i, 1);
  }
  return describeInto(text + "]", buffer, capacity);
}

SphereRegion::SphereRegion(const double* centre, double radius)
    : mRadius(radius) {
  std::copy(centre, centre + 3, mCentre);
}

ALxSpatialFilter::FilterResult SphereRegion::checkPoint(const double* point) const {
  const double dx = point[0] - mCentre[0];
  const double dy = point[1] - mCentre[1];
  const double dz = point[2] - mCentre[2];
  return dx * dx + dy * dy + dz * dz <= mRadius * mRadius ? Inside : Outside;
}

ALxSpatialFilter::FilterResult SphereRegion::checkBox(const double* minCorner,
                                                      const double* maxCorner) const {
  if (!finiteBox(minCorner, maxCorner)) {
    return Partial;
  }
  double nearest = 0;  // squared distance from the centre to the box
  double farthest = 0; // squared distance from the centre to the box's farthest corner
  for (int axis = 0; axis < 3; ++axis) {
    const double below = mCentre[axis] - minCorner[axis];
    const double above = maxCorner[axis] - mCentre[axis];
    const double gap = std::max({0.0, -below, -above});
    nearest += gap * gap;
    const double reach = std::max(std::abs(below), std::abs(above));
    farthest += reach * reach;
  }
  const double r2 = mRadius * mRadius;
  return farthest <= r2 ? Inside : nearest > r2 ? Outside : Partial;
}

bool SphereRegion::getBounds(double* minCorner, double* maxCorner) const {
  for (int axis = 0; axis < 3; ++axis) {
    minCorner[axis] = mCentre[axis] - mRadius;
    maxCorner[axis] = mCentre[axis] + mRadius;
  }
  return true;
}

unsigned int SphereRegion::describe(char* buffer, unsigned int capacity) const {
  const double values[4] = {mCentre[0], mCentre[1], mCentre[2], mRadius};
  return describeInto(format("sphere centre=(@, @, @) radius=@", values, 4), buffer, capacity);
}

bool DescribingProcessor::process(ALxSpatialFilter* filter) {
  std::vector<char> text(filter->describe(nullptr, 0) + 1u);
  filter->describe(text.data(), static_cast<unsigned int>(text.size()));
  std::fprintf(mOut, "region: %s\n", text.data());
  return true;
}

} // namespace LumerisSample
