// SPDX-License-Identifier: Apache-2.0
// The local file protocol against what a POSIX system does to it: entries that are not regular
// files, offsets past 4 GiB, the process locale, running out of descriptors, files changed under
// an open handle, and threads.

#include "ProcessSupport.h"
#include "TestSupport.h"

#include <SDK/Platform/LxTestFileProtocol.h>

#include <gtest/gtest.h>

#include <boost/filesystem/exception.hpp>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using LumerisTest::ScratchDir;
using Norvane::Lumeris::SDK::Interface::ALxFileHandle;
using Norvane::Lumeris::SDK::Interface::LxTestFileProtocol;

/// Whether OpenFile on `path` returned a handle (closed again at once), called on another thread
/// under a watchdog. `returned` is false when the call was still waiting after ten seconds; it is
/// then released by opening `path` for writing, the writer a FIFO waits for, so that a blocking
/// OpenFile fails the test instead of hanging it. What cannot be released ends the program.
struct OpenOutcome {
  bool returned;
  bool opened;
};

OpenOutcome openUnderWatchdog(LxTestFileProtocol& protocol, const std::filesystem::path& path) {
  const std::wstring wide = path.wstring();
  std::packaged_task<ALxFileHandle*()> open([&] { return protocol.OpenFile(wide.c_str()); });
  std::future<ALxFileHandle*> result = open.get_future();
  std::thread opener(std::move(open));
  const bool returned = result.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  for (int attempt = 0; result.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready;
       ++attempt) {
    if (attempt == 1000) {
      std::fprintf(stderr, "OpenFile on %s cannot be released\n", path.c_str());
      std::abort();
    }
    const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) {
      ::close(writer);
    }
  }
  opener.join();
  ALxFileHandle* handle = result.get();
  if (handle != nullptr) {
    protocol.CloseFile(handle);
  }
  return {returned, handle != nullptr};
}

TEST(LocalFileProtocolPosix, OpenFileRefusesAtOnceWhatIsNotARegularFile) {
  ScratchDir dir;
  dir.write("file.bin", "0123456789");
  std::filesystem::create_directory(dir.path("folder"));
  ASSERT_EQ(::mkfifo(dir.path("fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink(dir.path("fifo"), dir.path("link-to-fifo"));
  std::filesystem::create_symlink(dir.path("file.bin"), dir.path("link-to-file"));

  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = dir.path("socket").string();
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);

  struct Case {
    const char* name;
    std::filesystem::path path;
    bool opens;
  };
  const Case cases[] = {
      {"regular file", dir.path("file.bin"), true},
      {"link to a regular file", dir.path("link-to-file"), true},
      {"FIFO without a writer", dir.path("fifo"), false},
      {"link to a FIFO", dir.path("link-to-fifo"), false},
      {"UNIX socket with a listener", socketPath, false},
      {"character device that is always empty", "/dev/null", false},
      {"character device that never ends", "/dev/zero", false},
      {"directory", dir.path("folder"), false},
  };
  LxTestFileProtocol protocol;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const OpenOutcome outcome = openUnderWatchdog(protocol, c.path);
    EXPECT_TRUE(outcome.returned) << "OpenFile waited";
    EXPECT_EQ(outcome.opened, c.opens);
  }
  ::close(listener);
}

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

// The locale probe links the library itself; the portable build of these tests leaves it out.
#if defined(LUMERIS_LOCALE_PROBE)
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
#endif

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

/// The highest descriptor open in this process below its soft limit. Descriptors at or above it
/// belong to a tool around the program (valgrind keeps its own there) and count for no limit.
rlim_t highestOpenDescriptor() {
  rlimit current{};
  ::getrlimit(RLIMIT_NOFILE, &current);
  rlim_t highest = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const rlim_t fd = std::stoul(entry.path().filename().string());
    if (fd < current.rlim_cur) {
      highest = std::max(highest, fd);
    }
  }
  return highest;
}

