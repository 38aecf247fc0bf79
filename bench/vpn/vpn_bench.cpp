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
// one (on a busy machine it waits longer than it runs, and the VPN's figure is the machine's).
// KELVO_BENCH_TRACE=1 adds each download's longest time without a received byte (a lost burst
// of our requests waits for our stack's retransmission timer, which counts in 500 ms ticks).
//
// The reference in the same run: aria2c downloads the same torrent from the same seeder in a
// third host, once through a wireguard-go client of the same server (its TUN interface, the
// kernel's TCP; the seeder at 10.66.0.1 only, named by a tracker behind the server) and once
// directly (a tracker on the LAN names the seeder's LAN address). Its ratio beside ours tells
// what the same server allows a client that is not ours: when aria2c through it is held to
// about our figure, the server is the floor. Needs root, aria2c, opentracker, curl and
// transmission-create.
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
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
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
constexpr int kReference = 2;  // the host of aria2c and its wireguard-go client

struct Run {
  double seconds = 0, cpu = 0;
  long waits = 0;  // this process's threads' waits (voluntary context switches), ours only
  uint64_t retransmitted = 0, dropped = 0;
  double wgRun = 0, wgWait = 0;  // the server's wireguard-go's cores: on a CPU, and waiting for one
  double clientRun = 0, clientWait = 0;  // the same of aria2c's wireguard-go client
  bool done = false;
  std::string why;
  // KELVO_BENCH_TRACE=1: the longest time the client's host received nothing during the
  // download (after its first MiB, before its last 4 KiB), and the MB left then; -1 untraced.
  double quiet = -1, quietLeftMB = 0;
};

