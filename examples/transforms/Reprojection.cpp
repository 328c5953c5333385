// SPDX-License-Identifier: Apache-2.0
#include "transforms/Reprojection.h"

#include <cmath>
#include <limits>

#if defined(LUMERIS_SAMPLE_HAVE_PROJ)
#include <proj.h>
#endif

namespace LumerisSample {
namespace {

std::string normalisedCode(const std::string& code) {
  const bool digits = !code.empty() && code.find_first_not_of("0123456789") == std::string::npos;
  return digits ? "EPSG:" + code : code;
}

} // namespace

#if defined(LUMERIS_SAMPLE_HAVE_PROJ)

struct Reprojection::Proj {
  PJ_CONTEXT* context = nullptr;
  PJ* operation = nullptr;
  ~Proj() {
    proj_destroy(operation);
    proj_context_destroy(context);
  }
};

bool Reprojection::available() {
  return true;
}

Reprojection::Reprojection(const std::string& source, const std::string& target)
    : mProj(std::make_unique<Proj>())
    , mTarget(normalisedCode(target)) {
  if (source.empty()) {
    throw ReprojectionError("the file states no coordinate system to reproject from");
  }
  mProj->context = proj_context_create();
  proj_log_level(mProj->context, PJ_LOG_NONE); // failures are reported here, in one line
  PJ* targetCrs = proj_create(mProj->context, mTarget.c_str());
  if (targetCrs == nullptr || !proj_is_crs(targetCrs)) {
    proj_destroy(targetCrs);
    throw ReprojectionError("PROJ does not know the coordinate system " + mTarget);
  }
  const char* const oneLine[] = {"MULTILINE=NO", nullptr};
  const char* wkt = proj_as_wkt(mProj->context, targetCrs, PJ_WKT1_GDAL, oneLine);
  if (wkt == nullptr) {
    wkt = proj_as_wkt(mProj->context, targetCrs, PJ_WKT2_2019, oneLine);
  }
  mTargetWkt = wkt != nullptr ? wkt : "";
  proj_destroy(targetCrs);

  PJ* raw = proj_create_crs_to_crs(mProj->context, source.c_str(), mTarget.c_str(), nullptr);
  if (raw == nullptr) {
    throw ReprojectionError("PROJ finds no reprojection from the file's coordinate system to " +
                            mTarget);
  }
  mProj->operation = proj_normalize_for_visualization(mProj->context, raw);
  proj_destroy(raw);
  if (mProj->operation == nullptr) {
    throw ReprojectionError("PROJ cannot order the axes of the reprojection to " + mTarget);
  }
}

unsigned long long Reprojection::transformPoints(const double* src, double* dst,
                                                 unsigned long long count) const {
  unsigned long long transformed = 0;
  for (unsigned long long i = 0; i < count; ++i, src += 3, dst += 3) {
    PJ_COORD coordinate = proj_coord(src[0], src[1], src[2], 0);
    proj_errno_reset(mProj->operation);
    coordinate = proj_trans(mProj->operation, PJ_FWD, coordinate);
    const bool ok = proj_errno(mProj->operation) == 0 && std::isfinite(coordinate.xyz.x) &&
                    std::isfinite(coordinate.xyz.y) && std::isfinite(coordinate.xyz.z) &&
                    coordinate.xyz.x != HUGE_VAL;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    dst[0] = ok ? coordinate.xyz.x : nan;
    dst[1] = ok ? coordinate.xyz.y : nan;
    dst[2] = ok ? coordinate.xyz.z : nan;
    transformed += ok ? 1 : 0;
  }
  return transformed;
}

#else

struct Reprojection::Proj {};

bool Reprojection::available() {
  return false;
}

Reprojection::Reprojection(const std::string&, const std::string& target)
    : mTarget(normalisedCode(target)) {
  throw ReprojectionError("this build has no reprojection (it was built without PROJ)");
}

unsigned long long Reprojection::transformPoints(const double*, double* dst,
                                                 unsigned long long count) const {
  for (unsigned long long i = 0; i < 3 * count; ++i) {
    dst[i] = std::numeric_limits<double>::quiet_NaN();
  }
  return 0;
}

#endif

Reprojection::~Reprojection() = default;

} // namespace LumerisSample
