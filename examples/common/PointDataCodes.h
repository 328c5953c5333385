// SPDX-License-Identifier: Apache-2.0
#pragma once

// The numbers the kit's point data interfaces speak in, named once for every sample: the value
// types of ILxPointAttributes::getAttributeLayout and the bits of
// LxIPointCloudData::getFieldMask.

namespace LumerisSample {

/// Value types as ILxPointAttributes numbers them (1 to 10).
enum ValueType : unsigned {
  kInt8 = 1,
  kUint8,
  kInt16,
  kUint16,
  kInt32,
  kUint32,
  kInt64,
  kUint64,
  kFloat32,
  kFloat64
};

/// Bytes of one value of each type, indexed by the type (0 for the unused number 0).
constexpr unsigned kValueTypeSize[] = {0, 1, 1, 2, 2, 4, 4, 8, 8, 4, 8};
/// Names of the types, indexed by the type ("?" for the unused number 0).
constexpr const char* kValueTypeNames[] = {"?",      "int8",    "uint8",  "int16",
                                           "uint16", "int32",   "uint32", "int64",
                                           "uint64", "float32", "float64"};

/// The per-point fields of LxIPointCloudData::getFieldMask, one bit each.
constexpr unsigned long long kPositionsBit = 1;
constexpr unsigned long long kColoursBit = 2;
constexpr unsigned long long kIntensitiesBit = 4;
constexpr unsigned long long kNormalsBit = 8;
constexpr unsigned long long kClassificationsBit = 16;
constexpr unsigned long long kGpsTimesBit = 32;
/// How many bits the kit defines, and their names in bit order.
constexpr unsigned kFieldBitCount = 6;
constexpr const char* kFieldBitNames[] = {"positions", "colours",         "intensities",
                                          "normals",   "classifications", "gps_times"};

} // namespace LumerisSample
