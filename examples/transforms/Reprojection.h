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
///
/// A target is taken only as text that names one coordinate reference system exactly:
/// `AUTHORITY:CODE` (such as `EPSG:4326`) or a bare EPSG number, WKT, a PROJ string
/// (`+proj=...`), or a name that is the whole name of exactly one coordinate reference system
/// in PROJ's database (letter case aside; aliases and parts of names are refused). An
/// ellipsoid, datum or operation is refused wherever it is named.
class Reprojection : public Norvane::Lumeris::SDK::Interface::LxGenericTransformation {
public:
  /// Whether this build has PROJ; without it the constructor always throws.
  static bool available();

  /// The coordinate reference system that `target` names, as its name and code (such as
  /// `WGS 84 (EPSG:4326)`) for the user to see. Throws ReprojectionError saying why the text
  /// names none, or names it inexactly, or this build has no PROJ.
  static std::string describeTarget(const std::string& target);

  /// Whether PROJ builds a coordinate reference system from `source` as a file states it (WKT
  /// or `AUTHORITY:CODE`); false for any text in a build without PROJ.
  static bool buildsSource(const std::string& source);

  /// From `source` (WKT or AUTHORITY:CODE, as a file states it) to `target` (see the class).
  /// Throws ReprojectionError when the source is empty or PROJ cannot build it, the target is
  /// refused, PROJ finds no operation between them, or this build has no PROJ.
  Reprojection(const std::string& source, const std::string& target);
  Reprojection(const Reprojection&) = delete;
  Reprojection& operator=(const Reprojection&) = delete;
  ~Reprojection() override;

  unsigned long long transformPoints(const double* src, double* dst,
                                     unsigned long long count) const override;

  /// The target system as one line of WKT (the WKT 1 form where PROJ can write it), for a LAS
  /// WKT record.
  const std::string& targetWkt() const { return mTargetWkt; }
  /// The target system's name and code, as describeTarget gives them.
  const std::string& targetName() const { return mTargetName; }

private:
  struct Proj;
  std::unique_ptr<Proj> mProj;
  std::string mTargetName;
  std::string mTargetWkt;
};

} // namespace LumerisSample
