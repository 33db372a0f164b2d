// Runs a program to its end and collects what it printed, for tests that use
// the engine's programs as a user would.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

struct ProgramResult {
  int exitCode = -1;   // -1 when the program did not exit normally
  std::string output;  // standard output and standard error together
};

// Runs argv[0] with the given arguments; `env` entries ("NAME=value") are
// added to this process's environment. Standard input is /dev/null.
inline ProgramResult RunProgram(const std::vector<std::string>& args,
                                const std::vector<std::string>& env = {}) {
  ProgramResult result;
  char outName[] = "/tmp/quillon-run-XXXXXX";
  int outFd = mkstemp(outName);
  if (outFd < 0) return result;
  unlink(outName);

  std::vector<std::string> envStorage;
  for (char** e = environ; *e; ++e) envStorage.emplace_back(*e);
  for (const auto& e : env) envStorage.push_back(e);
  std::vector<char*> envp;
  for (auto& e : envStorage) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStorage(args);
  std::vector<char*> argv;
  for (auto& a : argStorage) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  posix_spawn_file_actions_adddup2(&actions, outFd, 2);
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  }
  lseek(outFd, 0, SEEK_SET);
  char buffer[4096];
  ssize_t n;
  while ((n = read(outFd, buffer, sizeof buffer)) > 0) result.output.append(buffer, static_cast<size_t>(n));
  close(outFd);
  return result;
}
