// SPDX-License-Identifier: Apache-2.0
// A client of the installed kit: derives a filter and a file protocol, and catches the file
// system's exception from the local protocol. Exit status 0 when all of it worked.

#include <SDK/Platform/ALxSpatialFilter.h>
#include <SDK/Platform/ILxFileProtocol.h>
#include <SDK/Platform/LxTestFileProtocol.h>

#include <boost/filesystem/exception.hpp>

#include <cstdio>
#include <cstring>

using namespace Norvane::Lumeris::SDK::Interface;

namespace {

/// Accepts points with a non-negative x.
class HalfSpace : public ALxSpatialFilter {
public:
  // Agrees with checkPoint at the boundary, where x = 0 is accepted: x from 0 to 5 is Inside, -2
  // to -1 Outside, -1 to 0 Partial, since its face at 0 still holds accepted points.
  FilterResult checkBox(const double* minCorner, const double* maxCorner) const override {
    return minCorner[0] >= 0 ? Inside : maxCorner[0] < 0 ? Outside : Partial;
  }
  FilterResult checkPoint(const double* point) const override {
    return point[0] >= 0 ? Inside : Outside;
  }
  // A half space has no finite box, so both outputs stay unwritten.
  bool getBounds(double*, double*) const override { return false; }
  ALxSpatialFilter* clone() const override { return new HalfSpace(*this); }
  // Returns the full length, 6 without the terminator, even when the text is cut: capacity 4
  // stores "x >" and its terminator. With capacity 0 the buffer is not touched, so it may be null.
  unsigned int describe(char* buffer, unsigned int capacity) const override {
    const char text[] = "x >= 0";
    if (capacity > 0) {
      std::snprintf(buffer, capacity, "%s", text);
    }
    return sizeof text - 1;
  }
  FilterType getType() const override { return HalfSpaceFilter; }
};

/// One file of four bytes, "ABCD", whatever the path.
class FixedProtocol : public ILxFileProtocol {
public:
  bool FileExists(const wchar_t*) override { return true; }
  long long GetFileSize(const wchar_t*) override { return 4; }
  ALxFileHandle* OpenFile(const wchar_t*) override {
    // The handle is only a non-null token: ReadFile and CloseFile compare it with null and never
    // dereference it, so closing has nothing to release.
    return reinterpret_cast<ALxFileHandle*>(this);
  }
  void PrepareRead(ALxFileHandle*, long long, int) override {}
  bool ReadFile(ALxFileHandle* handle, long long offset, int size, char* buffer) override {
    // A read may end exactly at the end of the file: offset 2 with size 2 passes, offset 3 with
    // size 2 fails and leaves the buffer alone.
    if (handle == nullptr || offset < 0 || size < 0 || offset + size > 4) {
      return false;
    }
    std::memcpy(buffer, "ABCD" + offset, static_cast<std::size_t>(size));
    return true;
  }
  bool CloseFile(ALxFileHandle* handle) override { return handle != nullptr; }
};

} // namespace

int main() {
  const double points[] = {1, 0, 0, -1, 0, 0};
  ALxSpatialFilter::FilterResult results[2];
  HalfSpace filter;
  filter.checkPoints(points, results, 2);
  if (results[0] != ALxSpatialFilter::Inside || results[1] != ALxSpatialFilter::Outside) {
    std::puts("client: wrong filter results");
    return 1;
  }

  FixedProtocol fixed;
  // Calling through the interface makes the overrides run by virtual dispatch.
  ILxFileProtocol& protocol = fixed;
  char bytes[2];
  ALxFileHandle* handle = protocol.OpenFile(L"any");
  if (!protocol.ReadFile(handle, 2, 2, bytes) || std::memcmp(bytes, "CD", 2) != 0 ||
      !protocol.CloseFile(handle)) {
    std::puts("client: wrong protocol results");
    return 1;
  }

  LxTestFileProtocol local;
  try {
    // Only filesystem_error is caught below; an exception of another type would end the program
    // abnormally, not with status 0.
    local.GetFileSize(L"/nonexistent/lumeris-client-probe");
    std::puts("client: no exception for a missing file");
    return 1;
  } catch (const boost::filesystem::filesystem_error& error) {
    std::printf("client: caught \"%s\"\n", error.what());
  }
  return 0;
}
