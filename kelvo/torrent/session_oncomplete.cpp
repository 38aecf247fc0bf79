// The completion hook: onCompleteCmd run once when a torrent completes, without a shell, with
// what it needs to know about the torrent in its environment.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "base/clock.h"
#include "base/text.h"
#include "kelvo/torrent/session.h"

extern char** environ;

namespace kelvo {

namespace {

// The regular-file test keeps out directories, whose execute bit only means that they may be
// entered. stat follows links, so a link to a program counts.
bool executable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The program as the search path finds it; a name with a "/" is taken as it is.
Result<std::string> lookPath(const std::string& file) {
  if (file.find('/') != std::string::npos) {
    if (executable(file)) return file;
    return fail(errorf("exec: \"{}\": {}", file, std::strerror(ENOENT)));
  }
  const char* path = std::getenv("PATH");
  // The first match wins, in the order of PATH. An empty entry means the current directory, and an
  // unset PATH is treated as an empty one.
  for (const auto& dir : brindel::base::split(path ? path : "", ":")) {
    const std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + file;
    if (executable(candidate)) return candidate;
  }
  return fail(errorf("exec: \"{}\": executable file not found in $PATH", file));
}

}  // namespace

// True means that the hook was handed to a task, not that it ran or succeeded; failures are only
// logged. The task holds its own reference to the torrent and a copy of the command, so both last
// until the program ends.
bool Session::runOnCompleteCmd(const TorrentRecordPtr& t) {
  const std::vector<std::string> cmd = config_.onCompleteCmd;
  if (cmd.empty()) return false;
  tasks_.go("completion hook " + t->identity.id, [this, t, cmd] {
    auto program = lookPath(cmd[0]);
    if (!program) {
      log_->errorf("error resolving completion hook command path: {}", program.error().message());
      return;
    }
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    auto in = t->info();
    env.push_back("KELVO_TORRENT_ADDED=" + std::to_string(brindel::base::unixSeconds(t->identity.addedAt)));
    env.push_back("KELVO_TORRENT_DIR=" + t->storage->rootDir());
    env.push_back("KELVO_TORRENT_HASH=" + t->identity.infoHash.string());
    env.push_back("KELVO_TORRENT_ID=" + t->identity.id);
    // The name in the metadata goes before the one the torrent was added with, which serves while
    // there is no metadata.
    env.push_back("KELVO_TORRENT_NAME=" + (in ? in->name : t->identity.name));
    log_->debugf("executing completion hook for torrent {}: {}", t->identity.id, brindel::base::join(cmd, " "));
    // Both arrays point into program, cmd and env, so they are filled once env is complete: a
    // later push_back could move its strings and leave the pointers dangling. Each array ends with
    // the null that posix_spawn needs.
    std::vector<char*> argv, envp;
    argv.push_back(program->data());
    for (size_t i = 1; i < cmd.size(); ++i) argv.push_back(const_cast<char*>(cmd[i].c_str()));
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // Its output is not read: both go to /dev/null.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // posix_spawn returns the error number itself and need not set errno, hence strerror(rc).
    const int rc = posix_spawn(&pid, program->c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      log_->errorf("completion hook execution failed: {}", std::strerror(rc));
      return;
    }
    int status = 0;
    // A signal may interrupt the wait, which is then taken up again. Waiting also reaps the child,
    // and it keeps this task busy for as long as the command runs.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
      log_->errorf("completion hook execution failed: exit status {}", WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
      log_->errorf("completion hook execution failed: signal: {}", strsignal(WTERMSIG(status)));
    }
  });
  return true;
}

}  // namespace kelvo
