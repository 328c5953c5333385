// SPDX-License-Identifier: Apache-2.0
// The chunk index against edits of its point file, as a user makes them: written in place with
// the size and the modification time restored, copied over with its times, replaced by a copy,
// indexed by an older version; an untrusted index never loses a point, an untouched one is used;
// names that are not ASCII; and the local identity underneath.

#include "PointCloudFixtures.h"
#include "ToolRunner.h"

#include "formats/ChunkIndex.h"
#include "formats/LocalFileIdentity.h"
#include "formats/PointCloudFile.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

namespace {

using namespace LumerisTest;
namespace fs = std::filesystem;

struct stat statusOf(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status;
}

bool later(const timespec& a, const timespec& b) {
  return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

/// Waits until the file system's clock has moved past the change time of `path`: it may tick in
/// steps of a few milliseconds, and an edit within the tick of the file's last change can keep
/// its change time (what settledFileIdentity waits out). Writes "tick" beside it until that file
/// is changed later.
void waitForNextTick(const ScratchDir& dir, const fs::path& path) {
  const timespec changed = statusOf(path).st_ctim;
  for (long attempt = 0; attempt < 10000000; ++attempt) {
    if (later(statusOf(dir.write("tick", "x")).st_ctim, changed)) {
      return;
    }
  }
  FAIL() << "the file system's clock did not move";
}

/// Sets the modification time of `path` back to `modified`, as copy and sync tools do.
void restoreModificationTime(const fs::path& path, const timespec& modified) {
  const timespec times[2] = {{0, UTIME_OMIT}, modified};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

/// Overwrites `path` with `bytes` through the same file (same inode), its size and modification
/// time kept.
void writeInPlace(const fs::path& path, const std::vector<char>& bytes) {
  const timespec modified = statusOf(path).st_mtim;
  ASSERT_EQ(fs::file_size(path), bytes.size());
  {
    std::fstream out(path, std::ios::in | std::ios::out | std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
  }
  restoreModificationTime(path, modified);
}

/// A version-1 index of the same file and chunks as the version-2 index `bytes`, from that
/// version's layout: no change time, device or file number (bytes 32 to 55 of version 2).
std::vector<char> versionOne(const std::vector<char>& bytes) {
  std::vector<char> old = bytes;
  old.erase(old.begin() + 32, old.begin() + 56);
  old[8] = 1;
  redigestIndex(old);
  return old;
}

class ChunkIndexAgainstEdits : public ToolFixture {
protected:
  // 250001 points along x: three chunks, each in a box of its own; the region lies in the first.
  ChunkIndexAgainstEdits()
      : mOriginal(lasCloud(2, 0, line(250001))) {
    std::vector<Point> points = line(250001);
    points[200000][0] = 50; // into the region, from the third chunk; the file's bounds stay
    mMoved = lasCloud(2, 0, points);
  }
  ProgramResult select(const std::string& file) const {
    return runProgram({LUMERIS_LX_SELECT, file, "--box", "50,4.5,3,20,20,20", "--no-progress"});
  }

  std::vector<char> mOriginal;
  std::vector<char> mMoved; ///< The same size, header and last 64 KiB; one point more inside.
};

TEST_F(ChunkIndexAgainstEdits, AnIndexIsUsedOnlyWhileItsFileIsUntouched) {
  ASSERT_EQ(mMoved.size(), mOriginal.size());
  ASSERT_TRUE(std::equal(mOriginal.begin(), mOriginal.begin() + 227, mMoved.begin()));
  const fs::path file = dir.path("line.las");
  // A copy with the content and the times of the file, made as `cp -p`, or `rsync` (beside it,
  // renamed over it) does.
  auto copyWithTimes = [&](const fs::path& to) {
    const fs::path source = dir.path("source.las");
    write("source.las", mOriginal);
    restoreModificationTime(source, statusOf(file).st_mtim);
    ASSERT_EQ(std::system(("cp -p '" + source.string() + "' '" + to.string() + "'").c_str()), 0);
  };
  struct Case {
    const char* name;
    std::function<void()> edit;
    bool trusted;
    const char* warning;
    long long inside; ///< 22 once the point has moved into the region.
  };
  const Case cases[] = {
      {"untouched", [] {}, true, "", 21},
      {"written in place, size and modification time restored", [&] { writeInPlace(file, mMoved); },
       false, "index is stale", 22},
      {"copied over with cp -p, same content and times", [&] { copyWithTimes(file); }, false,
       "index is stale", 21},
      {"replaced by a copy renamed over it, same content and times",
       [&] {
         copyWithTimes(dir.path("line.las.new"));
         fs::rename(dir.path("line.las.new"), file);
       },
       false, "index is stale", 21},
      {"index of version 1, file written in place with its times restored",
       [&] {
         write("line.las.lxi", versionOne(readBytes(dir.path("line.las.lxi"))));
         writeInPlace(file, mMoved);
       },
       false, "index is outdated (version 1", 22},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write("line.las", mOriginal);
    const ProgramResult indexed = runProgram({LUMERIS_LX_INDEX, file.string()});
    ASSERT_EQ(indexed.status, 0) << indexed.err;
    c.edit(); // at once: lx-index waited for the clock to pass the file's last change
    write("reference.las", readBytes(file)); // the same points, no index

    const ProgramResult reference = select(at("reference.las"));
    ASSERT_EQ(reference.status, 0) << reference.err;
    const ProgramResult selected = select(file.string());
    ASSERT_EQ(selected.status, 0) << selected.err;
    EXPECT_EQ(valueOf(reference.out, "inside"), c.inside);
    EXPECT_EQ(valueOf(selected.out, "inside"), c.inside);
    const ProgramResult info = runProgram({LUMERIS_LX_INFO, file.string()});
    ASSERT_EQ(info.status, 0) << info.err;
    if (c.trusted) {
      EXPECT_EQ(selected.err, "");
      EXPECT_EQ(info.err, "");
      EXPECT_NE(info.out.find("boxes from the index"), std::string::npos) << info.out;
      continue;
    }
    for (const ProgramResult* run : {&selected, &info}) {
      EXPECT_NE(run->err.find(c.warning), std::string::npos) << run->err;
      EXPECT_NE(run->err.find("ignored; run lx-index " + file.string() + " again"),
                std::string::npos)
          << run->err;
      EXPECT_EQ(std::count(run->err.begin(), run->err.end(), '\n'), 1) << run->err;
    }
    EXPECT_NE(info.out.find("boxes computed from the points"), std::string::npos) << info.out;
  }
}

TEST_F(ChunkIndexAgainstEdits, NamesThatAreNotAsciiAreIndexedAndUsed) {
  for (const char* name : {"café.las", "点群 ☃.las"}) {
    SCOPED_TRACE(name);
    write(name, mOriginal);
    const ProgramResult indexed = runProgram({LUMERIS_LX_INDEX, at(name)});
    ASSERT_EQ(indexed.status, 0) << indexed.err;
    EXPECT_TRUE(fs::exists(dir.path(std::string(name) + ".lxi")));
    const ProgramResult info = runProgram({LUMERIS_LX_INFO, at(name)});
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_EQ(info.err, "");
    EXPECT_NE(info.out.find("boxes from the index"), std::string::npos) << info.out;
    const ProgramResult selected = select(at(name));
    ASSERT_EQ(selected.status, 0) << selected.err;
    EXPECT_EQ(selected.err, "");
    EXPECT_EQ(valueOf(selected.out, "inside"), 21);
  }
}

TEST(LocalFileIdentity, EveryWriteAndEveryReplacementChangesIt) {
  ScratchDir dir;
  const fs::path file = dir.path("file");
  struct Case {
    const char* name;
    std::function<void()> edit;
    bool sameChangeTime;
    bool sameFile; ///< Device and file number.
  };
  const Case cases[] = {
      {"nothing", [] {}, true, true},
      {"a byte written, modification time restored",
       [&] {
         writeInPlace(file, {'a', 'b', 'C', 'd'});
       },
       false, true},
      {"modification time set to what it was",
       [&] { restoreModificationTime(file, statusOf(file).st_mtim); }, false, true},
      {"renamed over by a copy",
       [&] {
         dir.write("copy", "abcd");
         restoreModificationTime(dir.path("copy"), statusOf(file).st_mtim);
         fs::rename(dir.path("copy"), file);
       },
       false, false},
  };
  // The plain identity with an edit a clock tick later; the settled one with an edit at once,
  // within the tick of the file's creation (which settledFileIdentity waits out).
  for (const bool settled : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (settled ? ", settled identity" : ""));
      dir.write("file", "abcd");
      const LumerisSample::LocalFileIdentity before =
          settled ? LumerisSample::settledFileIdentity(dir.wide("file"), "file")
                  : LumerisSample::localFileIdentity(dir.wide("file"));
      EXPECT_TRUE(before.complete());
      EXPECT_EQ(before.size, 4u);
      if (!settled) {
        waitForNextTick(dir, file);
      }
      c.edit();
      const LumerisSample::LocalFileIdentity after =
          LumerisSample::localFileIdentity(dir.wide("file"));
      EXPECT_EQ(after.size, before.size);
      EXPECT_EQ(after.modified, before.modified);
      EXPECT_EQ(after.changed == before.changed, c.sameChangeTime);
      EXPECT_EQ(after.device == before.device && after.inode == before.inode, c.sameFile);
    }
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2)
      << "the settled identity's scratch files are removed"; // "file" and "tick" only
  const LumerisSample::LocalFileIdentity missing =
      LumerisSample::localFileIdentity(dir.wide("missing"));
  EXPECT_FALSE(missing.complete());
  EXPECT_EQ(missing.size, 0u);
  EXPECT_EQ(missing.modified, 0);
  EXPECT_EQ(missing.changed, 0);
}

TEST(ChunkIndexFile, NoIndexIsTrustedOrWrittenWithoutTheWholeLocalIdentity) {
  const std::vector<char> bytes = lasCloud(2, 0, line(10));
  LumerisSample::MemoryFileProtocol memory;
  memory.addFile(L"cloud", bytes);
  memory.addFile(L"cloud.lxi",
                 LumerisSample::PointCloudFile(memory, L"cloud", "cloud", localIdentityOf(bytes))
                     .buildIndex()
                     .encode());
  auto without = [&](const std::function<void(LumerisSample::LocalFileIdentity&)>& change) {
    LumerisSample::LocalFileIdentity identity = localIdentityOf(bytes);
    change(identity);
    return identity;
  };
  struct Case {
    const char* name;
    LumerisSample::LocalFileIdentity local;
  };
  const Case cases[] = {
      {"nothing known", {}},
      {"no change time", without([](LumerisSample::LocalFileIdentity& i) { i.changed = 0; })},
      {"no file number", without([](LumerisSample::LocalFileIdentity& i) { i.inode = 0; })},
      {"the size of another file", without([](LumerisSample::LocalFileIdentity& i) { ++i.size; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LumerisSample::PointCloudFile cloud(memory, L"cloud", "cloud", c.local);
    EXPECT_EQ(cloud.indexState(), LumerisSample::PointCloudFile::IndexState::Unverifiable);
    EXPECT_FALSE(cloud.chunkBoxesKnown());
    EXPECT_NE(cloud.indexMessage().find("index cannot be checked"), std::string::npos)
        << cloud.indexMessage();
    EXPECT_THROW(cloud.buildIndex(), LumerisSample::InputError);
  }
  const LumerisSample::PointCloudFile known(memory, L"cloud", "cloud", localIdentityOf(bytes));
  EXPECT_EQ(known.indexState(), LumerisSample::PointCloudFile::IndexState::Used);
}

TEST(ChunkIndexFile, AnIndexOfVersionOneIsOutdated) {
  LumerisSample::ChunkIndex index;
  index.identity = {2000, 123456789, 987654321, 64769, 1234567, 0xfeedULL, 150, 100};
  index.chunks = {{0, 100, {0, 1, 2}, {3, 4, 5}}, {100, 50, {-1, -2, -3}, {0, 0, 0}}};
  const std::vector<char> bytes = index.encode();
  ASSERT_EQ(bytes.size(), 80u + 2 * 80 + 8);
  EXPECT_EQ(get<std::int64_t>(bytes, 32), 987654321);
  EXPECT_EQ(get<std::uint64_t>(bytes, 40), 64769u);
  EXPECT_EQ(get<std::uint64_t>(bytes, 48), 1234567u);
  EXPECT_EQ(get<std::uint64_t>(bytes, 56), 0xfeedu);
  EXPECT_EQ(get<std::uint64_t>(bytes, 72), 2u);
  EXPECT_THROW(LumerisSample::ChunkIndex::decode(versionOne(bytes)),
               LumerisSample::OutdatedIndexError);
}

} // namespace
