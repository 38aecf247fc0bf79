// Test-only: runs ffmpeg and ffprobe as child processes (argument vector, no shell)
// to make and check media fixtures.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace brindel::mp4::testing {

struct RunResult {
  int status = -1;  // exit code, -1 when the program could not start or was killed
  std::string out, err;
};

inline RunResult runTool(const std::vector<std::string>& args) {
  RunResult res;
  int outPipe[2], errPipe[2];
  if (pipe(outPipe) != 0) return res;
  if (pipe(errPipe) != 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    return res;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  posix_spawn_file_actions_addclose(&fa, outPipe[0]);
  posix_spawn_file_actions_addclose(&fa, errPipe[0]);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(outPipe[1]);
  close(errPipe[1]);
  // Both pipes are drained together so that neither side can fill and stall the child.
  auto drain = [](int fd, std::string& into) {
    char buf[65536];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) into.append(buf, size_t(n));
    return n > 0;
  };
  bool outOpen = true, errOpen = true;
  while (outOpen || errOpen) {
    fd_set set;
    FD_ZERO(&set);
    if (outOpen) FD_SET(outPipe[0], &set);
    if (errOpen) FD_SET(errPipe[0], &set);
    if (select(std::max(outPipe[0], errPipe[0]) + 1, &set, nullptr, nullptr, nullptr) < 0) break;
    if (outOpen && FD_ISSET(outPipe[0], &set)) outOpen = drain(outPipe[0], res.out);
    if (errOpen && FD_ISSET(errPipe[0], &set)) errOpen = drain(errPipe[0], res.err);
  }
  close(outPipe[0]);
  close(errPipe[0]);
  if (rc != 0) return res;
  int status = 0;
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) res.status = WEXITSTATUS(status);
  return res;
}

inline bool haveFFmpeg() {
  static const bool have = runTool({"ffmpeg", "-version"}).status == 0 && runTool({"ffprobe", "-version"}).status == 0;
  return have;
}

}  // namespace brindel::mp4::testing
