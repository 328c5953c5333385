// The local file protocol against what a POSIX system does to it: offsets past 4 GiB, the
// process locale, running out of descriptors, files changed under an open handle, and threads.

#include "ProcessSupport.h"
#include "TestSupport.h"

#include <SDK/Platform/LxTestFileProtocol.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using LumerisTest::ScratchDir;
using Norvane::Lumeris::SDK::Interface::ALxFileHandle;
using Norvane::Lumeris::SDK::Interface::LxTestFileProtocol;

TEST(LocalFileProtocolPosix, OffsetsBeyondFourGiBInASparseFile) {
  ScratchDir dir;
  const long long size = 5LL << 30;
  const long long marked = (4LL << 30) + 123;
  const std::string path = dir.path("sparse.bin").string();
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ASSERT_EQ(::pwrite(fd, "MARK", 4, marked), 4);
  ASSERT_EQ(::pwrite(fd, "TAIL", 4, size - 4), 4);
  ::close(fd);

  LxTestFileProtocol protocol;
  EXPECT_EQ(protocol.GetFileSize(dir.wide("sparse.bin").c_str()), size);
  ALxFileHandle* handle = protocol.OpenFile(dir.wide("sparse.bin").c_str());
  ASSERT_NE(handle, nullptr);
  char buffer[4];
  EXPECT_TRUE(protocol.ReadFile(handle, marked, 4, buffer));
  EXPECT_EQ(std::string(buffer, 4), "MARK");
  EXPECT_TRUE(protocol.ReadFile(handle, size - 4, 4, buffer));
  EXPECT_EQ(std::string(buffer, 4), "TAIL");
  EXPECT_FALSE(protocol.ReadFile(handle, size - 2, 4, buffer));
  EXPECT_TRUE(protocol.CloseFile(handle));
}

/// Runs the locale probe with exactly `environment`; its output goes to `output`.
int runProbe(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
             std::string& output) {
  const LumerisTest::ProgramResult result = LumerisTest::runProgram(arguments, &environment);
  output = result.out + result.err;
  return result.status;
}

// The locale is read once per process, so each environment gets a fresh child.
TEST(LocalFileProtocolPosix, NonAsciiPathsWhateverTheLocale) {
  ScratchDir dir;
  dir.write("données_点云.bin", "0123456789");
  struct Case {
    const char* name;
    std::vector<std::string> environment;
  };
  const Case cases[] = {
      {"C locale", {"LC_ALL=C"}},
      {"POSIX locale from LANG", {"LANG=POSIX"}},
      {"LANG naming a locale that is not installed", {"LANG=xx_XX.UTF-8"}},
      {"LC_ALL naming a locale that is not installed", {"LC_ALL=zz_ZZ.ISO-8859-15"}},
      {"UTF-8 locale", {"LC_ALL=C.UTF-8"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string output;
    EXPECT_EQ(runProbe({LUMERIS_LOCALE_PROBE, dir.path().string()}, c.environment, output), 0)
        << output;
  }
}

// Shows that the probe's environments are the ones that break a conversion through the locale:
// without its own conversion the protocol would throw there.
TEST(LocalFileProtocolPosix, ProbeEnvironmentsBreakLocaleConversion) {
  std::string output;
  EXPECT_EQ(runProbe({LUMERIS_LOCALE_PROBE, "--boost-conversion-throws"}, {"LC_ALL=C"}, output), 0)
      << output;
  EXPECT_EQ(
      runProbe({LUMERIS_LOCALE_PROBE, "--boost-conversion-throws"}, {"LANG=xx_XX.UTF-8"}, output),
      0)
      << output;
}

/// Lowers the soft descriptor limit for its lifetime.
class DescriptorLimit {
public:
  explicit DescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &mSaved);
    rlimit lowered = mSaved;
    lowered.rlim_cur = soft;
    mApplied = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &mSaved); }
  bool applied() const { return mApplied; }

private:
  rlimit mSaved{};
  bool mApplied = false;
};

rlim_t highestOpenDescriptor() {
  rlim_t highest = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max<rlim_t>(highest, std::stoul(entry.path().filename().string()));
  }
  return highest;
}

