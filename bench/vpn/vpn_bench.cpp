// The server's downloads through its VPN: one 1 GiB torrent seeded by aria2c in wireguard-go's
// namespace "vpn", fetched by the server (an App in "client") through the VPN (the test's
// configuration file: the seeder reached at 10.66.0.1 inside the tunnel only), then, by a second
// App, the same with the VPN switched off and Direct on (the seeder reached over the veth at
// its LAN address), one after the other in one run. Each download is a magnet link naming the
// seeder (no tracker on either path). Reports both speeds and their ratio (the aim: at least
// 0.6), then the NAT-PMP mapping time through the tunnel against the test's responder on
// 10.66.0.1 (the first mapping, which may meet the tunnel's first handshake, and the median of
// twenty after it). With each download: the server's CPU seconds per GiB (this process), the
// seeder's retransmitted segments and the packets the VPN server's interface dropped (the rig's
// own losses), and with the download through the VPN wireguard-go's time on a CPU and waiting for
// one (on a busy machine it waits longer than it runs, and the VPN's figure is the machine's). Needs root, aria2c and transmission-create.
//
// pinned:1 keeps the rig's work off the server's CPUs: the Apps' threads run on the last third
// of the CPUs, and wireguard-go, aria2c and every interface's received packets (RPS) on the
// rest (BRINDEL_BENCH_SERVER_CPUS and BRINDEL_BENCH_RIG_CPUS choose others, pinning.h).
// Unpinned, the one flow of datagrams from wireguard-go is steered to one CPU, and the
// tunnel's thread, woken from there, ends up processing the bridge's packets as well as its own
// (a cost of the test's veths and bridge; a household's datagrams arrive from a NIC). pinned:0
// is the rig as the tests run it.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "base/jsonvalue.h"
#include "console/console.h"
#include "pinning.h"
#include "db/db.h"
#include "server/acquire/switch.h"
#include "server/library/stores.h"
#include "server/torrents/add.h"
#include "server/torrents/downloading.h"
#include "server/torrents/engine.h"
#include "server/torrents/follow.h"
#include "server/torrents/records.h"
#include "server/torrents/detail/seams.h"
#include "server/torrents/vpn.h"
#include "support/eventually.h"
#include "support/tempapp.h"
#include "swarm/kit.h"
#include "vpn/forward.h"
#include "vpn/pmpresponder.h"
#include "vpn/wgpeer.h"

namespace {

using namespace brindel;
using namespace std::chrono_literals;
using vpn::vpntest::WireguardGo;
namespace fs = std::filesystem;

constexpr size_t kBytes = size_t(1) << 30;

struct Run {
  double seconds = 0, cpu = 0;
  uint64_t retransmitted = 0, dropped = 0;
  double wgRun = 0, wgWait = 0;  // wireguard-go's cores: on a CPU, and waiting for one
  bool done = false;
  std::string why;
};

double cpuSelf() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The seeder's namespace: TCP segments retransmitted so far, and the packets the VPN server's
// interface dropped on their way to wireguard-go.
std::pair<uint64_t, uint64_t> rigLosses(WireguardGo& peer) {
  std::string out;
  testsupport::runIn(peer.lan.ns(WireguardGo::kVpn),
                     {"sh", "-c",
                      "awk '/^Tcp:/ { if (h) print $13; h = 1 }' /proc/net/snmp; cat /sys/class/net/" + peer.iface +
                          "/statistics/tx_dropped"},
                     &out);
  uint64_t retrans = 0, dropped = 0;
  std::sscanf(out.c_str(), "%lu %lu", &retrans, &dropped);
  return {retrans, dropped};
}

// A process's threads' time on a CPU and waiting for one so far (schedstat), in seconds.
std::pair<double, double> schedOf(pid_t pid) {
  double run = 0, wait = 0;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    unsigned long long r = 0, w = 0;
    if (FILE* f = std::fopen((t.path() / "schedstat").c_str(), "r")) {
      if (std::fscanf(f, "%llu %llu", &r, &w) == 2) run += double(r) / 1e9, wait += double(w) / 1e9;
      std::fclose(f);
    }
  }
  return {run, wait};
}

