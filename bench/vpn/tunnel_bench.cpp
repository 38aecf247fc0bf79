// 1 GiB over one TCP connection from socat behind a wireguard-go server ("vpn"), received
// through our tunnel in "client", against the same received by socat through a wireguard-go
// client with its TUN interface in a third namespace, one after the other in one run.
// Reports both speeds, their ratio and the CPU seconds per GiB of each receiving side (ours:
// this process; the TUN path: the client's wireguard-go and socat). Needs root.
//
// pinned:1 runs the receiving side (this process's threads; the TUN path's wireguard-go and
// socat) on the server's CPUs and the rig (the server's wireguard-go, the sending socat, every
// interface's received packets) on the others, as vpn_bench's pinned:1 does (pinning.h);
// pinned:0 leaves every CPU to everything.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>

#include "pinning.h"
#include "vpn/tunnel.h"
#include "vpn/wgpeer.h"

namespace {

using namespace brindel;
using namespace std::chrono_literals;
using vpn::vpntest::WireguardGo;

constexpr uint64_t kBytes = uint64_t(1) << 30;
constexpr int kThird = 2;

double cpuSelf() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
long waitsSelf() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_nvcsw;
}
double cpuChildren() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
// A process's CPU seconds so far, from /proc.
double cpuOf(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  auto close = s.rfind(')');
  std::istringstream in(s.substr(close + 2));
  std::string field;
  double ut = 0, st = 0;
  for (int i = 3; i <= 15 && in >> field; i++) {
    if (i == 14) ut = std::stod(field);
    if (i == 15) st = std::stod(field);
  }
  return (ut + st) / double(sysconf(_SC_CLK_TCK));
}

// socat in "vpn" that sends kBytes to the first connection to the port.
std::unique_ptr<testsupport::Child> source(WireguardGo& peer, int port) {
  return std::make_unique<testsupport::Child>(
      peer.lan.ns(WireguardGo::kVpn),
      std::vector<std::string>{"sh", "-c",
                               "head -c " + std::to_string(kBytes) + " /dev/zero | socat -u STDIN TCP-LISTEN:" +
                                   std::to_string(port) + ",bind=10.66.0.1,reuseaddr"},
      peer.dir / ("source" + std::to_string(port) + ".log"));
}

bool listening(WireguardGo& peer, int port) {
  return testsupport::eventually([&] {
    std::string out;
    testsupport::runIn(peer.lan.ns(WireguardGo::kVpn), {"ss", "-Hlnt"}, &out);
    return out.find("10.66.0.1:" + std::to_string(port) + " ") != std::string::npos;
  });
}

struct Run {
  double seconds = 0, cpu = 0;
  uint64_t bytes = 0;
  long waits = 0;  // this process's threads' waits (voluntary context switches), ours only
};

// The CPUs of what follows when pinned: the rig's or the receiving side's.
struct Cpus {
  const vpnbench::Pinning* pin = nullptr;
  void rig() const {
    if (pin) vpnbench::runOn(pin->rig);
  }
  void receiver() const {
    if (pin) vpnbench::runOn(pin->server);
  }
};

Run throughOurTunnel(WireguardGo& peer, const Cpus& cpus) {
  Run r;
  cpus.rig();
  auto src = source(peer, 5001);
  cpus.receiver();
  if (!listening(peer, 5001)) return r;
  auto conf = vpn::parseConf(peer.confFile());
  auto t = peer.lan.in(WireguardGo::kClient, [&] { return vpn::start(base::background(), *conf); });
  if (!t) return r;
  std::promise<kelvo::Result<kelvo::StreamPtr>> p;
  auto f = p.get_future();
  double cpu0 = cpuSelf();
  const long waits0 = waitsSelf();
  auto t0 = std::chrono::steady_clock::now();
  (*t)->dial(base::background(), "tcp", "10.66.0.1:5001", [&](auto res) { p.set_value(std::move(res)); });
  auto c = f.get();
  if (!c) return r;
  std::vector<uint8_t> buf(256 * 1024);
  for (;;) {
    std::promise<std::pair<kelvo::ErrorCode, size_t>> rp;
    auto rf = rp.get_future();
    (*c)->asyncReadSome(buf, [&](kelvo::ErrorCode ec, size_t n) { rp.set_value({ec, n}); });
    auto [ec, n] = rf.get();
    r.bytes += n;
    if (ec) break;
  }
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.cpu = cpuSelf() - cpu0;
  r.waits = waitsSelf() - waits0;
  (*c)->close();
  peer.lan.in(WireguardGo::kClient, [&] { (*t)->close(); });
  return r;
}

// A wireguard-go client in the third namespace, 10.66.0.3, peer of the same server.
Run throughTun(WireguardGo& peer, const Cpus& cpus) {
  Run r;
  cpus.receiver();
  auto wg = peer.tunClient(kThird, "10.66.0.3");
  if (!wg) return r;
  cpus.rig();
  auto src = source(peer, 5002);
  cpus.receiver();
  if (!listening(peer, 5002)) return r;
  double wg0 = cpuOf(wg->pid()), ch0 = cpuChildren();
  auto t0 = std::chrono::steady_clock::now();
  std::string out;
  testsupport::runIn(peer.lan.ns(kThird), {"sh", "-c", "socat -u TCP:10.66.0.1:5002 STDOUT | wc -c"}, &out);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.cpu = (cpuOf(wg->pid()) - wg0) + (cpuChildren() - ch0);
  r.bytes = std::strtoull(out.c_str(), nullptr, 10);
  return r;
}

void BM_TunnelAgainstTun(benchmark::State& state) {
  const auto pin = vpnbench::pinning();
  const Cpus cpus{state.range(0) != 0 ? &pin : nullptr};
  struct Restore {
    std::vector<int> cpus;
    ~Restore() { vpnbench::runOn(cpus); }
  } restore{pin.every};
  WireguardGo peer(3);
  if (cpus.pin) peer.rpsCpus = pin.rig;
  cpus.rig();
  if (!peer.start()) {
    state.SkipWithError(peer.why.c_str());
    for (auto _ : state) {
    }
    return;
  }
  for (auto _ : state) {
    Run ours = throughOurTunnel(peer, cpus);
    Run tun = throughTun(peer, cpus);
    if (ours.bytes != kBytes || tun.bytes != kBytes) {
      state.SkipWithError(("short transfer: ours " + std::to_string(ours.bytes) + ", TUN " + std::to_string(tun.bytes)).c_str());
      break;
    }
    double gib = double(kBytes) / double(1 << 30);
    double oursMiB = double(kBytes) / (1 << 20) / ours.seconds, tunMiB = double(kBytes) / (1 << 20) / tun.seconds;
    state.counters["ours_MiB_per_s"] = oursMiB;
    state.counters["tun_MiB_per_s"] = tunMiB;
    state.counters["ratio"] = oursMiB / tunMiB;
    state.counters["ours_cpu_s_per_GiB"] = ours.cpu / gib;
    state.counters["ours_waits_per_GiB"] = double(ours.waits) / gib;
    state.counters["tun_cpu_s_per_GiB"] = tun.cpu / gib;
    std::printf("ours %.1f MiB/s (%.2f CPU s/GiB, %.0f waits of its threads per GiB), TUN path %.1f MiB/s (%.2f CPU s/GiB), ratio %.2f\n", oursMiB,
                ours.cpu / gib, double(ours.waits) / gib, tunMiB, tun.cpu / gib, oursMiB / tunMiB);
  }
}
BENCHMARK(BM_TunnelAgainstTun)->ArgName("pinned")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
