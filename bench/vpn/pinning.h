// How the VPN benches keep the rig's work off the server's CPUs (their pinned:1 variant): the
// server's threads on some CPUs, wireguard-go, the senders and every interface's received
// packets (RPS) on others. BRINDEL_BENCH_SERVER_CPUS and BRINDEL_BENCH_RIG_CPUS ("12-14",
// "0-7", "0,2,4") choose them; by default the server takes the last third of the CPUs and the
// rig the rest.
#pragma once

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace brindel::vpnbench {

// The CPUs of a list such as "0-3" or "4,6,8-9"; empty for an empty or unset variable.
inline std::vector<int> cpusOf(const char* env) {
  std::vector<int> cpus;
  const char* s = std::getenv(env);
  if (!s) return cpus;
  std::string text(s);
  for (size_t p = 0; p < text.size();) {
    size_t e = text.find(',', p);
    if (e == std::string::npos) e = text.size();
    const std::string part = text.substr(p, e - p);
    if (!part.empty()) {
      int lo = std::atoi(part.c_str()), hi = lo;
      if (auto d = part.find('-'); d != std::string::npos) hi = std::atoi(part.c_str() + d + 1);
      for (int c = lo; c <= hi; ++c) cpus.push_back(c);
    }
    p = e + 1;
  }
  return cpus;
}

struct Pinning {
  std::vector<int> every, rig, server;
};

inline Pinning pinning() {
  Pinning p;
  const long n = std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
  for (long c = 0; c < n; c++) {
    p.every.push_back(int(c));
    (c < n - std::max(1L, n / 3) ? p.rig : p.server).push_back(int(c));
  }
  if (auto s = cpusOf("BRINDEL_BENCH_SERVER_CPUS"); !s.empty()) p.server = s;
  if (auto r = cpusOf("BRINDEL_BENCH_RIG_CPUS"); !r.empty()) p.rig = r;
  return p;
}

// The calling thread's CPUs; the threads and processes it starts after this inherit them.
inline void runOn(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  (void)sched_setaffinity(0, sizeof set, &set);
}

}  // namespace brindel::vpnbench