// One App in the client's namespace downloads the magnet link; vpnFile empty: VPN off, Direct
// on.
Run download(WireguardGo& peer, const kelvoswarm::Torrent& t, const std::string& seeder, const std::string& vpnFile) {
  return peer.lan.in(WireguardGo::kClient, [&] {
    Run r;
    brindel::testing::TempApp temp{"vpnbench", {.clock = &base::realClock()}};
    server::App& app = *temp.app;
    const fs::path folder = temp.dir / "films";
    if (!torrenttests::readyToDownload(app, folder)) {
      r.why = "the settings are not stored";
      return r;
    }
    server::TorrentVPN v;
    v.kind = "conf";
    v.conf = vpnFile.empty() ? peer.confFile() : vpnFile;
    (void)server::setVPN(app, v);
    if (vpnFile.empty()) {
      server::TorrentVPN off;
      off.off = true;
      (void)server::setVPN(app, off);
      (void)server::setVPNDirect(app, true);
    } else if (!testsupport::eventually(
                   [&] { return server::torrentSeams(app).vpnState(app).value("state", "") == "up"; }, 20s)) {
      r.why = "the VPN does not come up";
      return r;
    }
    const auto losses0 = rigLosses(peer);
    const auto wg0 = schedOf(peer.wg->pid());
    const double cpu0 = cpuSelf();
    const auto t0 = std::chrono::steady_clock::now();
    auto added = server::addTorrent(app, std::nullopt, "magnet:?xt=urn:btih:" + t.hashHex() + "&x.pe=" + seeder);
    if (!added) {
      r.why = added.error().message();
      return r;
    }
    std::string st;
    testsupport::eventually([&] {
      server::followTorrents(app);
      (void)app.db->queryRow("SELECT state FROM torrents WHERE id = ?", *added).scan(st);
      return st == "done" || st == "failed";
    }, kelvoswarm::kClientLimit, 200ms);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.cpu = cpuSelf() - cpu0;
    const auto losses1 = rigLosses(peer);
    const auto wg1 = schedOf(peer.wg->pid());
    r.wgRun = (wg1.first - wg0.first) / r.seconds;
    r.wgWait = (wg1.second - wg0.second) / r.seconds;
    r.retransmitted = losses1.first - losses0.first;
    r.dropped = losses1.second - losses0.second;
    r.done = st == "done" && fs::file_size(folder / t.name) == kBytes;
    if (!r.done) r.why = "the download ended " + st;
    server::engineOf(app).close();
    return r;
  });
}

// NAT-PMP through our tunnel: the first mapping's time and the median of twenty after it, in
// milliseconds.
std::pair<double, double> mappingTimes(WireguardGo& peer) {
  vpn::vpntest::Responder responder;
  responder.start(peer);
  auto c = vpn::parseConf(peer.confFile());
  auto t = peer.lan.in(WireguardGo::kClient, [&] { return vpn::start(base::background(), *c); });
  if (!t) return {-1, -1};
  const auto gw = *vpn::IP::parse("10.66.0.1");
  auto once = [&] {
    const auto t0 = std::chrono::steady_clock::now();
    auto m = vpn::pmpMap(base::background(), **t, gw, 0);
    return m ? std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() : -1.0;
  };
  const double first = once();
  std::vector<double> after;
  for (int i = 0; i < 20; ++i) after.push_back(once());
  std::sort(after.begin(), after.end());
  peer.lan.in(WireguardGo::kClient, [&] { (*t)->close(); });
  return {first, after[after.size() / 2]};
}

