#pragma once

// Writing selected points as a LAS file.

#include "formats/PointFile.h"

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace LumerisSample {

/// The output cannot be written: one clear sentence, naming the file.
class OutputError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

/// Writes points to a new LAS file. From LAS input it keeps the input's version, point format,
/// scale, offset and variable-length records, and copies each record as it came; from other
/// input it writes LAS 1.2, point format 0, positions only. `finish` completes the header (point
/// counts, counts by return, bounds); a file not finished is incomplete.
class LasWriter {
public:
  /// For LAS input: `prefix` holds the input's bytes ahead of its point data.
  LasWriter(const std::string& path, std::vector<char> prefix, const PointLayout& layout);
  /// For input without LAS records.
  explicit LasWriter(const std::string& path);
  LasWriter(const LasWriter&) = delete;
  LasWriter& operator=(const LasWriter&) = delete;

  /// Adds one point: its record (LAS input only) and its position.
  void add(const char* record, const double* xyz);
  void finish();

private:
  void updateBounds(const double* xyz);
  void check();

  std::string mPath;
  std::ofstream mOut;
  bool mCopying;
  std::vector<char> mPrefix;
  PointLayout mLayout;
  std::vector<double> mPositions; // positions waiting to be encoded, when not copying
  unsigned long long mCount = 0;
  unsigned long long mByReturn[15] = {};
  double mMin[3];
  double mMax[3];
};

/// Writes `xyz` (and, when not empty, one classification per point) as a LAS 1.2 file of point
/// format 0, with a scale that holds the extent in 32-bit integers. Throws OutputError.
void writeLas(const std::string& path, const std::vector<double>& xyz,
              const std::vector<unsigned char>& classes);

} // namespace LumerisSample
