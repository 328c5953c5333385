// SPDX-License-Identifier: Apache-2.0
#include "common/io/OutputFile.h"

#include "common/text/WidePath.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cwctype>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <random>

namespace LumerisSample {
namespace {

namespace fs = std::filesystem;

// OutputFile::write collects pieces below this size (1 MiB) and hands them to the system together.
// Pieces of this size or more go straight to the file.
constexpr std::size_t kBufferBytes = 1 << 20;
// Names createUniqueFile tries before it gives up with errno still EEXIST, which its callers
// report as having no free name.
constexpr int kAttempts = 100;

#if defined(_WIN32)
using NativeChar = wchar_t;
// The text is UTF-8 here, so it has to be decoded into the wide characters Windows paths use.
// Elsewhere the bytes are the path already.
fs::path nativePath(const std::string& text) {
  return fs::u8path(text);
}
#else
using NativeChar = char;
fs::path nativePath(const std::string& text) {
  return fs::path(text);
}
#endif

// Files to remove when a signal ends the process: fixed storage, since the handler may only
// touch what needs no allocation. A slot's path is complete before it is marked used.
constexpr int kSlots = 8;
constexpr std::size_t kSlotPath = 4096;
// A path terminated by zero, and the flag that says the handler may use it. As a global, the array
// starts zeroed, so every slot is free at first.
struct Slot {
  NativeChar path[kSlotPath];
  volatile std::sig_atomic_t used;
};
Slot gSlots[kSlots];

// Removes the file of each slot in use, then lets the signal end the process as it would have
// without a handler. With the default action restored, raising it again gives the parent the true
// cause of death. On POSIX the signal is blocked while its handler runs, so the raise takes effect
// on return.
extern "C" void removeTemporariesAndRaise(int signal) {
  for (Slot& slot : gSlots) {
    if (slot.used != 0) {
#if defined(_WIN32)
      ::_wunlink(slot.path);
#else
      ::unlink(slot.path);
#endif
    }
  }
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

// Installs the handlers once per process, on the first SignalsHeld. Only signals still at their
// default action are taken over, so a program's own handler stays, as does a SIGHUP ignored under
// nohup.
void installHandlers() {
  static bool installed = false;
  if (installed) {
    return;
  }
  installed = true;
#if defined(_WIN32)
  for (int signal : {SIGINT, SIGTERM}) {
    // The previous action is learnt only by replacing it, so a handler that was already there is
    // put back afterwards.
    const auto previous = std::signal(signal, removeTemporariesAndRaise);
    if (previous != SIG_DFL) {
      std::signal(signal, previous);
    }
  }
#else
  struct sigaction action {};
  action.sa_handler = removeTemporariesAndRaise;
  sigemptyset(&action.sa_mask);
  // All three signals go into the mask before any handler is installed, so that none of them
  // interrupts the handler while it runs for another.
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    sigaddset(&action.sa_mask, signal);
  }
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction previous {};
    if (::sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler == SIG_DFL) {
      ::sigaction(signal, &action, nullptr);
    }
  }
  // At its default, SIGXFSZ kills the process when a write exceeds the file size limit. Ignored,
  // it lets the write fail with EFBIG, which reaches the caller as an OutputError.
  struct sigaction fileSize {};
  if (::sigaction(SIGXFSZ, nullptr, &fileSize) == 0 && fileSize.sa_handler == SIG_DFL) {
    std::signal(SIGXFSZ, SIG_IGN);
  }
#endif
}

/// Holds back the signals that remove temporaries while a file is created and its slot claimed,
/// so that no signal finds the one without the other.
class SignalsHeld {
public:
#if defined(_WIN32)
  SignalsHeld() {
    installHandlers();
  }
#else
  SignalsHeld() {
    installHandlers();
    sigset_t held;
    sigemptyset(&held);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
      sigaddset(&held, signal);
    }
    ::sigprocmask(SIG_BLOCK, &held, &mPrevious);
  }
  // Restores the mask found at construction instead of unblocking the signals, so one the caller
  // had blocked stays blocked. A signal that arrived meanwhile is delivered now, when the slot is
  // already claimed.
  ~SignalsHeld() {
    ::sigprocmask(SIG_SETMASK, &mPrevious, nullptr);
  }

private:
  sigset_t mPrevious;
#endif
};

