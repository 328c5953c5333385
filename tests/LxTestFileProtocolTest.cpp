// SPDX-License-Identifier: Apache-2.0
// The local file protocol's contract: existence and size tables, the read state machine, null
// and foreign handles, handle independence and ownership.

#include "TestSupport.h"

#include <SDK/Platform/LxTestFileProtocol.h>

#include <boost/filesystem/operations.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using LumerisTest::ScratchDir;
using Norvane::Lumeris::SDK::Interface::ALxFileHandle;
using Norvane::Lumeris::SDK::Interface::ILxFileProtocol;
using Norvane::Lumeris::SDK::Interface::LxTestFileProtocol;

// Exercises the local file protocol on a scratch folder that is filled again for each test, mostly
// through tables of named entries and expected outcomes. The fixture turns an entry name into a
// wide path, and cases that need a symbolic link are skipped where none was made. A handle goes
// from OpenFile through ReadFile to CloseFile. One failed read spoils it for all later reads, so
// the order of the steps in a table matters. Each byte of the shared content is the digit of its
// own offset, so expected text follows from the offset: 4 bytes from 6 are "6789".
constexpr char kTenBytes[] = "0123456789";

// Symbolic links, and the POSIX error codes, exist only there; elsewhere those cases are left out
// and failures are checked by their message alone.
#if defined(_WIN32)
constexpr bool kPosix = false;
#else
constexpr bool kPosix = true;
#endif

/// A folder holding one entry of every kind the status queries tell apart.
class LocalFiles : public ::testing::Test {
protected:
  /// What a case's path names: a symbolic link (or a path through one) or anything else.
  enum Entry { Plain, Link };

  // Runs before each test on a new fixture object, so a test may overwrite ten.bin without
  // affecting the others.
  void SetUp() override {
    dir.write("ten.bin", kTenBytes);
    dir.write("empty.bin", "");
    std::filesystem::create_directory(dir.path("folder"));
    if (kPosix) {
      std::filesystem::create_symlink(dir.path("ten.bin"), dir.path("link-to-ten"));
      // The target "nowhere" is never created, so the link itself exists but following it finds
      // nothing.
      std::filesystem::create_symlink(dir.path("nowhere"), dir.path("dangling"));
      // Creating a link does not check its target, so loop-a can be made before loop-b. Resolving
      // either one then never ends at a file.
      std::filesystem::create_symlink(dir.path("loop-b"), dir.path("loop-a"));
      std::filesystem::create_symlink(dir.path("loop-a"), dir.path("loop-b"));
    }
  }

  /// Whether a case's entry exists here: the links are made on POSIX systems only.
  static bool present(Entry entry) { return kPosix || entry == Plain; }

  // Returns a temporary string. A pointer from c_str() on it is valid only until the end of the
  // full expression, so callers pass it straight into the protocol call and never store it.
  std::wstring at(const char* name) const { return dir.wide(name); }

  ScratchDir dir;
  LxTestFileProtocol protocol;
};

// Links are followed, so a dangling link counts as missing although its own entry is there, while
// a folder counts as existing. A path that goes on below a regular file is an ordinary "not found"
// too, not an error.
TEST_F(LocalFiles, FileExistsTellsFoundFromNotFound) {
  struct Case {
    const char* name;
    Entry entry;
    bool exists;
  };
  const Case cases[] = {
      {"ten.bin", Plain, true},
      {"empty.bin", Plain, true},
      {"folder", Plain, true},
      {"link-to-ten", Link, true},
      {"missing.bin", Plain, false},
      {"missing-dir/file.bin", Plain, false},
      {"dangling", Link, false},
      // A regular file on the way.
      {"ten.bin/child", Plain, false},
  };
  for (const Case& c : cases) {
    if (!present(c.entry)) {
      continue;
    }
    SCOPED_TRACE(c.name);
    EXPECT_EQ(protocol.FileExists(at(c.name).c_str()), c.exists);
  }
}

