// The baselines of the benchmarks: a system tool run on the same input, timed from its start.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace brindel::benchkit {

// Runs a program found on PATH with its output thrown away; the time of the whole run, its
// start included, or zero when it could not be started.
inline std::chrono::steady_clock::duration timeTool(std::vector<std::string> args) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) {
    posix_spawn_file_actions_destroy(&fa);
    return std::chrono::steady_clock::duration::zero();
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  auto took = std::chrono::steady_clock::now() - t0;
  posix_spawn_file_actions_destroy(&fa);
  return took;
}

}  // namespace brindel::benchkit