/// Claims a slot for `path`; -1 when none is free or the path is too long (the file is then
/// still removed on every path but a signal).
int claimSlot(const fs::path& path) {
  const auto& native = path.native();
  // The terminating zero needs a place too: 4095 characters fit, 4096 do not.
  if (native.size() >= kSlotPath) {
    return -1;
  }
  for (int i = 0; i < kSlots; ++i) {
    if (gSlots[i].used == 0) {
      std::copy(native.begin(), native.end(), gSlots[i].path);
      gSlots[i].path[native.size()] = 0;
      gSlots[i].used = 1;
      return i;
    }
  }
  return -1;
}

// Takes the -1 of a failed claim as well, so callers need not check.
void releaseSlot(int slot) {
  if (slot >= 0) {
    gSlots[slot].used = 0;
  }
}

constexpr std::size_t kRandomLetters = 10;

std::string randomName(std::mt19937_64& random) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string name;
  for (std::size_t i = 0; i < kRandomLetters; ++i) {
    // The modulus leaves out the string's terminating zero, giving 36 characters to choose from.
    name += kLetters[random() % (sizeof kLetters - 1)];
  }
  return name;
}

/// The longest name, in bytes of UTF-8, that `folder` takes.
std::size_t nameLimit(const fs::path& folder) {
#if defined(_WIN32)
  (void)folder;
  return 255; // UTF-16 units, never more than the UTF-8 bytes of the same name
#else
  const long limit = ::pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
  // pathconf gives -1 both for a failure and for no limit; 255 serves for either.
  return limit > 0 ? static_cast<std::size_t>(limit) : 255;
#endif
}

/// `text` cut to at most `size` bytes, between UTF-8 sequences.
std::string cut(const std::string& text, std::size_t size) {
  if (text.size() <= size) {
    return text;
  }
  // Steps back while the first byte dropped is a continuation byte, since the cut would then split
  // a sequence. For example, "aé" has 3 bytes; cut to 2 it would end inside the é, so only "a" is
  // kept.
  while (size > 0 && (static_cast<unsigned char>(text[size]) & 0xC0) == 0x80) {
    --size;
  }
  return text.substr(0, size);
}

/// `text` cut so that `fixed` more bytes still fit in a name of `folder`.
std::string fitted(const std::string& text, std::size_t fixed, const fs::path& folder) {
  const std::size_t limit = nameLimit(folder);
  return cut(text, limit > fixed ? limit - fixed : 0);
}

