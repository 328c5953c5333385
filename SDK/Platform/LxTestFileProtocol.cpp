// SPDX-License-Identifier: Apache-2.0
#include <SDK/Platform/LxTestFileProtocol.h>

#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

// With libstdc++ the stream is given a descriptor opened and checked here (attachFile); outside
// Windows reads then go to pread on it. LUMERIS_PORTABLE_STREAM builds the portable form instead,
// the one any other standard library gets.
#if defined(__GLIBCXX__) && !defined(LUMERIS_PORTABLE_STREAM)
#define LUMERIS_STREAM_TAKES_DESCRIPTOR 1
#include <ext/stdio_filebuf.h>
#if !defined(_WIN32)
#define LUMERIS_READS_WITH_PREAD 1
#endif
#endif

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fstream>
#include <ios>
#include <memory>
#include <string>
#include <utility>

namespace Norvane::Lumeris::SDK::Interface {
namespace {

using Stream = boost::filesystem::ifstream;

/// A path as the file system takes it, and whether the wide text named a file at all.
struct LocalPath {
  boost::filesystem::path path;
  bool valid;
};

#if defined(_WIN32)

// Wide text is the native path form on Windows and is taken unconverted.
LocalPath localPath(const wchar_t* text) {
  return {boost::filesystem::path(text), true};
}

#else

static_assert(sizeof(wchar_t) == 4, "wide paths are UTF-32 outside Windows");

// Platform convention: a wide path is UTF-32 text and the file system takes UTF-8, whatever the
// process locale. Boost's own conversion consults the locale of the environment and throws for
// text that locale cannot hold, so the conversion is done here. Code points that are not Unicode
// scalar values (surrogates, beyond U+10FFFF) make the path invalid; they are shown as U+FFFD so
// that an exception can still name the path.
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

LocalPath localPath(const wchar_t* text) {
  std::string utf8;
  bool valid = true;
  for (const wchar_t* p = text; *p != L'\0'; ++p) {
    const auto c = static_cast<char32_t>(*p);
    const bool scalar = c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
    valid = valid && scalar;
    appendUtf8(utf8, scalar ? c : U'\uFFFD');
  }
  return {boost::filesystem::path(std::move(utf8)), valid};
}

#endif

constexpr std::ios_base::openmode kMode = std::ios_base::in | std::ios_base::binary;

// What a handle keeps besides its stream lives in the stream's own user words (the stream is
// private to the protocol, so no xalloc is needed). Values are stored + 1, so that 0, the value
// of a word never set, means "not known".

#if defined(LUMERIS_READS_WITH_PREAD)

constexpr int kDescriptorWord = 0;

/// Reads `size` bytes (1 or more) at `offset` with pread on the stream's own file, leaving the
/// stream's position alone: one system call per read, at any offset. A short read sets the bits
/// that the stream's own read would set (eofbit and failbit at the end of the file, badbit on an
/// error) and returns false.
bool readRange(Stream& stream, long long offset, int size, char* buffer) {
  static_assert(sizeof(off_t) >= sizeof(long long), "pread takes every offset");
  const auto fd = static_cast<int>(stream.iword(kDescriptorWord) - 1);
  const auto wanted = static_cast<std::size_t>(size);
  std::size_t done = 0;
  while (done < wanted) {
    const ssize_t got = ::pread(fd, buffer + done, wanted - done,
                                static_cast<off_t>(offset + static_cast<long long>(done)));
    if (got > 0) {
      done += static_cast<std::size_t>(got);
    } else if (got == 0) {
      stream.setstate(std::ios_base::eofbit | std::ios_base::failbit);
      return false;
    } else if (errno != EINTR) {
      stream.setstate(std::ios_base::badbit);
      return false;
    }
  }
  return true;
}

#else

constexpr int kPositionLowWord = 0;
constexpr int kPositionHighWord = 1;

/// Remembers where the stream's file position stands (0 or more), in 32-bit halves so that it
/// fits where a long holds 32 bits (Windows).
void rememberPosition(Stream& stream, long long position) {
  const auto encoded = static_cast<unsigned long long>(position) + 1;
  stream.iword(kPositionLowWord) = static_cast<long>(encoded & 0xFFFFFFFFu);
  stream.iword(kPositionHighWord) = static_cast<long>(encoded >> 32);
}

/// Whether the stream's file position is known to stand at `offset`.
bool standsAt(Stream& stream, long long offset) {
  const auto half = [&](int index) {
    return static_cast<unsigned long long>(static_cast<unsigned long>(stream.iword(index))) &
           0xFFFFFFFFu;
  };
  return (half(kPositionLowWord) | half(kPositionHighWord) << 32) ==
         static_cast<unsigned long long>(offset) + 1;
}

/// Reads `size` bytes (1 or more) at `offset` through the stream: a seek, then the stream's read.
///
/// The seek is left out when the stream already stands at `offset`: seekg always costs a system
/// call, and consecutive reads need none (measured on Linux with LUMERIS_PORTABLE_STREAM: 4 KiB
/// sequential reads at 0.93 of pread instead of 0.60).
bool readRange(Stream& stream, long long offset, int size, char* buffer) {
  if (!standsAt(stream, offset)) {
    stream.seekg(static_cast<std::streamoff>(offset), std::ios_base::beg);
  }
  stream.read(buffer, static_cast<std::streamsize>(size));
  if (stream.fail()) {
    return false;
  }
  rememberPosition(stream, offset + size);
  return true;
}

#endif

#if defined(LUMERIS_STREAM_TAKES_DESCRIPTOR) || !defined(_WIN32)

/// Opens `path` for reading without waiting for anything and returns its descriptor when it
/// names a regular file; -1 otherwise, leaving nothing open. Outside Windows a FIFO opened
/// without O_NONBLOCK would wait for a writer for ever; everywhere a device, a console or a
/// socket can block a read or never end it.
int openRegularFile(const boost::filesystem::path& path) {
#if defined(_WIN32)
  // The C runtime's default share mode denies nothing, as the stream's open does.
  const int fd = ::_wopen(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
  struct _stat64 status;
  if (fd >= 0 && (::_fstat64(fd, &status) != 0 || (status.st_mode & _S_IFMT) != _S_IFREG)) {
    ::_close(fd);
    return -1;
  }
#else
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  struct stat status;
  if (fd >= 0 && (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))) {
    ::close(fd);
    return -1;
  }
#endif
  return fd;
}

#endif

#if defined(LUMERIS_STREAM_TAKES_DESCRIPTOR)

/// Hands the open file `fd` to `stream`, which owns and closes it from then on. Closes `fd` and
/// returns false when the stream cannot take it.
///
/// libstdc++'s stdio_filebuf extension makes a file buffer of a descriptor, and the standard move
/// assignment gives that buffer to the stream's own: the stream holds the very file that was
/// checked, with no second path lookup and no moment in which the path could be replaced.
bool attachFile(Stream& stream, int fd) {
#if defined(_WIN32)
  const auto closeFile = ::_close;
#else
  const auto closeFile = ::close;
  // O_NONBLOCK means nothing to most regular files, but some file systems honour it on reads. It
  // is the only status flag set, so clearing them all clears it.
  if (::fcntl(fd, F_SETFL, 0) != 0) {
    closeFile(fd);
    return false;
  }
#endif
  // A one-character buffer is libstdc++'s unbuffered mode, as pubsetbuf(nullptr, 0) gives.
  __gnu_cxx::stdio_filebuf<char> file(fd, kMode, 1);
  if (!file.is_open()) {
    closeFile(fd);
    return false;
  }
  *stream.rdbuf() = std::move(static_cast<std::filebuf&>(file));
#if defined(LUMERIS_READS_WITH_PREAD)
  stream.iword(kDescriptorWord) = static_cast<long>(fd) + 1;
#endif
  return true;
}

bool openStream(Stream& stream, const boost::filesystem::path& path) {
  const int fd = openRegularFile(path);
  return fd >= 0 && attachFile(stream, fd);
}

#elif defined(_WIN32)

// Portable form on Windows: the stream opens the path, and only what the path's status then calls
// a regular file is kept. A path replaced in between is judged by its new entry.
bool openStream(Stream& stream, const boost::filesystem::path& path) {
#if defined(__GLIBCXX__)
  // MinGW's libstdc++: boost::filesystem::ifstream narrows a wide path to the ANSI code page,
  // which cannot name every file. The wide overload of the standard stream opens any name.
  stream.std::ifstream::open(path.c_str(), kMode);
#else
  stream.open(path, kMode);
#endif
  boost::system::error_code error;
  return !stream.fail() && boost::filesystem::is_regular_file(path, error);
}

#else

/// Portable form: once the path is found to be a regular file, the stream opens that very file
/// again through the descriptor's name in /proc/self/fd (/dev/fd elsewhere), whatever happened to
/// the path since. Only where neither exists does the stream open `path` again, and a FIFO put
/// there in that moment blocks.
bool openStream(Stream& stream, const boost::filesystem::path& path) {
  const int fd = openRegularFile(path);
  if (fd < 0) {
    return false;
  }
#if defined(__linux__)
  const char* folder = "/proc/self/fd";
#else
  const char* folder = "/dev/fd";
#endif
  char name[48];
  std::snprintf(name, sizeof name, "%s/%d", folder, fd);
  stream.std::ifstream::open(name, kMode);
  if (stream.fail()) {
    stream.clear();
    stream.std::ifstream::open(path.c_str(), kMode);
  }
  ::close(fd);
  return !stream.fail();
}

#endif

Stream* toStream(ALxFileHandle* handle) {
  return reinterpret_cast<Stream*>(handle);
}

} // namespace

LxTestFileProtocol::LxTestFileProtocol() noexcept = default;
LxTestFileProtocol::LxTestFileProtocol(const LxTestFileProtocol&) noexcept = default;
LxTestFileProtocol::LxTestFileProtocol(LxTestFileProtocol&&) noexcept = default;
LxTestFileProtocol& LxTestFileProtocol::operator=(const LxTestFileProtocol&) noexcept = default;
LxTestFileProtocol& LxTestFileProtocol::operator=(LxTestFileProtocol&&) noexcept = default;
LxTestFileProtocol::~LxTestFileProtocol() = default;

bool LxTestFileProtocol::FileExists(const wchar_t* path) {
  const LocalPath local = localPath(path);
  return local.valid && boost::filesystem::exists(local.path);
}

long long LxTestFileProtocol::GetFileSize(const wchar_t* path) {
  const LocalPath local = localPath(path);
  if (!local.valid) {
    throw boost::filesystem::filesystem_error(
        "boost::filesystem::file_size", local.path,
        boost::system::error_code(EILSEQ, boost::system::system_category()));
  }
  return static_cast<long long>(boost::filesystem::file_size(local.path));
}

ALxFileHandle* LxTestFileProtocol::OpenFile(const wchar_t* path) {
  const LocalPath local = localPath(path);
  if (!local.valid) {
    return nullptr;
  }
  auto stream = std::make_unique<Stream>();
  // Unbuffered: a read through the stream goes straight to the caller's buffer, one system call
  // for the bytes asked, instead of pulling a buffer's worth that the next seek throws away. It
  // also keeps a handle's heap small. Set before opening, where every runtime honours it
  // (attachFile's buffer is unbuffered too).
  stream->rdbuf()->pubsetbuf(nullptr, 0);
  if (!openStream(*stream, local.path)) {
    return nullptr;
  }
#if !defined(LUMERIS_READS_WITH_PREAD)
  // Some runtimes allocate user words on first use: here, where running out of memory may throw,
  // and not in ReadFile.
  rememberPosition(*stream, 0);
#endif
  return reinterpret_cast<ALxFileHandle*>(stream.release());
}

void LxTestFileProtocol::PrepareRead(ALxFileHandle*, long long, int) {}

bool LxTestFileProtocol::ReadFile(ALxFileHandle* handle, long long offset, int size, char* buffer) {
  if (handle == nullptr) {
    return false;
  }
  Stream& stream = *toStream(handle);
  if (stream.fail()) {
    return false; // failure is sticky: nothing is read or stored
  }
  // A negative count reads nothing on some runtimes and is undefined on others. A read whose end
  // lies beyond the largest offset can only run past the end of the file.
  if (offset < 0 || size < 0 || offset > LLONG_MAX - size) {
    stream.setstate(std::ios_base::failbit);
    return false;
  }
  if (size == 0) {
    return true;
  }
  return readRange(stream, offset, size, buffer);
}

bool LxTestFileProtocol::CloseFile(ALxFileHandle* handle) {
  if (handle == nullptr) {
    return false;
  }
  delete toStream(handle);
  return true;
}

} // namespace Norvane::Lumeris::SDK::Interface
