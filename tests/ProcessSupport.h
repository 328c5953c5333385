// SPDX-License-Identifier: Apache-2.0
#pragma once

// Runs a program in a child process and collects what it printed (POSIX).

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace LumerisTest {

struct ProgramResult {
  int status = -1; ///< Exit status; 128 + signal when killed; -1 when it could not start.
  std::string out;
  std::string err;
};

/// Runs `arguments` (the first is the program's path). With `environment` given, that is the
/// child's whole environment; otherwise it inherits this process's. What the child prints goes
/// through two files in the system's temporary folder (`TMPDIR`, else /tmp), removed afterwards.
inline ProgramResult runProgram(const std::vector<std::string>& arguments,
                                const std::vector<std::string>* environment = nullptr) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  std::vector<std::string> variables;
  std::vector<char*> envp;
  if (environment != nullptr) {
    variables = *environment;
    variables.push_back("PATH=/usr/bin:/bin");
    for (std::string& variable : variables) {
      envp.push_back(variable.data());
    }
    envp.push_back(nullptr);
  }

  const std::string folder = std::filesystem::temp_directory_path().string();
  std::string outName = folder + "/lumeris-out-XXXXXX";
  std::string errName = folder + "/lumeris-err-XXXXXX";
  const int outFd = ::mkstemp(outName.data());
  const int errFd = ::mkstemp(errName.data());
  ProgramResult result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errFd, STDERR_FILENO);
  pid_t child = 0;
  if (outFd >= 0 && errFd >= 0 &&
      posix_spawn(&child, argv[0], &actions, nullptr, argv.data(),
                  environment != nullptr ? envp.data() : environ) == 0) {
    int status = 0;
    ::waitpid(child, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  auto slurp = [](const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    ::unlink(name.c_str());
    return text.str();
  };
  for (int fd : {outFd, errFd}) {
    if (fd >= 0) {
      ::close(fd);
    }
  }
  result.out = slurp(outName);
  result.err = slurp(errName);
  return result;
}

} // namespace LumerisTest