#if !defined(_WIN32) // a loop of links needs symbolic links
// Only "not found" may become false. Any other status failure must reach the caller as Boost's
// exception, with its message, code and path intact.
TEST_F(LocalFiles, StatusErrorsOtherThanNotFoundLeaveAsExceptions) {
  try {
    protocol.FileExists(at("loop-a").c_str());
    FAIL() << "a loop of links must not be reported as a value";
  } catch (const boost::filesystem::filesystem_error& error) {
    // Searching backwards from position 0 can match only at position 0, so this is a "starts with"
    // test that leaves the rest of the message free.
    EXPECT_EQ(std::string(error.what()).rfind("boost::filesystem::status", 0), 0u) << error.what();
    EXPECT_EQ(error.code().value(), ELOOP);
    // The same number can mean something else in another category, so the value alone would not
    // identify the error.
    EXPECT_EQ(error.code().category(), boost::system::system_category());
    EXPECT_EQ(error.path1(), boost::filesystem::path(dir.path("loop-a").string()));
  }
}
#endif

// Unlike FileExists, this call has no value for "missing": every failure must be an exception.
TEST_F(LocalFiles, GetFileSizeGivesBytesOrThrowsWithItsPrefix) {
  struct Case {
    const char* name;
    Entry entry;
    // The -1 is only a mark in this table. GetFileSize is never expected to return it.
    long long size; // -1: throws
    int error;      // expected error code when it throws; 0: any
  };
  const Case cases[] = {
      {"ten.bin", Plain, 10, 0},
      {"empty.bin", Plain, 0, 0},
      {"link-to-ten", Link, 10, 0},
      {"missing.bin", Plain, -1, ENOENT},
      {"missing-dir/x", Plain, -1, ENOENT},
      {"dangling", Link, -1, ENOENT},
      {"ten.bin/child", Plain, -1, ENOTDIR},
      {"loop-a", Link, -1, ELOOP},
      {"folder", Plain, -1, 0},
  };
  for (const Case& c : cases) {
    if (!present(c.entry)) {
      continue;
    }
    SCOPED_TRACE(c.name);
    if (c.size >= 0) {
      EXPECT_EQ(protocol.GetFileSize(at(c.name).c_str()), c.size);
      continue;
    }
    try {
      const long long size = protocol.GetFileSize(at(c.name).c_str());
      // Reached only if nothing was thrown. The failure is not fatal, so the remaining cases still
      // run.
      ADD_FAILURE() << "returned " << size;
    } catch (const boost::filesystem::filesystem_error& error) {
      EXPECT_EQ(std::string(error.what()).rfind("boost::filesystem::file_size", 0), 0u)
          << error.what();
      // Checked on every platform, and it is the only check on the code for the folder case, whose
      // table entry is 0.
      EXPECT_NE(error.code().value(), 0);
      if (kPosix && c.error != 0) {
        EXPECT_EQ(error.code().value(), c.error);
      }
    }
  }
}

// Failures show as null here, even for the loop of links, for which FileExists and GetFileSize
// throw.
TEST_F(LocalFiles, OpenFileReturnsNullForWhatCannotBeRead) {
  struct Case {
    const char* name;
    Entry entry;
    bool opens;
  };
  const Case cases[] = {
      {"ten.bin", Plain, true},        {"empty.bin", Plain, true},
      {"link-to-ten", Link, true},     {"missing.bin", Plain, false},
      {"missing-dir/x", Plain, false}, {"dangling", Link, false},
      {"loop-a", Link, false},         {"folder", Plain, false},
      {"ten.bin/child", Plain, false},
  };
  for (const Case& c : cases) {
    if (!present(c.entry)) {
      continue;
    }
    SCOPED_TRACE(c.name);
    ALxFileHandle* handle = protocol.OpenFile(at(c.name).c_str());
    EXPECT_EQ(handle != nullptr, c.opens);
    // Tests the handle and not the expectation, so one that was opened unexpectedly is closed as
    // well.
    if (handle != nullptr) {
      EXPECT_TRUE(protocol.CloseFile(handle));
    }
  }
#if defined(_WIN32)
  // A device opens like a file on Windows (FIFOs, sockets and devices elsewhere: the POSIX tests).
  EXPECT_EQ(protocol.OpenFile(L"NUL"), nullptr);
#endif
}

