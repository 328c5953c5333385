// SPDX-License-Identifier: Apache-2.0
// Deriving a spatial filter: a half-space, tested on three points in one batch call.
#include <SDK/Platform/ALxSpatialFilter.h>

#include <cstdio>

using namespace Norvane::Lumeris::SDK::Interface;

class AboveGround : public ALxSpatialFilter { // keeps points with z >= height
public:
  explicit AboveGround(double height)
      : mHeight(height) {}
  FilterResult checkPoint(const double* p) const override {
    return p[2] >= mHeight ? Inside : Outside;
  }
  FilterResult checkBox(const double* min, const double* max) const override {
    return min[2] >= mHeight ? Inside : max[2] < mHeight ? Outside : Partial;
  }
  bool getBounds(double*, double*) const override { return false; } // unbounded
  ALxSpatialFilter* clone() const override { return new AboveGround(*this); }
  unsigned int describe(char* buffer, unsigned int capacity) const override {
    const int length = std::snprintf(buffer, capacity, "z >= %g", mHeight);
    return length < 0 ? 0u : static_cast<unsigned int>(length);
  }
  FilterType getType() const override { return HalfSpaceFilter; }

private:
  double mHeight;
};

int main() {
  const double points[] = {0, 0, 1.5, 0, 0, -2, 3, 4, 0.2}; // x, y, z of three points
  ALxSpatialFilter::FilterResult results[3];
  AboveGround filter(0.0);
  filter.checkPoints(points, results, 3); // one call, one checkPoint per point
  std::printf("%d %d %d\n", results[0], results[1], results[2]); // 1 0 1
  return results[0] == ALxSpatialFilter::Inside && results[1] == ALxSpatialFilter::Outside ? 0 : 1;
}