TEST(LocalFileProtocolPosix, RunningOutOfDescriptorsLeaksNothing) {
  ScratchDir dir;
  dir.write("file.bin", "x");
  const std::wstring path = dir.wide("file.bin");
  LxTestFileProtocol protocol;
  const rlim_t ceiling = highestOpenDescriptor() + 1 + 24;
  DescriptorLimit limit(ceiling);
  ASSERT_TRUE(limit.applied());

  auto openUntilRefused = [&] {
    std::vector<ALxFileHandle*> handles;
    while (handles.size() < ceiling) {
      ALxFileHandle* handle = protocol.OpenFile(path.c_str());
      if (handle == nullptr) {
        break;
      }
      handles.push_back(handle);
    }
    return handles;
  };
  std::vector<ALxFileHandle*> first = openUntilRefused();
  EXPECT_GE(first.size(), 24u);
  EXPECT_LT(first.size(), ceiling) << "OpenFile never reported the exhaustion";
  for (ALxFileHandle* handle : first) {
    EXPECT_TRUE(protocol.CloseFile(handle));
  }
  std::vector<ALxFileHandle*> second = openUntilRefused();
  EXPECT_EQ(second.size(), first.size());
  for (ALxFileHandle* handle : second) {
    EXPECT_TRUE(protocol.CloseFile(handle));
  }
}

TEST(LocalFileProtocolPosix, RemovedFileStaysReadableThroughItsHandle) {
  ScratchDir dir;
  dir.write("file.bin", "0123456789");
  LxTestFileProtocol protocol;
  ALxFileHandle* handle = protocol.OpenFile(dir.wide("file.bin").c_str());
  ASSERT_NE(handle, nullptr);
  std::filesystem::remove(dir.path("file.bin"));
  EXPECT_FALSE(protocol.FileExists(dir.wide("file.bin").c_str()));
  char buffer[4];
  EXPECT_TRUE(protocol.ReadFile(handle, 6, 4, buffer));
  EXPECT_EQ(std::string(buffer, 4), "6789");
  EXPECT_TRUE(protocol.CloseFile(handle));
}

TEST(LocalFileProtocolPosix, TruncatedFileFailsReadsPastItsNewEnd) {
  ScratchDir dir;
  dir.write("file.bin", "0123456789");
  LxTestFileProtocol protocol;
  ALxFileHandle* handle = protocol.OpenFile(dir.wide("file.bin").c_str());
  ASSERT_NE(handle, nullptr);
  std::filesystem::resize_file(dir.path("file.bin"), 4);
  char buffer[4] = {'#', '#', '#', '#'};
  EXPECT_TRUE(protocol.ReadFile(handle, 0, 4, buffer));
  EXPECT_EQ(std::string(buffer, 4), "0123");
  EXPECT_FALSE(protocol.ReadFile(handle, 4, 2, buffer));
  dir.write("file.bin", "0123456789"); // grows back: the handle stays failed
  EXPECT_FALSE(protocol.ReadFile(handle, 0, 1, buffer));
  EXPECT_TRUE(protocol.CloseFile(handle));
}

TEST(LocalFileProtocolPosix, ThreadsEachReadTheirOwnHandle) {
  ScratchDir dir;
  std::string content(1 << 16, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) {
    content[i] = static_cast<char>((i * 131 + i / 256) & 0xFF);
  }
  dir.write("shared.bin", content);
  const std::wstring path = dir.wide("shared.bin");
  LxTestFileProtocol protocol; // one protocol object for all threads: it holds no state

  const unsigned threadCount = 8;
  std::vector<int> mismatches(threadCount, 0);
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < threadCount; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(t);
      ALxFileHandle* handle = protocol.OpenFile(path.c_str());
      if (handle == nullptr) {
        mismatches[t] = -1;
        return;
      }
      std::string buffer(512, '\0');
      for (int read = 0; read < 2000; ++read) {
        const auto offset = static_cast<long long>(random() % (content.size() - buffer.size()));
        const int size = static_cast<int>(random() % buffer.size()) + 1;
        if (!protocol.ReadFile(handle, offset, size, buffer.data()) ||
            buffer.compare(0, static_cast<std::size_t>(size), content,
                           static_cast<std::size_t>(offset), static_cast<std::size_t>(size)) != 0) {
          ++mismatches[t];
        }
      }
      protocol.CloseFile(handle);
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  for (unsigned t = 0; t < threadCount; ++t) {
    EXPECT_EQ(mismatches[t], 0) << "thread " << t;
  }
}

} // namespace
