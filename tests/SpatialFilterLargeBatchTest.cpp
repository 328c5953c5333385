// SPDX-License-Identifier: Apache-2.0
// Batches of more than UINT_MAX / 3 points: point i must lie 3 * i values from the start, with
// no 32-bit wrap of the index. The results go to a small window of memory mapped over and over
// across the whole virtual range, so the test needs megabytes, not gigabytes.

#include "ClientClasses.h"

#include <SDK/Platform/ALxSpatialFilter.h>

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstdint>

namespace {

using Norvane::Lumeris::SDK::Interface::ALxSpatialFilter;
using FilterResult = ALxSpatialFilter::FilterResult;

/// Checks that call c receives `base + 3 * c` without reading the point, and answers c's low
/// bits so the caller can tell which call wrote an entry.
class AddressCheckingFilter : public LumerisTest::PointTestFilter<AddressCheckingFilter> {
public:
  explicit AddressCheckingFilter(const double* base)
      : mBase(reinterpret_cast<std::uintptr_t>(base)) {}

  FilterResult checkPoint(const double* point) const override {
    const std::uintptr_t expected = mBase + calls * 3 * sizeof(double);
    if (reinterpret_cast<std::uintptr_t>(point) != expected && firstWrongCall == UINT64_MAX) {
      firstWrongCall = calls;
    }
    return static_cast<FilterResult>(calls++ & 0x7FFFFFFF);
  }

  mutable std::uint64_t calls = 0;
  mutable std::uint64_t firstWrongCall = UINT64_MAX;

private:
  std::uintptr_t mBase;
};

/// `count` results in virtual memory backed by one small window mapped repeatedly.
class AliasedResults {
public:
  explicit AliasedResults(std::uint64_t count) {
    mBytes = (count * sizeof(FilterResult) + kWindow - 1) / kWindow * kWindow;
    void* reserved =
        ::mmap(nullptr, mBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (reserved == MAP_FAILED) {
      return;
    }
    mBase = static_cast<char*>(reserved);
    const int fd = ::memfd_create("lumeris-results", 0);
    bool mapped = fd >= 0 && ::ftruncate(fd, kWindow) == 0;
    for (std::uint64_t offset = 0; mapped && offset < mBytes; offset += kWindow) {
      mapped = ::mmap(mBase + offset, kWindow, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd,
                      0) != MAP_FAILED;
    }
    if (fd >= 0) {
      ::close(fd);
    }
    mReady = mapped;
  }
  AliasedResults(const AliasedResults&) = delete;
  AliasedResults& operator=(const AliasedResults&) = delete;
  ~AliasedResults() {
    if (mBase != nullptr) {
      ::munmap(mBase, mBytes);
    }
  }

  bool ready() const { return mReady; }
  FilterResult* data() const { return reinterpret_cast<FilterResult*>(mBase); }

private:
  static constexpr std::uint64_t kWindow = 1u << 20;
  char* mBase = nullptr;
  std::uint64_t mBytes = 0;
  bool mReady = false;
};

TEST(SpatialFilterLargeBatch, PointIndexIsPointerWide) {
  const unsigned int count = UINT_MAX / 3 + 8; // 3 * (count - 1) no longer fits 32 bits
  AliasedResults results(count);
  ASSERT_TRUE(results.ready()) << "cannot map the result window";
  const double anchor[3] = {0, 0, 0}; // the base never reads the points

  for (bool list : {false, true}) {
    SCOPED_TRACE(list ? "checkPointList" : "checkPoints");
    AddressCheckingFilter filter(anchor);
    if (list) {
      filter.checkPointList(nullptr, nullptr, anchor, count, results.data());
    } else {
      filter.checkPoints(anchor, results.data(), count);
    }
    EXPECT_EQ(filter.calls, count);
    EXPECT_EQ(filter.firstWrongCall, UINT64_MAX) << "point " << filter.firstWrongCall;
    // The last call wrote the last entry (every earlier alias of it was written before).
    EXPECT_EQ(static_cast<std::int32_t>(results.data()[count - 1]),
              static_cast<std::int32_t>((count - 1) & 0x7FFFFFFF));
  }
}

} // namespace
