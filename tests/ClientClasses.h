// SPDX-License-Identifier: Apache-2.0
#pragma once

// Minimal client classes derived from each interface, as a user of the kit writes them. Each
// carries a value of its own and reports its destruction, so tests can see what the library's
// special members and destructors touch. PointTestFilter gives the spatial filters of tests and
// benchmarks the operations they do not exercise.

#include <SDK/Platform/ALxAttributeFilter.h>
#include <SDK/Platform/ALxSpatialFilter.h>
#include <SDK/Platform/ILxPointAttributes.h>
#include <SDK/Platform/LxGenericTransformation.h>
#include <SDK/Platform/LxIPointCloudData.h>

#include <cstddef>
#include <new>

namespace LumerisTest {

/// Counts destructions and frees of client objects.
struct Lifetime {
  static inline int destroyed = 0;
  static inline std::size_t freedBytes = 0;
  static void reset() {
    destroyed = 0;
    freedBytes = 0;
  }
};

/// Mixed into every client class: its own value, a destructor and a sized delete that record.
template <typename Interface> class Client : public Interface {
public:
  using InterfaceType = Interface;

  explicit Client(int value)
      : mValue(value) {}
  Client(const Client& other)
      : Interface(other)
      , mValue(other.mValue) {}
  Client& operator=(const Client& other) {
    Interface::operator=(other);
    mValue = other.mValue;
    return *this;
  }
  ~Client() override { ++Lifetime::destroyed; }

  static void operator delete(void* memory, std::size_t bytes) {
    Lifetime::freedBytes += bytes;
    ::operator delete(memory);
  }

  int value() const { return mValue; }

private:
  int mValue;
};

using Norvane::Lumeris::SDK::Interface::ALxAttributeFilter;
using Norvane::Lumeris::SDK::Interface::ALxSpatialFilter;
using Norvane::Lumeris::SDK::Interface::ILxPointAttributes;
using Norvane::Lumeris::SDK::Interface::LxGenericTransformation;
using Norvane::Lumeris::SDK::Interface::LxIPointCloudData;

class CloudClient : public Client<LxIPointCloudData> {
public:
  using Client::Client;
  unsigned long long getPointCount() const override { return 0; }
  bool getBounds(double*, double*) const override { return false; }
  unsigned long long getPositions(unsigned long long, unsigned long long, double*) const override {
    return 0;
  }
  unsigned long long getColors(unsigned long long, unsigned long long,
                               unsigned short*) const override {
    return 0;
  }
  unsigned long long getIntensities(unsigned long long, unsigned long long,
                                    unsigned short*) const override {
    return 0;
  }
  unsigned long long getNormals(unsigned long long, unsigned long long, float*) const override {
    return 0;
  }
  unsigned long long getClassifications(unsigned long long, unsigned long long,
                                        unsigned char*) const override {
    return 0;
  }
  unsigned long long getGpsTimes(unsigned long long, unsigned long long, double*) const override {
    return 0;
  }
  unsigned long long getFieldMask() const override { return 0; }
  bool getScanPose(double*) const override { return false; }
  unsigned long long getCoordinateSystem(char*, unsigned long long) const override { return 0; }
  unsigned long long getMetadata(const char*, char*, unsigned long long) const override {
    return 0;
  }
  unsigned long long getChunkCount() const override { return 1; }
  bool getChunkBounds(unsigned long long, double*, double*) const override { return false; }
  bool getChunkRange(unsigned long long, unsigned long long*, unsigned long long*) const override {
    return false;
  }
};

class TransformationClient : public Client<LxGenericTransformation> {
public:
  using Client::Client;
  unsigned long long transformPoints(const double*, double*,
                                     unsigned long long count) const override {
    return count;
  }
};

class AttributesClient : public Client<ILxPointAttributes> {
public:
  using Client::Client;
  unsigned long long getAttributeCount() const override { return 0; }
  unsigned long long getAttributeName(unsigned long long, char*,
                                      unsigned long long) const override {
    return 0;
  }
  bool getAttributeLayout(unsigned long long, unsigned int*, unsigned long long*) const override {
    return false;
  }
  unsigned long long getAttributeValues(unsigned long long, unsigned long long, unsigned long long,
                                        double*) const override {
    return 0;
  }
};

class AttributeFilterClient : public Client<ALxAttributeFilter> {
public:
  using Client::Client;
  unsigned long long getAttributeName(char*, unsigned long long) const override { return 0; }
  bool checkValue(const double*, unsigned long long) const override { return true; }
  void checkValues(const double*, unsigned long long, unsigned long long, bool*) const override {}
  ALxAttributeFilter* clone() const override { return new AttributeFilterClient(*this); }
};

/// Base of a test filter that decides points only: `Derived` implements `checkPoint`; every box
/// is `Partial`, the region is unbounded, the description empty, and `clone` copies `Derived`.
/// `Base` is `ALxSpatialFilter` or a class derived from it.
template <typename Derived, typename Base = ALxSpatialFilter> class PointTestFilter : public Base {
public:
  ALxSpatialFilter::FilterResult checkBox(const double*, const double*) const override {
    return ALxSpatialFilter::Partial;
  }
  bool getBounds(double*, double*) const override { return false; }
  ALxSpatialFilter* clone() const override {
    return new Derived(static_cast<const Derived&>(*this));
  }
  unsigned int describe(char*, unsigned int) const override { return 0; }
};

} // namespace LumerisTest