void BM_DownloadThroughTheVPN(benchmark::State& state) {
  auto skip = [&](const std::string& why) {
    state.SkipWithError(why.c_str());
    for (auto _ : state) {
    }
  };
  for (auto prog : {"aria2c", "transmission-create"})
    if (!kelvoswarm::haveProgram(prog)) return skip(std::string("needs ") + prog);
  const bool pinned = state.range(0) != 0;
  const auto cpus = vpnbench::pinning();
  if (pinned && cpus.rig.empty()) return skip("needs two CPUs");
  struct Restore {
    std::vector<int> cpus;
    ~Restore() { vpnbench::runOn(cpus); }
  } restore{cpus.every};
  if (pinned) vpnbench::runOn(cpus.rig);
  WireguardGo peer;
  if (pinned) peer.rpsCpus = cpus.rig;
  if (!peer.start()) return skip(peer.why);
  const fs::path kit = peer.dir / "kit";
  fs::create_directories(kit);
  auto t = kelvoswarm::makeTorrent(kit, "Big.mkv", kBytes, "http://10.66.0.1:1/announce",
                                   kelvoswarm::Maker::transmissionCreate);
  if (t.infoHash == kelvoswarm::InfoHash{}) return skip("transmission-create failed");
  kelvoswarm::Aria2Seeder seeder(peer.lan, WireguardGo::kVpn, kit / "peer", t, false);
  if (!seeder.ready()) return skip("aria2c does not seed: " + testsupport::tail(kit / "peer" / "aria2.log"));
  if (pinned) vpnbench::runOn(cpus.server);
  console::setSink([](const console::Record&) {});  // the Apps' lines would drown the figures
  for (auto _ : state) {
    Run vpn = download(peer, t, "10.66.0.1:6881", peer.confFile());
    Run direct = download(peer, t, peer.lan.ip(WireguardGo::kVpn) + ":6881", "");
    if (!vpn.done || !direct.done) {
      console::setSink(nullptr);
      state.SkipWithError(("VPN: " + vpn.why + "; Direct: " + direct.why).c_str());
      break;
    }
    const double mib = double(kBytes) / (1 << 20);
    const double vpnMiB = mib / vpn.seconds, directMiB = mib / direct.seconds;
    auto [first, median] = mappingTimes(peer);
    console::setSink(nullptr);
    state.counters["vpn_MiB_per_s"] = vpnMiB;
    state.counters["direct_MiB_per_s"] = directMiB;
    state.counters["ratio"] = vpnMiB / directMiB;
    state.counters["vpn_cpu_s_per_GiB"] = vpn.cpu;
    state.counters["direct_cpu_s_per_GiB"] = direct.cpu;
    state.counters["vpn_retransmitted"] = double(vpn.retransmitted);
    state.counters["vpn_dropped"] = double(vpn.dropped);
    state.counters["vpn_wg_cores"] = vpn.wgRun;
    state.counters["vpn_wg_waiting"] = vpn.wgWait;
    state.counters["pmp_first_ms"] = first;
    state.counters["pmp_median_ms"] = median;
    std::printf("1 GiB through the VPN %.1f MiB/s (%.1f s), Direct %.1f MiB/s (%.1f s), ratio %.2f (aim 0.6)\n",
                vpnMiB, vpn.seconds, directMiB, direct.seconds, vpnMiB / directMiB);
    std::printf("CPU per GiB: VPN %.2f s, Direct %.2f s; the seeder retransmitted %lu segments through the VPN (%lu "
                "dropped by the VPN server's interface), %lu on the direct path\n",
                vpn.cpu, direct.cpu, vpn.retransmitted, vpn.dropped, direct.retransmitted);
    std::printf("wireguard-go during the download through the VPN: on a CPU %.2f cores, waiting for one %.2f%s\n",
                vpn.wgRun, vpn.wgWait,
                vpn.wgWait > vpn.wgRun ? " (the VPN's server starved of CPU: the figure follows the machine's load)" : "");
    std::printf("NAT-PMP mapping through the tunnel: first %.1f ms, median of 20 after it %.1f ms\n", first, median);
  }
}
BENCHMARK(BM_DownloadThroughTheVPN)->ArgName("pinned")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
