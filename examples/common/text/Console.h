// SPDX-License-Identifier: Apache-2.0
#pragma once

// Where the samples' text leaves for the terminal. Every line a tool prints passes here, and its
// control characters and bytes that are not UTF-8 are escaped on the way (see `printable`): text
// from a file or the command line can neither break a line in two nor drive the terminal. A
// closed or full standard output is an error the tool reports, never a silent end.

#include <cstdio> // on MinGW, defines the printf flavour its std::printf follows

#if defined(__MINGW_PRINTF_FORMAT)
#define LUMERIS_SAMPLE_PRINTF(f, a) __attribute__((format(__MINGW_PRINTF_FORMAT, f, a)))
#elif defined(__GNUC__)
#define LUMERIS_SAMPLE_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define LUMERIS_SAMPLE_PRINTF(f, a)
#endif

namespace LumerisSample {

/// Writes one line to standard output: the text std::printf forms from `format` and the
/// arguments, escaped whole as `printable` escapes (a line break in it included), then a line
/// break. A failed write is kept for `checkStandardOutput`.
void printLine(const char* format, ...) LUMERIS_SAMPLE_PRINTF(1, 2);

/// Writes one line to standard error as `printLine` does, after flushing standard output so
/// that the two keep their order.
void errorLine(const char* format, ...) LUMERIS_SAMPLE_PRINTF(1, 2);

/// Writes the program's own text (usage, several lines) to standard output as std::printf
/// does, unescaped: `format` and the arguments must hold nothing read from a file or the
/// command line.
void printOwnText(const char* format, ...) LUMERIS_SAMPLE_PRINTF(1, 2);

/// Makes a write to a pipe whose reader has gone fail with EPIPE, to be reported as any failed
/// write, rather than end the process by SIGPIPE. Called first in main.
void reportBrokenPipes();

/// Flushes standard output. Throws OutputError ("standard output: REASON") unless everything
/// printed so far reached it.
void checkStandardOutput();

/// Flushes standard output: `status` when everything printed so far reached it, otherwise 1
/// with "PROGRAM: standard output: REASON" on standard error.
int statusAfterOutput(const char* program, int status);

} // namespace LumerisSample
