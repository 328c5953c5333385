// SPDX-License-Identifier: Apache-2.0
#include "transforms/Reprojection.h"

#include <cctype>
#include <cmath>
#include <limits>
#include <vector>

#if defined(LUMERIS_SAMPLE_HAVE_PROJ)
#include <proj.h>
#endif

namespace LumerisSample {

#if defined(LUMERIS_SAMPLE_HAVE_PROJ)
namespace {

constexpr char kForms[] = "give AUTHORITY:CODE (such as EPSG:4326), WKT, a PROJ string "
                          "(+proj=...) or the whole name of one coordinate reference system";

// Lets std::unique_ptr own PROJ objects, so they are released when a ReprojectionError is thrown
// halfway.
struct PjDelete {
  void operator()(PJ* object) const { proj_destroy(object); }
};
using Pj = std::unique_ptr<PJ, PjDelete>;

/// A PROJ context that logs nothing: failures are reported by the caller, in one line.
struct Context {
  PJ_CONTEXT* handle = proj_context_create();
  Context() { proj_log_level(handle, PJ_LOG_NONE); }
  // A copy would destroy the same handle twice.
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context() { proj_context_destroy(handle); }
};

/// Whether `part` is non-empty and holds only letters, digits, `_` and the characters of `also`.
bool isWord(const std::string& part, const std::string& also) {
  for (char c : part) {
    // The cast is needed because a char of a UTF-8 sequence may be negative, which std::isalnum
    // does not accept.
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '_' &&
        also.find(c) == std::string::npos) {
      return false;
    }
  }
  return !part.empty();
}

/// Splits `AUTHORITY:CODE`, or a bare number as an EPSG code; false for any other text.
bool splitCode(const std::string& text, std::string& authority, std::string& code) {
  // "4326" becomes EPSG and 4326, so a name made only of digits is never searched for.
  if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) {
    authority = "EPSG";
    code = text;
    return true;
  }
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos) {
    return false;
  }
  // The split is at the first colon. A second one stays in the code, where isWord refuses it, and
  // a colon inside WKT fails because the part before it holds a bracket. Both outputs are
  // overwritten even when the result is false.
  authority = text.substr(0, colon);
  code = text.substr(colon + 1);
  return isWord(authority, "") && isWord(code, ".-");
}

/// Whether `text` opens as WKT does: a keyword of letters and underscores, then `[`.
bool looksLikeWkt(const std::string& text) {
  // For PROJCS ["x"], keyword is 0, the loop stops at 6 and the blank is skipped to reach the
  // bracket at 7. Blank text gives npos throughout, and text that opens with the bracket leaves at
  // equal to keyword; both are refused.
  std::size_t at = text.find_first_not_of(" \t\r\n");
  const std::size_t keyword = at;
  while (at < text.size() &&
         (std::isalpha(static_cast<unsigned char>(text[at])) != 0 || text[at] == '_')) {
    ++at;
  }
  at = text.find_first_not_of(" \t\r\n", at);
  return keyword != std::string::npos && at != keyword && at != std::string::npos &&
         text[at] == '[';
}

/// What an object of `type` is, as a phrase ("an ellipsoid"), for one that is not a CRS.
const char* whatItIs(PJ_TYPE type) {
  // The phrases carry their article because callers put them straight after "it is".
  switch (type) {
  case PJ_TYPE_ELLIPSOID:
    return "an ellipsoid";
  case PJ_TYPE_PRIME_MERIDIAN:
    return "a prime meridian";
  case PJ_TYPE_GEODETIC_REFERENCE_FRAME:
  case PJ_TYPE_DYNAMIC_GEODETIC_REFERENCE_FRAME:
  case PJ_TYPE_VERTICAL_REFERENCE_FRAME:
  case PJ_TYPE_DYNAMIC_VERTICAL_REFERENCE_FRAME:
  case PJ_TYPE_DATUM_ENSEMBLE:
  case PJ_TYPE_TEMPORAL_DATUM:
  case PJ_TYPE_ENGINEERING_DATUM:
  case PJ_TYPE_PARAMETRIC_DATUM:
    return "a datum";
  case PJ_TYPE_CONVERSION:
  case PJ_TYPE_TRANSFORMATION:
  case PJ_TYPE_CONCATENATED_OPERATION:
  case PJ_TYPE_OTHER_COORDINATE_OPERATION:
    return "a coordinate operation";
  default:
    return "an object";
  }
}

