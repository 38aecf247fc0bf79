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

// The CPUs in a list such as "0-3" or "4,6", or none for an empty or unset text.
std::optional<cpu_set_t> cpuList(const char* env) {
  const char* s = std::getenv(env);
  if (!s || !*s) return std::nullopt;
  cpu_set_t set;
  CPU_ZERO(&set);
  std::string text(s);
  size_t p = 0;
  while (p < text.size()) {
    size_t e = text.find(',', p);
    if (e == std::string::npos) e = text.size();
    std::string part = text.substr(p, e - p);
    int lo = std::atoi(part.c_str()), hi = lo;
    if (auto d = part.find('-'); d != std::string::npos) hi = std::atoi(part.c_str() + d + 1);
    for (int c = lo; c <= hi; ++c) CPU_SET(c, &set);
    p = e + 1;
  }
  return set;
}

// One keep-alive connection of the driver: a request goes out, its answer is read to the
// end of its Content-Length, and the next request follows.
struct Conn {
  int fd = -1;
  int index = 0;
  int64_t k = 0;
  std::string req;
  size_t sent = 0;
  std::string head;
  bool inBody = false;
  int64_t bodyLeft = 0, bodyLen = 0;
  std::chrono::steady_clock::time_point t0;
};

struct Load {
  int64_t requests = 0;
  int64_t bytes = 0;
  int64_t errors = 0;
  double seconds = 0;
  double p50ms = 0, p99ms = 0;
};

// conns connections spread over a few driver threads (each an epoll loop, as wrk does),
// each asking requests made by next(i, k) until the time is up. Latency is measured from
// a request's first byte out to its answer's last byte in.
template <class Next>
Load drive(uint16_t port, int conns, double seconds, Next next) {
  const char* te = std::getenv("BRINDEL_BENCH_CLIENT_THREADS");
  int threads = std::min(conns, te && std::atoi(te) > 0 ? std::atoi(te) : 4);
  auto clientCPUs = cpuList("BRINDEL_BENCH_CLIENT_CPUS");
  std::atomic<int64_t> reqs{0}, bytes{0}, errs{0};
  std::atomic<bool> stop{false};
  auto lat = std::vector<std::vector<uint32_t>>(size_t(threads));
  std::vector<std::thread> ts;
  auto t0 = std::chrono::steady_clock::now();
  for (int t = 0; t < threads; ++t)
    ts.emplace_back([&, t] {
      if (clientCPUs) pthread_setaffinity_np(pthread_self(), sizeof(cpu_set_t), &*clientCPUs);
      int ep = ::epoll_create1(0);
      std::vector<Conn> cs;
      for (int i = t; i < conns; i += threads) {
        cs.emplace_back();
        cs.back().index = i;
      }
      std::vector<char> buf(1 << 20);
      auto& mine = lat[size_t(t)];
      mine.reserve(1 << 20);
      int64_t r = 0, b = 0, e = 0;
      auto begin = [&](Conn& c) {
        c.req = next(c.index, c.k++);
        c.sent = 0;
        c.head.clear();
        c.inBody = false;
        c.t0 = std::chrono::steady_clock::now();
        ssize_t n = ::send(c.fd, c.req.data(), c.req.size(), MSG_NOSIGNAL);
        if (n > 0) c.sent = size_t(n);
        epoll_event ev{};
        ev.events = c.sent == c.req.size() ? EPOLLIN : EPOLLOUT;
        ev.data.ptr = &c;
        ::epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
      };
      auto open = [&](Conn& c) {
        c.fd = dial(port);
        if (c.fd < 0) return false;
        int fl = ::fcntl(c.fd, F_GETFL);
        ::fcntl(c.fd, F_SETFL, fl | O_NONBLOCK);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = &c;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
        begin(c);
        return true;
      };
      auto broken = [&](Conn& c) {
        ++e;
        ::epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
        ::close(c.fd);
        c.fd = -1;
        if (!stop.load(std::memory_order_relaxed)) open(c);
      };
      for (auto& c : cs) open(c);
      epoll_event evs[64];
      while (!stop.load(std::memory_order_relaxed)) {
        int n = ::epoll_wait(ep, evs, 64, 10);
        for (int i = 0; i < n; ++i) {
          Conn& c = *static_cast<Conn*>(evs[i].data.ptr);
          if (c.fd < 0) continue;
          if (c.sent < c.req.size()) {
            ssize_t k = ::send(c.fd, c.req.data() + c.sent, c.req.size() - c.sent, MSG_NOSIGNAL);
            if (k < 0 && errno != EAGAIN) {
              broken(c);
              continue;
            }
            if (k > 0) c.sent += size_t(k);
            if (c.sent == c.req.size()) {
              epoll_event ev{};
              ev.events = EPOLLIN;
              ev.data.ptr = &c;
              ::epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
            }
            continue;
          }
          ssize_t k = ::recv(c.fd, buf.data(), buf.size(), 0);
          if (k < 0 && errno == EAGAIN) continue;
          if (k <= 0) {
            broken(c);
            continue;
          }
          size_t got = size_t(k);
          if (!c.inBody) {
            c.head.append(buf.data(), got);
            size_t end = c.head.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            int64_t len = -1;
            std::string_view h(c.head.data(), end);
            for (size_t p = 0; p < h.size();) {
              size_t le = h.find("\r\n", p);
              if (le == std::string_view::npos) le = h.size();
              auto line = h.substr(p, le - p);
              if (line.size() > 15 && strncasecmp(line.data(), "content-length:", 15) == 0)
                len = std::atoll(std::string(line.substr(15)).c_str());
              p = le + 2;
            }
            if (len < 0) {
              broken(c);
              continue;
            }
            c.inBody = true;
            c.bodyLen = len;
            c.bodyLeft = len - int64_t(c.head.size() - (end + 4));
          } else {
            c.bodyLeft -= int64_t(got);
          }
          if (c.bodyLeft > 0) continue;
          ++r;
          b += c.bodyLen;
          mine.push_back(uint32_t(
              std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - c.t0).count()));
          begin(c);
        }
      }
      for (auto& c : cs)
        if (c.fd >= 0) ::close(c.fd);
      ::close(ep);
      reqs += r;
      bytes += b;
      errs += e;
    });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : ts) t.join();
  Load l;
  l.requests = reqs;
  l.bytes = bytes;
  l.errors = errs;
  l.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::vector<uint32_t> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  auto pct = [&](double q) {
    if (all.empty()) return 0.0;
    size_t at = std::min(all.size() - 1, size_t(q * double(all.size())));
    std::nth_element(all.begin(), all.begin() + std::ptrdiff_t(at), all.end());
    return all[at] / 1000.0;
  };
  l.p50ms = pct(0.50);
  l.p99ms = pct(0.99);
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
