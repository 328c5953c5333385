// SPDX-License-Identifier: Apache-2.0
// Objects used from several threads as the thread rules allow: one filter shared by concurrent
// batch tests, and handles passed from thread to thread, one call at a time, read and closed
// through other protocol objects (one protocol shared by threads with a handle each is in
// LxTestFileProtocolPosixTest). Every build checks the results; under ThreadSanitizer (preset
// tsan) a data race in the accesses these runs make is also reported.

#include "ClientClasses.h"
#include "TestSupport.h"

#include <SDK/Platform/ALxSpatialFilter.h>
#include <SDK/Platform/LxTestFileProtocol.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

namespace {

using LumerisTest::ScratchDir;
using Norvane::Lumeris::SDK::Interface::ALxFileHandle;
using Norvane::Lumeris::SDK::Interface::ALxSpatialFilter;
using Norvane::Lumeris::SDK::Interface::LxTestFileProtocol;

/// Stateless: accepts points with x > 0.
class PositiveX : public LumerisTest::PointTestFilter<PositiveX> {
public:
  FilterResult checkPoint(const double* point) const override {
    return point[0] > 0 ? Inside : Outside;
  }
};

TEST(Concurrency, OneFilterSharedByConcurrentBatches) {
  const PositiveX filter;
  const unsigned threadCount = 8;
  const unsigned count = 20000;
  std::vector<std::vector<ALxSpatialFilter::FilterResult>> results(threadCount);
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < threadCount; ++t) {
    threads.emplace_back([&, t] {
      std::vector<double> points(3 * count);
      for (unsigned i = 0; i < count; ++i) {
        points[3 * i] = (i + t) % 2 == 0 ? 1.0 : -1.0;
      }
      results[t].resize(count);
      if (t % 2 == 0) {
        filter.checkPoints(points.data(), results[t].data(), count);
      } else {
        filter.checkPointList(nullptr, nullptr, points.data(), count, results[t].data());
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  for (unsigned t = 0; t < threadCount; ++t) {
    for (unsigned i = 0; i < count; ++i) {
      ASSERT_EQ(results[t][i],
                (i + t) % 2 == 0 ? ALxSpatialFilter::Inside : ALxSpatialFilter::Outside);
    }
  }
}

TEST(Concurrency, HandlesPassedBetweenThreadsOneCallAtATime) {
  ScratchDir dir;
  dir.write("file.bin", "0123456789");
  const std::wstring path = dir.wide("file.bin");
  LxTestFileProtocol opener;

  // Each handle travels: opened here, read on a second thread, read and closed on a third
  // through another protocol object. Each hand-over completes before the next call.
  for (int round = 0; round < 20; ++round) {
    ALxFileHandle* handle = opener.OpenFile(path.c_str());
    ASSERT_NE(handle, nullptr);
    std::string first =
        std::async(std::launch::async, [&] {
          char buffer[4];
          return opener.ReadFile(handle, 2, 4, buffer) ? std::string(buffer, 4) : std::string();
        }).get();
    std::string second = std::async(std::launch::async, [&] {
                           LxTestFileProtocol closer;
                           char buffer[3];
                           const bool read = closer.ReadFile(handle, 7, 3, buffer);
                           const bool closed = closer.CloseFile(handle);
                           return read && closed ? std::string(buffer, 3) : std::string();
                         }).get();
    EXPECT_EQ(first, "2345");
    EXPECT_EQ(second, "789");
  }
}

} // namespace
