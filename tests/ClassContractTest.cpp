// SPDX-License-Identifier: Apache-2.0
// The binary contract of every class as a client compiler sees it: which classes are abstract or
// deletable, their sizes, the width of the enumerations, the fixed order of every operation
// table, and what the special members of the data-less interfaces do.

#include "ClientClasses.h"

#include <SDK/Platform/ALxAttributeFilter.h>
#include <SDK/Platform/ALxSelectionFilter.h>
#include <SDK/Platform/ALxSpatialFilter.h>
#include <SDK/Platform/ILxFileProtocol.h>
#include <SDK/Platform/ILxPointAttributes.h>
#include <SDK/Platform/ILxSpatialFilterProcessor.h>
#include <SDK/Platform/LxGenericTransformation.h>
#include <SDK/Platform/LxIPointCloudData.h>
#include <SDK/Platform/LxTestFileProtocol.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>
#include <typeinfo>

namespace {

using namespace Norvane::Lumeris::SDK::Interface;
using namespace LumerisTest;

// Whether `delete p` compiles for a `T* p`: access to the destructor is part of the check.
template <typename T, typename = void> struct Deletable : std::false_type {};
template <typename T>
struct Deletable<T, std::void_t<decltype(delete std::declval<T*>())>> : std::true_type {};

static_assert(!std::is_abstract_v<LxTestFileProtocol>);
static_assert(std::is_abstract_v<ILxFileProtocol> && std::is_abstract_v<ALxSpatialFilter> &&
              std::is_abstract_v<ALxSelectionFilter> &&
              std::is_abstract_v<ILxSpatialFilterProcessor> &&
              std::is_abstract_v<LxIPointCloudData> &&
              std::is_abstract_v<LxGenericTransformation> &&
              std::is_abstract_v<ILxPointAttributes> && std::is_abstract_v<ALxAttributeFilter>);

// Protected destructors: code holding only these interfaces can never end the object's life.
static_assert(!Deletable<ILxFileProtocol>::value && !std::is_destructible_v<ILxFileProtocol>);
static_assert(!Deletable<ILxSpatialFilterProcessor>::value);
static_assert(Deletable<LxTestFileProtocol>::value && Deletable<ALxSpatialFilter>::value &&
              Deletable<ALxSelectionFilter>::value && Deletable<LxIPointCloudData>::value &&
              Deletable<LxGenericTransformation>::value && Deletable<ILxPointAttributes>::value &&
              Deletable<ALxAttributeFilter>::value);
static_assert(std::has_virtual_destructor_v<ILxFileProtocol> &&
              std::has_virtual_destructor_v<ILxSpatialFilterProcessor>);

// Objects hold their table reference and nothing else; the selection filter adds its transform.
static_assert(sizeof(ILxFileProtocol) == sizeof(void*) &&
              sizeof(LxTestFileProtocol) == sizeof(void*) &&
              sizeof(ALxSpatialFilter) == sizeof(void*) &&
              sizeof(ILxSpatialFilterProcessor) == sizeof(void*) &&
              sizeof(LxIPointCloudData) == sizeof(void*) &&
              sizeof(LxGenericTransformation) == sizeof(void*) &&
              sizeof(ILxPointAttributes) == sizeof(void*) &&
              sizeof(ALxAttributeFilter) == sizeof(void*));
static_assert(sizeof(ALxSelectionFilter) == sizeof(void*) + 16 * sizeof(double));

static_assert(std::is_same_v<std::underlying_type_t<ALxSpatialFilter::FilterResult>, std::int32_t>);
static_assert(std::is_same_v<std::underlying_type_t<ALxSpatialFilter::FilterType>, std::int32_t>);
static_assert(ALxSpatialFilter::Outside == 0 && ALxSpatialFilter::Inside == 1 &&
              ALxSpatialFilter::Partial == 2 && ALxSpatialFilter::GenericFilter == 0);

// The local protocol copies and moves; the interfaces copy, and moves fall back to copies.
static_assert(std::is_nothrow_move_constructible_v<LxTestFileProtocol> &&
              std::is_nothrow_move_assignable_v<LxTestFileProtocol> &&
              std::is_nothrow_copy_assignable_v<LxTestFileProtocol>);

#if !defined(_MSC_VER)
// Itanium C++ ABI: a pointer to a virtual member holds 1 + the byte offset of its slot. A virtual
// destructor takes two slots (complete and deleting).
template <typename Member> long vtableSlot(Member member) {
  static_assert(sizeof(Member) == 2 * sizeof(void*), "not an Itanium member pointer");
  std::uintptr_t words[2];
  std::memcpy(words, &member, sizeof words);
  if ((words[0] & 1u) == 0) {
    return -1; // not virtual
  }
  return static_cast<long>((words[0] - 1) / sizeof(void*));
}

// Names a protected operation from within a derived class.
struct SelectionAccess : ALxSelectionFilter {
  static auto setTransformMember() { return &SelectionAccess::setTransform; }
};

struct SlotCase {
  const char* name;
  long slot;
  long expected;
};

#define LX_SLOT(member, expected)                                                                  \
  SlotCase {                                                                                       \
#member, vtableSlot(&member), expected                                                         \
  }

TEST(OperationTables, KeepTheirFixedOrder) {
  const SlotCase cases[] = {
      // Destructor last (slots 6 and 7).
      LX_SLOT(ILxFileProtocol::FileExists, 0),
      LX_SLOT(ILxFileProtocol::GetFileSize, 1),
      LX_SLOT(ILxFileProtocol::OpenFile, 2),
      LX_SLOT(ILxFileProtocol::PrepareRead, 3),
      LX_SLOT(ILxFileProtocol::ReadFile, 4),
      LX_SLOT(ILxFileProtocol::CloseFile, 5),
      LX_SLOT(LxTestFileProtocol::FileExists, 0),
      LX_SLOT(LxTestFileProtocol::GetFileSize, 1),
      LX_SLOT(LxTestFileProtocol::OpenFile, 2),
      LX_SLOT(LxTestFileProtocol::PrepareRead, 3),
      LX_SLOT(LxTestFileProtocol::ReadFile, 4),
      LX_SLOT(LxTestFileProtocol::CloseFile, 5),
      // process first, then the destructor.
      LX_SLOT(ILxSpatialFilterProcessor::process, 0),
      // Destructor first (slots 0 and 1).
      LX_SLOT(ALxSpatialFilter::checkBox, 2),
      LX_SLOT(ALxSpatialFilter::checkPoint, 3),
      LX_SLOT(ALxSpatialFilter::checkPointList, 4),
      LX_SLOT(ALxSpatialFilter::getBounds, 5),
      LX_SLOT(ALxSpatialFilter::clone, 6),
      LX_SLOT(ALxSpatialFilter::describe, 7),
      LX_SLOT(ALxSpatialFilter::getType, 8),
      LX_SLOT(ALxSelectionFilter::checkPoint, 3),
      LX_SLOT(ALxSelectionFilter::getType, 8),
      LX_SLOT(ALxSelectionFilter::cloneWithNewTransform, 9),
      SlotCase{"ALxSelectionFilter::setTransform",
               vtableSlot(SelectionAccess::setTransformMember()), 10},
      LX_SLOT(LxIPointCloudData::getPointCount, 2),
      LX_SLOT(LxIPointCloudData::getBounds, 3),
      LX_SLOT(LxIPointCloudData::getPositions, 4),
      LX_SLOT(LxIPointCloudData::getColors, 5),
      LX_SLOT(LxIPointCloudData::getIntensities, 6),
      LX_SLOT(LxIPointCloudData::getNormals, 7),
      LX_SLOT(LxIPointCloudData::getClassifications, 8),
      LX_SLOT(LxIPointCloudData::getGpsTimes, 9),
      LX_SLOT(LxIPointCloudData::getFieldMask, 10),
      LX_SLOT(LxIPointCloudData::getScanPose, 11),
      LX_SLOT(LxIPointCloudData::getCoordinateSystem, 12),
      LX_SLOT(LxIPointCloudData::getMetadata, 13),
      LX_SLOT(LxIPointCloudData::getChunkCount, 14),
      LX_SLOT(LxIPointCloudData::getChunkBounds, 15),
      LX_SLOT(LxIPointCloudData::getChunkRange, 16),
      LX_SLOT(LxGenericTransformation::transformPoints, 2),
      LX_SLOT(ILxPointAttributes::getAttributeCount, 2),
      LX_SLOT(ILxPointAttributes::getAttributeName, 3),
      LX_SLOT(ILxPointAttributes::getAttributeLayout, 4),
      LX_SLOT(ILxPointAttributes::getAttributeValues, 5),
      LX_SLOT(ALxAttributeFilter::getAttributeName, 2),
      LX_SLOT(ALxAttributeFilter::checkValue, 3),
      LX_SLOT(ALxAttributeFilter::checkValues, 4),
      LX_SLOT(ALxAttributeFilter::clone, 5),
  };
  for (const SlotCase& c : cases) {
    EXPECT_EQ(c.slot, c.expected) << c.name;
  }
}
#undef LX_SLOT
#endif

// One typed suite over the four point data interfaces: what their special members and
// destructors do to a client's object.
template <typename ClientType> class PointDataInterface : public ::testing::Test {};
using PointDataClients =
    ::testing::Types<CloudClient, TransformationClient, AttributesClient, AttributeFilterClient>;
TYPED_TEST_SUITE(PointDataInterface, PointDataClients, );

TYPED_TEST(PointDataInterface, DeleteThroughTheInterfaceDestroysTheWholeObject) {
  using Interface = typename TypeParam::InterfaceType;
  Lifetime::reset();
  std::unique_ptr<Interface> owned(new TypeParam(7));
  owned.reset();
  EXPECT_EQ(Lifetime::destroyed, 1);
  EXPECT_EQ(Lifetime::freedBytes, sizeof(TypeParam));
}

TYPED_TEST(PointDataInterface, AssignmentThroughTheInterfaceCopiesNothing) {
  TypeParam target(1);
  const TypeParam source(2);
  using Interface = typename TypeParam::InterfaceType;
  Interface& targetPart = target;
  const Interface& sourcePart = source;
  EXPECT_EQ(&(targetPart = sourcePart), &targetPart);
  EXPECT_EQ(target.value(), 1);
  EXPECT_EQ(source.value(), 2);
  EXPECT_EQ(typeid(targetPart), typeid(TypeParam)); // still dispatches as the client's class
}

} // namespace