/// The kind of a coordinate reference system, for one without a code ("projected").
const char* crsKind(PJ_TYPE type) {
  switch (type) {
  case PJ_TYPE_GEOCENTRIC_CRS:
    return "geocentric";
  case PJ_TYPE_GEOGRAPHIC_CRS:
  case PJ_TYPE_GEOGRAPHIC_2D_CRS:
  case PJ_TYPE_GEOGRAPHIC_3D_CRS:
    return "geographic";
  case PJ_TYPE_PROJECTED_CRS:
    return "projected";
  case PJ_TYPE_VERTICAL_CRS:
    return "vertical";
  case PJ_TYPE_COMPOUND_CRS:
    return "compound";
  case PJ_TYPE_BOUND_CRS:
    return "bound";
  case PJ_TYPE_ENGINEERING_CRS:
    return "engineering";
  default:
    return "coordinate reference system";
  }
}

// PROJ returns null for a missing name or identifier, and a std::string must not be built from
// null.
std::string text(const char* value) {
  return value != nullptr ? value : "";
}

/// `AUTHORITY:CODE` of `object`'s first identifier; empty when it has none.
std::string codeOf(PJ* object) {
  const std::string authority = text(proj_get_id_auth_name(object, 0));
  const std::string code = text(proj_get_id_code(object, 0));
  return authority.empty() || code.empty() ? "" : authority + ":" + code;
}

/// "NAME (AUTHORITY:CODE)", or "NAME (KIND, no code)" for a system without an identifier.
std::string label(PJ* crs) {
  const std::string code = codeOf(crs);
  const std::string name = text(proj_get_name(crs));
  // The bracket opened here is closed on return, after the deprecation mark if there is one: "WGS
  // 84 (EPSG:4326)", or "Site (projected, no code)" for a system without an identifier.
  std::string shown =
      (name.empty() ? "unnamed" : name) + " (" +
      (code.empty() ? std::string(crsKind(proj_get_type(crs))) + ", no code" : code);
  return shown + (proj_is_deprecated(crs) != 0 ? ", deprecated)" : ")");
}

/// Throws unless `object` is a coordinate reference system.
Pj requireCrs(Pj object) {
  // Takes ownership and hands it back, so a refused object is freed by the throw. Callers rule out
  // null first, to report it with a message of its own.
  if (!proj_is_crs(object.get())) {
    throw ReprojectionError(std::string("it is ") + whatItIs(proj_get_type(object.get())) +
                            ", not a coordinate reference system");
  }
  return object;
}

// Looks the code up as a coordinate reference system first, so a number that also belongs to
// another kind of object still gives the system. The other categories are searched only to word
// the error: EPSG:7030 is reported as an ellipsoid with its name, not as unknown.
Pj fromCode(PJ_CONTEXT* context, const std::string& authority, const std::string& code) {
  Pj crs(proj_create_from_database(context, authority.c_str(), code.c_str(), PJ_CATEGORY_CRS, 0,
                                   nullptr));
  if (crs) {
    return crs;
  }
  for (PJ_CATEGORY category : {PJ_CATEGORY_ELLIPSOID, PJ_CATEGORY_PRIME_MERIDIAN, PJ_CATEGORY_DATUM,
                               PJ_CATEGORY_COORDINATE_OPERATION}) {
    const Pj other(
        proj_create_from_database(context, authority.c_str(), code.c_str(), category, 0, nullptr));
    if (other) {
      throw ReprojectionError(std::string("it is ") + whatItIs(proj_get_type(other.get())) + " (" +
                              text(proj_get_name(other.get())) +
                              "), not a coordinate reference system");
    }
  }
  throw ReprojectionError("PROJ knows no coordinate reference system " + authority + ":" + code);
}

