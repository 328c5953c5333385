// SPDX-License-Identifier: Apache-2.0
// The selection filter: identity, replacement, copies and assignments of the transform, bit for
// bit, and cloning with a new transform.

#include "ClientClasses.h"

#include <SDK/Platform/ALxSelectionFilter.h>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <typeinfo>

namespace {

using Norvane::Lumeris::SDK::Interface::ALxSelectionFilter;
using Norvane::Lumeris::SDK::Interface::ALxSpatialFilter;

using Transform = std::array<double, 16>;
using Bits = std::array<std::uint64_t, 16>;

// Comparing the stored bits as integers tells apart what double comparison cannot: a NaN equals
// nothing, itself included, while -0.0 equals 0.0. The argument must point to 16 readable doubles.
Bits bitsOf(const double* values) {
  Bits bits;
  std::memcpy(bits.data(), values, sizeof bits);
  return bits;
}

// Yields 1.0 to 16.0. No two elements are alike, so a swapped, skipped or repeated element shows
// up in a comparison.
Transform counting() {
  Transform t;
  for (int i = 0; i < 16; ++i) {
    t[static_cast<std::size_t>(i)] = i + 1.0;
  }
  return t;
}

/// NaNs with payloads, signed zeros, infinities, a subnormal: values a copy through floating
/// point registers or arithmetic could alter.
Transform awkward() {
  Transform t = counting();
  // Written through memcpy because handling it as a double may set the quiet bit, turning
  // 0x7FF4000000000123 into 0x7FFC000000000123.
  const std::uint64_t payloadNan = 0x7FF4000000000123ull; // signalling, with payload
  std::memcpy(&t[1], &payloadNan, sizeof payloadNan);
  t[2] = -0.0;
  t[3] = std::numeric_limits<double>::quiet_NaN();
  t[4] = -std::numeric_limits<double>::infinity();
  t[6] = std::numeric_limits<double>::denorm_min();
  t[15] = -std::numeric_limits<double>::quiet_NaN();
  return t;
}

/// A concrete selection filter that counts calls of its overrides, with a value of its own.
class CountingSelection
    : public LumerisTest::PointTestFilter<CountingSelection, ALxSelectionFilter> {
public:
  explicit CountingSelection(int ownTag = 0)
      : tag(ownTag) {}

  FilterResult checkPoint(const double*) const override { return Inside; }
  // Counts before copying and even when it yields null, so `clones` is the number of attempts. The
  // copy constructor takes every member along, so a copy starts with the original's tag and
  // counters, including the increment just made.
  ALxSpatialFilter* clone() const override {
    ++clones;
    return cloneYieldsNull ? nullptr : new CountingSelection(*this);
  }
  void setTransform(const double* transform) override {
    ++setTransforms;
    // The qualified name bypasses virtual dispatch; an unqualified call would recurse into this
    // override without end.
    ALxSelectionFilter::setTransform(transform);
  }

  // Goes through the override, so each replacement adds one to `setTransforms`, as does a null
  // one.
  void replace(const Transform& t) { setTransform(t.data()); }
  void replaceWithNull() { setTransform(nullptr); }
  Bits bits() const { return bitsOf(mTransform); }

  int tag;
  bool cloneYieldsNull = false;
  mutable int clones = 0;
  int setTransforms = 0;
};

const Transform kIdentity = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

TEST(SelectionFilterTransform, StartsAsTheIdentity) {
  const CountingSelection filter;
  EXPECT_EQ(filter.bits(), bitsOf(kIdentity.data()));
  EXPECT_EQ(filter.setTransforms, 0);
}

TEST(SelectionFilterTransform, ReplacedAndCopiedBitForBit) {
  for (const Transform& t : {counting(), awkward()}) {
    CountingSelection filter;
    filter.replace(t);
    EXPECT_EQ(filter.bits(), bitsOf(t.data()));

    const CountingSelection copied(filter);
    EXPECT_EQ(copied.bits(), bitsOf(t.data()));

    CountingSelection assigned;
    // Assigning through this reference selects the base's operator=. The derived class's implicit
    // one would also copy the counter, which is 1 in `filter`, and the zero check below could not
    // hold.
    ALxSelectionFilter& target = assigned;
    EXPECT_EQ(&(target = filter), &target);
    EXPECT_EQ(assigned.bits(), bitsOf(t.data()));

    // Assignment copies the values itself: an assignment that went through the dispatched
    // setTransform would run the override.
    EXPECT_EQ(assigned.setTransforms, 0);
  }
}

TEST(SelectionFilterTransform, NullTransformLeavesItAsItIs) {
  CountingSelection filter;
  filter.replace(counting());
  // Runs after a non-identity transform is in place, so keeping the values can be told from
  // resetting to the identity.
  filter.replaceWithNull();
  EXPECT_EQ(filter.bits(), bitsOf(counting().data()));
}

TEST(SelectionFilterAssignment, ThroughTheSpatialBaseKeepsTheTransform) {
  CountingSelection target(1);
  CountingSelection source(2);
  source.replace(counting());
  // operator= is chosen by the static type, here the spatial base, which has no transform to copy.
  // The target therefore stays at the identity although the source holds 1 to 16.
  ALxSpatialFilter& spatialTarget = target;
  EXPECT_EQ(&(spatialTarget = source), &spatialTarget);
  EXPECT_EQ(target.bits(), bitsOf(kIdentity.data()));
  EXPECT_EQ(typeid(spatialTarget), typeid(CountingSelection));
}

TEST(SelectionFilterAssignment, ToItselfChangesNothing) {
  CountingSelection filter;
  filter.replace(awkward());
  // Source and destination are the same array here, and the awkward values reveal any bit changed
  // on the way.
  ALxSelectionFilter& self = filter;
  self = filter;
  EXPECT_EQ(filter.bits(), bitsOf(awkward().data()));
}

TEST(SelectionFilterClone, TakesTheNewTransformAndLeavesTheOriginal) {
  CountingSelection original(42);
  original.replace(counting());
  // The clone copies this counter. Cleared here, it must read 1 in the copy, for the one call that
  // installs the new transform, and 0 in the original; left at 1, the copy would show 2.
  original.setTransforms = 0;
  const Transform t = awkward();

  // The caller owns the returned object, hence the unique_ptr.
  std::unique_ptr<ALxSelectionFilter> clone(original.cloneWithNewTransform(t.data()));
  ASSERT_NE(clone, nullptr);
  // The reference form of dynamic_cast throws std::bad_cast if the clone is not a
  // CountingSelection, so a clone of the wrong class fails the test.
  auto& copy = dynamic_cast<CountingSelection&>(*clone);
  EXPECT_NE(&copy, &original);
  EXPECT_EQ(copy.tag, 42);
  EXPECT_EQ(copy.bits(), bitsOf(t.data()));
  EXPECT_EQ(copy.setTransforms, 1);
  EXPECT_EQ(original.bits(), bitsOf(counting().data()));
  EXPECT_EQ(original.clones, 1);
  EXPECT_EQ(original.setTransforms, 0);

  copy.replace(kIdentity); // separate objects from now on
  EXPECT_EQ(original.bits(), bitsOf(counting().data()));
}

TEST(SelectionFilterClone, NullCloneOrNullTransform) {
  CountingSelection refusing;
  refusing.cloneYieldsNull = true;
  // A null from clone() has to come back as null, without an attempt to set a transform on it.
  EXPECT_EQ(refusing.cloneWithNewTransform(counting().data()), nullptr);
  EXPECT_EQ(refusing.clones, 1);

  CountingSelection original;
  original.replace(counting());
  // The copy already holds the original's transform, and a null argument leaves that in place: the
  // result is a plain clone with 1 to 16.
  std::unique_ptr<ALxSelectionFilter> clone(original.cloneWithNewTransform(nullptr));
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(dynamic_cast<CountingSelection&>(*clone).bits(), bitsOf(counting().data()));
}

TEST(SelectionFilterLifetime, DeleteThroughEitherBaseRunsTheDerivedDestructor) {
  // Static because a member function of a local class cannot use the enclosing function's
  // automatic variables.
  static int destroyed = 0;
  class Tracked : public CountingSelection {
  public:
    ~Tracked() override { ++destroyed; }
  };
  std::unique_ptr<ALxSelectionFilter> asSelection(new Tracked);
  std::unique_ptr<ALxSpatialFilter> asSpatial(new Tracked);
  asSelection.reset();
  asSpatial.reset();
  EXPECT_EQ(destroyed, 2);
}

} // namespace