#if defined(_WIN32)
/// Whether Windows takes `name` for a device whatever the folder: CON, NUL, COM1 and the like,
/// with any extension.
bool isDeviceName(const std::wstring& name) {
  // The extension and any spaces before it do not count: "com1.txt" and "nul .log" are compared as
  // COM1 and NUL.
  std::wstring base = name.substr(0, name.find(L'.'));
  while (!base.empty() && base.back() == L' ') {
    base.pop_back();
  }
  for (wchar_t& c : base) {
    c = static_cast<wchar_t>(std::towupper(c));
  }
  static const wchar_t* const kDevices[] = {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"};
  for (const wchar_t* device : kDevices) {
    if (base == device) {
      return true;
    }
  }
  return base.size() == 4 && (base.compare(0, 3, L"COM") == 0 || base.compare(0, 3, L"LPT") == 0) &&
         base[3] >= L'1' && base[3] <= L'9';
}
#endif

/// Why `path` must not be replaced by a regular file (links followed); empty when it is one or
/// nothing is there.
std::string unreplaceable(const fs::path& path) {
#if defined(_WIN32)
  if (isDeviceName(path.filename().wstring())) {
    return "is a device, not a regular file";
  }
#endif
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  // Tested before the error code, because status may set that code for a missing file too, and a
  // missing destination is fine.
  if (status.type() == fs::file_type::not_found) {
    return "";
  }
  if (error) {
    return "cannot be written: " + error.message();
  }
  if (fs::is_directory(status)) {
    return "is a folder";
  }
  return fs::is_regular_file(status) ? "" : "is not a regular file";
}

/// Creates `path` exclusively; the descriptor, or -1 with errno set.
int createExclusive(const fs::path& path, int mode, FileAccess access) {
#if defined(_WIN32)
  (void)mode;
  const int opened = access == FileAccess::ReadWrite ? _O_RDWR : _O_WRONLY;
  return ::_wopen(path.c_str(), opened | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                  _S_IREAD | _S_IWRITE);
#else
  const int opened = access == FileAccess::ReadWrite ? O_RDWR : O_WRONLY;
  const int fd =
      ::open(path.c_str(), opened | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
  // open applies the umask to the mode it is given, so the exact mode is set afterwards. Until
  // then only the owner has access. If this fails, the new file is removed and the errno of
  // fchmod, not of the cleanup, is kept.
  if (fd >= 0 && ::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
    const int error = errno;
    ::close(fd);
    ::unlink(path.c_str());
    errno = error;
    return -1;
  }
  return fd;
#endif
}

/// Writes all of `data` at `offset`, or at the end when `offset` is negative; errno on failure.
bool writeAll(int fd, const char* data, std::size_t size, long long offset) {
  while (size > 0) {
    // Caps a request at 1 GiB, as _write on Windows returns an int; the loop writes the rest.
    const std::size_t piece = std::min<std::size_t>(size, 1 << 30);
#if defined(_WIN32)
    if (offset >= 0 && ::_lseeki64(fd, offset, SEEK_SET) < 0) {
      return false;
    }
    const long long written = ::_write(fd, data, static_cast<unsigned>(piece));
    // _write moves the file position, so it goes back to the end for the next append. pwrite below
    // leaves the position alone.
    if (offset >= 0 && ::_lseeki64(fd, 0, SEEK_END) < 0) {
      return false;
    }
#else
    const long long written =
        offset >= 0 ? ::pwrite(fd, data, piece, offset) : ::write(fd, data, piece);
#endif
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      // A write of zero bytes sets no errno, so one is supplied for the caller's message.
      if (written == 0) {
        errno = EIO;
      }
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
    if (offset >= 0) {
      offset += written;
    }
  }
  return true;
}

bool syncAndClose(int fd) {
#if defined(_WIN32)
  const bool synced = ::_commit(fd) == 0;
  const int error = errno;
  const bool closed = ::_close(fd) == 0;
#else
  const bool synced = ::fsync(fd) == 0;
  // close may overwrite errno. The descriptor is closed even when the sync failed, and the sync's
  // error is the one reported.
  const int error = errno;
  const bool closed = ::close(fd) == 0;
#endif
  if (!synced) {
    errno = error;
  }
  return synced && closed;
}

} // namespace

// Returns an open descriptor, or -1 with errno set. `path` receives the last name tried, even on
// failure. Only a name already taken leads to another attempt; an error such as a missing folder
// would recur with any name.
int createUniqueFile(const std::string& folder, const std::string& stem, const std::string& suffix,
                     int mode, FileAccess access, std::string& path) {
  std::mt19937_64 random{std::random_device{}()};
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const fs::path candidate = nativePath(folder) / nativePath(stem + randomName(random) + suffix);
    path = candidate.u8string();
    const int fd = createExclusive(candidate, mode, access);
    if (fd >= 0 || errno != EEXIST) {
      return fd;
    }
  }
  return -1;
}

void checkDestination(const std::string& destination, const std::vector<std::string>& inputs) {
  const fs::path path = nativePath(destination);
  for (const std::string& input : inputs) {
    std::error_code error;
    // Compares the files themselves, not their names, so an input reached through a link or
    // another spelling is caught. A destination that does not exist yet gives an error here and
    // counts as different.
    if (fs::equivalent(nativePath(input), path, error) && !error) {
      throw OutputError(printable(destination) + ": is the input file " + printable(input));
    }
  }
  const std::string reason = unreplaceable(path);
  if (!reason.empty()) {
    throw OutputError(printable(destination) + ": " + reason);
  }
}

