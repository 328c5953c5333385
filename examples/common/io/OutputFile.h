// SPDX-License-Identifier: Apache-2.0
#pragma once

// Files the samples write without ever leaving a half-written one: the bytes go to a new file of
// a unique name, created exclusively, which is renamed over the destination only when complete,
// and removed on every other path out, a signal included.

#include <stdexcept>
#include <string>
#include <vector>

namespace LumerisSample {

/// The output cannot be written: one clear sentence, naming the file.
class OutputError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

/// Where a writer puts its bytes: appended, or patched at an offset already written.
class ByteSink {
public:
  virtual ~ByteSink();
  /// Appends `size` bytes. Throws OutputError.
  virtual void write(const char* data, std::size_t size) = 0;
  /// Overwrites bytes already written, from `offset`. Throws OutputError.
  virtual void writeAt(unsigned long long offset, const char* data, std::size_t size) = 0;
  /// Bytes written so far.
  virtual unsigned long long size() const = 0;
  /// How messages name the sink, escaped for one line.
  virtual std::string name() const = 0;
};

/// Throws OutputError naming `destination` when replacing it would lose what must stay: one of
/// `inputs` under any name (the same path, a symbolic link to it, a hard link of it), or what is
/// not a regular file once links are followed (a folder, a FIFO, a device, a socket; on Windows
/// also a reserved device name such as `NUL` or `CON.lxi`), or when it cannot be looked at (a
/// name too long, a link loop). A new name and a symbolic link to nothing pass. Names are UTF-8.
void checkDestination(const std::string& destination, const std::vector<std::string>& inputs);

/// How `createUniqueFile` opens the file it makes.
enum class FileAccess { WriteOnly, ReadWrite };

/// Creates the new file `<folder>/<stem><random><suffix>` (UTF-8; `stem` used as given)
/// exclusively: never through a name or link that already exists, another random name tried
/// while one is taken. The one creator of the samples' temporary files: OutputFile's and
/// SpillFile's. Its permissions are `mode` (POSIX; Windows gives the default ones). Returns its
/// descriptor and sets `path` (UTF-8) to it; the caller closes it and removes the file. Returns
/// -1 with errno set when it cannot create one, `path` then naming the last name tried and errno
/// EEXIST when every name tried was taken.
int createUniqueFile(const std::string& folder, const std::string& stem, const std::string& suffix,
                     int mode, FileAccess access, std::string& path);

/// A new file under a unique name, created exclusively (never through an existing name or link)
/// and removed when the object goes, unless `commit` renamed it into place first.
///
/// While one exists, SIGINT, SIGTERM and SIGHUP remove every such file still open and then end
/// the process as the signal would (handlers are installed where the signal was left at its
/// default), and SIGXFSZ is ignored, so that a write past the file size limit fails as a write.
class OutputFile : public ByteSink {
public:
  /// The file that will replace `destination` (UTF-8): created in its folder, with the
  /// destination's permissions if it exists and the default ones otherwise. A destination that
  /// is a symbolic link is written through: its target is replaced; a link to nothing is itself
  /// replaced. Refuses what `checkDestination` refuses, before creating anything. The temporary
  /// name is `.<name>.<random>.part`, `<name>` shortened to fit the folder's name limit. Throws
  /// OutputError naming `destination`.
  static OutputFile replacing(const std::string& destination,
                              const std::vector<std::string>& inputs = {});
  /// A private file (owner only) named `<folder>/<stem><random><suffix>`, `stem` shortened to
  /// fit the folder's name limit. Throws OutputError.
  static OutputFile scratch(const std::string& folder, const std::string& stem,
                            const std::string& suffix);

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&&) = delete;
  ~OutputFile() override;

  void write(const char* data, std::size_t size) override;
  void writeAt(unsigned long long offset, const char* data, std::size_t size) override;
  unsigned long long size() const override { return mSize; }
  std::string name() const override;

  /// Writes out what is buffered, makes it durable and closes the file. Throws OutputError.
  void close();
  /// `close`, then renames the file over its destination; it is then no longer removed.
  void commit();
  /// Where the file is now (UTF-8).
  const std::string& path() const { return mPath; }

private:
  OutputFile(std::string path, std::string destination, std::string shownName, int fd);
  void flushBuffer();
  [[noreturn]] void fail(const std::string& what, int error) const;
  void discard() noexcept;

  std::string mPath;
  std::string mDestination; // empty for a scratch file
  std::string mShownName;
  int mFd = -1;
  int mSlot = -1;
  std::vector<char> mBuffer;
  unsigned long long mSize = 0;
  unsigned long long mFlushed = 0;
};

} // namespace LumerisSample