/// One ReadFile of a sequence on one handle, and what it must do.
struct ReadStep {
  long long offset;
  int size;
  bool ok;
  const char* stored; // the bytes found at the front of the buffer afterwards
};

struct ReadCase {
  const char* name;
  // Run in order on one handle, so a step sees the state its predecessors left.
  std::vector<ReadStep> steps;
};

// A handle works until its first failed read, and then refuses everything, even size 0. On a
// working handle, size 0 succeeds at any offset from 0 on, even past the end. Other reads must lie
// wholly inside the file. Offset 6 with size 8 finds only 4 bytes: "6789" is stored, the result is
// false, and the next read at offset 0 fails although its byte exists. The cases near LLONG_MAX
// cover ends that just fit, and LLONG_MAX - 1 plus 2, which would overflow.
TEST_F(LocalFiles, ReadStateMachineOnATenByteFile) {
  const ReadCase cases[] = {
      {"each read seeks to its own offset", {{6, 4, true, "6789"}, {0, 4, true, "0123"}}},
      {"read ending at the last byte keeps the handle open",
       {{0, 10, true, "0123456789"}, {9, 1, true, "9"}, {2, 3, true, "234"}}},
      {"short read stores the tail and fails for good",
       {{6, 8, false, "6789"}, {0, 1, false, ""}, {0, 0, false, ""}}},
      {"size 0 stores nothing and keeps the handle open", {{0, 0, true, ""}, {3, 2, true, "34"}}},
      {"size 0 at the end is no failure", {{10, 0, true, ""}, {0, 1, true, "0"}}},
      {"read starting at the end fails", {{10, 1, false, ""}, {0, 1, false, ""}}},
      {"read beyond the end fails", {{11, 1, false, ""}, {0, 1, false, ""}}},
      {"negative offset fails", {{-1, 4, false, ""}, {0, 4, false, ""}}},
      {"negative size fails", {{0, -1, false, ""}, {0, 1, false, ""}}},
      {"size 0 succeeds at every offset from 0 on",
       {{11, 0, true, ""},
        {INT_MAX, 0, true, ""},
        {LLONG_MAX - 1, 0, true, ""},
        {LLONG_MAX, 0, true, ""},
        {4, 2, true, "45"}}},
      {"size 0 at a negative offset fails", {{LLONG_MIN, 0, false, ""}, {0, 1, false, ""}}},
      {"read at the largest offset fails", {{LLONG_MAX, 1, false, ""}, {0, 1, false, ""}}},
      {"read ending at the largest offset fails",
       {{LLONG_MAX - 4, 4, false, ""}, {0, 1, false, ""}}},
      {"read whose end does not fit fails", {{LLONG_MAX - 1, 2, false, ""}, {0, 1, false, ""}}},
      {"read at INT_MAX fails", {{INT_MAX, 1, false, ""}, {0, 1, false, ""}}},
      {"smallest offset fails", {{LLONG_MIN, 1, false, ""}, {0, 1, false, ""}}},
      {"smallest size fails", {{0, INT_MIN, false, ""}, {0, 1, false, ""}}},
      {"read one past the end stores the tail", {{9, 2, false, "9"}, {9, 1, false, ""}}},
      {"size 0 on a failed handle fails", {{10, 1, false, ""}, {0, 0, false, ""}}},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new handle for each case keeps a failure in one from spoiling the next.
    ALxFileHandle* handle = protocol.OpenFile(at("ten.bin").c_str());
    ASSERT_NE(handle, nullptr);
    for (const ReadStep& step : c.steps) {
      SCOPED_TRACE("offset " + std::to_string(step.offset) + ", size " + std::to_string(step.size));
      // Longer than the ten-byte file and refilled for each step, so leftovers of an earlier read
      // cannot pass for stored bytes.
      std::string buffer(16, '#');
      // Gets the same arguments as the read, invalid ones included, and must not change its
      // outcome.
      protocol.PrepareRead(handle, step.offset, step.size);
      EXPECT_EQ(protocol.ReadFile(handle, step.offset, step.size, buffer.data()), step.ok);
      const std::string stored = step.stored;
      // Compares the whole buffer: for "6789" the other 12 characters must still be '#', which
      // catches bytes written past the stored part.
      EXPECT_EQ(buffer, stored + std::string(16 - stored.size(), '#'));
    }
    // Closing reports success even when the reads have failed.
    EXPECT_TRUE(protocol.CloseFile(handle));
  }
}

