// The UPnP gateway and the engine session's opening, each against what it stands on:
// - a first openPort (discovery and mapping) and closePort against `upnpc -e Brindel -a` and
//   `upnpc -d`, run in the home namespace against miniupnpd;
// - a second openPort (the router cached) against upnpc's mapping alone (`upnpc -u`, no
//   discovery);
// - the server's opening of the session with 500 torrents in the resume store against the
//   engine's Session::create alone on the same store.
// Prints the medians and their ratios.

#include <chrono>
#include <cstdio>
#include <sstream>

#include "base/jsonvalue.h"
#include "db/settings.h"
#include "kelvo/torrent/session.h"
#include "network/upnp.h"
#include "server/acquire/switch.h"
#include "server/core/app.h"
#include "server/torrents/engine.h"
#include "support/benchkit.h"
#include "support/homerouter.h"
#include "support/nginx.h"
#include "support/tinytorrent.h"

using namespace brindel;
using testsupport::HomeLan;

namespace {

double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Runs our side and upnpc's in turn within each round and compares medians, so one odd round has
// little weight. When the namespaces or miniupnpd are not available it prints why and returns, and
// main goes on to the session figures.
void routerFigures() {
  HomeLan home;
  if (!home.ready() || !home.startMiniupnpd()) {
    std::printf("upnp: no namespaces or no miniupnpd here: %s\n", home.why().c_str());
    return;
  }
  const std::string me = home.ip(HomeLan::kHome);
  constexpr int kRuns = 7;
  std::vector<double> ours, theirs, cached, mapOnly;
  base::Context ctx = base::background();
  for (int i = 0; i < kRuns; ++i) {
    home.lan().in(HomeLan::kHome, [&] {
      // A new Gateways in each round has no router cached, so the first openPort has to discover
      // it.
      network::Gateways g([] { return base::realClock().now(); });
      auto t0 = std::chrono::steady_clock::now();
      auto opened = g.openPort(ctx, "TCP", 42000, "Brindel");
      auto closed = g.closePort(ctx, "TCP", 42000);
      ours.push_back(since(t0));
      if (!opened || !closed) std::printf("upnp: %s\n", (opened ? closed.error() : opened.error()).message().c_str());
      (void)g.openPort(ctx, "TCP", 42001, "Brindel");
      // The untimed mapping of 42001 has left the router cached in g, so only the mapping of a
      // further port is timed here.
      t0 = std::chrono::steady_clock::now();
      (void)g.openPort(ctx, "TCP", 42002, "Brindel");
      cached.push_back(since(t0));
      (void)g.closePort(ctx, "TCP", 42001);
      (void)g.closePort(ctx, "TCP", 42002);
    });
    // Each upnpc is a process of its own that discovers the router again, so this time holds two
    // process starts and two discoveries, where ours holds one discovery.
    auto t0 = std::chrono::steady_clock::now();
    testsupport::runIn(home.ns(HomeLan::kHome), {"upnpc", "-e", "Brindel", "-a", me, "42000", "42000", "TCP"});
    testsupport::runIn(home.ns(HomeLan::kHome), {"upnpc", "-d", "42000", "TCP"});
    theirs.push_back(since(t0));
    t0 = std::chrono::steady_clock::now();
    home.upnpc(HomeLan::kHome, {"-e", "Brindel", "-a", me, "42003", "42003", "TCP"});
    mapOnly.push_back(since(t0));
    // Removed after the time is taken, so that the next round adds the mapping anew.
    home.upnpc(HomeLan::kHome, {"-d", "42003", "TCP"});
  }
  double a = benchkit::median(ours), b = benchkit::median(theirs), c = benchkit::median(cached),
         d = benchkit::median(mapOnly);
  std::printf("first openPort + closePort: %.1f ms; upnpc -a + upnpc -d: %.1f ms; ratio %.2f (aim <= 1.2)\n",
              a * 1e3, b * 1e3, a / b);
  std::printf("cached openPort: %.1f ms; upnpc -u -a: %.1f ms; ratio %.2f (aim <= 0.5)\n", c * 1e3, d * 1e3,
              c / d);
}

// Fills the resume store with 500 torrents through one session and closes it, then opens that same
// store five times through the server and five times through the engine alone.
void sessionFigures() {
  benchkit::NewApp made("upnp-bench");
  server::App& app = *made.app;
  server::keepTorrentsLocal(app);
  auto& e = server::engineOf(app);
  kelvo::SessionConfig captured;
  // Set before the first torrentSession call, as it changes the config that the session opens
  // with: no DHT, loopback only and a free port. The copy in captured lets the bare
  // Session::create use the same settings and store.
  e.configured = [&](kelvo::SessionConfig& c) {
    c.dhtEnabled = false;
    c.dhtBootstrapNodes.clear();
    c.host = "127.0.0.1";
    const int p = testsupport::freePort();
    c.portBegin = static_cast<uint16_t>(p);
    c.portEnd = static_cast<uint16_t>(p + 1);
    captured = c;
  };
  (void)db::setSetting(*app.db, "acquisitions", base::Json{{"on", true}, {"terms", 1}});
  server::acqStart(app);
  constexpr int kTorrents = 500;
  {
    auto s = server::torrentSession(app);
    if (!s) {
      std::printf("session: %s\n", s.error().message().c_str());
      return;
    }
    for (int i = 0; i < kTorrents; ++i) {
      std::string id = "t" + std::to_string(i);
      std::istringstream in(testsupport::tinyTorrent(id + ".bin", std::string(1000, 'x')));
      kelvo::AddTorrentOptions opt;
      opt.id = id;
      // Added stopped, so the fill only puts them in the store and starts no transfers.
      opt.stopped = true;
      (*s)->addTorrent(in, opt);
      // The row carries the same id as the engine's torrent, which ties the two together.
      benchkit::mustExec(app, "INSERT INTO torrents(id, state, added_at) VALUES (?, 'downloading', 0)", id);
    }
    // Closed so that the first timed call below has a session to open.
    e.close();
  }
  constexpr int kRuns = 5;
  std::vector<double> ours, bare;
  for (int i = 0; i < kRuns; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto s = server::torrentSession(app);
    ours.push_back(since(t0));
    // Checked after the time is taken, so listing the torrents is not part of the figure.
    if (!s || (*s)->listTorrents().size() != kTorrents) std::printf("session: not %d torrents\n", kTorrents);
    // The server's session has to be gone before the bare one opens, since both use the same port
    // and store.
    e.close();
    // Copied in each round, because the hook above picks a new port whenever it runs.
    auto cfg = captured;
    t0 = std::chrono::steady_clock::now();
    auto alone = kelvo::Session::create(cfg);
    bare.push_back(since(t0));
    // Closes the bare session outside the timed span and leaves the store free for the next round.
    if (alone) (void)(*alone)->close();
  }
  double a = benchkit::median(ours), b = benchkit::median(bare);
  std::printf("torrentSession with %d torrents: %.1f ms; newSession alone: %.1f ms; ratio %.2f (aim <= 1.1)\n",
              kTorrents, a * 1e3, b * 1e3, a / b);
}

}  // namespace

int main() {
  routerFigures();
  sessionFigures();
  return 0;
}