/// `wkt` read strictly: null when PROJ cannot read it or complains of its grammar (PROJ may
/// still build an object then, from what it guessed), with the first line of the first
/// complaint in `why`.
Pj readWkt(PJ_CONTEXT* context, const std::string& wkt, std::string& why) {
  PROJ_STRING_LIST warnings = nullptr;
  PROJ_STRING_LIST errors = nullptr;
  Pj object(proj_create_from_wkt(context, wkt.c_str(), nullptr, &warnings, &errors));
  // The message is copied before the lists are destroyed, because they own its text.
  why = errors != nullptr && errors[0] != nullptr ? errors[0] : "";
  proj_string_list_destroy(warnings);
  proj_string_list_destroy(errors);
  why = why.substr(0, why.find('\n'));
  // A complaint discards the object even when PROJ built one. With the branch below, a null result
  // always comes with a reason in why.
  if (!why.empty()) {
    object.reset();
  } else if (!object) {
    why = "it is not WKT that PROJ reads";
  }
  return object;
}

// "+proj=utm +zone=33" is passed on as "+proj=utm +zone=33 +type=crs"; a string that already holds
// the type is passed unchanged.
Pj fromProjString(PJ_CONTEXT* context, const std::string& definition) {
  // Without +type=crs, PROJ reads the string as an operation.
  const bool typed = definition.find("+type=crs") != std::string::npos;
  Pj crs(proj_create(context, (typed ? definition : definition + " +type=crs").c_str()));
  if (!crs) {
    throw ReprojectionError("PROJ cannot build a coordinate reference system from the string");
  }
  return requireCrs(std::move(crs));
}

// Compares byte by byte with std::tolower. In the default C locale only ASCII letters are folded,
// so accented letters in UTF-8 have to match exactly.
bool sameIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

/// The one coordinate reference system whose whole name is `name`; PROJ's exact search also
/// matches aliases, which are refused here as inexact.
Pj fromName(PJ_CONTEXT* context, const std::string& name) {
  // Limits the search to coordinate reference systems, so a datum or ellipsoid of the same name is
  // no match.
  const PJ_TYPE crsTypes[] = {
      PJ_TYPE_GEODETIC_CRS,      PJ_TYPE_GEOCENTRIC_CRS,    PJ_TYPE_GEOGRAPHIC_CRS,
      PJ_TYPE_GEOGRAPHIC_2D_CRS, PJ_TYPE_GEOGRAPHIC_3D_CRS, PJ_TYPE_VERTICAL_CRS,
      PJ_TYPE_PROJECTED_CRS,     PJ_TYPE_COMPOUND_CRS,      PJ_TYPE_TEMPORAL_CRS,
      PJ_TYPE_ENGINEERING_CRS,   PJ_TYPE_BOUND_CRS,         PJ_TYPE_OTHER_CRS};
  // The first 0 asks for exact matches only and the second sets no limit on the results, so an
  // ambiguous name shows up as more than one match.
  PJ_OBJ_LIST* found = proj_create_from_name(context, nullptr, name.c_str(), crsTypes,
                                             sizeof crsTypes / sizeof crsTypes[0], 0, 0, nullptr);
  const int count = found != nullptr ? proj_list_get_count(found) : 0;
  std::vector<Pj> matches;
  for (int i = 0; i < count; ++i) {
    // Each object fetched from the list is the caller's to free, and stays valid after the list is
    // destroyed.
    matches.emplace_back(proj_list_get(context, found, i));
  }
  proj_list_destroy(found);
  if (matches.empty()) {
    throw ReprojectionError(std::string("PROJ knows no coordinate reference system of that "
                                        "name; ") +
                            kForms);
  }
  // An ambiguous name is refused rather than settled by PROJ's order. At most four codes are
  // shown: six matches list four, followed by ", ...".
  if (matches.size() > 1) {
    std::string codes;
    for (std::size_t i = 0; i < matches.size() && i < 4; ++i) {
      codes += (i == 0 ? "" : ", ") + codeOf(matches[i].get());
    }
    throw ReprojectionError("the name fits " + std::to_string(matches.size()) +
                            " coordinate reference systems (" + codes +
                            (matches.size() > 4 ? ", ..." : "") + "); give AUTHORITY:CODE");
  }
  Pj crs = std::move(matches.front());
  // The search may have matched an alias, so the system's own name is compared with the text; only
  // a difference in case is let through.
  if (!sameIgnoringCase(text(proj_get_name(crs.get())), name)) {
    throw ReprojectionError("it is another name of " + label(crs.get()) +
                            "; give that name or its code");
  }
  return crs;
}

