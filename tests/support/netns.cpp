#include "support/netns.h"
#include "support/eventually.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>

extern char** environ;

namespace brindel::testsupport {

int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

bool enterNetns(const std::string& ns) {
  int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return ok;
}

namespace {

// What this process holds, readable from a signal handler: fixed slots, each written whole
// under holdMu before its `used` flag is raised and cleared before it is reused.
constexpr int kSlots = 64;
struct NsSlot {
  std::atomic<bool> used{false};
  char path[96] = {};  // /run/netns/<name>
};
struct ChildSlot {
  std::atomic<pid_t> pid{0};  // a process group Child started
};
NsSlot nsSlots[kSlots];
ChildSlot childSlots[kSlots];
std::mutex holdMu;
// The process that holds them: a forked child that ends (or dies of a signal) leaves them to it.
std::atomic<pid_t> holder{0};

// Async-signal-safe: the children's groups killed, then the namespaces' mounts taken away as
// "ip netns del" does.
void dropHeld() {
  if (::getpid() != holder.load()) return;
  for (auto& c : childSlots)
    if (pid_t p = c.pid.exchange(0); p > 0) ::kill(-p, SIGKILL);
  for (auto& n : nsSlots)
    if (n.used.exchange(false)) {
      ::umount2(n.path, MNT_DETACH);
      ::unlink(n.path);
    }
}

constexpr int kFatal[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGABRT, SIGSEGV, SIGBUS};

void onFatal(int sig) {
  dropHeld();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Once per process: the handlers (where the test left the default) and the exit hook.
void guardExits() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (int sig : kFatal) {
      struct sigaction old {};
      if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;
      struct sigaction sa {};
      sa.sa_handler = onFatal;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_RESETHAND;
      ::sigaction(sig, &sa, nullptr);
    }
    std::atexit(dropHeld);
  });
}

// A test process killed outright (SIGKILL, a runner's timeout) runs no handler; the programs it
// started would outlive it, holding their ports. A guard process of its own session learns every
// group Child starts and ends, and kills those still held once the test process is gone: its end
// of the socket then reads as closed. The socket is close-on-exec, so no program started keeps
// it open. Under holdMu; -1 while there is no guard.
int guardFd = -1;

void tellGuard(pid_t group) {
  if (guardFd < 0) return;
  const int32_t v = static_cast<int32_t>(group);
  (void)::send(guardFd, &v, sizeof v, MSG_NOSIGNAL);
}

// In the forked guard: only async-signal-safe calls.
[[noreturn]] void guardLoop(int fd) {
  ::setsid();
  // None of the test's descriptors (a listening socket, say) stays open in the guard.
  if (fd > 3) {
    ::dup2(fd, 3);
    fd = 3;
  }
  ::close_range(0, 2, 0);
  ::close_range(4, ~0U, 0);
  constexpr int kMax = 4 * kSlots;
  pid_t groups[kMax] = {};
  for (;;) {
    int32_t v = 0;
    const ssize_t n = ::recv(fd, &v, sizeof v, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof v)) break;
    if (v > 0) {
      for (auto& g : groups)
        if (g == 0) {
          g = v;
          break;
        }
    } else {
      for (auto& g : groups)
        if (g == -v) g = 0;
    }
  }
  for (pid_t g : groups)
    if (g > 0) ::kill(-g, SIGKILL);
  ::_exit(0);
}

// Under holdMu.
void startGuard() {
  if (guardFd >= 0) return;
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(sv[0]);
    guardLoop(sv[1]);
  }
  ::close(sv[1]);
  if (pid < 0) {
    ::close(sv[0]);
    return;
  }
  guardFd = sv[0];
}

// Under holdMu: a forked child that makes namespaces of its own holds them, not its parent's,
// and has a guard of its own.
void holdHere() {
  if (holder.load() == ::getpid()) return;
  for (auto& n : nsSlots) n.used.store(false);
  for (auto& c : childSlots) c.pid.store(0);
  if (guardFd >= 0) ::close(guardFd);  // the parent's: its guard waits for the parent alone
  guardFd = -1;
  holder.store(::getpid());
}

void holdNs(const std::string& name) {
  std::lock_guard lk(holdMu);
  holdHere();
  for (auto& n : nsSlots)
    if (!n.used.load()) {
      std::snprintf(n.path, sizeof n.path, "/run/netns/%s", name.c_str());
      n.used.store(true);
      return;
    }
}

void releaseNs(const std::string& name) {
  std::lock_guard lk(holdMu);
  const std::string path = "/run/netns/" + name;
  for (auto& n : nsSlots)
    if (n.used.load() && path == n.path) n.used.store(false);
}

void holdChild(pid_t pid) {
  std::lock_guard lk(holdMu);
  holdHere();
  startGuard();
  tellGuard(pid);
  for (auto& c : childSlots)
    if (c.pid.load() == 0) {
      c.pid.store(pid);
      return;
    }
}

void releaseChild(pid_t pid) {
  for (auto& c : childSlots) {
    pid_t want = pid;
    c.pid.compare_exchange_strong(want, 0);
  }
  std::lock_guard lk(holdMu);
  if (holder.load() == ::getpid()) tellGuard(-pid);
}

// The kinds of namespace the tests name; the sweep touches no other name.
const std::regex& ownName() {
  static const std::regex re("^(kv|bw|bt)([0-9]+)n[0-9]+.*$");
  return re;
}

}  // namespace

std::string netnsName(const std::string& kind) {
  static std::atomic<int> count{0};
  return kind + std::to_string(::getpid()) + "n" + std::to_string(count++);
}

