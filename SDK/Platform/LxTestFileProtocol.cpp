#include <SDK/Platform/LxTestFileProtocol.h>

#include <boost/filesystem/fstream.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <cerrno>
#include <fstream>
#include <ios>
#include <memory>
#include <string>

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

// Windows refuses to open a directory as a stream. POSIX opens it and then fails every read,
// which would be a handle that can never deliver a byte; such a stream is refused here too.
#if defined(_WIN32)
bool isDirectory(Stream&, const boost::filesystem::path&) {
  return false;
}
#elif defined(__GLIBCXX__)
// libstdc++ keeps the descriptor in its filebuf; asking it with fstat avoids a second path lookup
// (measured: open + close fell from 1.9 to 1.6 times open(2) + close(2)) and tests the very file
// that was opened.
struct DescriptorOf : std::filebuf {
  static int of(std::filebuf& buffer) { return (buffer.*(&DescriptorOf::_M_file)).fd(); }
};
bool isDirectory(Stream& stream, const boost::filesystem::path&) {
  struct stat status;
  return ::fstat(DescriptorOf::of(*stream.rdbuf()), &status) == 0 && S_ISDIR(status.st_mode);
}
#else
bool isDirectory(Stream&, const boost::filesystem::path& path) {
  boost::system::error_code error;
  return boost::filesystem::is_directory(path, error);
}
#endif

// Where the stream's file position stands after the last complete read, kept in two of the
// stream's own user words (the stream is private to the protocol, so no xalloc is needed; both
// live inside the stream object). A seek to the position the stream already has costs a system
// call and changes nothing, so ReadFile leaves it out.
constexpr int kPositionLow = 0;
constexpr int kPositionHigh = 1;

unsigned long long knownPosition(Stream& stream) {
  return static_cast<unsigned long long>(static_cast<unsigned long>(stream.iword(kPositionLow))) |
         static_cast<unsigned long long>(static_cast<unsigned long>(stream.iword(kPositionHigh)))
             << 32;
}

void rememberPosition(Stream& stream, long long offset) {
  // Stored as offset + 1, split in 32-bit halves so that it fits a 32-bit long too.
  const auto encoded = static_cast<unsigned long long>(offset) + 1;
  stream.iword(kPositionLow) = static_cast<long>(encoded & 0xFFFFFFFFu);
  stream.iword(kPositionHigh) = static_cast<long>(encoded >> 32);
}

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
  // Unbuffered: every read goes straight to the caller's buffer, one system call for the bytes
  // asked, instead of pulling a buffer's worth that the next seek throws away. It also keeps a
  // handle's heap small. Set before opening, where every runtime honours it.
  stream->rdbuf()->pubsetbuf(nullptr, 0);
  const std::ios_base::openmode mode = std::ios_base::in | std::ios_base::binary;
#if defined(_WIN32) && defined(__GLIBCXX__)
  // MinGW's libstdc++: boost::filesystem::ifstream narrows a wide path to the ANSI code page,
  // which cannot name every file. The wide overload of the standard stream opens any name.
  stream->std::ifstream::open(local.path.c_str(), mode);
#else
  stream->open(local.path, mode);
#endif
  if (stream->fail() || isDirectory(*stream, local.path)) {
    return nullptr;
  }
  rememberPosition(*stream, 0);
  return reinterpret_cast<ALxFileHandle*>(stream.release());
}

void LxTestFileProtocol::PrepareRead(ALxFileHandle*, long long, int) {}

bool LxTestFileProtocol::ReadFile(ALxFileHandle* handle, long long offset, int size, char* buffer) {
  if (handle == nullptr) {
    return false;
  }
  Stream& stream = *toStream(handle);
  if (size < 0) {
    // A negative count reads nothing on some runtimes and is undefined on others; it fails
    // the handle like any read that cannot deliver what it asked for.
    stream.setstate(std::ios_base::failbit);
    return false;
  }
  // Seek unless the stream already stands at `offset`. A failed stream skips the seek and
  // stores nothing on read: failure is sticky.
  if (knownPosition(stream) != static_cast<unsigned long long>(offset) + 1) {
    stream.seekg(static_cast<std::streamoff>(offset), std::ios_base::beg);
  }
  stream.read(buffer, static_cast<std::streamsize>(size));
  if (stream.fail()) {
    return false;
  }
  rememberPosition(stream, offset + size);
  return true;
}

bool LxTestFileProtocol::CloseFile(ALxFileHandle* handle) {
  if (handle == nullptr) {
    return false;
  }
  delete toStream(handle);
  return true;
}

} // namespace Norvane::Lumeris::SDK::Interface