TEST_F(LocalFiles, FailedHandleRecoversOnlyByReopening) {
  ALxFileHandle* failed = protocol.OpenFile(at("ten.bin").c_str());
  ASSERT_NE(failed, nullptr);
  char buffer[8];
  ASSERT_FALSE(protocol.ReadFile(failed, 6, 8, buffer));
  EXPECT_TRUE(protocol.CloseFile(failed));

  ALxFileHandle* fresh = protocol.OpenFile(at("ten.bin").c_str());
  ASSERT_NE(fresh, nullptr);
  EXPECT_TRUE(protocol.ReadFile(fresh, 0, 4, buffer));
  EXPECT_EQ(std::string(buffer, 4), "0123");
  EXPECT_TRUE(protocol.CloseFile(fresh));
}

TEST_F(LocalFiles, NullAndForeignHandlesAreTolerated) {
  char buffer[4] = {'#', '#', '#', '#'};
  EXPECT_FALSE(protocol.ReadFile(nullptr, 0, 4, buffer));
  EXPECT_EQ(std::string(buffer, 4), "####");
  EXPECT_FALSE(protocol.CloseFile(nullptr));
  // PrepareRead reads none of its arguments, so not even a pointer that designates nothing harms.
  protocol.PrepareRead(nullptr, -1, -1);
  // The address of a plain buffer stands in for a handle. The check below shows that nothing was
  // written through it.
  protocol.PrepareRead(reinterpret_cast<ALxFileHandle*>(buffer), 0, 4);
  EXPECT_EQ(std::string(buffer, 4), "####");
}

// The first handle fails because only one byte follows offset 9. The second must neither inherit
// that failure nor a changed position.
TEST_F(LocalFiles, HandlesOnOneFileAreIndependent) {
  ALxFileHandle* first = protocol.OpenFile(at("ten.bin").c_str());
  ALxFileHandle* second = protocol.OpenFile(at("ten.bin").c_str());
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  char buffer[4];
  EXPECT_FALSE(protocol.ReadFile(first, 9, 4, buffer));
  EXPECT_TRUE(protocol.ReadFile(second, 5, 3, buffer));
  EXPECT_EQ(std::string(buffer, 3), "567");
  EXPECT_TRUE(protocol.CloseFile(first));
  EXPECT_TRUE(protocol.CloseFile(second));
}

TEST_F(LocalFiles, HandleOutlivesTheProtocolThatMadeIt) {
  auto maker = std::make_unique<LxTestFileProtocol>();
  ALxFileHandle* handle = maker->OpenFile(at("ten.bin").c_str());
  ASSERT_NE(handle, nullptr);
  // Destroys the protocol object before the handle is used, so the handle must not depend on it.
  maker.reset();

  LxTestFileProtocol other;
  ILxFileProtocol& reader = other;
  char buffer[3];
  EXPECT_TRUE(reader.ReadFile(handle, 7, 3, buffer));
  EXPECT_EQ(std::string(buffer, 3), "789");
  EXPECT_TRUE(reader.CloseFile(handle));
}

