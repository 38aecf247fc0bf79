// Requests per second of a small JSON route and throughput of byte ranges of a 1 GiB
// file, each measured against this server and, when Debian's nginx is installed, against
// nginx serving the same bytes on another loopback port. Both are driven by the same
// small load driver (keep-alive connections over a few epoll threads, as wrk drives
// them). Counters end in _rps or _Bps, latencies in _ms (the 99th percentile of a
// request's time from its first byte out to its answer's last byte in); the ratio
// counters are ours divided by nginx's.
//
// Run: build-*/bench/http/http_bench [--benchmark_filter=...]
// BRINDEL_BENCH_SECONDS sets the time of each measurement (default 3).
// BRINDEL_BENCH_SERVER_CPUS ("0-3") pins this server and nginx to the same CPUs, and
// BRINDEL_BENCH_CLIENT_CPUS ("4-7") the driver to others; BRINDEL_BENCH_CLIENT_THREADS
// sets the driver's threads (default 4); BRINDEL_BENCH_NGINX=off measures this server only.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/jsonvalue.h"
#include "http/api.h"
#include "http/files.h"
#include "http/middleware.h"
#include "http/mux.h"
#include "http/server.h"
#include "support/loaddriver.h"

extern char** environ;

using namespace brindel;
using namespace brindel::http;
namespace fs = std::filesystem;

namespace {

using namespace brindel::benchkit;

constexpr int64_t kBigSize = int64_t(1) << 30;
constexpr int64_t kRangeSize = 8 << 20;  // what a player asks at once

// --- the two servers ---

const std::string& smallJSON() {
  static const std::string s = base::dumpJSON(Json{{"ok", true}, {"version", "0.1.0"}, {"items", Json::array({1, 2, 3})}}) + "\n";
  return s;
}

struct Fixture {
  fs::path dir;
  std::unique_ptr<IoRuntime> io;
  std::unique_ptr<Mux> mux;
  std::unique_ptr<Server> server;
  pid_t nginx = 0;
  uint16_t nginxPort = 0;

