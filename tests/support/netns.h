// A small LAN of network namespaces that a test makes: N hosts joined by one bridge (itself in
// a namespace of its own), host i at 10.77.<subnet>.<i+1>/24 with its loopback up, and nothing
// else, so whatever runs inside reaches only the test's hosts. Needs root and iproute2; ready()
// is false (and why() says why) where namespaces cannot be made.
//
// Code runs inside a host through in() (a thread that enters the namespace; sockets it opens,
// and threads it starts, stay there) and programs through Child (started with
// "ip netns exec", so their pid is the program's own).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace brindel::testsupport {

// Runs a shell command line with its output thrown away; its exit status.
int sh(const std::string& cmd);

// Moves the calling thread into the named namespace; false when it cannot.
bool enterNetns(const std::string& ns);

// Namespaces a test makes are this process's: their names read <kind><pid>n<count> (kind two
// letters, pid this process's), and whatever way the process ends they do not stay behind.
// Removed by removeNetns, at exit and on a fatal signal (SIGTERM, SIGINT, SIGHUP, SIGQUIT,
// SIGABRT, SIGSEGV, SIGBUS: the programs started by Child are killed first, then the
// namespaces removed, then the signal takes its course). A process killed outright (a time-out's
// SIGKILL) leaves them, so the first addNetns of every process removes the namespaces of these
// names whose pid no longer lives, and kills what still runs inside them.
std::string netnsName(const std::string& kind);
// Makes the namespace ("ip netns add") and holds it for this process; false when it cannot.
bool addNetns(const std::string& name);
// Removes the namespace ("ip netns del") and lets it go.
void removeNetns(const std::string& name);
// The sweep addNetns runs once per process: the stale namespaces of these names removed.
// Their count.
int sweepStaleNetns();

class NetnsLan {
 public:
  explicit NetnsLan(int hosts);
  ~NetnsLan();
  NetnsLan(const NetnsLan&) = delete;
  NetnsLan& operator=(const NetnsLan&) = delete;

  bool ready() const { return ready_; }
  const std::string& why() const { return why_; }
  int size() const { return hosts_; }
  std::string ns(int host) const { return prefix_ + "h" + std::to_string(host); }
  std::string ip(int host) const { return "10.77." + std::to_string(subnet_) + "." + std::to_string(host + 1); }
  // The namespace of the bridge that joins the hosts.
  std::string bridgeNs() const { return prefix_ + "br"; }

  // Runs fn on a thread inside the host's namespace and gives its result.
  template <class F>
  auto in(int host, F fn) {
    using R = decltype(fn());
    std::packaged_task<R()> task(std::move(fn));
    auto fut = task.get_future();
    std::string name = ns(host);
    std::thread t([&task, name] {
      enterNetns(name);
      task();
    });
    t.join();
    return fut.get();
  }
  // A thread that runs fn inside the host's namespace.
  std::thread thread(int host, std::function<void()> fn) const;

 private:
  int hosts_;
  int subnet_ = 0;
  std::string prefix_;
  bool ready_ = false;
  std::string why_;
};

// A program run inside a namespace, its output in a log file; ended by its pid (SIGTERM, then
// SIGKILL after a grace time) when the object goes.
class Child {
 public:
  Child(const std::string& ns, std::vector<std::string> argv, std::filesystem::path log,
        std::vector<std::string> env = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool started() const { return pid_ > 0; }
  // Whether the program still runs.
  bool running();
  pid_t pid() const { return pid_; }
  const std::filesystem::path& log() const { return log_; }
  void stop();

 private:
  pid_t pid_ = -1;
  std::filesystem::path log_;
};

// The last lines of a file, for a failing test's output.
std::string tail(const std::filesystem::path& file, size_t lines = 30);

// Runs a program inside a namespace (none: the caller's own) to its end; its exit status, its
// output into *out.
int runIn(const std::string& ns, const std::vector<std::string>& argv, std::string* out = nullptr);

}  // namespace brindel::testsupport