/// The coordinate reference system `target` names exactly (see the class). Throws
/// ReprojectionError with the reason.
Pj targetCrs(PJ_CONTEXT* context, const std::string& target) {
  if (target.empty()) {
    throw ReprojectionError(std::string("the text is empty; ") + kForms);
  }
  std::string authority;
  std::string code;
  // Text in the form of a code is settled here: an unknown code ends in an error from fromCode and
  // is not searched for as a name.
  if (splitCode(target, authority, code)) {
    return fromCode(context, authority, code);
  }
  if (looksLikeWkt(target)) {
    std::string why;
    Pj crs = readWkt(context, target, why);
    if (!crs) {
      throw ReprojectionError("PROJ cannot read the WKT: " + why);
    }
    // Valid WKT can also describe a datum or an ellipsoid, so the kind still has to be checked.
    return requireCrs(std::move(crs));
  }
  // Tests the very start of the text, so a PROJ string with a blank before it goes to the name
  // search.
  if (target.rfind("+proj=", 0) == 0) {
    return fromProjString(context, target);
  }
  return fromName(context, target);
}

/// The coordinate reference system a file states (WKT or AUTHORITY:CODE); null when PROJ
/// cannot build one from it.
Pj sourceCrs(PJ_CONTEXT* context, const std::string& source) {
  std::string authority;
  std::string code;
  Pj object;
  if (splitCode(source, authority, code)) {
    object.reset(proj_create_from_database(context, authority.c_str(), code.c_str(),
                                           PJ_CATEGORY_CRS, 0, nullptr));
  } else {
    // Whatever is not a code is read as WKT; names and PROJ strings are not tried for a source.
    // The reason is dropped, since callers see only null.
    std::string why;
    object = readWkt(context, source, why);
  }
  return object && proj_is_crs(object.get()) ? std::move(object) : Pj();
}

} // namespace

struct Reprojection::Proj {
  Context context;
  PJ* operation = nullptr;
  // The body runs before the members are destroyed, so the operation is released while its context
  // still exists. The operation is still null when the constructor throws before creating it.
  ~Proj() { proj_destroy(operation); }
};

bool Reprojection::available() {
  return true;
}

std::string Reprojection::describeTarget(const std::string& target) {
  const Context context;
  // The temporary object is destroyed at the end of this statement, before the context.
  return label(targetCrs(context.handle, target).get());
}

bool Reprojection::buildsSource(const std::string& source) {
  const Context context;
  return sourceCrs(context.handle, source) != nullptr;
}

