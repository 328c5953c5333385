// SPDX-License-Identifier: Apache-2.0
#pragma once

// A reprojection between coordinate systems through PROJ, as an LxGenericTransformation.

#include <SDK/Platform/LxGenericTransformation.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace LumerisSample {

/// A reprojection that cannot be set up: one sentence saying why.
class ReprojectionError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

/// Positions from one coordinate system to another, x and y in the systems' easting, northing
/// (or longitude, latitude) order whatever their axis order, z passed through PROJ. A point
/// outside the operation's domain is written as NaNs and not counted. Not safe for concurrent
/// calls on one object.
class Reprojection : public Norvane::Lumeris::SDK::Interface::LxGenericTransformation {
public:
  /// Whether this build has PROJ; without it the constructor always throws.
  static bool available();

  /// From `source` (WKT or AUTHORITY:CODE) to `target` (AUTHORITY:CODE, or a bare EPSG
  /// number). Throws ReprojectionError when either is empty or unknown to PROJ, or this build
  /// has no PROJ.
  Reprojection(const std::string& source, const std::string& target);
  Reprojection(const Reprojection&) = delete;
  Reprojection& operator=(const Reprojection&) = delete;
  ~Reprojection() override;

  unsigned long long transformPoints(const double* src, double* dst,
                                     unsigned long long count) const override;

  /// The target system as one line of WKT (the WKT 1 form where PROJ can write it), for a LAS
  /// WKT record.
  const std::string& targetWkt() const { return mTargetWkt; }
  /// The target as given, normalised to AUTHORITY:CODE.
  const std::string& target() const { return mTarget; }

private:
  struct Proj;
  std::unique_ptr<Proj> mProj;
  std::string mTarget;
  std::string mTargetWkt;
};

} // namespace LumerisSample