int sweepStaleNetns() {
  std::string list;
  if (runIn("", {"ip", "netns", "list"}, &list) != 0) return 0;
  std::istringstream in(list);
  int removed = 0;
  for (std::string line; std::getline(in, line);) {
    std::string name = line.substr(0, line.find(' '));
    std::smatch m;
    if (!std::regex_match(name, m, ownName())) continue;
    const long pid = std::strtol(m[2].str().c_str(), nullptr, 10);
    if (pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    // Its test is gone: what it started there goes with it (a peer, a router daemon).
    std::string pids;
    runIn("", {"ip", "netns", "pids", name}, &pids);
    std::istringstream ps(pids);
    for (long p; ps >> p;)
      if (p > 0) ::kill(static_cast<pid_t>(p), SIGKILL);
    if (sh("ip netns del " + name) == 0) ++removed;
  }
  return removed;
}

bool addNetns(const std::string& name) {
  static std::once_flag swept;
  std::call_once(swept, [] { sweepStaleNetns(); });
  guardExits();
  if (sh("ip netns add " + name) != 0) return false;
  holdNs(name);
  return true;
}

void removeNetns(const std::string& name) {
  releaseNs(name);
  sh("ip netns del " + name);
}

NetnsLan::NetnsLan(int hosts) : hosts_(hosts) {
  if (::geteuid() != 0) {
    why_ = "network namespaces need root";
    return;
  }
  if (sh("ip netns list") != 0) {
    why_ = "iproute2 cannot list network namespaces here";
    return;
  }
  std::random_device rd;
  subnet_ = 10 + static_cast<int>(rd() % 240);
  prefix_ = netnsName("kv");
  std::string br = prefix_ + "br";
  bool ok = addNetns(br) && sh("ip -n " + br + " link add br0 type bridge") == 0 &&
            sh("ip -n " + br + " link set br0 up") == 0;
  for (int i = 0; ok && i < hosts; ++i) {
    std::string h = ns(i), inside = "v" + std::to_string(i), outside = prefix_ + "p" + std::to_string(i);
    ok = addNetns(h) && sh("ip -n " + h + " link set lo up") == 0 &&
         sh("ip -n " + h + " link add " + inside + " type veth peer name " + outside + " netns " + br) == 0 &&
         sh("ip -n " + br + " link set " + outside + " master br0") == 0 &&
         sh("ip -n " + br + " link set " + outside + " up") == 0 &&
         sh("ip -n " + h + " addr add " + ip(i) + "/24 dev " + inside) == 0 &&
         sh("ip -n " + h + " link set " + inside + " up") == 0;
  }
  ready_ = ok;
  if (!ok) why_ = "the namespaces of the test LAN could not be made";
}

NetnsLan::~NetnsLan() {
  if (prefix_.empty()) return;
  for (int i = 0; i < hosts_; ++i) removeNetns(ns(i));
  removeNetns(prefix_ + "br");
}

std::thread NetnsLan::thread(int host, std::function<void()> fn) const {
  return std::thread([name = ns(host), fn = std::move(fn)] {
    enterNetns(name);
    fn();
  });
}

namespace {

pid_t spawnIn(const std::string& ns, const std::vector<std::string>& argv, const std::string& logPath,
              const std::vector<std::string>& env) {
  // No namespace: the program runs in the test's own.
  std::vector<std::string> full;
  if (!ns.empty()) full = {"ip", "netns", "exec", ns};
  full.insert(full.end(), argv.begin(), argv.end());
  std::vector<char*> args;
  for (auto& a : full) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  envs.insert(envs.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  // A group of its own: what it forks (socat's children, say) ends with it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

}  // namespace

Child::Child(const std::string& ns, std::vector<std::string> argv, std::filesystem::path log,
             std::vector<std::string> env)
    : log_(std::move(log)) {
  pid_ = spawnIn(ns, argv, log_.string(), env);
  if (pid_ > 0) holdChild(pid_);
}

Child::~Child() { stop(); }

bool Child::running() {
  if (pid_ <= 0) return false;
  int st;
  if (::waitpid(pid_, &st, WNOHANG) == pid_) {
    releaseChild(pid_);
    pid_ = -1;
    return false;
  }
  return true;
}

void Child::stop() {
  if (pid_ <= 0) return;
  // The whole group: the program and whatever it forked.
  ::kill(-pid_, SIGTERM);
  bool ended = brindel::testsupport::eventually(
      [&] {
        int st;
        return ::waitpid(pid_, &st, WNOHANG) == pid_;
      },
      std::chrono::seconds(3), std::chrono::milliseconds(10));
  ::kill(-pid_, SIGKILL);
  if (!ended) {
    int st;
    ::waitpid(pid_, &st, 0);
  }
  releaseChild(pid_);
  pid_ = -1;
}

std::string tail(const std::filesystem::path& file, size_t lines) {
  std::ifstream in(file);
  std::deque<std::string> last;
  for (std::string l; std::getline(in, l);) {
    last.push_back(l);
    if (last.size() > lines) last.pop_front();
  }
  std::string out;
  for (auto& l : last) out += l + "\n";
  return out;
}

int runIn(const std::string& ns, const std::vector<std::string>& argv, std::string* out) {
  auto log = std::filesystem::temp_directory_path() / ("runin-" + std::to_string(::getpid()) + "-" +
                                                       std::to_string(std::random_device()()));
  pid_t pid = spawnIn(ns, argv, log.string(), {});
  int st = -1;
  if (pid > 0) ::waitpid(pid, &st, 0);
  if (out) {
    std::ifstream in(log);
    out->assign(std::istreambuf_iterator<char>(in), {});
  }
  std::error_code ec;
  std::filesystem::remove(log, ec);
  return pid > 0 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace brindel::testsupport