TEST_F(LocalFiles, BytesComeBackExactlyAsStored) {
  std::string all;
  // The counter is an int because an unsigned char would wrap to 0 before reaching 256 and the
  // loop would not end.
  for (int byte = 0; byte < 256; ++byte) {
    all += static_cast<char>(byte);
  }
  // Line ends and 0x1A are what a Windows text-mode stream would translate or take as the end of
  // the file.
  all += "\r\n\x1a\n\r";
  dir.write("binary.bin", all);
  ALxFileHandle* handle = protocol.OpenFile(at("binary.bin").c_str());
  ASSERT_NE(handle, nullptr);
  std::string buffer(all.size(), '\0');
  EXPECT_TRUE(protocol.ReadFile(handle, 0, static_cast<int>(all.size()), buffer.data()));
  EXPECT_EQ(buffer, all);
  EXPECT_TRUE(protocol.CloseFile(handle));
}

TEST_F(LocalFiles, OpenHandleSharesTheFileWithReadersAndWriters) {
  ALxFileHandle* handle = protocol.OpenFile(at("ten.bin").c_str());
  ASSERT_NE(handle, nullptr);
  // Mode "r+b" updates in place. A "w" mode would empty the file first.
  std::FILE* writer = std::fopen(dir.path("ten.bin").string().c_str(), "r+b");
  ASSERT_NE(writer, nullptr);
  ASSERT_GE(std::fputs("AB", writer), 0);
  // Closing flushes the stream's buffer. Before that, the new bytes might not be in the file yet.
  std::fclose(writer);
  char buffer[2];
  EXPECT_TRUE(protocol.ReadFile(handle, 0, 2, buffer));
  EXPECT_EQ(std::string(buffer, 2), "AB");
  EXPECT_TRUE(protocol.CloseFile(handle));
}

TEST_F(LocalFiles, NonAsciiNamesAreUnicode) {
  struct Case {
    const char* utf8;
    const wchar_t* wide;
  };
  const Case cases[] = {
      {"données_点云.bin", L"données_点云.bin"},
      {"Облако.bin", L"Облако.bin"},
      {"scan-\xF0\x9F\x98\x80.bin", L"scan-\U0001F600.bin"}, // outside the basic plane
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utf8);
    dir.write(c.utf8, kTenBytes);
    // Built from the wide literal and not from the UTF-8 name, so the protocol's own conversion
    // must arrive at the file written above.
    const std::wstring path = dir.wide() + L"/" + c.wide;
    EXPECT_TRUE(protocol.FileExists(path.c_str()));
    EXPECT_EQ(protocol.GetFileSize(path.c_str()), 10);
    ALxFileHandle* handle = protocol.OpenFile(path.c_str());
    ASSERT_NE(handle, nullptr);
    char buffer[3];
    EXPECT_TRUE(protocol.ReadFile(handle, 1, 3, buffer));
    EXPECT_EQ(std::string(buffer, 3), "123");
    EXPECT_TRUE(protocol.CloseFile(handle));
  }
}

// Outside Windows a wide path is Unicode text; on Windows it is the native form, taken as it is.
#if !defined(_WIN32)
TEST_F(LocalFiles, WideTextThatIsNotUnicodeNamesNoFile) {
  // The characters are made by casts because a universal character name in a literal may not
  // denote a surrogate or a value beyond U+10FFFF.
  const std::wstring cases[] = {
      dir.wide() + L"/" + static_cast<wchar_t>(0xD800) + L".bin",   // lone surrogate
      dir.wide() + L"/" + static_cast<wchar_t>(0x110000) + L".bin", // beyond U+10FFFF
  };
  for (const std::wstring& path : cases) {
    // The folder's length is the index of the slash, so one further is the invalid character,
    // traced as a number because it cannot be printed as text.
    SCOPED_TRACE(static_cast<unsigned>(path[dir.wide().size() + 1]));
    EXPECT_FALSE(protocol.FileExists(path.c_str()));
    EXPECT_EQ(protocol.OpenFile(path.c_str()), nullptr);
    try {
      protocol.GetFileSize(path.c_str());
      ADD_FAILURE() << "no exception";
    } catch (const boost::filesystem::filesystem_error& error) {
      EXPECT_EQ(std::string(error.what()).rfind("boost::filesystem::file_size", 0), 0u)
          << error.what();
      EXPECT_EQ(error.code().value(), EILSEQ);
    }
  }
}
#endif

} // namespace
