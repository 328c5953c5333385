// SPDX-License-Identifier: Apache-2.0
#pragma once

// The sample tools as a user runs them (POSIX): a scratch folder to run them in, what they
// print read back, their one-line refusals checked, and what a run left in the folder.

#include "ConsoleText.h"

#include "../ProcessSupport.h"
#include "../TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace LumerisTest {

/// Creates (or replaces) `path` holding exactly `bytes`.
inline void writeBytes(const std::filesystem::path& path, const std::vector<char>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  EXPECT_TRUE(out.good()) << "cannot write " << path;
}

/// The bytes of `path`; none when it cannot be read.
inline std::vector<char> readBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// The number printed after "label: " at the start of a line of `out`, or -1.
inline long long valueOf(const std::string& out, const std::string& label) {
  const std::string key = "\n" + label + ": ";
  const std::size_t at = ("\n" + out).find(key);
  return at == std::string::npos ? -1
                                 : std::strtoll(out.c_str() + at + key.size() - 1, nullptr, 10);
}

/// The name a tool gives itself in its messages: the file name of its path.
inline std::string programName(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

/// Whether `err` is exactly one line starting "PROGRAM: " and holding `message`.
inline ::testing::AssertionResult oneLine(const std::string& err, const std::string& program,
                                          const std::string& message) {
  if (std::count(err.begin(), err.end(), '\n') != 1 || err.rfind(program + ": ", 0) != 0 ||
      err.find(message) == std::string::npos) {
    return ::testing::AssertionFailure() << "standard error: " << err;
  }
  return ::testing::AssertionSuccess();
}

/// The names in `folder`, sorted.
inline std::vector<std::string> listing(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

/// What stands at `path`, links not followed: its type, file number and device number, where a
/// link points, a digest of a regular file's bytes. Equal before and after when nothing
/// replaced it.
inline std::string fingerprint(const std::filesystem::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    return "nothing";
  }
  std::string text = std::to_string(status.st_mode & S_IFMT) + " " + std::to_string(status.st_ino) +
                     " " + std::to_string(status.st_rdev);
  if (S_ISLNK(status.st_mode)) {
    text += " -> " + std::filesystem::read_symlink(path).string();
  } else if (S_ISREG(status.st_mode)) {
    const std::vector<char> bytes = readBytes(path);
    text += " " + std::to_string(std::hash<std::string>()(std::string(bytes.begin(), bytes.end())));
  }
  return text;
}

/// Every name in `folder` with its fingerprint.
inline std::map<std::string, std::string> fingerprints(const std::filesystem::path& folder) {
  std::map<std::string, std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names[entry.path().filename().string()] = fingerprint(entry.path());
  }
  return names;
}

/// The longest file name `folder` takes.
inline std::size_t nameLimit(const std::filesystem::path& folder) {
  const long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  return limit > 0 ? static_cast<std::size_t>(limit) : 255;
}

/// A scratch folder for the tools to read and write in, removed with the test.
class ToolFixture : public ::testing::Test {
protected:
  /// Creates (or replaces) the file `name` of the folder holding `bytes`.
  void write(const std::string& name, const std::vector<char>& bytes) const {
    dir.write(name, std::string_view(bytes.data(), bytes.size()));
  }
  /// The path of `name` in the folder, as a command line gives it.
  std::string at(const std::string& name) const { return dir.path(name).string(); }

  ScratchDir dir;
};

} // namespace LumerisTest
