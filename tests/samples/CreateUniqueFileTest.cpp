// SPDX-License-Identifier: Apache-2.0
// The one creator of the samples' temporary files: a new file of the stem, random letters and
// the suffix, in the folder asked for, with the permissions and access asked for, a new name on
// every call, and a folder that cannot take it reported through errno.

#include "../TestSupport.h"

#include "common/io/OutputFile.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#if defined(_WIN32)
#include <io.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

using namespace LumerisSample;
using namespace LumerisTest;
namespace fs = std::filesystem;

// createUniqueFile returns an open descriptor that the caller has to close.
void closeFile(int fd) {
#if defined(_WIN32)
  ::_close(fd);
#else
  ::close(fd);
#endif
}

// Twenty files stay side by side in one folder, so each call has to find a name not yet taken.
TEST(CreateUniqueFile, NamesAreNewAndOfTheStemAndSuffix) {
  ScratchDir dir;
  std::set<std::string> made;
  for (int i = 0; i < 20; ++i) {
    std::string path;
    const int fd =
        createUniqueFile(dir.path().u8string(), "stem-", ".tmp", 0600, FileAccess::WriteOnly, path);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    closeFile(fd);
    const fs::path file = fs::u8path(path);
    EXPECT_EQ(file.parent_path(), dir.path());
    const std::string name = file.filename().u8string();
    // Ten random characters between the two fixed parts: 5 + 10 + 4 = 19 here.
    EXPECT_EQ(name.size(), std::string("stem-").size() + 10 + std::string(".tmp").size()) << name;
    EXPECT_EQ(name.rfind("stem-", 0), 0u) << name;
    EXPECT_EQ(name.substr(name.size() - 4), ".tmp") << name;
    EXPECT_TRUE(fs::is_regular_file(file)) << name;
    // The insertion reports false when the path is already in the set.
    EXPECT_TRUE(made.insert(path).second) << "made twice: " << name;
  }
}

TEST(CreateUniqueFile, AFolderThatCannotTakeItIsReportedThroughErrno) {
  ScratchDir dir;
  std::string path;
  // Cleared so that the ENOENT checked below cannot be left over from an earlier call.
  errno = 0;
  EXPECT_EQ(createUniqueFile((dir.path() / "missing").u8string(), "stem-", ".tmp", 0600,
                             FileAccess::ReadWrite, path),
            -1);
  EXPECT_EQ(errno, ENOENT);
  // The path is filled in even on failure, so a caller can name the file that could not be made.
  EXPECT_EQ(fs::u8path(path).parent_path(), dir.path() / "missing") << path;
}

#if !defined(_WIN32)
// Checks the mode on the open descriptor and the access by using it: writing must work in every
// case, reading only with ReadWrite.
TEST(CreateUniqueFile, PermissionsAndAccessAreAsAsked) {
  ScratchDir dir;
  struct Case {
    const char* name;
    int mode;
    FileAccess access;
    bool readable;
  };
  const Case cases[] = {{"private, write-only", 0600, FileAccess::WriteOnly, false},
                        {"private, read and write", 0600, FileAccess::ReadWrite, true},
                        {"group-readable, write-only", 0640, FileAccess::WriteOnly, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path;
    const int fd = createUniqueFile(dir.path().u8string(), "f", "", c.mode, c.access, path);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    struct stat status {};
    ASSERT_EQ(::fstat(fd, &status), 0);
    // The mask drops the file type bits and leaves the permissions. 0640 loses nothing to the
    // common umask 022.
    EXPECT_EQ(status.st_mode & 0777, static_cast<unsigned>(c.mode));
    EXPECT_EQ(::write(fd, "abc", 3), 3);
    char back[3] = {};
    // On a write-only descriptor pread returns -1, so the comparison gives false. It reads from
    // offset 0 whatever position the write left.
    EXPECT_EQ(::pread(fd, back, 3, 0) == 3, c.readable);
    if (c.readable) {
      EXPECT_EQ(std::string(back, 3), "abc");
    }
    ::close(fd);
  }
}
#endif

} // namespace
