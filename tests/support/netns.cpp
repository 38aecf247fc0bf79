#include "support/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <random>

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
  prefix_ = "kv" + std::to_string(::getpid() % 100000) + "x" + std::to_string(rd() % 1000);
  std::string br = prefix_ + "br";
  bool ok = sh("ip netns add " + br) == 0 && sh("ip -n " + br + " link add br0 type bridge") == 0 &&
            sh("ip -n " + br + " link set br0 up") == 0;
  for (int i = 0; ok && i < hosts; ++i) {
    std::string h = ns(i), inside = "v" + std::to_string(i), outside = prefix_ + "p" + std::to_string(i);
    ok = sh("ip netns add " + h) == 0 && sh("ip -n " + h + " link set lo up") == 0 &&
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
  for (int i = 0; i < hosts_; ++i) sh("ip netns del " + ns(i));
  sh("ip netns del " + prefix_ + "br");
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
}

Child::~Child() { stop(); }

bool Child::running() {
  if (pid_ <= 0) return false;
  int st;
  if (::waitpid(pid_, &st, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

void Child::stop() {
  if (pid_ <= 0) return;
  // The whole group: the program and whatever it forked.
  ::kill(-pid_, SIGTERM);
  bool ended = false;
  for (int i = 0; i < 300 && !ended; ++i) {
    int st;
    ended = ::waitpid(pid_, &st, WNOHANG) == pid_;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(-pid_, SIGKILL);
  if (!ended) {
    int st;
    ::waitpid(pid_, &st, 0);
  }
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
