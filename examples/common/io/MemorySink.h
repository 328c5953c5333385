// SPDX-License-Identifier: Apache-2.0
#pragma once

// A ByteSink that keeps what is written in memory: for writing a file in one piece elsewhere,
// or for checking what a writer produces.

#include "common/io/OutputFile.h"

#include <cstring>
#include <string>
#include <vector>

namespace LumerisSample {

class MemorySink : public ByteSink {
public:
  explicit MemorySink(std::string name = "memory")
      : mName(std::move(name)) {}
  void write(const char* data, std::size_t size) override {
    mBytes.insert(mBytes.end(), data, data + size);
  }
  void writeAt(unsigned long long offset, const char* data, std::size_t size) override {
    if (offset > mBytes.size() || size > mBytes.size() - offset) {
      throw OutputError(mName + ": a patch lies past the bytes written");
    }
    std::memcpy(mBytes.data() + offset, data, size);
  }
  unsigned long long size() const override { return mBytes.size(); }
  std::string name() const override { return mName; }

  const std::vector<char>& bytes() const { return mBytes; }

private:
  std::string mName;
  std::vector<char> mBytes;
};

} // namespace LumerisSample