// The calling thread's namespace's received bytes (every interface but the loopback), sampled
// every 5 ms on a thread of its own that starts in that namespace, from construction to
// finish(): its longest quiet spell between two samples that moved.
class QuietSpells {
 public:
  QuietSpells() {
    thread_ = std::thread([this] {
      while (!stop_) {
        samples_.emplace_back(std::chrono::steady_clock::now(), received());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  ~QuietSpells() { finish(); }
  void into(Run& r) {
    finish();
    if (samples_.empty()) return;
    const int64_t first = samples_.front().second, last = samples_.back().second;
    r.quiet = 0;
    std::optional<std::pair<std::chrono::steady_clock::time_point, int64_t>> moved;
    for (const auto& s : samples_) {
      if (moved && s.second == moved->second) continue;
      // Past the first MiB (the magnet's metadata, the start) and before the last 4 KiB (the
      // connections' ends after the last block).
      if (moved && moved->second - first > (int64_t(1) << 20) && last - moved->second > 4096) {
        const double gap = std::chrono::duration<double>(s.first - moved->first).count();
        if (gap > r.quiet) r.quiet = gap, r.quietLeftMB = double(last - moved->second) / 1e6;
      }
      moved = s;
    }
  }

 private:
  static int64_t received() {
    std::ifstream in("/proc/thread-self/net/dev");
    int64_t total = 0;
    std::string line;
    for (int n = 0; std::getline(in, line); ++n) {
      const auto colon = line.find(':');
      if (n < 2 || colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      name.erase(0, name.find_first_not_of(' '));
      if (name != "lo") total += std::stoll(line.substr(colon + 1));
    }
    return total;
  }
  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::atomic<bool> stop_{false};
  std::vector<std::pair<std::chrono::steady_clock::time_point, int64_t>> samples_;
  std::thread thread_;
};

double cpuSelf() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
// How often this process's threads have waited so far (each wait ends in a wake).
long waitsSelf() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_nvcsw;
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

// A process's CPU seconds so far (utime and stime, /proc/<pid>/stat).
double cpuOf(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  const auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(s.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && in >> field; i++)
    if (i >= 14) ticks += std::stod(field);
  return ticks / double(sysconf(_SC_CLK_TCK));
}

// Whether a log holds a line with `text`, read from where the last look ended.
struct LogWatch {
  fs::path file;
  std::string text, tail;
  size_t from = 0;
  bool seen() {
    std::ifstream in(file, std::ios::binary);
    in.seekg(std::streamoff(from));
    std::string more(std::istreambuf_iterator<char>(in), {});
    tail += more;
    from += more.size();
    if (tail.find(text) != std::string::npos) return true;
    if (tail.size() > text.size()) tail.erase(0, tail.size() - text.size());
    return false;
  }
};

// aria2c in the reference host downloads the torrent from the peers that `tracker` names (in
// place of the torrent's own); client: its wireguard-go client, when the tracker is reached
// through it. From aria2c's start to its log's completion; its CPU and the client's.
Run ariaDownload(WireguardGo& peer, const kelvoswarm::Torrent& t, const std::string& tracker,
                 testsupport::Child* client, int round) {
  Run r;
  const fs::path dir = peer.dir / ("aria2-" + std::to_string(round) + (client ? "-vpn" : "-direct"));
  const auto losses0 = rigLosses(peer);
  const auto wg0 = schedOf(peer.wg->pid());
  const auto c0 = client ? schedOf(client->pid()) : std::pair<double, double>{};
  const double clientCpu0 = client ? cpuOf(client->pid()) : 0;
  const auto t0 = std::chrono::steady_clock::now();
  kelvoswarm::Aria2Seeder leech(peer.lan, kReference, dir, t, false, dir / "data", false,
                                {"--bt-exclude-tracker=*", "--bt-tracker=" + tracker});
  LogWatch completed{dir / "aria2.debug.log", "event=completed"};
  const bool done = leech.ready() && testsupport::eventually([&] { return completed.seen(); },
                                                             kelvoswarm::kClientLimit, 20ms);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.cpu = cpuOf(leech.child().pid()) + (client ? cpuOf(client->pid()) - clientCpu0 : 0);
  const auto wg1 = schedOf(peer.wg->pid());
  r.wgRun = (wg1.first - wg0.first) / r.seconds;
  r.wgWait = (wg1.second - wg0.second) / r.seconds;
  const auto losses1 = rigLosses(peer);
  r.retransmitted = losses1.first - losses0.first;
  r.dropped = losses1.second - losses0.second;
  if (client) {
    const auto c1 = schedOf(client->pid());
    r.clientRun = (c1.first - c0.first) / r.seconds;
    r.clientWait = (c1.second - c0.second) / r.seconds;
  }
  std::error_code ec;
  r.done = done && fs::file_size(dir / "data" / t.name, ec) == kBytes;
  if (!r.done) r.why = "aria2c's download did not end: " + testsupport::tail(dir / "aria2.log", 5);
  leech.child().stop();
  fs::remove_all(dir, ec);
  return r;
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
    const long waits0 = waitsSelf();
    const auto t0 = std::chrono::steady_clock::now();
    std::optional<QuietSpells> quiet;
    if (std::getenv("KELVO_BENCH_TRACE")) quiet.emplace();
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
    if (quiet) quiet->into(r);
    r.cpu = cpuSelf() - cpu0;
    r.waits = waitsSelf() - waits0;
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
  for (auto prog : {"aria2c", "transmission-create", "opentracker", "curl"})
    if (!kelvoswarm::haveProgram(prog)) return skip(std::string("needs ") + prog);
  const bool pinned = state.range(0) != 0;
  const auto cpus = vpnbench::pinning();
  if (pinned && cpus.rig.empty()) return skip("needs two CPUs");
  struct Restore {
    std::vector<int> cpus;
    ~Restore() { vpnbench::runOn(cpus); }
  } restore{cpus.every};
  if (pinned) vpnbench::runOn(cpus.rig);
  WireguardGo peer(3);
  if (pinned) peer.rpsCpus = cpus.rig;
  if (!peer.start()) return skip(peer.why);
  const fs::path kit = peer.dir / "kit";
  fs::create_directories(kit);
  auto t = kelvoswarm::makeTorrent(kit, "Big.mkv", kBytes, "http://10.66.0.1:1/announce",
                                   kelvoswarm::Maker::transmissionCreate);
  if (t.infoHash == kelvoswarm::InfoHash{}) return skip("transmission-create failed");
  kelvoswarm::Aria2Seeder seeder(peer.lan, WireguardGo::kVpn, kit / "peer", t, false);
  if (!seeder.ready()) return skip("aria2c does not seed: " + testsupport::tail(kit / "peer" / "aria2.log"));
  // The reference's trackers, one behind the server on 10.66.0.1 and one on the LAN: each names
  // the seeder at the address it announced from.
  kelvoswarm::OpenTracker lanTracker(peer.lan, WireguardGo::kVpn, kit / "tracker", {t.infoHash});
  std::ofstream(kit / "vpn-tracker.conf") << "listen.tcp_udp 10.66.0.1:6969\naccess.whitelist "
                                          << (kit / "tracker" / "whitelist").string() << "\n";
  testsupport::Child behindTracker(peer.lan.ns(WireguardGo::kVpn),
                                   {"opentracker", "-f", (kit / "vpn-tracker.conf").string()},
                                   kit / "vpn-tracker.log");
  const std::string vpnTracker = "http://10.66.0.1:6969/announce";
  if (!lanTracker.ready() || !kelvoswarm::waitForPort(peer.lan, WireguardGo::kVpn, "10.66.0.1", 6969, 20s) || !kelvoswarm::announceTo(peer.lan, WireguardGo::kVpn, vpnTracker, t.infoHash, 6881) ||
      !kelvoswarm::announceTo(peer.lan, WireguardGo::kVpn, lanTracker.announce(), t.infoHash, 6881))
    return skip("the trackers do not name the seeder");
  if (pinned) vpnbench::runOn(cpus.server);
  // aria2c's wireguard-go client runs on the server's CPUs, as our tunnel does.
  auto client = peer.tunClient(kReference, "10.66.0.3");
  if (!client) return skip(peer.why);
  console::setSink([](const console::Record&) {});  // the Apps' lines would drown the figures
  int round = 0;
  for (auto _ : state) {
    Run vpn = download(peer, t, "10.66.0.1:6881", peer.confFile());
    Run ariaVpn = ariaDownload(peer, t, vpnTracker, client.get(), round);
    Run direct = download(peer, t, peer.lan.ip(WireguardGo::kVpn) + ":6881", "");
    Run ariaDirect = ariaDownload(peer, t, lanTracker.announce(), nullptr, round++);
    if (!vpn.done || !direct.done || !ariaVpn.done || !ariaDirect.done) {
      console::setSink(nullptr);
      state.SkipWithError(("VPN: " + vpn.why + "; Direct: " + direct.why + "; aria2c through wireguard-go: " +
                           ariaVpn.why + "; aria2c direct: " + ariaDirect.why)
                              .c_str());
      break;
    }
    const double mib = double(kBytes) / (1 << 20);
    const double vpnMiB = mib / vpn.seconds, directMiB = mib / direct.seconds;
    const double ariaVpnMiB = mib / ariaVpn.seconds, ariaDirectMiB = mib / ariaDirect.seconds;
    auto [first, median] = mappingTimes(peer);
    console::setSink(nullptr);
    state.counters["vpn_MiB_per_s"] = vpnMiB;
    state.counters["direct_MiB_per_s"] = directMiB;
    state.counters["ratio"] = vpnMiB / directMiB;
    state.counters["vpn_cpu_s_per_GiB"] = vpn.cpu;
    state.counters["vpn_waits_per_GiB"] = double(vpn.waits);
    state.counters["direct_waits_per_GiB"] = double(direct.waits);
    state.counters["direct_cpu_s_per_GiB"] = direct.cpu;
    state.counters["vpn_retransmitted"] = double(vpn.retransmitted);
    state.counters["vpn_dropped"] = double(vpn.dropped);
    state.counters["vpn_wg_cores"] = vpn.wgRun;
    state.counters["vpn_wg_waiting"] = vpn.wgWait;
    state.counters["aria_vpn_MiB_per_s"] = ariaVpnMiB;
    state.counters["aria_direct_MiB_per_s"] = ariaDirectMiB;
    state.counters["aria_ratio"] = ariaVpnMiB / ariaDirectMiB;
    state.counters["ours_per_aria_vpn"] = vpnMiB / ariaVpnMiB;
    state.counters["aria_vpn_cpu_s_per_GiB"] = ariaVpn.cpu;
    state.counters["aria_vpn_wg_cores"] = ariaVpn.wgRun;
    state.counters["aria_vpn_wg_waiting"] = ariaVpn.wgWait;
    state.counters["aria_vpn_retransmitted"] = double(ariaVpn.retransmitted);
    state.counters["aria_vpn_dropped"] = double(ariaVpn.dropped);
    state.counters["pmp_first_ms"] = first;
    state.counters["pmp_median_ms"] = median;
    std::printf("1 GiB through the VPN %.1f MiB/s (%.1f s), Direct %.1f MiB/s (%.1f s), ratio %.2f (aim 0.6)\n",
                vpnMiB, vpn.seconds, directMiB, direct.seconds, vpnMiB / directMiB);
    if (vpn.quiet >= 0)
      std::printf("Longest time the server received nothing mid-download: VPN %.3f s (%.1f MB left), Direct %.3f s "
                  "(%.1f MB left)\n",
                  vpn.quiet, vpn.quietLeftMB, direct.quiet, direct.quietLeftMB);
    std::printf("Waits of the server's threads per GiB (voluntary context switches): VPN %ld, Direct %ld\n",
                vpn.waits, direct.waits);
    std::printf("CPU per GiB: VPN %.2f s, Direct %.2f s; the seeder retransmitted %lu segments through the VPN (%lu "
                "dropped by the VPN server's interface), %lu on the direct path\n",
                vpn.cpu, direct.cpu, vpn.retransmitted, vpn.dropped, direct.retransmitted);
    std::printf("wireguard-go during the download through the VPN: on a CPU %.2f cores, waiting for one %.2f%s\n",
                vpn.wgRun, vpn.wgWait,
                vpn.wgWait > vpn.wgRun ? " (the VPN's server starved of CPU: the figure follows the machine's load)" : "");
    std::printf("aria2c in the same run: through a wireguard-go client of the same server %.1f MiB/s (%.1f s), direct "
                "%.1f MiB/s (%.1f s), ratio %.2f; ours / aria2c through the server %.2f, direct %.2f\n",
                ariaVpnMiB, ariaVpn.seconds, ariaDirectMiB, ariaDirect.seconds, ariaVpnMiB / ariaDirectMiB,
                vpnMiB / ariaVpnMiB, directMiB / ariaDirectMiB);
    std::printf("CPU per GiB: aria2c and its wireguard-go client %.2f s, aria2c direct %.2f s; the server's "
                "wireguard-go on a CPU %.2f cores, waiting for one %.2f; the client's on a CPU %.2f, waiting %.2f; the seeder "
                "retransmitted %lu segments to it (%lu dropped by the VPN server's interface)\n",
                ariaVpn.cpu, ariaDirect.cpu, ariaVpn.wgRun, ariaVpn.wgWait, ariaVpn.clientRun, ariaVpn.clientWait,
                ariaVpn.retransmitted, ariaVpn.dropped);
    std::printf("NAT-PMP mapping through the tunnel: first %.1f ms, median of 20 after it %.1f ms\n", first, median);
  }
}
BENCHMARK(BM_DownloadThroughTheVPN)->ArgName("pinned")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
