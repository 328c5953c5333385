// SPDX-License-Identifier: Apache-2.0
#pragma once

// What the sample tools print, checked for what a terminal would do with it, and a standard
// output nobody reads any more (POSIX).

#include "../ProcessSupport.h"

#include "common/text/WidePath.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace LumerisTest {

/// Whether `text` is whole lines of UTF-8 (`lines` of them, unless negative) with no control
/// character but the line breaks: nothing in it can split a message or drive a terminal.
inline ::testing::AssertionResult terminalSafe(const std::string& text, int lines = -1) {
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* end = begin + text.size();
  int breaks = 0;
  for (const unsigned char* p = begin; p < end;) {
    const unsigned char* at = p;
    const char32_t c = LumerisSample::nextCodePoint(p, end);
    if (c == '\n') {
      ++breaks;
    } else if (c == LumerisSample::kNotUtf8 || c < 0x20 || (c >= 0x7F && c < 0xA0)) {
      const std::size_t from = static_cast<std::size_t>(std::max<long>(0, at - begin - 40));
      return ::testing::AssertionFailure() << "raw byte at " << (at - begin) << ": ..."
                                           << LumerisSample::printable(text.substr(from, 80));
    }
  }
  if ((!text.empty() && text.back() != '\n') || (lines >= 0 && breaks != lines)) {
    return ::testing::AssertionFailure()
           << "not " << lines << " whole lines: " << LumerisSample::printable(text);
  }
  return ::testing::AssertionSuccess();
}

/// Runs `arguments` (the first is the program's path) with standard output the full device.
inline ProgramResult runIntoFullDevice(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/full"});
  return runProgram(arguments);
}

/// Runs `arguments` (the first is the program's path) with standard output a pipe whose reading
/// end is closed before the program starts, as when the reader of `tool | head` has gone, and
/// SIGPIPE at its default whatever this process does with it. `out` stays empty.
inline ProgramResult runIntoClosedPipe(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  ProgramResult result;
  int pipeEnds[2];
  if (::pipe(pipeEnds) != 0) {
    return result;
  }
  ::close(pipeEnds[0]);
  std::string errName = std::filesystem::temp_directory_path().string() + "/lumeris-err-XXXXXX";
  const int errFd = ::mkstemp(errName.data());
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errFd, STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  pid_t child = 0;
  if (errFd >= 0 &&
      posix_spawn(&child, argv[0], &actions, &attributes, argv.data(), environ) == 0) {
    int status = 0;
    ::waitpid(child, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeEnds[1]);
  if (errFd >= 0) {
    ::close(errFd);
    std::ifstream in(errName, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    result.err = text.str();
    ::unlink(errName.c_str());
  }
  return result;
}

} // namespace LumerisTest
