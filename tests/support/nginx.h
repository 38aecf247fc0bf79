// nginx serving a folder on two free loopback ports: the baseline of the server's file answers
// in the benchmarks, and a real web seed for the engine's tests. Absent (start() false) when
// this machine has no nginx. Both ports send files with sendfile; `base` answers with
// tcp_nopush off, the better setting for small answers (with it on, a 94 KB answer waits about
// 44 ms for the kernel to push its last partial frame), `basePush` with it on, which can help
// large ones. A bench measures nginx on both (better) and reports nginx's better figure.
#pragma once

#include <arpa/inet.h>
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

#include "support/ports.h"
#include "support/eventually.h"

extern char** environ;

namespace brindel::testsupport {

// The status of a one-byte range GET of path from 127.0.0.1:port; 0 when nothing answered.
inline int probeStatus(uint16_t port, const std::string& path) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int status = 0;
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nRange: bytes=0-0\r\n\r\n";
    char buf[64] = {};
    if (::write(s, req.data(), req.size()) == ssize_t(req.size()) && ::read(s, buf, sizeof buf - 1) > 12) {
      status = std::atoi(buf + 9);  // "HTTP/1.1 206 ..."
    }
  }
  ::close(s);
  return status;
}

struct NginxOptions {
  int workers = 2;  // 0: one per CPU this process may use
  // Directives added to the http block (log_format, …) and to both server blocks (access_log,
  // limit_rate, locations, …).
  std::string http;
  std::string server;
};

// One nginx with its configuration, pid and logs in `dir`, serving `root`; stopped when the
// object goes.
struct Nginx {
  pid_t pid = 0;
  std::string base;      // "http://127.0.0.1:<port>": tcp_nopush off
  std::string basePush;  // the same files with tcp_nopush on

  // Starts it and waits until `probe` (a path under root, as it goes in a request) answers a
  // one-byte range.
  bool start(const std::filesystem::path& dir, const std::filesystem::path& root, const std::string& probe,
             const NginxOptions& opt = {}) {
    const char* bin = "/usr/sbin/nginx";
    if (::access(bin, X_OK) != 0) return false;
    uint16_t port = freePort(), pushPort = freePort();
    while (pushPort == port) pushPort = freePort();
    auto conf = dir / "nginx.conf";
    const std::string server = " disable_symlinks off; root " + root.string() + ";\n" + opt.server + "  }\n";
    std::ofstream(conf) << "worker_processes "
                        << (opt.workers > 0 ? std::to_string(opt.workers) : std::string("auto")) << ";\n"
                        << (::geteuid() == 0 ? "user root;\n" : "") << "pid " << (dir / "nginx.pid").string()
                        << ";\nerror_log " << (dir / "nginx-error.log").string() << ";\n"
                        << "events { worker_connections 4096; }\nhttp {\n"
                        << "  access_log off; sendfile on; tcp_nodelay on;\n"
                        << "  open_file_cache max=64; keepalive_requests 1000000;\n  client_body_temp_path "
                        << (dir / "body").string() << ";\n  default_type application/octet-stream;\n"
                        << opt.http << "  server { listen 127.0.0.1:" << port << " backlog=4096; tcp_nopush off;"
                        << server << "  server { listen 127.0.0.1:" << pushPort
                        << " backlog=4096; tcp_nopush on;" << server << "}\n";
    std::string c = conf.string(), p = dir.string();
    std::vector<char*> argv = {const_cast<char*>(bin), const_cast<char*>("-p"), p.data(), const_cast<char*>("-c"),
                               c.data(), const_cast<char*>("-g"), const_cast<char*>("daemon off;"), nullptr};
    if (posix_spawn(&pid, bin, nullptr, nullptr, argv.data(), environ) != 0) {
      pid = 0;
      return false;
    }
    base = "http://127.0.0.1:" + std::to_string(port);
    basePush = "http://127.0.0.1:" + std::to_string(pushPort);
    if (brindel::testsupport::eventually([&] { return probeStatus(port, probe) == 206; }, std::chrono::seconds(5), std::chrono::milliseconds(20)))
      return true;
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
  ~Nginx() { stop(); }
};

}  // namespace brindel::testsupport
