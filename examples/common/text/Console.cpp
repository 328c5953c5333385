// SPDX-License-Identifier: Apache-2.0
#include "common/text/Console.h"

#include "common/io/OutputFile.h"
#include "common/text/WidePath.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <system_error>

namespace LumerisSample {
namespace {

// Formats printf-style text and sends it to standard output or standard error, remembering why
// standard output first failed. printLine and printOwnText both go through writeOut, which records
// the cause here instead of throwing. checkStandardOutput later flushes and raises that cause as
// an OutputError, which statusAfterOutput turns into a message and status 1.
int gFirstOutputError = 0; // errno of the first failed write to standard output

std::string formatted(const char* format, std::va_list arguments) {
  std::va_list measuring;
  // The measuring pass uses up the list it is given, so it gets a copy and `arguments` stays fresh
  // for the second pass.
  va_copy(measuring, arguments);
  const int length = std::vsnprintf(nullptr, 0, format, measuring);
  va_end(measuring);
  if (length <= 0) {
    return {};
  }
  // The extra byte holds the terminating zero vsnprintf writes: "%d" with 42 gives length 2 and a
  // 3-byte buffer, which pop_back cuts to "42".
  std::string text(static_cast<std::size_t>(length) + 1, '\0');
  std::vsnprintf(&text[0], text.size(), format, arguments);
  text.pop_back();
  return text;
}

/// Writes `text` to standard output, keeping the cause of the first failure.
void writeOut(const std::string& text) {
  // Cleared so that an errno left by an earlier call is not taken for this write's cause.
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() && gFirstOutputError == 0) {
    gFirstOutputError = errno != 0 ? errno : EIO;
  }
}

} // namespace

void printLine(const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  const std::string line = printable(formatted(format, arguments)) + '\n';
  va_end(arguments);
  writeOut(line);
}

void errorLine(const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  const std::string line = printable(formatted(format, arguments)) + '\n';
  va_end(arguments);
  std::fflush(stdout);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void printOwnText(const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  const std::string text = formatted(format, arguments);
  va_end(arguments);
  writeOut(text);
}

void reportBrokenPipes() {
#if !defined(_WIN32) // Windows has no SIGPIPE: the write fails there already
  std::signal(SIGPIPE, SIG_IGN);
#endif
}

void checkStandardOutput() {
  errno = 0;
  // Buffered text may fail only at this flush, while the stream's error flag still tells of a
  // failure before it.
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0 || gFirstOutputError != 0) {
    const int error = gFirstOutputError != 0 ? gFirstOutputError : errno != 0 ? errno : EIO;
    throw OutputError("standard output: " + std::generic_category().message(error));
  }
}

int statusAfterOutput(const char* program, int status) {
  try {
    checkStandardOutput();
    return status;
  } catch (const OutputError& error) {
    errorLine("%s: %s", program, error.what());
    return 1;
  }
}

} // namespace LumerisSample
