// A test that kills a server: this test program started again to run one test alone, told
// by a variable of its environment that it is the child.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace brindel::testing {

// Starts this program running only the test named (Suite.name), with name=value added to
// its environment; the child's process id, or -1.
inline pid_t startSelf(const std::string& test, const std::string& name, const std::string& value) {
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=" + test;
  std::vector<std::string> env;
  // A program run in shares (GTEST_TOTAL_SHARDS) would give the child only its share of
  // the one test asked: the child runs it whole.
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("GTEST_TOTAL_SHARDS=") && !std::string_view(*e).starts_with("GTEST_SHARD_"))
      env.emplace_back(*e);
  env.push_back(name + "=" + value);
  std::vector<char*> envp, argv{self.data(), filter.data(), nullptr};
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  return pid;
}

// Whether this program runs one test in a mount namespace of its own (runInMountNamespace).
inline bool inMountNamespace() { return std::getenv("BRINDEL_TEST_MOUNT_NS") != nullptr; }

// Runs this program again in a mount namespace of its own (unshare, mounts private), only the
// test named (Suite.name), whole; its exit status (128 + the signal when killed), or -1 where
// no namespace can be made here.
inline int runInMountNamespace(const std::string& test) {
  if (std::system("unshare --mount --propagation private true >/dev/null 2>&1") != 0) return -1;
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=" + test;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("BRINDEL_TEST_MOUNT_NS", "1", 1);
    ::unsetenv("GTEST_TOTAL_SHARDS");
    ::unsetenv("GTEST_SHARD_INDEX");
    ::execlp("unshare", "unshare", "--mount", "--propagation", "private", self.c_str(), filter.c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace brindel::testing