ByteSink::~ByteSink() = default;

OutputFile::OutputFile(std::string path, std::string destination, std::string shownName, int fd)
    : mPath(std::move(path))
    , mDestination(std::move(destination))
    , mShownName(std::move(shownName))
    , mFd(fd) {
  // The slot holds its own copy of the path, so it stays valid when the object is moved. Without a
  // free slot mSlot is -1, and the destructor still removes the file.
  mSlot = claimSlot(nativePath(mPath));
  mBuffer.reserve(kBufferBytes);
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : mPath(std::move(other.mPath))
    , mDestination(std::move(other.mDestination))
    , mShownName(std::move(other.mShownName))
    , mFd(other.mFd)
    , mSlot(other.mSlot)
    , mBuffer(std::move(other.mBuffer))
    , mSize(other.mSize)
    , mFlushed(other.mFlushed) {
  // Leaves `other` with nothing to close, remove or release, so its destructor cannot delete the
  // file now owned here.
  other.mFd = -1;
  other.mSlot = -1;
  other.mPath.clear();
}

OutputFile::~OutputFile() {
  discard();
}

void OutputFile::discard() noexcept {
  if (mFd >= 0) {
#if defined(_WIN32)
    ::_close(mFd);
#else
    ::close(mFd);
#endif
    mFd = -1;
  }
  // An empty path means the file was committed or moved away. Otherwise the file goes first and
  // its slot after, so that a signal in between still finds it listed.
  if (!mPath.empty()) {
    std::error_code ignored;
    fs::remove(nativePath(mPath), ignored);
    mPath.clear();
  }
  releaseSlot(mSlot);
  mSlot = -1;
}

std::string OutputFile::name() const {
  return printable(mShownName);
}

void OutputFile::fail(const std::string& what, int error) const {
  throw OutputError(name() + ": " + what + ": " + std::generic_category().message(error));
}

OutputFile OutputFile::replacing(const std::string& destination,
                                 const std::vector<std::string>& inputs) {
  checkDestination(destination, inputs);
  std::error_code error;
  fs::path target = nativePath(destination);
  // Writes through a link: the file it points to is replaced and the link stays. If the link
  // cannot be resolved, the target remains the link's own path.
  if (fs::is_symlink(fs::symlink_status(target, error))) {
    const fs::path resolved = fs::canonical(target, error);
    if (!error) {
      target = resolved;
    }
  }
  int mode = 0666;
#if !defined(_WIN32)
  // The umask can be read only by setting it, so it is put back at once. With a mask of 022, a new
  // file gets 0666 & ~022 = 0644; an existing file's permissions take precedence below.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  mode &= ~static_cast<int>(mask);
  struct stat existing {};
  if (::stat(target.c_str(), &existing) == 0) {
    mode = static_cast<int>(existing.st_mode & 0777); // set-id bits are not handed on
  }
#endif
  // The temporary file lies beside the target, because a rename replaces a file in one step only
  // within one file system.
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const std::string suffix = ".part";
  // The fixed part is two dots, 10 random letters and ".part", 17 bytes in all. Where names may
  // have 255 bytes, up to 238 of the target's name are kept.
  const std::string stem =
      "." + fitted(target.filename().u8string(), 2 + kRandomLetters + suffix.size(), folder) + ".";
  // Lives until the returned OutputFile is constructed, and so until its slot is claimed.
  const SignalsHeld held;
  std::string created;
  const int fd =
      createUniqueFile(folder.u8string(), stem, suffix, mode, FileAccess::WriteOnly, created);
  if (fd >= 0) {
    return OutputFile(created, target.u8string(), destination, fd);
  }
  if (errno != EEXIST) {
    throw OutputError(printable(destination) +
                      ": cannot be written: " + std::generic_category().message(errno));
  }
  throw OutputError(printable(destination) +
                    ": cannot be written: no free temporary name in its folder");
}

OutputFile OutputFile::scratch(const std::string& folder, const std::string& stem,
                               const std::string& suffix) {
  const std::string shortStem = fitted(stem, kRandomLetters + suffix.size(), nativePath(folder));
  const SignalsHeld held;
  std::string created;
  const int fd = createUniqueFile(folder, shortStem, suffix, 0600, FileAccess::WriteOnly, created);
  if (fd >= 0) {
    // The empty destination marks a scratch file: commit only closes it, and the destructor
    // removes it.
    return OutputFile(created, "", created, fd);
  }
  if (errno != EEXIST) {
    throw OutputError(printable(created) +
                      ": cannot be created: " + std::generic_category().message(errno));
  }
  throw OutputError(printable(folder) + ": no free temporary name in this folder");
}

void OutputFile::flushBuffer() {
  if (mFd < 0) {
    throw OutputError(name() + ": written after it was closed");
  }
  if (!writeAll(mFd, mBuffer.data(), mBuffer.size(), -1)) {
    fail("cannot be written", errno);
  }
  mFlushed += mBuffer.size();
  mBuffer.clear();
}

void OutputFile::write(const char* data, std::size_t size) {
  // Flushing first keeps the bytes in order, also for a large piece that bypasses the buffer. With
  // 1,000,000 bytes held, 100,000 more would pass 1,048,576, so the buffer is written out and then
  // holds just the new ones. Throughout, mSize equals mFlushed plus the bytes in the buffer.
  if (mBuffer.size() + size > kBufferBytes) {
    flushBuffer();
  }
  if (size >= kBufferBytes) {
    if (!writeAll(mFd, data, size, -1)) {
      fail("cannot be written", errno);
    }
    mFlushed += size;
  } else {
    mBuffer.insert(mBuffer.end(), data, data + size);
  }
  mSize += size;
}

void OutputFile::writeAt(unsigned long long offset, const char* data, std::size_t size) {
  // Written as a subtraction so that a huge offset plus size cannot wrap around and pass.
  if (offset > mSize || size > mSize - offset) {
    throw OutputError(name() + ": a patch lies past the bytes written");
  }
  // The part already flushed is patched in the file, the rest in the buffer. With 1000 bytes
  // flushed, 30 bytes at offset 990 put 10 into the file and 20 at the start of the buffer.
  if (offset < mFlushed) {
    const auto below =
        static_cast<std::size_t>(std::min<unsigned long long>(size, mFlushed - offset));
    if (mFd < 0 || !writeAll(mFd, data, below, static_cast<long long>(offset))) {
      fail("cannot be written", mFd < 0 ? EBADF : errno);
    }
    offset += below;
    data += below;
    size -= below;
  }
  if (size > 0) {
    std::memcpy(mBuffer.data() + (offset - mFlushed), data, size);
  }
}

void OutputFile::close() {
  if (mFd < 0) {
    return;
  }
  flushBuffer();
  const int fd = mFd;
  // Cleared before the close, so that after a failure discard does not close the same descriptor
  // again.
  mFd = -1;
  if (!syncAndClose(fd)) {
    fail("cannot be written", errno);
  }
}

void OutputFile::commit() {
  // The contents are synced before the rename, so the destination's name is not given to data
  // still on its way to the disk.
  close();
  if (mDestination.empty()) {
    return;
  }
  std::error_code error;
  fs::rename(nativePath(mPath), nativePath(mDestination), error);
  if (error) {
    // mPath is still set here, so the destructor removes the temporary file and the old
    // destination stays as it was.
    throw OutputError(name() + ": cannot be replaced: " + error.message());
  }
  // The temporary name no longer exists. Forgetting it keeps discard from removing anything later
  // found under that name.
  mPath.clear();
  releaseSlot(mSlot);
  mSlot = -1;
#if !defined(_WIN32)
  // The rename itself lasts once the folder is on disk; a failure here loses nothing written.
  const fs::path folder = nativePath(mDestination).parent_path();
  const int directory =
      ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory >= 0) {
    ::fsync(directory);
    ::close(directory);
  }
#endif
}

} // namespace LumerisSample