Reprojection::Reprojection(const std::string& source, const std::string& target)
    : mProj(std::make_unique<Proj>()) {
  if (source.empty()) {
    throw ReprojectionError("the file states no coordinate system to reproject from");
  }
  // The context lives in mProj, so it outlasts the local objects below, also when the constructor
  // throws.
  PJ_CONTEXT* context = mProj->context.handle;
  Pj to;
  try {
    to = targetCrs(context, target);
  } catch (const ReprojectionError& error) {
    // Puts the text the user gave before the reason, which on its own does not name it.
    throw ReprojectionError("the target " + target + ": " + error.what());
  }
  const Pj from = sourceCrs(context, source);
  if (!from) {
    std::string authority;
    std::string code;
    // splitCode runs again only to choose the message: a code is quoted back, while WKT, which can
    // be long, is not.
    throw ReprojectionError(splitCode(source, authority, code)
                                ? "PROJ knows no coordinate reference system " + source +
                                      ", which the file states"
                                : "the file's coordinate system is user-defined (not "
                                  "supported): PROJ cannot build one from its WKT");
  }
  mTargetName = label(to.get());
  const char* const oneLine[] = {"MULTILINE=NO", nullptr};
  // Not every system can be written as WKT1, so WKT2 is the fallback. If both fail, mTargetWkt is
  // left empty.
  const char* wkt = proj_as_wkt(context, to.get(), PJ_WKT1_GDAL, oneLine);
  if (wkt == nullptr) {
    wkt = proj_as_wkt(context, to.get(), PJ_WKT2_2019, oneLine);
  }
  // The string belongs to the target object, which goes away with this constructor, so it is
  // copied.
  mTargetWkt = text(wkt);

  PJ* raw = proj_create_crs_to_crs_from_pj(context, from.get(), to.get(), nullptr, nullptr);
  if (raw == nullptr) {
    throw ReprojectionError("PROJ finds no reprojection from the file's coordinate system to " +
                            mTargetName);
  }
  // Puts axes in the order x, y or longitude, latitude, whatever the authority defines. EPSG:4326
  // has latitude first, so without this step its coordinates would be swapped. The result is a new
  // object, and raw is freed separately.
  mProj->operation = proj_normalize_for_visualization(context, raw);
  proj_destroy(raw);
  if (mProj->operation == nullptr) {
    throw ReprojectionError("PROJ cannot order the axes of the reprojection to " + mTargetName);
  }
}

unsigned long long Reprojection::transformPoints(const double* src, double* dst,
                                                 unsigned long long count) const {
  unsigned long long transformed = 0;
  for (unsigned long long i = 0; i < count; ++i, src += 3, dst += 3) {
    PJ_COORD coordinate = proj_coord(src[0], src[1], src[2], 0);
    // The error number stays set after a failure, so without the reset one bad point could make
    // the ones after it count as failed.
    proj_errno_reset(mProj->operation);
    coordinate = proj_trans(mProj->operation, PJ_FWD, coordinate);
    // PROJ reports failure through the error number and through HUGE_VAL coordinates, so both are
    // tested. A failed point becomes three NaNs and keeps its place, which leaves the points of
    // dst lined up with those of src.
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

// Empty, but it has to be a complete type for the destructor below in this build too.
struct Reprojection::Proj {};

namespace {
constexpr char kNoProj[] = "this build has no reprojection (it was built without PROJ)";
} // namespace

bool Reprojection::available() {
  return false;
}

std::string Reprojection::describeTarget(const std::string&) {
  throw ReprojectionError(kNoProj);
}

bool Reprojection::buildsSource(const std::string&) {
  return false;
}

// Since this always throws, no Reprojection object exists in a build without PROJ.
Reprojection::Reprojection(const std::string&, const std::string&) {
  throw ReprojectionError(kNoProj);
}

unsigned long long Reprojection::transformPoints(const double*, double* dst,
                                                 unsigned long long count) const {
  // Gives the result of a run in which every point failed: for a count of 2, six NaNs and a return
  // of 0.
  for (unsigned long long i = 0; i < 3 * count; ++i) {
    dst[i] = std::numeric_limits<double>::quiet_NaN();
  }
  return 0;
}

#endif

// Defined after Proj in both builds, because a std::unique_ptr can only delete a complete type.
Reprojection::~Reprojection() = default;

} // namespace LumerisSample
