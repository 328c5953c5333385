#include "formats/LasWriter.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace LumerisSample {
namespace {

template <typename T> void put(char* at, T value) {
  std::memcpy(at, &value, sizeof value);
}
template <typename T> T get(const char* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

constexpr unsigned kHeader12 = 227;
constexpr unsigned kFormat0Length = 20;

/// Return number of a LAS record: 3 bits in formats 0 to 5, 4 bits in 6 to 10.
unsigned returnNumber(const char* record, int pointFormat) {
  const auto flags = static_cast<unsigned char>(record[14]);
  return pointFormat < 6 ? flags & 0x07u : flags & 0x0Fu;
}

/// Writes counts and bounds into the public header at the front of `header`.
void patchHeader(char* header, int minor, int pointFormat, unsigned long long count,
                 const unsigned long long (&byReturn)[15], const double* min, const double* max) {
  const bool legacyFits = pointFormat < 6 && count <= UINT32_MAX;
  put<std::uint32_t>(header + 107, legacyFits ? static_cast<std::uint32_t>(count) : 0);
  for (int r = 0; r < 5; ++r) {
    put<std::uint32_t>(header + 111 + 4 * r,
                       legacyFits ? static_cast<std::uint32_t>(byReturn[r]) : 0);
  }
  for (int axis = 0; axis < 3; ++axis) {
    put<double>(header + 179 + 16 * axis, count > 0 ? max[axis] : 0.0);
    put<double>(header + 187 + 16 * axis, count > 0 ? min[axis] : 0.0);
  }
  if (minor >= 3) {
    // Waveform packets and extended records of the input are not copied.
    const auto encoding = get<std::uint16_t>(header + 6);
    put<std::uint16_t>(header + 6, static_cast<std::uint16_t>(encoding & ~0x02u));
    put<std::uint64_t>(header + 227, 0);
  }
  if (minor >= 4) {
    put<std::uint64_t>(header + 235, 0);
    put<std::uint32_t>(header + 243, 0);
    put<std::uint64_t>(header + 247, count);
    for (int r = 0; r < 15; ++r) {
      put<std::uint64_t>(header + 255 + 8 * r, byReturn[r]);
    }
  }
}

} // namespace

LasWriter::LasWriter(const std::string& path, std::vector<char> prefix, const PointLayout& layout)
    : mPath(path)
    , mOut(path, std::ios::binary | std::ios::trunc)
    , mCopying(true)
    , mPrefix(std::move(prefix))
    , mLayout(layout)
    , mMin{HUGE_VAL, HUGE_VAL, HUGE_VAL}
    , mMax{-HUGE_VAL, -HUGE_VAL, -HUGE_VAL} {
  mOut.write(mPrefix.data(), static_cast<std::streamsize>(mPrefix.size()));
  check();
}

LasWriter::LasWriter(const std::string& path)
    : mPath(path)
    , mOut(path, std::ios::binary | std::ios::trunc)
    , mCopying(false)
    , mMin{HUGE_VAL, HUGE_VAL, HUGE_VAL}
    , mMax{-HUGE_VAL, -HUGE_VAL, -HUGE_VAL} {
  check();
}

void LasWriter::check() {
  if (!mOut) {
    throw OutputError(mPath + ": cannot be written");
  }
}

void LasWriter::updateBounds(const double* xyz) {
  for (int axis = 0; axis < 3; ++axis) {
    mMin[axis] = std::min(mMin[axis], xyz[axis]);
    mMax[axis] = std::max(mMax[axis], xyz[axis]);
  }
}

void LasWriter::add(const char* record, const double* xyz) {
  ++mCount;
  updateBounds(xyz);
  if (!mCopying) {
    mPositions.insert(mPositions.end(), xyz, xyz + 3);
    return;
  }
  const unsigned r = returnNumber(record, mLayout.pointFormat);
  if (r >= 1 && r <= 15) {
    ++mByReturn[r - 1];
  }
  mOut.write(record, mLayout.recordLength);
}

void LasWriter::finish() {
  if (!mCopying) {
    mOut.close();
    writeLas(mPath, mPositions, {});
    return;
  }
  if (mLayout.versionMinor < 4 && mCount > UINT32_MAX) {
    throw OutputError(mPath + ": LAS 1." + std::to_string(mLayout.versionMinor) +
                      " cannot count more than 4294967295 points");
  }
  patchHeader(mPrefix.data(), mLayout.versionMinor, mLayout.pointFormat, mCount, mByReturn, mMin,
              mMax);
  mOut.seekp(0);
  mOut.write(mPrefix.data(), static_cast<std::streamsize>(mPrefix.size()));
  mOut.close();
  check();
}

void writeLas(const std::string& path, const std::vector<double>& xyz,
              const std::vector<unsigned char>& classes) {
  const std::size_t count = xyz.size() / 3;
  double min[3] = {0, 0, 0};
  double max[3] = {0, 0, 0};
  for (std::size_t i = 0; i < count; ++i) {
    for (int axis = 0; axis < 3; ++axis) {
      const double v = xyz[3 * i + static_cast<std::size_t>(axis)];
      min[axis] = i == 0 ? v : std::min(min[axis], v);
      max[axis] = i == 0 ? v : std::max(max[axis], v);
    }
  }
  double scale[3];
  double offset[3];
  for (int axis = 0; axis < 3; ++axis) {
    offset[axis] = std::floor(min[axis]);
    // Millimetres, or coarser powers of ten when the extent would not fit 31 bits.
    scale[axis] = 0.001;
    while ((max[axis] - offset[axis]) / scale[axis] > 2.0e9) {
      scale[axis] *= 10;
    }
  }

  std::vector<char> header(kHeader12, '\0');
  std::memcpy(header.data(), "LASF", 4);
  header[24] = 1;
  header[25] = 2;
  std::strncpy(header.data() + 26, "Lumeris SDK sample", 32);
  std::strncpy(header.data() + 58, "lx-select", 32);
  put<std::uint16_t>(header.data() + 94, kHeader12);
  put<std::uint32_t>(header.data() + 96, kHeader12);
  header[104] = 0;
  put<std::uint16_t>(header.data() + 105, kFormat0Length);
  for (int axis = 0; axis < 3; ++axis) {
    put<double>(header.data() + 131 + 8 * axis, scale[axis]);
    put<double>(header.data() + 155 + 8 * axis, offset[axis]);
  }
  unsigned long long byReturn[15] = {count};
  patchHeader(header.data(), 2, 0, count, byReturn, min, max);

  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(header.data(), static_cast<std::streamsize>(header.size()));
  std::vector<char> block;
  for (std::size_t first = 0; first < count && out; first += 65536) {
    const std::size_t n = std::min<std::size_t>(65536, count - first);
    block.assign(n * kFormat0Length, '\0');
    for (std::size_t i = 0; i < n; ++i) {
      char* record = block.data() + i * kFormat0Length;
      for (int axis = 0; axis < 3; ++axis) {
        const double v = xyz[3 * (first + i) + static_cast<std::size_t>(axis)];
        put<std::int32_t>(record + 4 * axis,
                          static_cast<std::int32_t>(std::lround((v - offset[axis]) / scale[axis])));
      }
      record[14] = 0x09; // return 1 of 1
      record[15] = static_cast<char>(classes.empty() ? 0 : classes[first + i]);
    }
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  out.close();
  if (!out) {
    throw OutputError(path + ": cannot be written");
  }
}

} // namespace LumerisSample
