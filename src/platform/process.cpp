/*
 * Starts child processes, talks to them through pipes, and kills and reaps them. spawn prepares
 * everything on the calling thread, hands the fork to one dedicated thread, and learns over a
 * close-on-exec pipe whether the program really started. A live child stands in a process-wide
 * registry and, if it has an owner, in that owner's set. Child::wait reaps and delists in one step
 * under the locks of both lists, so killAll and killChildren cannot run between the two.
 * outputWithin combines pipe, spawn, kill and wait into one call with a time limit.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "base/fdio.h"
#include "base/processglobals.h"

#ifndef CLOSE_RANGE_CLOEXEC
// Headers without this flag get it here, because the child makes the system call directly.
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

extern char** environ;

namespace brindel::platform {

using base::Error;
using base::ErrorKind;
using base::Result;

// ---- descriptors and pipes ----

Fd& Fd::operator=(Fd&& o) noexcept {
  // The descriptor held so far is closed and the other object is left with -1, so just one of the
  // two closes the number.
  if (this != &o) reset(o.release());
  return *this;
}

// Closes the old descriptor first, then takes the new one. Never pass the number already held: it
// would be closed and then kept.
void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(base::errnoError("pipe", errno));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

PipeReader::PipeReader(Fd fd) : fd_(std::move(fd)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

PipeReader::~PipeReader() = default;

// Waits on the pipe and the wake descriptor together, so that abort() can end a wait that no data
// would end. If no eventfd could be made, the pipe is polled alone.
Result<size_t> PipeReader::read(char* buf, size_t n) {
  if (!fd_) return 0;
  for (;;) {
    pollfd p[2] = {{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    int nfds = wake_ ? 2 : 1;
    int r = ::poll(p, nfds, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::errnoError("poll", errno));
    }
    // Checked before the pipe: after abort() even data still waiting in the pipe is not delivered.
    if (nfds == 2 && (p[1].revents & POLLIN)) return 0;
    if (p[0].revents == 0) continue;
    // Any event on the pipe leads here, a hang-up without data too; read then returns 0, the end
    // of the data.
    ssize_t got = ::read(fd_.get(), buf, n);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(base::errnoError("read", errno));
    }
    return static_cast<size_t>(got);
  }
}

// The counter is never read back, so the eventfd stays readable and every later read() ends at
// once as well.
void PipeReader::abort() {
  if (!wake_) return;
  uint64_t one = 1;
  [[maybe_unused]] auto r = ::write(wake_.get(), &one, sizeof one);
}

bool PipeReader::aborted() const {
  if (!wake_) return false;
  pollfd p{wake_.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

Result<void> PipeWriter::write(std::string_view data) {
  // Held over the whole write: two writers cannot mix their bytes, and close() cannot free the
  // descriptor number while it is in use.
  std::lock_guard lk(mu_);
  if (!fd_) return base::fail(ErrorKind::Closed, "write to a closed pipe");
  // A child that has gone makes the write raise SIGPIPE; keep it from ending the server
  // without touching the process's signal dispositions: block it on this thread for the
  // write and take a pending one away again.
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  Result<void> res = base::writeAll(fd_.get(), data);
  if (!res) {
    // A SIGPIPE raised by the failed write is pending on this thread only.
    timespec zero{0, 0};
    while (sigtimedwait(&pipeSet, nullptr, &zero) > 0) {
    }
  }
  // The old mask comes back only after the pending signal was taken; the other way round, SIGPIPE
  // would be delivered here.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return res;
}

void PipeWriter::close() {
  std::lock_guard lk(mu_);
  fd_.reset();
}

// ---- exit status ----

std::string ExitStatus::text() const {
  if (exited) return "exit status " + std::to_string(code);
  // Neither exited nor a signal: the state wait() records when the status was lost.
  if (signal == 0) return "wait: no child process";
  const char* d = ::sigdescr_np(signal);
  std::string s = d ? d : "signal " + std::to_string(signal);
  // Lowers the first letter only, so "Killed" gives "signal: killed".
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return "signal: " + s;
}

// ---- the registry of live children and the spawner thread ----

namespace process_impl {

// Process ids of children not yet reaped. Each child leads its own group, so the same number,
// negated, addresses the group in kill.
struct Registry {
  std::mutex mu;
  std::set<pid_t> live;
};

Registry& registry() {
  static auto* r = new Registry;  // never destroyed: killChildren runs at exit
  return *r;
}

// Everything the forked child needs, prepared before the fork: after it the child may
// only make system calls.
struct Prepared {
  std::string path;
  std::vector<std::string> argvStore, envStore;
  // These point into the strings of the two stores above. The stores must be complete before the
  // pointers are taken and must not change afterwards.
  std::vector<char*> argv, envp;
  std::string dir;
  int fds[3] = {-1, -1, -1};
};

// Turns the forked copy into the program: own group, death signal, signals, descriptors 0 to 2,
// folder, exec. The first step from the descriptors on that fails puts its errno in err, which
// skips the rest and goes to spawn through errFd.
[[noreturn]] void childAfterFork(const Prepared& p, pid_t parent, int errFd) {
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);  // the server ended before the line above

  base::defaultSignalsInChild();

  int fds[3] = {p.fds[0], p.fds[1], p.fds[2]};
  // Moves sources numbered 0 to 2 out of the way. With stdin 5 and stdout 0, the dup2 of 5 onto 0
  // would otherwise overwrite the source of stdout. A source already at its target also needs the
  // move, since dup2 onto itself would leave a close-on-exec flag set.
  for (int& f : fds) {
    if (f >= 0 && f < 3) f = ::fcntl(f, F_DUPFD_CLOEXEC, 3);
  }
  int err = 0;
  for (int i = 0; i < 3 && err == 0; ++i) {
    // A move that failed above shows up here as -1. EBADF stands in for an errno of 0, so that err
    // cannot look like success.
    if (fds[i] < 0 || ::dup2(fds[i], i) < 0) err = errno ? errno : EBADF;
  }
  if (err == 0 && !p.dir.empty() && ::chdir(p.dir.c_str()) != 0) err = errno;
  // Descriptors from 3 up are marked close-on-exec, not closed: errFd must still carry an execve
  // failure, and must vanish when execve succeeds.
  if (err == 0) {
    ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve(p.path.c_str(), p.argv.data(), p.envp.data());
    err = errno;
  }
  // Reached only on failure. The exit that follows is _exit, because exit would run the inherited
  // exit handler, which kills the groups of the other children.
  [[maybe_unused]] auto w = ::write(errFd, &err, sizeof err);
  ::_exit(127);
}

class Spawner {
 public:
  static Spawner& get() {
    static auto* s = new Spawner;  // its thread outlives every other: it parents the children
    return *s;
  }

  // Forks on the spawner thread; gives the child's pid or the errno of the fork.
  std::pair<pid_t, int> fork(const Prepared& p, int errFd) {
    // Capturing by reference is sound because the caller stays blocked in fut.get() until the task
    // has run.
    std::packaged_task<std::pair<pid_t, int>()> task([&] {
      pid_t parent = ::getpid();
      pid_t pid = ::fork();
      if (pid == 0) childAfterFork(p, parent, errFd);
      if (pid < 0) return std::pair<pid_t, int>{-1, errno};
      ::setpgid(pid, pid);  // the child does it too; whichever comes first
      // Registered before the result is handed back, so a child is in the registry by the time
      // spawn knows its pid.
      auto& reg = registry();
      std::lock_guard lk(reg.mu);
      reg.live.insert(pid);
      return std::pair<pid_t, int>{pid, 0};
    });
    auto fut = task.get_future();
    {
      std::lock_guard lk(mu_);
      q_.push_back(std::move(task));
    }
    cv_.notify_one();
    return fut.get();
  }

 private:
  Spawner() {
    std::thread([this] {
      // With all signals blocked here, those sent to the process are handled on other threads.
      sigset_t all;
      sigfillset(&all);
      pthread_sigmask(SIG_BLOCK, &all, nullptr);
      for (;;) {
        std::packaged_task<std::pair<pid_t, int>()> t;
        {
          std::unique_lock lk(mu_);
          cv_.wait(lk, [&] { return !q_.empty(); });
          t = std::move(q_.front());
          q_.pop_front();
        }
        // Run without the lock, so other callers can queue requests while a fork is in progress.
        t();
      }
    }).detach();
    // Registered when the first child is asked for; a process that never spawns has no such exit
    // step.
    std::atexit([] { killChildren(); });
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::packaged_task<std::pair<pid_t, int>()>> q_;
};

// Decodes a wait status: a program that returns 3 gives exited with code 3, one ended by SIGKILL
// gives signal 9 with exited false.
ExitStatus statusOf(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.exited = true;
    s.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
  }
  return s;
}

}  // namespace process_impl

// ---- children ----

Child::~Child() {
  if (!status()) {
    kill();
    wait();
  }
}

void Child::kill() {
  std::lock_guard lk(mu_);
  // The lock covers both check and signal. wait() reaps under the same lock, so the group id
  // cannot be freed between the two.
  if (!reaped_) ::kill(-pid_, SIGKILL);
}

void Child::killGroup() { ::kill(-pid_, SIGKILL); }

std::optional<ExitStatus> Child::status() const {
  std::lock_guard lk(mu_);
  return status_;
}

ExitStatus Child::wait() {
  // A second waiter blocks here and then finds the saved status. mu_ stays free during the long
  // wait, so kill() and status() still work meanwhile.
  std::lock_guard wl(waitMu_);
  if (auto s = status()) return *s;
  // Wait without reaping first: while the child is a zombie its pid (and group id) cannot
  // be reused, so kill() stays aimed at it until the reap below.
  siginfo_t si;
  while (::waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  // Lock order: the owner's set, the registry, the child (spawn holds the owner's set while
  // the spawner thread takes the registry).
  std::unique_lock<std::mutex> ol;
  if (owner_) ol = std::unique_lock(owner_->mu_);
  auto& reg = process_impl::registry();
  std::lock_guard rl(reg.mu);
  std::lock_guard lk(mu_);
  int st = 0;
  pid_t r;
  // The child is already a zombie, so this returns at once although three locks may be held.
  while ((r = ::waitpid(pid_, &st, 0)) < 0 && errno == EINTR) {
  }
  ExitStatus s;
  if (r == pid_) {
    s = process_impl::statusOf(st);
  } else {
    s.code = -1;  // reaped elsewhere: the status is lost
  }
  reaped_ = true;
  status_ = s;
  reg.live.erase(pid_);
  if (owner_) std::erase(owner_->live_, pid_);
  return s;
}

Result<std::unique_ptr<Child>> spawn(const SpawnSpec& spec) {
  process_impl::Prepared p;
  if (spec.program.empty()) return base::fail(ErrorKind::Invalid, "exec: no program given");
  auto path = lookPath(spec.program);
  if (!path) return std::unexpected(path.error());
  p.path = *path;
  p.argvStore = spec.argv;
  if (p.argvStore.empty()) p.argvStore.push_back(spec.program);
  p.envStore = spec.env ? *spec.env : environWith("", "");
  // Pointers are taken only now that both stores are filled; growing a store later could move its
  // strings. The null at the end of each list is required by execve.
  for (auto& a : p.argvStore) p.argv.push_back(a.data());
  p.argv.push_back(nullptr);
  for (auto& e : p.envStore) p.envp.push_back(e.data());
  p.envp.push_back(nullptr);
  p.dir = spec.dir;

  // Opened at most once and shared by all streams not given. It lives until spawn returns, so it
  // is open across the fork.
  Fd devnull;
  int given[3] = {spec.stdinFd, spec.stdoutFd, spec.stderrFd};
  for (int i = 0; i < 3; ++i) {
    if (given[i] < 0) {
      if (!devnull) {
        devnull.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
        if (!devnull) return std::unexpected(base::errnoError("open /dev/null", errno));
      }
      given[i] = devnull.get();
    }
    p.fds[i] = given[i];
  }

  auto errPipe = makePipe();
  if (!errPipe) return std::unexpected(errPipe.error());
  // The owner lists the child before its first kill could be asked for: its lock is held
  // over the fork, so killAll never misses a child that has started.
  std::unique_lock<std::mutex> ol;
  if (spec.owner) ol = std::unique_lock(spec.owner->mu_);
  auto [pid, forkErr] = process_impl::Spawner::get().fork(p, errPipe->write.get());
  if (pid >= 0 && spec.owner) spec.owner->live_.push_back(pid);
  if (ol) ol.unlock();
  // Our copy of the writing end must go before the read below, which would otherwise never see the
  // end of the pipe.
  errPipe->write.reset();
  if (pid < 0) return std::unexpected(base::errnoError("fork/exec " + p.path, forkErr));
  // Made before the outcome of the exec is known, so that a failed child too is reaped and
  // delisted through wait().
  std::unique_ptr<Child> child(new Child(pid, spec.owner));

  int childErr = 0;
  ssize_t n;
  // Blocks until the exec closes the child's writing end or an errno arrives. A whole int means
  // failure; no bytes mean that no failure was reported.
  while ((n = ::read(errPipe->read.get(), &childErr, sizeof childErr)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof childErr)) {
    child->wait();
    return std::unexpected(base::errnoError("fork/exec " + p.path, childErr));
  }
  return child;
}

size_t killChildren() {
  auto& reg = process_impl::registry();
  std::lock_guard lk(reg.mu);
  // With the lock held no child can be reaped during the walk. Entries stay listed until their
  // wait().
  for (pid_t pid : reg.live) ::kill(-pid, SIGKILL);
  return reg.live.size();
}

size_t ChildSet::killAll() {
  std::lock_guard lk(mu_);
  for (pid_t pid : live_) ::kill(-pid, SIGKILL);
  return live_.size();
}

std::vector<pid_t> ChildSet::live() const {
  std::lock_guard lk(mu_);
  return live_;
}

std::vector<pid_t> liveChildren() {
  auto& reg = process_impl::registry();
  std::lock_guard lk(reg.mu);
  return {reg.live.begin(), reg.live.end()};
}

// ---- paths and environment ----

namespace process_impl {
bool isExecutableFile(const std::string& path) {
  struct stat st;
  // Follows symbolic links and accepts an execute bit of owner, group or others; whether this user
  // may run the file is left to execve.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}
}  // namespace process_impl

Result<std::string> lookPath(std::string_view name) {
  std::string n(name);
  if (n.find('/') != std::string::npos) {
    if (process_impl::isExecutableFile(n)) return n;
    struct stat st;
    if (::stat(n.c_str(), &st) != 0) return std::unexpected(base::errnoError("exec: " + n, errno));
    return base::failf(ErrorKind::Denied, "exec: {}: not an executable file", n);
  }
  const char* env = std::getenv("PATH");
  std::string_view path = env ? env : "";
  while (true) {
    size_t colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    // With a PATH of "/usr/bin::bin:/opt", only /usr/bin and /opt are tried, in that order.
    if (!dir.empty() && dir.front() == '/') {
      std::string cand(dir);
      if (cand.back() != '/') cand += '/';
      cand += n;
      if (process_impl::isExecutableFile(cand)) return cand;
    }
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return base::failf(ErrorKind::NotFound, "exec: \"{}\": executable file not found in $PATH", n);
}

std::string executablePath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

std::vector<std::string> environWith(std::string_view key, std::string_view value) {
  std::vector<std::string> out;
  // The "=" belongs to the prefix, so that replacing PATH leaves an entry such as PATHEXT alone.
  // An empty key copies the environment unchanged, which is how spawn uses it.
  std::string prefix = std::string(key) + "=";
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (!key.empty() && entry.starts_with(prefix)) continue;
    out.emplace_back(entry);
  }
  if (!key.empty()) out.push_back(prefix + std::string(value));
  return out;
}

}  // namespace brindel::platform

namespace brindel::platform {

Result<std::string> outputWithin(const std::string& program, const std::vector<std::string>& args,
                                 base::Duration limit, size_t maxBytes) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Milliseconds left, rounded down and never negative, so 0 means the limit is reached. The cap
  // keeps a very long limit within poll's int.
  auto left = [&] {
    auto d = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return d.count() > 0 ? int(std::min<int64_t>(d.count(), 1 << 30)) : 0;
  };
  auto out = makePipe();
  if (!out) return std::unexpected(out.error());
  SpawnSpec spec;
  spec.program = program;
  spec.argv.push_back(program);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.stdoutFd = out->write.get();
  auto child = spawn(spec);
  // The child has its own copy; while ours is open the loop below would never read the end of the
  // output.
  out->write.reset();
  if (!child) return std::unexpected(child.error());
  std::string text;
  bool late = false;
  // The output until its end (or the limit).
  while (true) {
    int ms = left();
    if (ms == 0) {
      late = true;
      break;
    }
    pollfd p{out->read.get(), POLLIN, 0};
    int r = ::poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;  // timed out: the next turn sees the limit
    char buf[4096];
    ssize_t n = ::read(out->read.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Reading goes on past the cap. With maxBytes 5000 and two full reads, the first adds 4096
    // bytes, the second 904, and later ones nothing.
    if (text.size() < maxBytes) text.append(buf, std::min(size_t(n), maxBytes - text.size()));
  }
  // The end of the child (it may close its output and go on running).
  while (!late) {
    siginfo_t info{};
    // WNOHANG also returns 0 when the child is still running, so si_pid tells the cases apart.
    // WNOWAIT leaves the reaping to wait().
    if (::waitid(P_PID, id_t((*child)->pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0) break;
    if (left() == 0) {
      late = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (late) (*child)->kill();
  ExitStatus st = (*child)->wait();
  if (late) return base::failf(ErrorKind::Deadline, "{}: stopped after its time limit", program);
  if (!st.ok()) return base::failf(ErrorKind::Other, "{}: {}", program, st.text());
  return text;
}

}  // namespace brindel::platform