  Fixture() {
    dir = fs::temp_directory_path() / ("brindel-http-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir / "api");
    std::ofstream(dir / "api" / "small", std::ios::binary) << smallJSON();
    makeBigFile();
    // The server's threads and nginx's workers start from here and keep these CPUs.
    if (auto cpus = cpuList("BRINDEL_BENCH_SERVER_CPUS")) sched_setaffinity(0, sizeof(cpu_set_t), &*cpus);
    io = std::make_unique<IoRuntime>(4);
    mux = std::make_unique<Mux>();
    mux->route("GET /api/small", handler([](Request&) -> Result<Json> {
                 return Json{{"ok", true}, {"version", "0.1.0"}, {"items", Json::array({1, 2, 3})}};
               }));
    std::string big = (dir / "big.bin").string();
    mux->route("GET /big.bin", [big](ResponseWriter& w, Request& r) { serveFile(w, r, big); });
    // The application-independent layers of the server's chain.
    Handler h = chain({securityHeaders, compress}, mux->handler());
    server = std::make_unique<Server>(*io, h);
    if (auto r = server->listen("127.0.0.1:0"); !r) std::abort();
    startNginx();
  }

  ~Fixture() {
    (void)server->shutdown(std::chrono::seconds(2));
    if (nginx > 0) {
      ::kill(nginx, SIGQUIT);
      int st;
      ::waitpid(nginx, &st, 0);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  void makeBigFile() {
    auto p = dir / "big.bin";
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string block(1 << 20, '\0');
    std::mt19937 rng(5);
    for (auto& c : block) c = char(rng());
    for (int64_t i = 0; i < kBigSize / int64_t(block.size()); ++i) {
      block[0] = char(i);
      if (::write(fd, block.data(), block.size()) != ssize_t(block.size())) std::abort();
    }
    ::close(fd);
  }

  void startNginx() {
    const char* bin = "/usr/sbin/nginx";
    if (const char* off = std::getenv("BRINDEL_BENCH_NGINX"); off && std::string_view(off) == "off") return;
    if (::access(bin, X_OK) != 0) return;
    // A free port: bind 0, read it, let it go.
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    nginxPort = ntohs(a.sin_port);
    ::close(s);
    auto conf = dir / "nginx.conf";
    std::ofstream(conf) << "worker_processes 4;\n"
                        << (::geteuid() == 0 ? "user root;\n" : "")
                        << "pid " << (dir / "nginx.pid").string() << ";\n"
                        << "error_log " << (dir / "nginx-error.log").string() << ";\n"
                        << "events { worker_connections 1024; }\n"
                        << "http {\n"
                        << "  access_log off; sendfile on; tcp_nopush on; tcp_nodelay on;\n"
                        << "  keepalive_requests 10000000; keepalive_timeout 120s;\n"
                        << "  client_body_temp_path " << (dir / "body").string() << ";\n"
                        << "  types { application/json json; video/mp4 mp4; }\n"
                        << "  default_type application/octet-stream;\n"
                        << "  server {\n"
                        << "    listen 127.0.0.1:" << nginxPort << ";\n"
                        << "    root " << dir.string() << ";\n"
                        << "    location = /api/small { default_type \"application/json; charset=utf-8\";\n"
                        << "      add_header Cache-Control no-store; }\n"
                        << "  }\n"
                        << "}\n";
    std::string c = conf.string(), p = dir.string();
    std::vector<char*> argv = {const_cast<char*>(bin), const_cast<char*>("-p"), p.data(), const_cast<char*>("-c"),
                               c.data(), const_cast<char*>("-g"), const_cast<char*>("daemon off;"), nullptr};
    if (posix_spawn(&nginx, bin, nullptr, nullptr, argv.data(), environ) != 0) {
      nginx = 0;
      return;
    }
    for (int i = 0; i < 100; ++i) {
      int fd = dial(nginxPort);
      if (fd >= 0) {
        ::close(fd);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(nginx, SIGKILL);
    ::waitpid(nginx, nullptr, 0);
    nginx = 0;
  }
};

Fixture& fixture() {
  static Fixture f;  // destroyed at exit, which also stops nginx
  return f;
}

void report(benchmark::State& state, const char* unit, const Load& ours, const Load* theirs, bool bytes) {
  double mine = (bytes ? double(ours.bytes) : double(ours.requests)) / ours.seconds;
  state.counters[std::string("brindel_") + unit] = mine;
  state.counters["brindel_errors"] = double(ours.errors);
  state.counters["brindel_p99_ms"] = ours.p99ms;
  if (theirs) {
    double other = (bytes ? double(theirs->bytes) : double(theirs->requests)) / theirs->seconds;
    state.counters[std::string("nginx_") + unit] = other;
    state.counters["nginx_p99_ms"] = theirs->p99ms;
    state.counters["ratio"] = other > 0 ? mine / other : 0;
    state.counters["p99_ratio"] = theirs->p99ms > 0 ? ours.p99ms / theirs->p99ms : 0;
  }
}

void BM_SmallJSON(benchmark::State& state) {
  auto& f = fixture();
  int conns = int(state.range(0));
  const std::string req = "GET /api/small HTTP/1.1\r\nHost: bench\r\nX-Brindel: 1\r\n\r\n";
  auto next = [&](int, int64_t) -> const std::string& { return req; };
  for (auto _ : state) {
    auto ours = drive(f.server->port(), conns, benchSeconds(), next);
    std::optional<Load> theirs;
    if (f.nginx) theirs = drive(f.nginxPort, conns, benchSeconds(), next);
    report(state, "rps", ours, theirs ? &*theirs : nullptr, false);
  }
}
BENCHMARK(BM_SmallJSON)->Arg(1)->Arg(16)->Arg(32)->Arg(64)->Arg(256)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void BM_ByteRanges1GiB(benchmark::State& state) {
  auto& f = fixture();
  int conns = int(state.range(0));
  // Each connection walks the file in 8 MiB ranges from its own starting point.
  auto next = [&](int i, int64_t k) {
    int64_t pieces = kBigSize / kRangeSize;
    int64_t start = ((k + i * 17) % pieces) * kRangeSize;
    return "GET /big.bin HTTP/1.1\r\nHost: bench\r\nRange: bytes=" + std::to_string(start) + "-" +
           std::to_string(start + kRangeSize - 1) + "\r\n\r\n";
  };
  for (auto _ : state) {
    auto ours = drive(f.server->port(), conns, benchSeconds(), next);
    std::optional<Load> theirs;
    if (f.nginx) theirs = drive(f.nginxPort, conns, benchSeconds(), next);
    report(state, "Bps", ours, theirs ? &*theirs : nullptr, true);
  }
}
BENCHMARK(BM_ByteRanges1GiB)->Arg(1)->Arg(4)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// Multiple ranges in one answer (multipart), as download resumers and some players ask.
void BM_MultiRange(benchmark::State& state) {
  auto& f = fixture();
  auto next = [&](int, int64_t k) {
    int64_t a = (k * 7919 * 4096) % (kBigSize - (4 << 20));
    return "GET /big.bin HTTP/1.1\r\nHost: bench\r\nRange: bytes=" + std::to_string(a) + "-" +
           std::to_string(a + (1 << 20) - 1) + "," + std::to_string(a + (2 << 20)) + "-" +
           std::to_string(a + (3 << 20) - 1) + "\r\n\r\n";
  };
  for (auto _ : state) {
    auto ours = drive(f.server->port(), 4, benchSeconds(), next);
    std::optional<Load> theirs;
    if (f.nginx) theirs = drive(f.nginxPort, 4, benchSeconds(), next);
    report(state, "Bps", ours, theirs ? &*theirs : nullptr, true);
  }
}
BENCHMARK(BM_MultiRange)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
