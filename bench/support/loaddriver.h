// The benches' load driver: keep-alive HTTP/1.1 connections over a few epoll threads, as
// wrk drives them, each asking the requests a function makes until the time is up; the
// requests a second, bytes, errors and the 50th and 99th percentiles of a request's time
// from its first byte out to its answer's last byte in.
//
// BRINDEL_BENCH_SECONDS sets the time of each measurement (default 3);
// BRINDEL_BENCH_CLIENT_CPUS ("4-7") pins the driver's threads to those CPUs and
// BRINDEL_BENCH_CLIENT_THREADS sets their number (default 4).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brindel::benchkit {

inline double benchSeconds() {
  const char* s = std::getenv("BRINDEL_BENCH_SECONDS");
  double v = s ? std::atof(s) : 0;
  return v > 0 ? v : 3.0;
}

inline int dial(uint16_t port) {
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
inline std::optional<cpu_set_t> cpuList(const char* env) {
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
// The longest answer head the driver reads.
constexpr size_t kMaxHead = 16384;

struct LoadConn {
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
  double driverCpuSeconds = 0;  // the CPU time of the driver's own threads
};

// conns connections spread over a few driver threads (each an epoll loop, as wrk does),
// each asking requests made by next(i, k) until the time is up. Latency is measured from
// a request's first byte out to its answer's last byte in.
template <class Next>
Load drive(uint16_t port, int conns, double seconds, Next next) {
  const char* te = std::getenv("BRINDEL_BENCH_CLIENT_THREADS");
  int threads = std::min(conns, te && std::atoi(te) > 0 ? std::atoi(te) : 4);
  auto clientCPUs = cpuList("BRINDEL_BENCH_CLIENT_CPUS");
  std::atomic<int64_t> reqs{0}, bytes{0}, errs{0}, cpuNs{0};
  std::atomic<bool> stop{false};
  auto lat = std::vector<std::vector<uint32_t>>(size_t(threads));
  std::vector<std::thread> ts;
  auto t0 = std::chrono::steady_clock::now();
  for (int t = 0; t < threads; ++t)
    ts.emplace_back([&, t] {
      if (clientCPUs) pthread_setaffinity_np(pthread_self(), sizeof(cpu_set_t), &*clientCPUs);
      int ep = ::epoll_create1(0);
      std::vector<LoadConn> cs;
      for (int i = t; i < conns; i += threads) {
        cs.emplace_back();
        cs.back().index = i;
      }
      std::vector<char> buf(1 << 20);
      auto& mine = lat[size_t(t)];
      mine.reserve(1 << 20);
      int64_t r = 0, b = 0, e = 0;
      auto begin = [&](LoadConn& c) {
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
      auto open = [&](LoadConn& c) {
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
      auto broken = [&](LoadConn& c) {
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
          LoadConn& c = *static_cast<LoadConn*>(evs[i].data.ptr);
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
            // Only the head is kept: the body bytes read with it are counted, not copied.
            const size_t kept = std::min(got, kMaxHead - std::min(kMaxHead, c.head.size()));
            c.head.append(buf.data(), kept);
            size_t end = c.head.find("\r\n\r\n");
            if (end == std::string::npos) {
              if (c.head.size() >= kMaxHead) broken(c);
              continue;
            }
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
            c.bodyLeft = len - int64_t(c.head.size() - (end + 4)) - int64_t(got - kept);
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
      timespec cpu{};
      if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu) == 0) cpuNs += int64_t(cpu.tv_sec) * 1'000'000'000 + cpu.tv_nsec;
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
  l.driverCpuSeconds = double(cpuNs.load()) / 1e9;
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

}  // namespace brindel::benchkit
