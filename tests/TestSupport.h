// SPDX-License-Identifier: Apache-2.0
#pragma once

// Small fixtures shared by the tests: a private scratch folder and files with known bytes.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace LumerisTest {

/// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class ScratchDir {
public:
  ScratchDir() {
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    for (unsigned attempt = 0;; ++attempt) {
      const auto candidate =
          base /
          ("lumeris-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
           "-" + std::to_string(reinterpret_cast<std::uintptr_t>(this) + attempt));
      if (std::filesystem::create_directory(candidate)) {
        mRoot = candidate;
        return;
      }
    }
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(mRoot, ignored);
  }

  /// Native path of `name` inside the folder; `name` is UTF-8 and may hold sub-folders.
  std::filesystem::path path(std::string_view name = {}) const {
    return name.empty() ? mRoot : mRoot / std::filesystem::u8path(name);
  }

  /// The same path as the wide text a client passes to a file protocol.
  std::wstring wide(std::string_view name = {}) const { return path(name).wstring(); }

  /// Creates (or replaces) the file `name` holding exactly `bytes`; returns its path.
  std::filesystem::path write(std::string_view name, std::string_view bytes) const {
    const std::filesystem::path file = path(name);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    EXPECT_TRUE(out.good()) << "cannot write " << file;
    return file;
  }

private:
  std::filesystem::path mRoot;
};

} // namespace LumerisTest
