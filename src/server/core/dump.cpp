#include "server/core/detail/dump.h"

#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fdio.h"
#include "base/processglobals.h"

namespace brindel::server {

namespace {

// Each thread writes its own calls from a signal handler into the dump file, one at a time.
// Only the thread asked answers: a thread that had the signal masked and takes it late
// (after the dump moved on, or ended) does nothing.
std::atomic<int> gDumpFd{-1};
std::atomic<pid_t> gAsked{0};
std::atomic<bool> gDone{false};
std::mutex gDumpMu;
constexpr int kDumpSignalOffset = 4;

void onDumpSignal(int) {
  int saved = errno;
  if (gAsked.load() == pid_t(::syscall(SYS_gettid))) {
    int fd = gDumpFd.load();
    if (fd >= 0) {
      void* frames[48];
      int n = ::backtrace(frames, 48);
      ::backtrace_symbols_fd(frames, n, fd);
    }
    gDone.store(true);
  }
  errno = saved;
}

std::string readSmall(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string stateOf(const std::string& statPath) {
  std::string st = readSmall(statPath);
  size_t close = st.rfind(')');
  if (close == std::string::npos || close + 2 >= st.size()) return "?";
  switch (st[close + 2]) {
    case 'R': return "running";
    case 'S': return "sleeping";
    case 'D': return "waiting for I/O";
    case 'T': case 't': return "stopped";
    case 'Z': return "zombie";
    default: return std::string(1, st[close + 2]);
  }
}

}  // namespace

bool dumpThreads(const std::string& path) {
  std::lock_guard lk(gDumpMu);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // The handler stays installed after the dump: the signal's default action ends the process,
  // and a thread that had it masked (a child being spawned, say) takes it when it unmasks.
  int sig = SIGRTMIN + kDumpSignalOffset;
  base::installSignalHandler(sig, onDumpSignal);
  // backtrace loads its unwinder on first use; do that here, outside any handler.
  void* warm[2];
  ::backtrace(warm, 2);

  std::vector<int> tids;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (auto* e = ::readdir(d))
      if (e->d_name[0] != '.') tids.push_back(std::atoi(e->d_name));
    ::closedir(d);
  }
  pid_t self = pid_t(::syscall(SYS_gettid));
  for (int tid : tids) {
    std::string base = "/proc/self/task/" + std::to_string(tid);
    std::string head = "\nthread " + std::to_string(tid) + " [" + readSmall(base + "/comm") + "] " +
                       stateOf(base + "/stat") + (tid == self ? " (the dumping thread)" : "") + ":\n";
    (void)base::writeAll(fd, head);
    gDone = false;
    gDumpFd = fd;
    gAsked = tid;
    if (::syscall(SYS_tgkill, ::getpid(), tid, sig) != 0) {
      gAsked = 0;
      gDumpFd = -1;
      continue;
    }
    // A thread blocked with the signal masked never answers: move on after a moment.
    for (int i = 0; i < 200 && !gDone.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    gAsked = 0;
    gDumpFd = -1;
    if (!gDone.load()) {
      (void)base::writeAll(fd, "  (did not answer)\n");
    }
  }
  ::close(fd);
  return true;
}

}  // namespace brindel::server
