// Child processes that belong to the server: started from an argument vector (never
// through a shell), each in a process group of its own, and ended with the server.
//
// On Linux a child asks the kernel for SIGKILL when its parent goes away
// (PR_SET_PDEATHSIG). The kernel ties that signal to the thread that forked, not the
// process, so every child is forked by one spawner thread that lives as long as the
// process. Children still running at exit (and their own children, which share their
// group) are killed as whole groups by killChildren. An owner's children (one App's) are
// also listed in the owner's ChildSet, whose killAll ends those and no others.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace brindel::platform {

// An owned file descriptor, closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A pipe's two ends, both close-on-exec.
struct Pipe {
  Fd read;
  Fd write;
};
base::Result<Pipe> makePipe();

// The reading end of a pipe whose blocking reads another thread can cut short: after
// abort(), read() returns 0 (end of data) at once, now and later.
class PipeReader {
 public:
  explicit PipeReader(Fd fd);
  ~PipeReader();
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;

  // Reads up to n bytes; 0 at the end of the data or after abort(); an error otherwise.
  base::Result<size_t> read(char* buf, size_t n);
  // Safe from any thread, any number of times.
  void abort();
  bool aborted() const;

 private:
  Fd fd_;
  Fd wake_;  // an eventfd that abort() makes readable
};

// The writing end of a pipe to a child's standard input.
class PipeWriter {
 public:
  explicit PipeWriter(Fd fd) : fd_(std::move(fd)) {}
  // Writes all bytes; fails when the reader has gone (the child ended) or after close().
  base::Result<void> write(std::string_view data);
  void close();

 private:
  std::mutex mu_;
  Fd fd_;
};

// How a child ended.
struct ExitStatus {
  bool exited = false;  // ended by itself with `code`; otherwise killed by `signal`
  int code = 0;
  int signal = 0;
  bool ok() const { return exited && code == 0; }
  // "exit status 1", "signal: killed".
  std::string text() const;
};

class ChildSet;
class Child;

struct SpawnSpec {
  // A path with a slash is run as it stands; a bare name is looked for on the PATH.
  std::string program;
  // The child's argv; argv[0] is usually the program.
  std::vector<std::string> argv;
  // The whole environment ("KEY=value"); none gives the child this process's environment.
  std::optional<std::vector<std::string>> env;
  // Working folder; empty keeps ours.
  std::string dir;
  // Descriptors that become the child's 0, 1 and 2; -1 gives /dev/null. The caller keeps
  // ownership and closes its copies after spawn.
  int stdinFd = -1;
  int stdoutFd = -1;
  int stderrFd = -1;
  // The set that lists the child while it lives besides the process's registry; none: only
  // the registry.
  std::shared_ptr<ChildSet> owner;
};

// The live children of one owner. A child is listed from its start until it is reaped.
class ChildSet {
 public:
  // SIGKILL to the group of every listed child; how many groups were signalled.
  size_t killAll();
  std::vector<pid_t> live() const;

 private:
  friend class Child;
  friend base::Result<std::unique_ptr<Child>> spawn(const SpawnSpec& spec);
  mutable std::mutex mu_;
  std::vector<pid_t> live_;
};

// A started child. Destroying one that has not been waited for kills its group and reaps it.
class Child {
 public:
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // SIGKILL to the child's whole process group, unless it has been reaped already.
  void kill();
  // SIGKILL to the group even after the child itself has been reaped: for its own children
  // that still hold its pipes. Call it only while such a straggler is known to live, so
  // that the group id cannot have been handed to a new process.
  void killGroup();
  // Waits for the end of the child and reaps it; later calls give the same status.
  ExitStatus wait();
  // The status when the child has been reaped.
  std::optional<ExitStatus> status() const;

 private:
  friend base::Result<std::unique_ptr<Child>> spawn(const SpawnSpec& spec);
  Child(pid_t pid, std::shared_ptr<ChildSet> owner) : pid_(pid), owner_(std::move(owner)) {}
  const pid_t pid_;
  const std::shared_ptr<ChildSet> owner_;
  std::mutex waitMu_;       // serialises waiters
  mutable std::mutex mu_;   // guards reaped_/status_ against kill()
  bool reaped_ = false;
  std::optional<ExitStatus> status_;
};

// Starts a child. Fails with the reason when the program cannot be found or executed.
base::Result<std::unique_ptr<Child>> spawn(const SpawnSpec& spec);

// Runs a program (a full path, or a bare name looked for on the PATH) with the arguments
// and no shell, and gives its standard output, of which at most maxBytes are kept (the rest
// is read and dropped, so the child never blocks on a full pipe). When the program has not
// ended after `limit` its process group is killed; it is reaped before the call returns in
// every case. Fails when the program cannot start, exits with an error or is killed.
base::Result<std::string> outputWithin(const std::string& program, const std::vector<std::string>& args,
                                       base::Duration limit, size_t maxBytes);

// Kills every child group started by spawn that has not been reaped, whoever owns it: the
// exit path. Returns how many groups were signalled.
size_t killChildren();
// Process ids of the children started by spawn that have not been reaped yet.
std::vector<pid_t> liveChildren();

// Looks a bare program name up on the PATH as shells do: the first entry holding a
// regular file with an execute bit. Relative PATH entries (and empty ones, meaning the
// current folder) are passed over, so that a program is never picked up from wherever the
// server happens to run. A name with a slash is checked as it stands.
base::Result<std::string> lookPath(std::string_view name);

// The absolute path of this process's executable; empty when unknown.
std::string executablePath();

// This process's environment as "KEY=value" entries, with `key` set to `value`
// (replacing an entry of that key).
std::vector<std::string> environWith(std::string_view key, std::string_view value);

}  // namespace brindel::platform
