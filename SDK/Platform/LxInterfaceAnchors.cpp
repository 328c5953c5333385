// SPDX-License-Identifier: Apache-2.0
// Out-of-line special members of the classes that have no behaviour of their own. The
// destructor defined here anchors each class's operation table and type information in the
// library, so that exactly one of each exists and is exported, whatever a client builds with.

#include <SDK/Platform/ALxAttributeFilter.h>
#include <SDK/Platform/ILxFileProtocol.h>
#include <SDK/Platform/ILxPointAttributes.h>
#include <SDK/Platform/ILxSpatialFilterProcessor.h>
#include <SDK/Platform/LxGenericTransformation.h>
#include <SDK/Platform/LxIPointCloudData.h>

namespace Norvane::Lumeris::SDK::Interface {

ILxFileProtocol::ILxFileProtocol() noexcept = default;
ILxFileProtocol::ILxFileProtocol(const ILxFileProtocol&) noexcept = default;
ILxFileProtocol& ILxFileProtocol::operator=(const ILxFileProtocol&) noexcept = default;
ILxFileProtocol::~ILxFileProtocol() = default;

ILxSpatialFilterProcessor::ILxSpatialFilterProcessor() noexcept = default;
ILxSpatialFilterProcessor::ILxSpatialFilterProcessor(const ILxSpatialFilterProcessor&) noexcept =
    default;
ILxSpatialFilterProcessor&
ILxSpatialFilterProcessor::operator=(const ILxSpatialFilterProcessor&) noexcept = default;
ILxSpatialFilterProcessor::~ILxSpatialFilterProcessor() = default;

LxIPointCloudData::LxIPointCloudData() noexcept = default;
LxIPointCloudData::LxIPointCloudData(const LxIPointCloudData&) noexcept = default;
LxIPointCloudData& LxIPointCloudData::operator=(const LxIPointCloudData&) noexcept = default;
LxIPointCloudData::~LxIPointCloudData() = default;

LxGenericTransformation::LxGenericTransformation() noexcept = default;
LxGenericTransformation::LxGenericTransformation(const LxGenericTransformation&) noexcept = default;
LxGenericTransformation&
LxGenericTransformation::operator=(const LxGenericTransformation&) noexcept = default;
LxGenericTransformation::~LxGenericTransformation() = default;

ILxPointAttributes::ILxPointAttributes() noexcept = default;
ILxPointAttributes::ILxPointAttributes(const ILxPointAttributes&) noexcept = default;
ILxPointAttributes& ILxPointAttributes::operator=(const ILxPointAttributes&) noexcept = default;
ILxPointAttributes::~ILxPointAttributes() = default;

ALxAttributeFilter::ALxAttributeFilter() noexcept = default;
ALxAttributeFilter::ALxAttributeFilter(const ALxAttributeFilter&) noexcept = default;
ALxAttributeFilter& ALxAttributeFilter::operator=(const ALxAttributeFilter&) noexcept = default;
ALxAttributeFilter::~ALxAttributeFilter() = default;

} // namespace Norvane::Lumeris::SDK::Interface
