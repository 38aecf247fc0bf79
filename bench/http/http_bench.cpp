// Requests per second of a small JSON route and throughput of byte ranges of a 1 GiB
// file, each measured against this server and, when Debian's nginx is installed, against
// nginx serving the same bytes on another loopback port. Both are driven by the same
// small load driver (keep-alive connections, one thread each). Counters end in _rps or
// _Bps; the ratio counters are ours divided by nginx's.
//
// Run: build-*/bench/http/http_bench [--benchmark_filter=...]
// BRINDEL_BENCH_SECONDS sets the time of each measurement (default 3).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "http/api.h"
#include "http/files.h"
#include "http/middleware.h"
#include "http/mux.h"
#include "http/server.h"

extern char** environ;

using namespace brindel;
using namespace brindel::http;
namespace fs = std::filesystem;

namespace {

constexpr int64_t kBigSize = int64_t(1) << 30;
constexpr int64_t kRangeSize = 8 << 20;  // what a player asks at once

double benchSeconds() {
  const char* s = std::getenv("BRINDEL_BENCH_SECONDS");
  double v = s ? std::atof(s) : 0;
  return v > 0 ? v : 3.0;
}

// --- the load driver ---

int dial(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends one request and reads its answer; the body's length, or -1.
int64_t roundTrip(int fd, const std::string& req, std::string& buf) {
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size())) return -1;
  size_t used = 0;
  size_t headEnd;
  for (;;) {
    ssize_t n = ::recv(fd, buf.data() + used, buf.size() - used, 0);
    if (n <= 0) return -1;
    used += size_t(n);
    headEnd = std::string_view(buf.data(), used).find("\r\n\r\n");
    if (headEnd != std::string::npos) break;
    if (used == buf.size()) return -1;
  }
  std::string_view head(buf.data(), headEnd);
  int64_t len = -1;
  for (size_t p = 0; p < head.size();) {
    size_t e = head.find("\r\n", p);
    if (e == std::string_view::npos) e = head.size();
    auto line = head.substr(p, e - p);
    if (line.size() > 15 && strncasecmp(line.data(), "content-length:", 15) == 0) len = std::atoll(std::string(line.substr(15)).c_str());
    p = e + 2;
  }
  if (len < 0) return -1;
  int64_t have = int64_t(used - (headEnd + 4));
  // Discard the rest of the body into a large buffer.
  static thread_local std::vector<char> sink(1 << 20);
  while (have < len) {
    ssize_t n = ::recv(fd, sink.data(), size_t(std::min<int64_t>(int64_t(sink.size()), len - have)), 0);
    if (n <= 0) return -1;
    have += n;
  }
  return len;
}

struct Load {
  int64_t requests = 0;
  int64_t bytes = 0;
  int64_t errors = 0;
  double seconds = 0;
};

// conns connections, each asking requests made by next(i, k) until the time is up.
template <class Next>
Load drive(uint16_t port, int conns, double seconds, Next next) {
  std::atomic<int64_t> reqs{0}, bytes{0}, errs{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < conns; ++i)
    ts.emplace_back([&, i] {
      int fd = dial(port);
      std::string buf(65536, '\0');
      int64_t k = 0, r = 0, b = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        if (fd < 0) {
          ++errs;
          fd = dial(port);
          if (fd < 0) break;
        }
        int64_t n = roundTrip(fd, next(i, k++), buf);
        if (n < 0) {
          ::close(fd);
          fd = -1;
          continue;
        }
        ++r;
        b += n;
      }
      if (fd >= 0) ::close(fd);
      reqs += r;
      bytes += b;
    });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : ts) t.join();
  Load l;
  l.requests = reqs;
  l.bytes = bytes;
  l.errors = errs;
  l.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return l;
}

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
    io = std::make_unique<IoRuntime>(4);
    mux = std::make_unique<Mux>();
    mux->route("GET /api/small", handler([](Request&) -> Result<Json> {
                 return Json{{"ok", true}, {"version", "0.1.0"}, {"items", Json::array({1, 2, 3})}};
               }));
    std::string big = (dir / "big.bin").string();
    mux->route("GET /big.bin", [big](ResponseWriter& w, Request& r) { serveFile(w, r, big); });
    // The application-independent layers of the server's chain.
    Handler h = chain({SecurityHeaders, compress}, mux->handler());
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
  if (theirs) {
    double other = (bytes ? double(theirs->bytes) : double(theirs->requests)) / theirs->seconds;
    state.counters[std::string("nginx_") + unit] = other;
    state.counters["ratio"] = other > 0 ? mine / other : 0;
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
BENCHMARK(BM_SmallJSON)->Arg(1)->Arg(16)->Arg(64)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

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