TEST(LocalFileProtocolPosix, RunningOutOfDescriptorsLeaksNothing) {
  ScratchDir dir;
  dir.write("file.bin", "x");
  const std::wstring path = dir.wide("file.bin");
  LxTestFileProtocol protocol;
  // UBSan's vptr check opens a pipe to probe an object's memory the first time it meets a type,
  // and reports the object as invalid once descriptors have run out: every type on the path of
  // OpenFile, ReadFile and CloseFile is met here first, while descriptors remain.
  char byte;
  ALxFileHandle* warm = protocol.OpenFile(path.c_str());
  ASSERT_NE(warm, nullptr);
  EXPECT_TRUE(protocol.ReadFile(warm, 0, 1, &byte));
  EXPECT_TRUE(protocol.CloseFile(warm));
  EXPECT_EQ(protocol.OpenFile(dir.wide("missing.bin").c_str()), nullptr);
  const rlim_t ceiling = highestOpenDescriptor() + 1 + 24;
  DescriptorLimit limit(ceiling);
  ASSERT_TRUE(limit.applied()) << "lowering the soft descriptor limit is always allowed";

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

TEST(LocalFileProtocolPosix, ReplacedFileKeepsItsOpenHandleOnTheOldOne) {
  ScratchDir dir;
  dir.write("file.bin", "old contents");
  dir.write("new.bin", "NEW CONTENTS, LONGER");
  LxTestFileProtocol protocol;
  ALxFileHandle* handle = protocol.OpenFile(dir.wide("file.bin").c_str());
  ASSERT_NE(handle, nullptr);
  std::filesystem::rename(dir.path("new.bin"), dir.path("file.bin"));
  EXPECT_EQ(protocol.GetFileSize(dir.wide("file.bin").c_str()), 20);
  char buffer[12];
  EXPECT_TRUE(protocol.ReadFile(handle, 0, 12, buffer));
  EXPECT_EQ(std::string(buffer, 12), "old contents");
  EXPECT_FALSE(protocol.ReadFile(handle, 12, 1, buffer)); // the old file's end
  EXPECT_TRUE(protocol.CloseFile(handle));
}

TEST(LocalFileProtocolPosix, LargestReadSizeIntoASmallFileStoresOnlyTheFile) {
  ScratchDir dir;
  dir.write("small.bin", "tiny");
  // The caller's buffer must hold INT_MAX bytes; reserve them without committing memory.
  const std::size_t capacity = static_cast<std::size_t>(INT_MAX);
  void* memory = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(memory, MAP_FAILED);
  char* buffer = static_cast<char*>(memory);
  std::memset(buffer, '#', 4096);

  LxTestFileProtocol protocol;
  ALxFileHandle* handle = protocol.OpenFile(dir.wide("small.bin").c_str());
  ASSERT_NE(handle, nullptr);
  EXPECT_FALSE(protocol.ReadFile(handle, 0, INT_MAX, buffer));
  EXPECT_EQ(std::string(buffer, 8), "tiny####");
  EXPECT_FALSE(protocol.ReadFile(handle, 0, 1, buffer)); // failed for good
  EXPECT_TRUE(protocol.CloseFile(handle));
  ::munmap(memory, capacity);
}

/// What a user without rights sees: bit 0 FileExists threw "boost::filesystem::status" for a
/// file in a folder it may not search, bit 1 OpenFile gave null for a file it may not read, bit
/// 2 GetFileSize still sized that file, bit 3 it could read a file it may read.
int unprivilegedOutcome(const ScratchDir& dir) {
  LxTestFileProtocol protocol;
  int outcome = 0;
  try {
    protocol.FileExists(dir.wide("closed/inside.bin").c_str());
  } catch (const boost::filesystem::filesystem_error& error) {
    outcome |= std::string(error.what()).rfind("boost::filesystem::status", 0) == 0 &&
                       error.code().value() == EACCES
                   ? 1
                   : 0;
  }
  outcome |= protocol.OpenFile(dir.wide("secret.bin").c_str()) == nullptr ? 2 : 0;
  outcome |= protocol.GetFileSize(dir.wide("secret.bin").c_str()) == 6 ? 4 : 0;
  ALxFileHandle* open = protocol.OpenFile(dir.wide("public.bin").c_str());
  outcome |= open != nullptr ? 8 : 0;
  protocol.CloseFile(open);
  return outcome;
}

TEST(LocalFileProtocolPosix, AccessDeniedToAUserWithoutRights) {
  ScratchDir dir;
  dir.write("secret.bin", "secret");
  dir.write("public.bin", "public");
  std::filesystem::create_directory(dir.path("closed"));
  dir.write("closed/inside.bin", "x");
  ::chmod(dir.path("secret.bin").c_str(), 0200);
  ::chmod(dir.path("public.bin").c_str(), 0644);
  ::chmod(dir.path("closed").c_str(), 0600);
  ::chmod(dir.path().c_str(), 0755);

  if (::geteuid() != 0) {
    EXPECT_EQ(unprivilegedOutcome(dir), 15);
    return;
  }
  // Root passes every permission check: drop to an unprivileged user in a child process.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
      ::_exit(100);
    }
    ::_exit(unprivilegedOutcome(dir));
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 100) {
    GTEST_SKIP() << "cannot drop root privileges here";
  }
  EXPECT_EQ(WEXITSTATUS(status), 15);
}

} // namespace
