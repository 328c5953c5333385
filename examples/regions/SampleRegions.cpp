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
constexpr double kTurnedRowScale = 0.25; // see updateInverse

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

/// The largest double at most `value` (not negative) times `factor`, a power of two at most 1.
double scaledDown(double value, double factor) {
  const double scaled = value * factor;
  return scaled / factor > value ? std::nextafter(scaled, 0.0) : scaled;
}

/// Whether `row` (three values) is 1 or -1 on one axis and zero on the others.
bool alongOneAxis(const double* row) {
  int units = 0;
  int zeros = 0;
  for (int axis = 0; axis < 3; ++axis) {
    units += std::abs(row[axis]) == 1;
    zeros += row[axis] == 0;
  }
  return units == 1 && zeros == 2;
}

/// The row of the inverse pose for `axis` (three values) times `scale`, written to `out`: three
/// values and the translation.
void inverseRow(const double* axis, const double* translation, double scale, double* out) {
  out[3] = 0;
  for (int column = 0; column < 3; ++column) {
    out[column] = axis[column] * scale;
    out[3] -= out[column] * translation[column];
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
    mHalfSize[axis] = scaledDown(size[axis], 0.5);
  }
  ALxSelectionFilter::setTransform(pose);
  updateInverse();
}

void OrientedBoxRegion::setTransform(const double* transform) {
  ALxSelectionFilter::setTransform(transform);
  updateInverse();
}

void OrientedBoxRegion::updateInverse() {
  // Rigid pose [R t]: its inverse is [R^T, -R^T t]. The sums of a turned row reach 2 sqrt(3) times
  // the largest double (R^T p and R^T t each up to sqrt(3) times it), so the row is kept at a
  // quarter, which changes no verdict where nothing underflows. Two kinds of row keep their
  // scale, as only a point far beyond the box can make their sums overflow: a row along one
  // axis (one subtraction), and a row of a box thinner than 2^-959 whose translation is below
  // 2^1000, where a quarter would lose the bits of subnormal offsets.
  const double translation[3] = {mTransform[3], mTransform[7], mTransform[11]};
  for (int row = 0; row < 3; ++row) {
    const double axis[3] = {mTransform[row], mTransform[4 + row], mTransform[8 + row]};
    double* m = mWorldToLocal + 4 * row;
    inverseRow(axis, translation, kTurnedRowScale, m);
    const bool thin = mHalfSize[row] < 0x1p-960 && std::abs(m[3]) < 0x1p998;
    const bool keepScale = alongOneAxis(axis) || thin;
    if (keepScale) {
      inverseRow(axis, translation, 1.0, m);
    }
    mLimit[row] = scaledDown(mHalfSize[row], keepScale ? 1.0 : kTurnedRowScale);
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
      allInside = allInside && local >= -mLimit[row] && local <= mLimit[row];
      low[row] = std::min(low[row], local);
      high[row] = std::max(high[row], local);
    }
  }
  if (allInside) {
    return Inside; // the filter's box is convex
  }
  for (int row = 0; row < 3; ++row) {
    if (high[row] < -mLimit[row] || low[row] > mLimit[row]) {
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
  const double h0 = mLimit[0], h1 = mLimit[1], h2 = mLimit[2];
  const bool turnedAboutZ = m2 == 0 && m6 == 0 && m8 == 0 && m9 == 0 && m10 == 1;
#if defined(LUMERIS_SAMPLE_AVX2)
  if (cpuRunsAvx2()) {
    testOrientedBoxAvx2(m, mLimit, turnedAboutZ, points, count, results);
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
    : mRadius(radius)
    , mDirect(radius >= 0x1p-480 && radius <= 0x1p480)
    , mScale(radius > 0 && radius < HUGE_VAL
                 ? std::ldexp(1.0, std::clamp(-std::ilogb(radius), -1022, 1022))
                 : 1.0) {
  std::copy(centre, centre + 3, mCentre);
}

bool SphereRegion::reachesFar(double dx, double dy, double dz) const {
  // Each offset no longer than the radius (which rejects NaN, and offsets that overflowed),
  // and all scaled with the radius near 1: exactly, but for offsets below 2^-1021 of the
  // radius, which underflow far below its last bit. No branch: whether an offset passes is no
  // more predictable than the verdict.
  const double ax = std::abs(dx), ay = std::abs(dy), az = std::abs(dz);
  const bool each = (ax <= mRadius) & (ay <= mRadius) & (az <= mRadius);
  const double x = dx * mScale, y = dy * mScale, z = dz * mScale, r = mRadius * mScale;
  return each & (x * x + y * y + z * z <= r * r);
}

ALxSpatialFilter::FilterResult SphereRegion::checkPoint(const double* point) const {
  return reaches(point[0] - mCentre[0], point[1] - mCentre[1], point[2] - mCentre[2]) ? Inside
                                                                                      : Outside;
}

void SphereRegion::checkPointList(const double*, const double*, const double* points,
                                  unsigned int count, FilterResult* results) const {
  if (points == nullptr || results == nullptr) {
    return;
  }
  const double c0 = mCentre[0], c1 = mCentre[1], c2 = mCentre[2];
  if (mDirect) {
    // The test of `reaches`, without a branch per point, so that the compiler can vectorise it.
    const double r2 = mRadius * mRadius;
    for (std::size_t i = 0; i < count; ++i) {
      const double dx = points[3 * i] - c0, dy = points[3 * i + 1] - c1,
                   dz = points[3 * i + 2] - c2;
      results[i] = dx * dx + dy * dy + dz * dz <= r2 ? Inside : Outside;
    }
    return;
  }
  for (std::size_t i = 0; i < count; ++i) {
    const double* p = points + 3 * i;
    results[i] = reachesFar(p[0] - c0, p[1] - c1, p[2] - c2) ? Inside : Outside;
  }
}

ALxSpatialFilter::FilterResult SphereRegion::checkBox(const double* minCorner,
                                                      const double* maxCorner) const {
  if (!finiteBox(minCorner, maxCorner)) {
    return Partial;
  }
  double gap[3];   // from the centre to the box, per axis
  double reach[3]; // from the centre to the box's farthest corner, per axis
  for (int axis = 0; axis < 3; ++axis) {
    const double below = mCentre[axis] - minCorner[axis];
    const double above = maxCorner[axis] - mCentre[axis];
    gap[axis] = std::max({0.0, -below, -above});
    reach[axis] = std::max(std::abs(below), std::abs(above));
  }
  return reaches(reach[0], reach[1], reach[2]) ? Inside
         : !reaches(gap[0], gap[1], gap[2])    ? Outside
                                               : Partial;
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
