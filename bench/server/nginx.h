// nginx serving a folder on two free loopback ports, the baseline of the server's file
// answers in the benchmarks; absent (started false) when this machine has no nginx. Both
// ports send files with sendfile; `base` answers with tcp_nopush off, the better setting for
// small answers (with it on, a 94 KB answer waits about 44 ms for the kernel to push its
// last partial frame), `basePush` with it on, which can help large ones. A bench measures
// nginx on both (better) and reports nginx's better figure.
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ttfb.h"

extern char** environ;

namespace brindel::benchkit {

inline uint16_t freePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// One nginx with its configuration, pid and logs in `dir`, serving `root`; stopped when the
// object goes.
struct nginxServer {
  pid_t pid = 0;
  std::string base;      // "http://127.0.0.1:<port>": tcp_nopush off
  std::string basePush;  // the same files with tcp_nopush on

  // Starts it with `workers` worker processes (0: one per CPU this process may use) and
  // waits until `probe` (a path under root) answers a one-byte range.
  bool start(const std::filesystem::path& dir, const std::filesystem::path& root, const std::string& probe,
             int workers = 2) {
    const char* bin = "/usr/sbin/nginx";
    if (::access(bin, X_OK) != 0) return false;
    uint16_t port = freePort(), pushPort = freePort();
    while (pushPort == port) pushPort = freePort();
    auto conf = dir / "nginx.conf";
    std::ofstream(conf) << "worker_processes " << (workers > 0 ? std::to_string(workers) : std::string("auto"))
                        << ";\n"
                        << (::geteuid() == 0 ? "user root;\n" : "") << "pid " << (dir / "nginx.pid").string()
                        << ";\nerror_log " << (dir / "nginx-error.log").string() << ";\n"
                        << "events { worker_connections 4096; }\nhttp {\n"
                        << "  access_log off; sendfile on; tcp_nodelay on; disable_symlinks off;\n"
                        << "  open_file_cache max=64; keepalive_requests 1000000;\n  client_body_temp_path "
                        << (dir / "body").string() << ";\n  default_type application/octet-stream;\n"
                        << "  server { listen 127.0.0.1:" << port << " backlog=4096; tcp_nopush off; root "
                        << root.string() << "; }\n"
                        << "  server { listen 127.0.0.1:" << pushPort << " backlog=4096; tcp_nopush on; root "
                        << root.string() << "; }\n}\n";
    std::string c = conf.string(), p = dir.string();
    std::vector<char*> argv = {const_cast<char*>(bin), const_cast<char*>("-p"), p.data(), const_cast<char*>("-c"),
                               c.data(), const_cast<char*>("-g"), const_cast<char*>("daemon off;"), nullptr};
    if (posix_spawn(&pid, bin, nullptr, nullptr, argv.data(), environ) != 0) {
      pid = 0;
      return false;
    }
    base = "http://127.0.0.1:" + std::to_string(port);
    basePush = "http://127.0.0.1:" + std::to_string(pushPort);
    for (int i = 0; i < 100; ++i) {
      ttfbClient c;
      c.get(base + probe, "0-0");
      if (c.status == 206) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop(SIGKILL);
    return false;
  }
  void stop(int sig = SIGQUIT) {
    if (pid <= 0) return;
    ::kill(pid, sig);
    ::waitpid(pid, nullptr, 0);
    pid = 0;
  }
  explicit operator bool() const { return pid > 0; }
  // nginx's better figure of a measurement taken on both ports (higher is better unless
  // lowerIsBetter): measure gets the base address.
  template <class F>
  double better(F measure, bool lowerIsBetter = false) const {
    const double a = measure(base), b = measure(basePush);
    return lowerIsBetter ? std::min(a, b) : std::max(a, b);
  }
  ~nginxServer() { stop(); }
};

}  // namespace brindel::benchkit
